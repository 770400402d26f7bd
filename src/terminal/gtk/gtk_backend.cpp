#include "gtk_backend.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "screen_text.h"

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

std::atomic<bool> g_wakePending{false};
// When the main thread's queue is served below GTK's drawing and layout
// (monotonic microseconds). Deliveries that come back to back would keep
// the loop at default priority, where drawing, layout and the memo's
// flush turns never run; so once a frame has passed without such a turn,
// the next wake is served after them.
std::atomic<gint64> g_lastTurnBelowDrawing{0};
constexpr gint64 kFrameMicroseconds = 16000;

gboolean ServeQueue(gpointer belowDrawing) {
  if (belowDrawing) g_lastTurnBelowDrawing.store(g_get_monotonic_time());
  g_wakePending.store(false);
  Application->CheckSynchronize();
  return G_SOURCE_REMOVE;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string CssColor(TColor c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ColorRed(c), ColorGreen(c), ColorBlue(c));
  return buf;
}

int Scaled(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

}  // namespace

// --- Views -----------------------------------------------------------------------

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
  virtual std::string Drawn() const { return Shown(); }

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
    const double px = std::max(1, std::abs(f.Height())) * backend_dpiScale();
    char size[32];
    std::snprintf(size, sizeof size, "%.1fpx", px);
    fontCss_text_ =
        "* { font-family: \"" + backend_.FamilyFor(f.Name()) + "\"; font-size: " + size + "; }";
    ReloadCss();
  }
  double backend_dpiScale() const;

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

namespace {

double g_dpiScale = 1.0;  // screen pixels per inch over the design's 96

// --- Keys ------------------------------------------------------------------------

// The bytes a key event types, as the model's KeyPress sees them: the
// character's UTF-8 bytes, CR for Enter, 8 for Backspace, 27 for Escape.
// Keys that type nothing (arrows, Ctrl or Alt combinations) give none.
std::string TypedBytes(const GdkEventKey* e) {
  if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return {};
  switch (e->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return "\r";
    case GDK_KEY_BackSpace: return "\b";
    case GDK_KEY_Escape: return "\x1b";
    default: break;
  }
  const guint32 cp = gdk_keyval_to_unicode(e->keyval);
  if (cp < 32 || cp == 127) return {};
  std::string out;
  AppendUtf8(out, cp);
  return out;
}

// Runs the model's KeyPress for each typed byte; true when the key is to be
// swallowed (a handler set it to 0, changed it, or raised).
gboolean KeyThroughModel(TCustomEdit& edit, GtkWidget* widget, const GdkEventKey* e) {
  const std::string typed = TypedBytes(e);
  if (typed.empty() || !edit.IsUsable()) return FALSE;
  std::string after;
  try {
    for (char b : typed) {
      const char k = edit.KeyPress(b);
      if (k == 0) return TRUE;
      after += k;
    }
  } catch (...) {
    HandleControlException(&edit);
    return TRUE;
  }
  if (after == typed) return FALSE;
  // The handler typed another character: insert it instead.
  if (GTK_IS_EDITABLE(widget) && static_cast<unsigned char>(after[0]) >= 32) {
    const std::string text = BytesToUtf8(after);
    gint pos = gtk_editable_get_position(GTK_EDITABLE(widget));
    gtk_editable_insert_text(GTK_EDITABLE(widget), text.c_str(), -1, &pos);
    gtk_editable_set_position(GTK_EDITABLE(widget), pos);
  } else if (GTK_IS_TEXT_VIEW(widget)) {
    const std::string text = after == "\r" ? std::string("\r\n") : BytesToUtf8(after);
    gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text.c_str(),
                                     -1);
  }
  return TRUE;
}

// --- The kinds --------------------------------------------------------------------

