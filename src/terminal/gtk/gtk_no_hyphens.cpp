// pango_layout_set_attributes with insert-hyphens=FALSE added
// (gtk_no_hyphens.h).
#include "gtk_no_hyphens.h"

#include <dlfcn.h>
#include <pango/pango.h>

#include <atomic>

namespace zyvarn {

namespace {

std::atomic<unsigned long> g_layouts{0};

using SetAttributesFn = void (*)(PangoLayout*, PangoAttrList*);

SetAttributesFn PangosOwn() {
  // RTLD_NEXT searches the libraries after this executable. A plain lookup by name would find the
  // definition below, which would then call itself without end. The static keeps the answer, so
  // the search runs once.
  static const auto own =
      reinterpret_cast<SetAttributesFn>(dlsym(RTLD_NEXT, "pango_layout_set_attributes"));
  return own;
}

}  // namespace

void KeepPangoFromHyphenating() { (void)PangosOwn(); }

unsigned long LayoutsKeptFromHyphenating() { return g_layouts.load(); }

}  // namespace zyvarn

extern "C" void pango_layout_set_attributes(PangoLayout* layout, PangoAttrList* attrs) {
  const zyvarn::SetAttributesFn own = zyvarn::PangosOwn();
  if (!own) return;
  // The caller may still use its list, so the attribute goes into a copy. A null list means no
  // attributes, yet one is needed to carry this one.
  PangoAttrList* list = attrs ? pango_attr_list_copy(attrs) : pango_attr_list_new();
  PangoAttribute* noHyphens = pango_attr_insert_hyphens_new(FALSE);
  noHyphens->start_index = PANGO_ATTR_INDEX_FROM_TEXT_BEGINNING;
  noHyphens->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
  pango_attr_list_insert(list, noHyphens);
  own(layout, list);
  pango_attr_list_unref(list);
  zyvarn::g_layouts.fetch_add(1, std::memory_order_relaxed);
}
