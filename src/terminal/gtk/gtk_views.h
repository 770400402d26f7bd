// The views of the GTK 3 backend: TGtkView, the part every control's view
// shares, and the helpers its kinds use (gtk_views.cpp holds the kinds but
// the memo's, which is in gtk_memo_view.cpp).
//
// A view owns its outer widget (the control's GTK widget, or the frame it
// sits in), registers itself with the backend under its control, and shows
// the model's state on each change it is told of (Changed). Updating counts
// the changes the view makes itself, so that the signals they raise are not
// taken for user input.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gtk_backend.h"

namespace zyvarn {

// Screen pixels per inch over the design's 96, set by the backend.
double ScreenDpiScale();
void SetScreenDpiScale(double scale);

// A CSS colour for a model colour.
std::string CssColor(TColor c);

inline int Scaled(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

class TGtkView : public IControlView {
 public:
  TGtkView(TGtkBackend& backend, TControl& control, GtkWidget* outer, GtkWidget* widget,
           double scale)
      : backend_(backend), control_(control), outer_(outer), widget_(widget), scale_(scale) {
    g_object_ref_sink(outer_);
    backend_.Register(&control_, this);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget_), "zv");
  }
  ~TGtkView() override {
    backend_.Unregister(&control_);
    g_signal_handlers_disconnect_matched(widget_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    if (outer_ != widget_)
      g_signal_handlers_disconnect_matched(outer_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    if (fontCss_) g_object_unref(fontCss_);
    gtk_widget_destroy(outer_);
    g_object_unref(outer_);
  }

  GtkWidget* Outer() const { return outer_; }
  TGtkView* ViewOfControl(const TControl* c) const { return backend_.ViewOf(c); }
  // The view whose widget is w or holds it (forms aside).
  TGtkView* ViewOfWidget(GtkWidget* w) const {
    for (; w; w = gtk_widget_get_parent(w))
      for (const auto& [control, view] : backend_.views_)
        if ((view->Widget() == w || view->Outer() == w) &&
            !dynamic_cast<const TCustomForm*>(control))
          return view;
    return nullptr;
  }
  GtkWidget* Widget() const { return widget_; }
  TControl& Control() const { return control_; }
  virtual GtkWidget* Container() const { return nullptr; }
  virtual std::string Shown() const { return {}; }
  // Shows at once whatever the view still holds back for a later turn.
  virtual void Flush() {}

  // Places the view in its parent's container and shows the model's state.
  void Attach() {
    if (TWinControl* parent = control_.Parent())
      if (TGtkView* pv = backend_.ViewOf(parent); pv && pv->Container())
        gtk_layout_put(GTK_LAYOUT(pv->Container()), outer_, Scaled(control_.Left(), scale_),
                       Scaled(control_.Top(), scale_));
    for (TControlChange c : {TControlChange::Bounds, TControlChange::Enabled, TControlChange::Color,
                             TControlChange::Font, TControlChange::Text})
      Changed(c);
    Refresh();
    if (control_.Visible() && !dynamic_cast<TCustomForm*>(&control_)) gtk_widget_show(outer_);
  }

  void Changed(TControlChange what) override {
    ++updating_;
    switch (what) {
      case TControlChange::Enabled: gtk_widget_set_sensitive(outer_, control_.Enabled()); break;
      case TControlChange::Visible: gtk_widget_set_visible(outer_, control_.Visible()); break;
      case TControlChange::Bounds: PlaceWidget(); break;
      case TControlChange::Color: ApplyColor(); break;
      case TControlChange::Font: ApplyFont(); break;
      default: Update(what); break;
    }
    --updating_;
  }
  void TextAppended(std::string_view) override {}

 protected:
  // Shows the kind's own state (text, items, check mark, picture).
  virtual void Refresh() { Update(TControlChange::Text); }
  virtual void Update(TControlChange) {}
  virtual bool HasOwnBackground() const { return false; }

  virtual void PlaceWidget() {
    if (TWinControl* parent = control_.Parent())
      if (TGtkView* pv = backend_.ViewOf(parent);
          pv && pv->Container() && gtk_widget_get_parent(outer_) == pv->Container())
        gtk_layout_move(GTK_LAYOUT(pv->Container()), outer_, Scaled(control_.Left(), scale_),
                        Scaled(control_.Top(), scale_));
    gtk_widget_set_size_request(outer_, Scaled(control_.Width(), scale_),
                                Scaled(control_.Height(), scale_));
  }

  void ApplyColor() {
    if (!HasOwnBackground()) return;
    GtkStyleContext* sc = ColorContext();
    gtk_style_context_remove_class(sc, "zv-btnface");
    gtk_style_context_remove_class(sc, "zv-window");
    const TColor c = control_.Color();
    if (c == clBtnFace) {
      gtk_style_context_add_class(sc, "zv-btnface");
    } else if (c == clWindow) {
      gtk_style_context_add_class(sc, "zv-window");
    } else if (!IsSystemColor(c)) {
      colorCss_ = "* { background-color: " + CssColor(c) + "; background-image: none; }";
      ReloadCss();
    }
  }
  virtual GtkStyleContext* ColorContext() { return gtk_widget_get_style_context(widget_); }

  void ApplyFont() {
    const TFont& f = control_.EffectiveFont();
    const double px = std::max(1, std::abs(f.Height())) * ScreenDpiScale();
    char size[32];
    std::snprintf(size, sizeof size, "%.1fpx", px);
    fontCss_text_ =
        "* { font-family: \"" + backend_.FamilyFor(f.Name()) + "\"; font-size: " + size + "; }";
    ReloadCss();
  }

  void ReloadCss() {
    if (!fontCss_) {
      fontCss_ = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget_),
                                     GTK_STYLE_PROVIDER(fontCss_),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    const std::string css = fontCss_text_ + "\n" + colorCss_;
    gtk_css_provider_load_from_data(fontCss_, css.c_str(), -1, nullptr);
  }

  TGtkBackend& backend_;
  TControl& control_;
  GtkWidget* outer_;
  GtkWidget* widget_;
  double scale_;
  int updating_ = 0;

 private:
  GtkCssProvider* fontCss_ = nullptr;
  std::string fontCss_text_;
  std::string colorCss_;
};

// Runs the model's KeyPress for each byte a key types; true when the key is
// to be swallowed (a handler set it to 0, changed it, or raised).
gboolean KeyThroughModel(TCustomEdit& edit, GtkWidget* widget, const GdkEventKey* e);

// The form's view, and the views of its controls, made and attached.
void MakeFormViews(TGtkBackend& b, TCustomForm& form, double scale);

}  // namespace zyvarn