class TFormView : public TGtkView {
 public:
  TFormView(TGtkBackend& b, TCustomForm& form, double scale, GtkWidget* window, GtkWidget* layout)
      : TGtkView(b, form, window, window, scale), form_(form), layout_(layout) {
    gtk_container_add(GTK_CONTAINER(window), layout);
    gtk_widget_show(layout);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);
    if (form.Position() == poScreenCenter || form.Position() == poDesktopCenter)
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<TFormView*>(self)->form_.UserClose();
                       return TRUE;  // the model destroys the window with the form
                     }),
                     this);
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<TFormView*>(self)->ApplyFrame(w);
                     }),
                     this);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                       return static_cast<TFormView*>(self)->Key(e);
                     }),
                     this);
    g_signal_connect(window, "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* w, gpointer self) {
                       static_cast<TFormView*>(self)->FocusMoved(w);
                     }),
                     this);
  }
  GtkWidget* Container() const override { return layout_; }
  std::string Shown() const override { return gtk_window_get_title(GTK_WINDOW(outer_)); }

 protected:
  bool HasOwnBackground() const override { return false; }
  void PlaceWidget() override {
    gtk_widget_set_size_request(layout_, Scaled(form_.ClientWidth(), scale_),
                                Scaled(form_.ClientHeight(), scale_));
  }
  void Update(TControlChange what) override {
    if (what == TControlChange::Text) {
      gtk_window_set_title(GTK_WINDOW(outer_), BytesToUtf8(form_.Caption()).c_str());
    } else if (what == TControlChange::Visible) {
      gtk_widget_set_visible(outer_, form_.Visible());
    } else if (what == TControlChange::ActiveControl) {
      TWinControl* c = form_.ActiveControl();
      TGtkView* v = c ? ViewOfControl(c) : nullptr;
      if (v) gtk_widget_grab_focus(v->Widget());
      else gtk_window_set_focus(GTK_WINDOW(outer_), nullptr);
    }
  }

 private:
  void ApplyFrame(GtkWidget* w) {
    // Only the system menu and minimise: no maximise, no resizing.
    GdkWindow* gw = gtk_widget_get_window(w);
    const TBorderIcons icons = form_.BorderIcons();
    int decor = GDK_DECOR_BORDER | GDK_DECOR_TITLE;
    int funcs = GDK_FUNC_MOVE;
    if (icons.Contains(biSystemMenu)) {
      decor |= GDK_DECOR_MENU;
      funcs |= GDK_FUNC_CLOSE;
    }
    if (icons.Contains(biMinimize)) {
      decor |= GDK_DECOR_MINIMIZE;
      funcs |= GDK_FUNC_MINIMIZE;
    }
    if (icons.Contains(biMaximize) && form_.BorderStyle() == bsSizeable) {
      decor |= GDK_DECOR_MAXIMIZE | GDK_DECOR_RESIZEH;
      funcs |= GDK_FUNC_MAXIMIZE | GDK_FUNC_RESIZE;
    }
    gdk_window_set_decorations(gw, static_cast<GdkWMDecoration>(decor));
    gdk_window_set_functions(gw, static_cast<GdkWMFunction>(funcs));
  }
  gboolean Key(const GdkEventKey* e) {
    const bool tab = e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab ||
                     e->keyval == GDK_KEY_KP_Tab;
    if (!tab || (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) return FALSE;
    form_.UserTab(!(e->state & GDK_SHIFT_MASK) && e->keyval != GDK_KEY_ISO_Left_Tab);
    return TRUE;
  }
  void FocusMoved(GtkWidget* w) {
    if (updating_ || !w) return;
    if (TGtkView* v = ViewOfWidget(w))
      if (auto* wc = dynamic_cast<TWinControl*>(&v->Control())) wc->UserFocus();
  }
  TCustomForm& form_;
  GtkWidget* layout_;
};

class TPanelView : public TGtkView {
 public:
  TPanelView(TGtkBackend& b, TPanel& p, double scale, GtkWidget* layout)
      : TGtkView(b, p, layout, layout, scale) {}
  GtkWidget* Container() const override { return widget_; }
};

class TLabelView : public TGtkView {
 public:
  TLabelView(TGtkBackend& b, TLabel& l, double scale, GtkWidget* label)
      : TGtkView(b, l, label, label, scale) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
  }
  std::string Shown() const override { return gtk_label_get_text(GTK_LABEL(widget_)); }

 protected:
  void Update(TControlChange what) override {
    if (what == TControlChange::Text)
      gtk_label_set_text(GTK_LABEL(widget_), BytesToUtf8(control_.Caption()).c_str());
  }
};

class TImageView : public TGtkView {
 public:
  TImageView(TGtkBackend& b, TImage& i, double scale, GtkWidget* image)
      : TGtkView(b, i, image, image, scale), image_(i) {}

 protected:
  void Refresh() override { Update(TControlChange::Picture); }
  void Update(TControlChange what) override {
    if (what != TControlChange::Picture) return;
    const TBitmap* bmp = image_.Picture()->Bitmap();
    if (bmp->Empty()) {
      gtk_image_clear(GTK_IMAGE(widget_));
      return;
    }
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, bmp->Width(), bmp->Height());
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < bmp->Height(); ++y)
      for (int x = 0; x < bmp->Width(); ++x) {
        const std::uint32_t rgb = bmp->Pixel(x, y);
        guchar* p = px + y * stride + x * 3;
        p[0] = static_cast<guchar>(rgb >> 16);
        p[1] = static_cast<guchar>(rgb >> 8);
        p[2] = static_cast<guchar>(rgb);
      }
    if (image_.Transparent()) {
      // The transparent colour (the bottom-left pixel's) becomes clear.
      const std::uint32_t t = bmp->TransparentColor();
      GdkPixbuf* alpha = gdk_pixbuf_add_alpha(pb, TRUE, static_cast<guchar>(t >> 16),
                                              static_cast<guchar>(t >> 8), static_cast<guchar>(t));
      g_object_unref(pb);
      pb = alpha;
    }
    const int w = Scaled(bmp->Width(), scale_), h = Scaled(bmp->Height(), scale_);
    if (w != bmp->Width() || h != bmp->Height()) {
      GdkPixbuf* s =
          gdk_pixbuf_scale_simple(pb, std::max(w, 1), std::max(h, 1), GDK_INTERP_NEAREST);
      g_object_unref(pb);
      pb = s;
    }
    gtk_image_set_from_pixbuf(GTK_IMAGE(widget_), pb);
    g_object_unref(pb);
  }

 private:
  TImage& image_;
};

