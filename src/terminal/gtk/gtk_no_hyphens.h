// Wrapping without hyphens. Pango (1.44 and later) draws a hyphen where it
// wraps a line inside a word, unless the layout's attributes say otherwise,
// and GTK 3's text view offers no way to say it. A memo shows received
// bytes as they came, so no character may appear that was not received:
// this backend's executables define pango_layout_set_attributes themselves,
// which GtkTextLayout calls for each paragraph it lays out; the definition
// adds insert-hyphens=FALSE over the whole text to the attributes and hands
// them to Pango's own function (found with dlsym(RTLD_NEXT)). An
// executable's definition of a symbol comes before a shared library's, so
// every layout built through that function is covered, GTK's included.
//
// Thread safety: the count is atomic; Pango's own rules apply otherwise.
#pragma once

namespace zyvarn {

// Called by the backend so that the definition is linked into every
// executable that uses it; it does nothing itself.
void KeepPangoFromHyphenating();

// How many times a layout's attributes were set through the definition
// (for tests: nonzero once GTK has laid out text through it).
unsigned long LayoutsKeptFromHyphenating();

}  // namespace zyvarn
