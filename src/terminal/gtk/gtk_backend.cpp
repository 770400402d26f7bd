// The GTK 3 backend: the toolkit's start, the screen's style, the views'
// registry, message boxes and the main loop (gtk_backend.h). The views
// themselves are in gtk_views.cpp and gtk_memo_view.cpp.
#include "gtk_backend.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>

#include "gtk_no_hyphens.h"
#include "gtk_views.h"
#include "screen_text.h"

namespace zyvarn {

namespace {

// Compact widgets, near the sizes of the places in the description, and
// the two system colours by class.
const char kScreenCss[] = R"(
button.zv, combobox.zv button.combo { min-height: 0; min-width: 0; padding: 0 4px; }
entry.zv { min-height: 0; padding: 0 3px; }
checkbutton.zv { padding: 0; }
checkbutton.zv check { margin: 0 4px 0 0; min-width: 12px; min-height: 12px; }
.zv-btnface, .zv-btnface text, entry.zv-btnface { background-color: @theme_bg_color; background-image: none; }
.zv-window, .zv-window text, entry.zv-window { background-color: @theme_base_color; background-image: none; }
)";

// True from the moment a wake is scheduled until ServeQueue starts on it, so a burst of wakes from
// several threads adds one idle source, not one each.
std::atomic<bool> g_wakePending{false};
// When the main thread's queue is served below GTK's drawing and layout
// (monotonic microseconds). Deliveries that come back to back would keep
// the loop at default priority, where drawing, layout and the memo's
// flush turns never run; so once a frame has passed without such a turn,
// the next wake is served after them.
std::atomic<gint64> g_lastTurnBelowDrawing{0};
// 16 ms, about one frame at 60 Hz.
constexpr gint64 kFrameMicroseconds = 16000;

gboolean ServeQueue(gpointer belowDrawing) {
  if (belowDrawing) g_lastTurnBelowDrawing.store(g_get_monotonic_time());
  // Cleared before the queue is served: work queued during CheckSynchronize can then schedule a
  // source of its own. Cleared afterwards, such a wake would be dropped and its work left until
  // some later one. It also lets a nested loop, started by the work itself, be woken.
  g_wakePending.store(false);
  Application->CheckSynchronize();
  return G_SOURCE_REMOVE;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts keep bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// --- The backend -------------------------------------------------------------------

bool TGtkBackend::InitToolkit() { return gtk_init_check(nullptr, nullptr); }

TGtkBackend::TGtkBackend() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kScreenCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider, so the style outlives this one.
  g_object_unref(css);
  const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  // GDK reports -1 when no resolution is set, which gives a scale of 1.0; 120 dpi gives 1.25.
  SetScreenDpiScale(dpi > 0 ? dpi / 96.0 : 1.0);
  KeepPangoFromHyphenating();
  if (auto icon = FindProgramResource(TResourceType::GroupIcon, "MAINICON")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
    if (loader) {
      // Closing the loader completes the image, so it comes before the pixbuf is fetched. The
      // loader owns that pixbuf, hence the unref only after the window default has taken its own
      // reference. If any step fails, the default icon is simply left unset.
      if (gdk_pixbuf_loader_write(loader, icon->data(), icon->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr))
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pb);
      g_object_unref(loader);
    }
  }
}

TGtkBackend::~TGtkBackend() = default;

// The map doesn't own the views. An entry has to be removed before its view dies, or FlushViews
// would call through a dangling pointer; registering a control again replaces its earlier view.
void TGtkBackend::Register(const TControl* control, TGtkView* view) { views_[control] = view; }
void TGtkBackend::Unregister(const TControl* control) { views_.erase(control); }

// Uses find, not operator[], so that asking about an unknown control adds no null entry for
// FlushViews to trip over.
TGtkView* TGtkBackend::ViewOf(const TControl* control) const {
  auto it = views_.find(control);
  return it == views_.end() ? nullptr : it->second;
}

GtkWidget* TGtkBackend::WidgetOf(const TControl* control) const {
  TGtkView* v = ViewOf(control);
  return v ? v->Widget() : nullptr;
}

std::string TGtkBackend::ShownText(const TControl* control) const {
  TGtkView* v = ViewOf(control);
  if (!v) return std::string();
  // Brings held-back text into the widget first, so the result matches what the view has been
  // given so far.
  v->Flush();
  return v->Shown();
}

void TGtkBackend::FlushViews() {
  // A Flush must not unregister its own view: that would erase the entry this loop stands on.
  for (auto& [control, view] : views_) view->Flush();
}