class TButtonView : public TGtkView {
 public:
  TButtonView(TGtkBackend& b, TButton& btn, double scale, GtkWidget* button)
      : TGtkView(b, btn, button, button, scale) {
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* v = static_cast<TButtonView*>(self);
                       if (!v->updating_) v->control_.UserClick();
                     }),
                     this);
  }
  std::string Shown() const override { return gtk_button_get_label(GTK_BUTTON(widget_)); }

 protected:
  void Update(TControlChange what) override {
    if (what == TControlChange::Text)
      gtk_button_set_label(GTK_BUTTON(widget_), BytesToUtf8(control_.Caption()).c_str());
  }
};

class TCheckView : public TGtkView {
 public:
  TCheckView(TGtkBackend& b, TCheckBox& box, double scale, GtkWidget* check)
      : TGtkView(b, box, check, check, scale), box_(box) {
    g_signal_connect(check, "toggled", G_CALLBACK(+[](GtkToggleButton*, gpointer self) {
                       auto* v = static_cast<TCheckView*>(self);
                       if (v->updating_) return;
                       // The model toggles the mark (and runs the handler);
                       // the box then shows whatever the model holds.
                       v->box_.UserClick();
                       v->Changed(TControlChange::Checked);
                     }),
                     this);
  }
  std::string Shown() const override { return gtk_button_get_label(GTK_BUTTON(widget_)); }

 protected:
  void Refresh() override {
    Update(TControlChange::Text);
    Update(TControlChange::Checked);
  }
  void Update(TControlChange what) override {
    if (what == TControlChange::Text)
      gtk_button_set_label(GTK_BUTTON(widget_), BytesToUtf8(box_.Caption()).c_str());
    else if (what == TControlChange::Checked)
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget_), box_.Checked());
  }

 private:
  TCheckBox& box_;
};

class TComboView : public TGtkView {
 public:
  TComboView(TGtkBackend& b, TComboBox& combo, double scale, GtkWidget* w)
      : TGtkView(b, combo, w, w, scale), combo_(combo) {
    g_signal_connect(w, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer self) {
                       auto* v = static_cast<TComboView*>(self);
                       if (v->updating_) return;
                       const int i = gtk_combo_box_get_active(c);
                       if (i >= 0) v->combo_.UserSelect(i);
                       v->Changed(TControlChange::ItemIndex);
                     }),
                     this);
  }
  std::string Shown() const override {
    gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget_));
    std::string s = t ? t : "";
    g_free(t);
    return s;
  }

 protected:
  void Refresh() override { Update(TControlChange::Items); }
  void Update(TControlChange what) override {
    if (what == TControlChange::Items) {
      gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(widget_));
      for (const auto& item : combo_.Items()->Items())
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widget_), BytesToUtf8(item).c_str());
      what = TControlChange::ItemIndex;
    }
    if (what == TControlChange::ItemIndex)
      gtk_combo_box_set_active(GTK_COMBO_BOX(widget_), combo_.ItemIndex());
  }

 private:
  TComboBox& combo_;
};

class TEditView : public TGtkView {
 public:
  TEditView(TGtkBackend& b, TEdit& edit, double scale, GtkWidget* entry)
      : TGtkView(b, edit, entry, entry, scale), edit_(edit) {
    gtk_entry_set_has_frame(GTK_ENTRY(entry), TRUE);
    g_signal_connect(entry, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer self) -> gboolean {
                       auto* v = static_cast<TEditView*>(self);
                       return KeyThroughModel(v->edit_, w, e);
                     }),
                     this);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
                       auto* v = static_cast<TEditView*>(self);
                       if (!v->updating_) v->edit_.UserSetText(gtk_entry_get_text(GTK_ENTRY(e)));
                     }),
                     this);
  }
  std::string Shown() const override { return gtk_entry_get_text(GTK_ENTRY(widget_)); }

 protected:
  bool HasOwnBackground() const override { return true; }
  void Update(TControlChange what) override {
    if (what != TControlChange::Text) return;
    gtk_entry_set_text(GTK_ENTRY(widget_), BytesToUtf8(edit_.Text()).c_str());
    gtk_editable_set_position(GTK_EDITABLE(widget_), -1);
  }

 private:
  TEdit& edit_;
};

// Bytes of the UTF-8 sequence a lead byte starts (the decoder gives only
// valid UTF-8).
std::size_t Utf8SequenceLength(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// The paragraph ends of a GtkTextBuffer: CR, LF (CR LF is one) and U+2029.
bool EndsParagraph(const std::string& text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  return b == '\n' || b == '\r' || text.compare(i, 3, "\xE2\x80\xA9") == 0;
}

// A line longer than this (in characters) is broken for display when the
// width of a row is not known yet; otherwise it is the whole number of rows
// nearest above it.
constexpr int kBreakAtLeast = 1024;

// The memo's scrollback: the buffer holds the most recent received text, as
// a terminal keeps its scrollback. Past kShowAtMost bytes the oldest part
// is cut, so that kShowAfterCut bytes stay; the model keeps every byte.
constexpr std::size_t kShowAtMost = 2 * 1024 * 1024;
constexpr std::size_t kShowAfterCut = kShowAtMost / 4 * 3;
// Received text goes into the buffer in turns of at most this many bytes,
// so that no turn of the main loop lays out more than that.
constexpr std::size_t kFlushPerTurn = 64 * 1024;
// The first turn after an append runs before the screen update; while more
// waits, the next one comes a frame later, after the update and GTK's
// background layout, so that each frame lays out one turn's text at most.
constexpr gint kFlushFirstPriority = G_PRIORITY_HIGH_IDLE + 10;
constexpr gint kFlushNextPriority = GDK_PRIORITY_REDRAW + 10;
constexpr guint kFrameMs = 16;
// Text that waits beyond the scrollback is never drawn: the buffer starts
// again this far before the end of the received text.
constexpr std::size_t kShowAfterSkip = kShowAtMost / 8;

class TMemoView : public TGtkView {
 public:
  TMemoView(TGtkBackend& b, TMemo& memo, double scale, GtkWidget* scrolled, GtkWidget* view)
      : TGtkView(b, memo, scrolled, view, scale), memo_(memo) {
    buffer_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    // Left gravity: it stays before text inserted at the end.
    pendingMark_ = gtk_text_buffer_create_mark(buffer_, nullptr, &end, TRUE);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_widget_show(view);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    g_signal_connect(view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer self) -> gboolean {
                       auto* v = static_cast<TMemoView*>(self);
                       // What was received before the key goes in before it.
                       v->Flush();
                       return KeyThroughModel(v->memo_, w, e);
                     }),
                     this);
    g_signal_connect(view, "paste-clipboard", G_CALLBACK(+[](GtkTextView*, gpointer self) {
                       static_cast<TMemoView*>(self)->Flush();
                     }),
                     this);
    g_signal_connect(buffer_, "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer self) {
                       static_cast<TMemoView*>(self)->UserEdited();
                     }),
                     this);
    // The user's edits move the soft breaks after them, and take those
    // they delete. (The view's own changes keep them itself.)
    g_signal_connect(
        buffer_, "insert-text",
        G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter* at, gchar* text, gint len, gpointer self) {
          auto* v = static_cast<TMemoView*>(self);
          if (v->updating_) return;
          const int from = gtk_text_iter_get_offset(at);
          const int n = static_cast<int>(g_utf8_strlen(text, len));
          for (int& b : v->softBreaks_)
            if (b >= from) b += n;
        }),
        this);
    g_signal_connect(buffer_, "delete-range",
                     G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter* a, GtkTextIter* z, gpointer self) {
                       auto* v = static_cast<TMemoView*>(self);
                       if (v->updating_) return;
                       v->DropSoftBreaks(gtk_text_iter_get_offset(a), gtk_text_iter_get_offset(z));
                     }),
                     this);
    hadjustment_ = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
    g_signal_connect(hadjustment_, "value-changed",
                     G_CALLBACK(+[](GtkAdjustment* a, gpointer self) {
                       static_cast<TMemoView*>(self)->PinToLeftEdge(a);
                     }),
                     this);
    // Copying gives the text without the breaks made for display.
    g_signal_connect(view, "copy-clipboard", G_CALLBACK(+[](GtkTextView* tv, gpointer self) {
                       static_cast<TMemoView*>(self)->CopySelection();
                       g_signal_stop_emission_by_name(tv, "copy-clipboard");
                     }),
                     this);
    g_signal_connect(view, "cut-clipboard", G_CALLBACK(+[](GtkTextView* tv, gpointer self) {
                       auto* v = static_cast<TMemoView*>(self);
                       v->CopySelection();
                       gtk_text_buffer_delete_selection(v->buffer_, TRUE,
                                                        gtk_text_view_get_editable(tv));
                       g_signal_stop_emission_by_name(tv, "cut-clipboard");
                     }),
                     this);
  }
  ~TMemoView() override {
    if (flushSource_) g_source_remove(flushSource_);
    g_signal_handlers_disconnect_matched(buffer_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    g_signal_handlers_disconnect_matched(hadjustment_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
  }
  // The text as received: without the soft breaks.
  std::string Shown() const override {
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer_, &a, &z);
    return TextBetween(a, z);
  }
  // What the buffer holds, soft breaks included.
  std::string Drawn() const override {
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer_, &a, &z);
    gchar* t = gtk_text_buffer_get_text(buffer_, &a, &z, TRUE);
    std::string s = t;
    g_free(t);
    return s;
  }

  // The model holds the chunk already; the buffer gets it in the next turn.
  void TextAppended(std::string_view) override { ScheduleFlush(); }

  // Everything received goes into the buffer now.
  void Flush() override {
    if (flushSource_) g_source_remove(flushSource_), flushSource_ = 0;
    FlushSome(std::string::npos);
  }

 protected:
  bool HasOwnBackground() const override { return true; }
  GtkStyleContext* ColorContext() override { return gtk_widget_get_style_context(widget_); }
  void PlaceWidget() override {
    TGtkView::PlaceWidget();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget_),
                                memo_.WordWrap() ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
    const TScrollStyle s = memo_.ScrollBars();
    const bool v = s == ssVertical || s == ssBoth, h = s == ssHorizontal || s == ssBoth;
    // Never GTK_POLICY_NEVER: under it the scrolled window takes the text
    // view's width request, which is the widest row laid out, and a row
    // whose wrapping space hangs past the edge asks for a character more.
    // The memo then grew past its place and back, and each change of width
    // laid out the whole buffer again. A wrapped memo keeps its width and
    // stays scrolled to its left edge instead (PinToLeftEdge).
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer_),
                                   h ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL,
                                   v ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL);
  }
  void Update(TControlChange what) override {
    if (what != TControlChange::Text) return;
    // The whole text was replaced: start again from its most recent part.
    ShowNewest();
    ScheduleFlush();
  }

 private:
  void Append(std::string_view bytes) {
    GtkTextIter end;
    if (pendingChars_ > 0) {
      // Bytes held back from the previous chunk were shown provisionally;
      // they are decoded again together with this chunk.
      GtkTextIter from;
      gtk_text_buffer_get_iter_at_mark(buffer_, &from, pendingMark_);
      gtk_text_buffer_get_end_iter(buffer_, &end);
      gtk_text_buffer_delete(buffer_, &from, &end);
      pendingChars_ = 0;
    }
    const std::string text = decoder_.Decode(bytes);
    gtk_text_buffer_get_end_iter(buffer_, &end);
    InsertBroken(end, text);
    if (!decoder_.Pending().empty()) {
      gtk_text_buffer_move_mark(buffer_, pendingMark_, &end);
      const std::string shown = decoder_.PendingShown();
      gtk_text_buffer_insert(buffer_, &end, shown.c_str(), static_cast<gint>(shown.size()));
      pendingChars_ = static_cast<int>(decoder_.Pending().size());
    }
    // The caret goes after the new text and stays in view, as an edit
    // control's replace-selection does.
    gtk_text_buffer_place_cursor(buffer_, &end);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(widget_), gtk_text_buffer_get_insert(buffer_));
  }

  // Inserts text at the end, breaking a line that grows past BreakEvery()
  // characters with a soft break: a line feed whose place softBreaks_
  // keeps. GTK lays out and measures a paragraph as a whole, on every
  // change to it, so an unbroken stream would make each chunk cost the
  // whole line so far; with the breaks a chunk costs itself and at most one
  // piece. Where the break falls on a whole number of rows it is not seen
  // at all. (Not a tag: GTK finds the tags in force at a line by walking
  // their toggles, so a tag toggled on every row makes laying out a row
  // cost the whole buffer.)
  void InsertBroken(GtkTextIter& end, const std::string& text) {
    const int every = BreakEvery();
    int column = gtk_text_iter_get_line_offset(&end);
    std::size_t from = 0, i = 0;
    while (i < text.size()) {
      if (EndsParagraph(text, i)) {
        column = 0;
      } else if (column >= every) {
        if (i > from)
          gtk_text_buffer_insert(buffer_, &end, text.data() + from, static_cast<gint>(i - from));
        softBreaks_.push_back(gtk_text_iter_get_offset(&end));
        gtk_text_buffer_insert(buffer_, &end, "\n", 1);
        from = i;
        column = 0;
      }
      if (!EndsParagraph(text, i)) ++column;
      i += Utf8SequenceLength(static_cast<unsigned char>(text[i]));
    }
    if (text.size() > from)
      gtk_text_buffer_insert(buffer_, &end, text.data() + from,
                             static_cast<gint>(text.size() - from));
  }

  // Characters between soft breaks: whole rows when the view knows how many
  // characters of its font fit a row, at least kBreakAtLeast.
  int BreakEvery() const {
    if (!memo_.WordWrap()) return kBreakAtLeast;
    GdkRectangle r;
    gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(widget_), &r);
    const int width = r.width - gtk_text_view_get_left_margin(GTK_TEXT_VIEW(widget_)) -
                      gtk_text_view_get_right_margin(GTK_TEXT_VIEW(widget_));
    PangoFontMetrics* m =
        pango_context_get_metrics(gtk_widget_get_pango_context(widget_), nullptr, nullptr);
    const int charWidth = pango_font_metrics_get_approximate_digit_width(m) / PANGO_SCALE;
    pango_font_metrics_unref(m);
    if (width <= 0 || charWidth <= 0) return kBreakAtLeast;
    const int row = std::max(1, width / charWidth);
    return row * ((kBreakAtLeast + row - 1) / row);
  }

  // A wrapped memo has nothing to its right but a hanging space: the caret
  // after one would scroll the rows sideways by a character.
  void PinToLeftEdge(GtkAdjustment* a) {
    if (memo_.WordWrap() && gtk_adjustment_get_value(a) != gtk_adjustment_get_lower(a))
      gtk_adjustment_set_value(a, gtk_adjustment_get_lower(a));
  }

  std::string TextBetween(const GtkTextIter& a, const GtkTextIter& z) const {
    std::string s;
    const int to = gtk_text_iter_get_offset(&z);
    GtkTextIter at = a;
    auto piece = [&](const GtkTextIter& end) {
      gchar* t = gtk_text_buffer_get_text(buffer_, &at, &end, TRUE);
      s += t;
      g_free(t);
    };
    for (auto b =
             std::lower_bound(softBreaks_.begin(), softBreaks_.end(), gtk_text_iter_get_offset(&a));
         b != softBreaks_.end() && *b < to; ++b) {
      GtkTextIter soft;
      gtk_text_buffer_get_iter_at_offset(buffer_, &soft, *b);
      piece(soft);
      at = soft;
      gtk_text_iter_forward_char(&at);
    }
    piece(z);
    return s;
  }

  // The characters [from, to) are gone: so are the soft breaks among them,
  // and those after them move back.
  void DropSoftBreaks(int from, int to) {
    auto first = std::lower_bound(softBreaks_.begin(), softBreaks_.end(), from);
    auto last = std::lower_bound(first, softBreaks_.end(), to);
    for (auto b = last; b != softBreaks_.end(); ++b) *b -= to - from;
    softBreaks_.erase(first, last);
  }

  void CopySelection() {
    GtkTextIter a, z;
    if (!gtk_text_buffer_get_selection_bounds(buffer_, &a, &z)) return;
    const std::string text = TextBetween(a, z);
    gtk_clipboard_set_text(gtk_widget_get_clipboard(widget_, GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  }

  // The user changed the text in the buffer: the model gets the part the
  // buffer no longer holds, what it holds, and what it has not got yet.
  void UserEdited() {
    if (updating_) return;
    const std::string& text = memo_.Text();
    const std::string shown = Shown();
    std::string whole = text.substr(0, std::min(shownFrom_, text.size())) + shown;
    if (shownEnd_ < text.size()) whole.append(text, shownEnd_, std::string::npos);
    decoder_.Reset();
    pendingChars_ = 0;
    DropCheckpoints();
    shownFrom_ = std::min(shownFrom_, text.size());
    shownEnd_ = shownFrom_ + shown.size();
    memo_.UserSetText(whole);
    if (shownEnd_ < memo_.Text().size()) ScheduleFlush();
  }

  // A turn soon after an append; while more waits, one a frame later.
  void ScheduleFlush() {
    if (!flushSource_)
      flushSource_ = g_idle_add_full(kFlushFirstPriority, FlushTurn, this, nullptr);
  }
  static gboolean FlushTurn(gpointer self) {
    auto* v = static_cast<TMemoView*>(self);
    v->flushSource_ = 0;
    if (v->FlushSome(kFlushPerTurn))
      v->flushSource_ = g_timeout_add_full(kFlushNextPriority, kFrameMs, FlushTurn, v, nullptr);
    return G_SOURCE_REMOVE;
  }

  // Hands the buffer up to `budget` bytes of the text it has not got yet,
  // ending at a line end where one is near; true while more waits. Text
  // that waits beyond the scrollback is never drawn: the buffer starts
  // again from the most recent part.
  bool FlushSome(std::size_t budget) {
    const std::string& text = memo_.Text();
    if (shownEnd_ > text.size() || text.size() - shownEnd_ > kShowAtMost)
      ShowNewest(kShowAfterSkip);
    const std::size_t waiting = text.size() - shownEnd_;
    if (waiting == 0) return false;
    std::size_t n = std::min(waiting, budget);
    if (n < waiting) {
      // The last line end in the second half of the piece, if any.
      const void* lf = memrchr(text.data() + shownEnd_ + n / 2, '\n', n - n / 2);
      if (lf)
        n = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 - shownEnd_;
    }
    ++updating_;
    Append(std::string_view(text).substr(shownEnd_, n));
    shownEnd_ += n;
    AddCheckpoint();
    if (shownEnd_ - shownFrom_ > kShowAtMost) CutOldest();
    --updating_;
    return shownEnd_ < text.size();
  }

  // Empties the buffer so that it shows the model's text from a line start
  // about `keep` bytes before its end.
  void ShowNewest(std::size_t keep = kShowAfterCut) {
    const std::string& text = memo_.Text();
    ++updating_;
    DropCheckpoints();
    softBreaks_.clear();
    decoder_.Reset();
    pendingChars_ = 0;
    gtk_text_buffer_set_text(buffer_, "", 0);
    --updating_;
    shownFrom_ = shownEnd_ = text.size() > keep ? LineStartAfter(text, text.size() - keep) : 0;
  }

  // Remembers where in the buffer the model's text up to shownEnd_ ends
  // (before any bytes held back for a split character), every few KiB.
  void AddCheckpoint() {
    const std::size_t at = shownEnd_ - decoder_.Pending().size();
    if (!checkpoints_.empty() && at - checkpoints_.back().first < kCheckpointEvery) return;
    GtkTextIter where;
    if (pendingChars_ > 0) gtk_text_buffer_get_iter_at_mark(buffer_, &where, pendingMark_);
    else gtk_text_buffer_get_end_iter(buffer_, &where);
    checkpoints_.emplace_back(at, gtk_text_buffer_create_mark(buffer_, nullptr, &where, TRUE));
  }

  void DropCheckpoints() {
    for (auto& c : checkpoints_) gtk_text_buffer_delete_mark(buffer_, c.second);
    checkpoints_.clear();
  }

  // Cuts the oldest part from the buffer at the first checkpoint that
  // leaves at most kShowAfterCut bytes, or a line start just after it.
  void CutOldest() {
    const std::string& text = memo_.Text();
    const std::size_t target = shownEnd_ - kShowAfterCut;
    std::size_t k = 0;
    while (k < checkpoints_.size() && checkpoints_[k].first < target) ++k;
    if (k == checkpoints_.size()) return ShowNewest();
    for (std::size_t j = k; j < checkpoints_.size() && j < k + 16; ++j)
      if (checkpoints_[j].first > 0 && text[checkpoints_[j].first - 1] == '\n') {
        k = j;
        break;
      }
    GtkTextIter a, z;
    gtk_text_buffer_get_start_iter(buffer_, &a);
    gtk_text_buffer_get_iter_at_mark(buffer_, &z, checkpoints_[k].second);
    DropSoftBreaks(0, gtk_text_iter_get_offset(&z));
    gtk_text_buffer_delete(buffer_, &a, &z);
    shownFrom_ = checkpoints_[k].first;
    for (std::size_t j = 0; j <= k; ++j)
      gtk_text_buffer_delete_mark(buffer_, checkpoints_[j].second);
    checkpoints_.erase(checkpoints_.begin(),
                       checkpoints_.begin() + static_cast<std::ptrdiff_t>(k + 1));
  }

  // The start of the line after `at` when it begins within 4 KiB, else at.
  static std::size_t LineStartAfter(const std::string& text, std::size_t at) {
    const std::size_t lf = text.find('\n', at);
    return lf != std::string::npos && lf - at < 4096 ? lf + 1 : at;
  }

  TMemo& memo_;
  GtkTextBuffer* buffer_;
  GtkAdjustment* hadjustment_;
  // Where the soft breaks are (character offsets in the buffer), in order.
  std::deque<int> softBreaks_;
  GtkTextMark* pendingMark_;
  TUtf8StreamDecoder decoder_;
  int pendingChars_ = 0;
  // The model's bytes [shownFrom_, shownEnd_) are in the buffer; the rest
  // after them waits for a flush turn (flushSource_).
  std::size_t shownFrom_ = 0, shownEnd_ = 0;
  guint flushSource_ = 0;
  // Places in the buffer and the model offsets they stand for, oldest first.
  static constexpr std::size_t kCheckpointEvery = 4096;
  std::deque<std::pair<std::size_t, GtkTextMark*>> checkpoints_;
};

void MakeViews(TGtkBackend& b, TControl& c, double scale) {
  std::unique_ptr<TGtkView> view;
  if (auto* p = dynamic_cast<TPanel*>(&c))
    view = std::make_unique<TPanelView>(b, *p, scale, gtk_layout_new(nullptr, nullptr));
  else if (auto* l = dynamic_cast<TLabel*>(&c))
    view = std::make_unique<TLabelView>(b, *l, scale, gtk_label_new(""));
  else if (auto* i = dynamic_cast<TImage*>(&c))
    view = std::make_unique<TImageView>(b, *i, scale, gtk_image_new());
  else if (auto* btn = dynamic_cast<TButton*>(&c))
    view = std::make_unique<TButtonView>(b, *btn, scale, gtk_button_new_with_label(""));
  else if (auto* box = dynamic_cast<TCheckBox*>(&c))
    view = std::make_unique<TCheckView>(b, *box, scale, gtk_check_button_new_with_label(""));
  else if (auto* combo = dynamic_cast<TComboBox*>(&c))
    view = std::make_unique<TComboView>(b, *combo, scale, gtk_combo_box_text_new());
  else if (auto* memo = dynamic_cast<TMemo*>(&c))
    view = std::make_unique<TMemoView>(b, *memo, scale, gtk_scrolled_window_new(nullptr, nullptr),
                                       gtk_text_view_new());
  else if (auto* edit = dynamic_cast<TEdit*>(&c))
    view = std::make_unique<TEditView>(b, *edit, scale, gtk_entry_new());
  if (!view) return;  // a kind this backend does not draw
  TGtkView* v = view.get();
  c.SetView(std::move(view));
  v->Attach();
  if (auto* w = dynamic_cast<TWinControl*>(&c))
    for (int k = 0; k < w->ControlCount(); ++k) MakeViews(b, *w->Controls(k), scale);
}

}  // namespace