// Prefers an installed family that matches without regard to case, returned in Pango's spelling.
// Failing that, a name containing "courier" or "mono" becomes Monospace and anything else Sans, so
// "Courier New" still gets fixed-width text where it isn't installed.
std::string TGtkBackend::FamilyFor(const std::string& name) const {
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &n);
  std::string found;
  for (int i = 0; i < n && found.empty(); ++i)
    if (SameText(pango_font_family_get_name(families[i]), name))
      found = pango_font_family_get_name(families[i]);
  // Frees only the array; the families belong to the font map.
  g_free(families);
  if (!found.empty()) return found;
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("courier") != std::string::npos || lower.find("mono") != std::string::npos
             ? "Monospace"
             : "Sans";
}

double TGtkBackend::ScaleFor(const TCustomForm& Form) const {
  const TFont& f = Form.EffectiveFont();
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, FamilyFor(f.Name()).c_str());
  // An absolute size bypasses Pango's own dpi handling, so the screen scale is multiplied in here.
  // Height may be negative, hence abs, and max keeps a zero height from giving an empty font: -11
  // at a scale of 1.25 asks for 13.75 pixels.
  pango_font_description_set_absolute_size(
      d, std::max(1, std::abs(f.Height())) * ScreenDpiScale() * PANGO_SCALE);
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(ctx);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, "0", -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  g_object_unref(ctx);
  pango_font_description_free(d);
  // The cast avoids integer division: a 16-pixel line over a TextHeight of 13 gives about 1.23,
  // not 1. A zero height on either side falls back to 1.0.
  return h > 0 && Form.TextHeight() > 0 ? static_cast<double>(h) / Form.TextHeight() : 1.0;
}

void TGtkBackend::CreateViews(TCustomForm& Form) { MakeFormViews(*this, Form, ScaleFor(Form)); }

int TGtkBackend::ShowMessageBox(const TMessageBox& Box) {
  if (OnBox) OnBox(Box);
  GtkWindow* parent = nullptr;
  // A hidden main form can't serve as the parent; the box is then centred on the screen instead.
  if (TCustomForm* main = ApplicationMainForm())
    if (GtkWidget* w = WidgetOf(main); w && gtk_widget_get_visible(w)) parent = GTK_WINDOW(w);
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (Box.Icon) {
    case TMsgBoxIcon::Error: type = GTK_MESSAGE_ERROR; break;
    case TMsgBoxIcon::Warning: type = GTK_MESSAGE_WARNING; break;
    case TMsgBoxIcon::Information: type = GTK_MESSAGE_INFO; break;
    case TMsgBoxIcon::Question: type = GTK_MESSAGE_QUESTION; break;
    case TMsgBoxIcon::None: break;
  }
  // The "%s" keeps percent signs in the message from being read as format directives.
  GtkWidget* d = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", MessageToUtf8(Box.Text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), MessageToUtf8(Box.Caption).c_str());
  if (!parent) gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  std::vector<TMsgBoxButton> buttons = Box.Buttons;
  // Without any button the user would have no ordinary way to answer, so an empty list gets OK.
  if (buttons.empty()) buttons.push_back(TMsgBoxButton::Ok);
  for (TMsgBoxButton b : buttons) {
    switch (b) {
      case TMsgBoxButton::Ok: gtk_dialog_add_button(GTK_DIALOG(d), "OK", mrOk); break;
      case TMsgBoxButton::Cancel: gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", mrCancel); break;
      case TMsgBoxButton::Yes: gtk_dialog_add_button(GTK_DIALOG(d), "Yes", 6); break;
      case TMsgBoxButton::No: gtk_dialog_add_button(GTK_DIALOG(d), "No", 7); break;
    }
  }
  const gint r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // Button results are positive, while GTK's own responses are negative, such as the one for
  // closing the window. Those come back as mrCancel, even from a box that offers only OK.
  return r > 0 ? r : mrCancel;
}

// The hooks capture nothing and share their state through the file's atomics, so they don't depend
// on this object's lifetime.
void TGtkBackend::InstallEventLoop() {
  TEventLoop loop;
  loop.Wake = [] {
    // One idle source at a time; it serves everything queued so far.
    if (g_wakePending.exchange(true)) return;
    // If the last low-priority turn was at 1,000,000, a wake at 1,010,000 runs at default priority
    // and one at 1,020,000 at idle priority. The non-null pointer passed with the latter tells
    // ServeQueue to restart the measurement.
    const bool below = g_get_monotonic_time() - g_lastTurnBelowDrawing.load() > kFrameMicroseconds;
    g_idle_add_full(below ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT, ServeQueue,
                    below ? GINT_TO_POINTER(1) : nullptr, nullptr);
  };
  loop.Run = [] { gtk_main(); };
  loop.Quit = [] {
    // gtk_main_quit is only valid while a gtk_main is running, and it ends just the innermost one.
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  // Returns once nothing is pending, without blocking. Handlers and queued work run inside this
  // call, so its caller must be ready for re-entry.
  loop.ProcessEvents = [] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  };
  Application->SetEventLoop(loop);
}

}  // namespace zyvarn