double TGtkView::backend_dpiScale() const { return g_dpiScale; }

// --- The backend -------------------------------------------------------------------

bool TGtkBackend::InitToolkit() { return gtk_init_check(nullptr, nullptr); }

TGtkBackend::TGtkBackend() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kScreenCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  g_dpiScale = dpi > 0 ? dpi / 96.0 : 1.0;
  if (auto icon = FindProgramResource(TResourceType::GroupIcon, "MAINICON")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
    if (loader) {
      if (gdk_pixbuf_loader_write(loader, icon->data(), icon->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr))
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pb);
      g_object_unref(loader);
    }
  }
}

TGtkBackend::~TGtkBackend() = default;

void TGtkBackend::Register(const TControl* control, TGtkView* view) { views_[control] = view; }
void TGtkBackend::Unregister(const TControl* control) { views_.erase(control); }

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
  v->Flush();
  return v->Shown();
}

std::string TGtkBackend::DrawnText(const TControl* control) const {
  TGtkView* v = ViewOf(control);
  if (!v) return std::string();
  v->Flush();
  return v->Drawn();
}

void TGtkBackend::FlushViews() {
  for (auto& [control, view] : views_) view->Flush();
}

std::string TGtkBackend::FamilyFor(const std::string& name) const {
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &n);
  std::string found;
  for (int i = 0; i < n && found.empty(); ++i)
    if (SameText(pango_font_family_get_name(families[i]), name))
      found = pango_font_family_get_name(families[i]);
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
  pango_font_description_set_absolute_size(
      d, std::max(1, std::abs(f.Height())) * g_dpiScale * PANGO_SCALE);
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(ctx);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, "0", -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  g_object_unref(ctx);
  pango_font_description_free(d);
  return h > 0 && Form.TextHeight() > 0 ? static_cast<double>(h) / Form.TextHeight() : 1.0;
}

void TGtkBackend::CreateViews(TCustomForm& Form) {
  const double scale = ScaleFor(Form);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto view =
      std::make_unique<TFormView>(*this, Form, scale, window, gtk_layout_new(nullptr, nullptr));
  TFormView* v = view.get();
  Form.SetView(std::move(view));
  v->Attach();
  for (int k = 0; k < Form.ControlCount(); ++k) MakeViews(*this, *Form.Controls(k), scale);
}

int TGtkBackend::ShowMessageBox(const TMessageBox& Box) {
  if (OnBox) OnBox(Box);
  GtkWindow* parent = nullptr;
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
  GtkWidget* d = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", MessageToUtf8(Box.Text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), MessageToUtf8(Box.Caption).c_str());
  if (!parent) gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  std::vector<TMsgBoxButton> buttons = Box.Buttons;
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
  return r > 0 ? r : mrCancel;
}

void TGtkBackend::InstallEventLoop() {
  TEventLoop loop;
  loop.Wake = [] {
    // One idle source at a time; it serves everything queued so far.
    if (g_wakePending.exchange(true)) return;
    const bool below = g_get_monotonic_time() - g_lastTurnBelowDrawing.load() > kFrameMicroseconds;
    g_idle_add_full(below ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT, ServeQueue,
                    below ? GINT_TO_POINTER(1) : nullptr, nullptr);
  };
  loop.Run = [] { gtk_main(); };
  loop.Quit = [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  loop.ProcessEvents = [] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  };
  Application->SetEventLoop(loop);
}
