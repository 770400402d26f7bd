// The kinds of control view but the memo's: the form (a GtkWindow holding
// a GtkLayout), panels (GtkLayouts), labels, images, buttons, check boxes,
// combo boxes and edits, and the keys an edit or a memo types. Each kind
// shows its part of the model in Update and hands the user's input to the
// model (UserClick, UserSelect, UserSetText, KeyPress), never changing the
// model's state itself.
#include "gtk_views.h"

#include <cstdint>

#include "gtk_memo_view.h"
#include "screen_text.h"

namespace zyvarn {

namespace {

// Used for font sizes, while places and sizes use the scale handed to each view. ApplyFont
// multiplies by it: a font height of -11 at 1.5 gives 16.5px. Setting it restyles nothing by
// itself; a view picks it up with its next Font change.
double g_dpiScale = 1.0;

}  // namespace

double ScreenDpiScale() { return g_dpiScale; }
void SetScreenDpiScale(double scale) { g_dpiScale = scale; }

std::string CssColor(TColor c) {
  // The result takes 7 characters and a terminator, well within the buffer: red 255, green 128,
  // blue 0 give "#ff8000".
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ColorRed(c), ColorGreen(c), ColorBlue(c));
  return buf;
}

namespace {

// --- Keys ------------------------------------------------------------------------

// The bytes a key event types, as the model's KeyPress sees them: the
// character's UTF-8 bytes, CR for Enter, 8 for Backspace, 27 for Escape.
// Keys that type nothing (arrows, Ctrl or Alt combinations) give none.
std::string TypedBytes(const GdkEventKey* e) {
  // Tested before the key is looked at, so that Ctrl+Enter does not come out as a CR. An empty
  // result makes KeyThroughModel leave the key to GTK.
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
  // GDK answers 0 for a key that has no character, so this test drops such keys together with the
  // control codes.
  if (cp < 32 || cp == 127) return {};
  std::string out;
  // One key can give several bytes: é is C3 A9, and the model's KeyPress is then called twice for
  // it.
  AppendUtf8(out, cp);
  return out;
}

}  // namespace

// FALSE lets the widget handle the key as usual, and TRUE ends it here. When KeyPress gives each
// byte back unchanged the answer is FALSE: the widget inserts the character itself, and the model
// learns of the new text from the change signal, not from this function.
gboolean KeyThroughModel(TCustomEdit& edit, GtkWidget* widget, const GdkEventKey* e) {
  const std::string typed = TypedBytes(e);
  if (typed.empty() || !edit.IsUsable()) return FALSE;
  std::string after;
  try {
    for (char b : typed) {
      const char k = edit.KeyPress(b);
      // One refused byte drops the whole character. If C3 passes and A9 comes back as 0, nothing
      // is inserted, so half a sequence never reaches the widget.
      if (k == 0) return TRUE;
      after += k;
    }
  } catch (...) {
    // This runs inside a GTK signal handler, and an exception must not unwind through GTK's C
    // code. It is reported here, and the key counts as handled.
    HandleControlException(&edit);
    return TRUE;
  }
  if (after == typed) return FALSE;
  // The handler typed another character: insert it instead.
  if (GTK_IS_EDITABLE(widget) && static_cast<unsigned char>(after[0]) >= 32) {
    const std::string text = BytesToUtf8(after);
    // The insertion moves pos past the new text, and the caret is then put there. updating_ is not
    // raised here, so the change signal carries the new text to the model as if it had been typed.
    gint pos = gtk_editable_get_position(GTK_EDITABLE(widget));
    gtk_editable_insert_text(GTK_EDITABLE(widget), text.c_str(), -1, &pos);
    gtk_editable_set_position(GTK_EDITABLE(widget), pos);
  } else if (GTK_IS_TEXT_VIEW(widget)) {
    // A typed CR stands for a whole line break, so the buffer is given the pair CR LF.
    const std::string text = after == "\r" ? std::string("\r\n") : BytesToUtf8(after);
    gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text.c_str(),
                                     -1);
  }
  return TRUE;
}

namespace {

// --- The kinds --------------------------------------------------------------------

class TFormView : public TGtkView {
 public:
  // The window serves as both outer widget and widget. The layout inside it is what Container
  // returns, so child views are placed in the layout and their coordinates start at the client
  // area's corner.
  TFormView(TGtkBackend& b, TCustomForm& form, double scale, GtkWidget* window, GtkWidget* layout)
      : TGtkView(b, form, window, window, scale), form_(form), layout_(layout) {
    gtk_container_add(GTK_CONTAINER(window), layout);
    gtk_widget_show(layout);
    // A window that cannot be resized takes the size its content asks for. The size request
    // PlaceWidget puts on the layout therefore sets the client area, and the frame comes on top.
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
    // Decorations and functions are set on the GdkWindow, which does not exist until the widget is
    // realized.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<TFormView*>(self)->ApplyFrame(w);
                     }),
                     this);
    // A handler connected this way runs before the window's own key handling, so Tab reaches the
    // model before GTK can move the focus by its own order.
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
      // Changed has raised updating_ by now, so the set-focus signal this causes is ignored in
      // FocusMoved and does not return to the model as the user's move. With no active control, or
      // one without a view, the focus is cleared.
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
    // The masks list what is allowed, starting from a plain frame that can be moved. With the
    // system menu and minimise icons they become border, title, menu and minimise, and move, close
    // and minimise.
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
    // Shift+Tab can arrive as its own key, ISO_Left_Tab, or as Tab with the Shift bit set. Either
    // makes the argument false; a plain Tab makes it true.
    form_.UserTab(!(e->state & GDK_SHIFT_MASK) && e->keyval != GDK_KEY_ISO_Left_Tab);
    return TRUE;
  }
  void FocusMoved(GtkWidget* w) {
    if (updating_ || !w) return;
    // The focused widget may be an inner part of a control, such as the button inside a combo box.
    // ViewOfWidget climbs the parents until it meets a registered view. A null w means the focus
    // was cleared, which the model is not told.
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
    // GTK centres a label's text by default. The label is given the control's whole size, so
    // without these two calls the text would sit in the middle instead of at the top left.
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
  // The base class would ask for Text, which Update ignores here, and the picture would not appear
  // when the view is attached.
  void Refresh() override { Update(TControlChange::Picture); }
  void Update(TControlChange what) override {
    if (what != TControlChange::Picture) return;
    const TBitmap* bmp = image_.Picture()->Bitmap();
    if (bmp->Empty()) {
      gtk_image_clear(GTK_IMAGE(widget_));
      return;
    }
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, bmp->Width(), bmp->Height());
    // Rows may be padded, so a row starts at y times the stride and not at y times three widths.
    // With a width of 5 and a stride of 16, pixel (2, 1) is at byte 16 + 6 = 22.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < bmp->Height(); ++y)
      for (int x = 0; x < bmp->Width(); ++x) {
        // The colour is packed with red highest: 0x102030 is stored as 0x10, 0x20, 0x30. The casts
        // drop the bits above each byte.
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
    // At a scale of 1.25, 16 pixels become 20. A single pixel at 0.4 rounds to 0, which GdkPixbuf
    // cannot make, hence the lower bound of 1 below. Nearest-neighbour scaling mixes no colours,
    // so the edges of the clear area stay sharp.
    const int w = Scaled(bmp->Width(), scale_), h = Scaled(bmp->Height(), scale_);
    if (w != bmp->Width() || h != bmp->Height()) {
      GdkPixbuf* s =
          gdk_pixbuf_scale_simple(pb, std::max(w, 1), std::max(h, 1), GDK_INTERP_NEAREST);
      g_object_unref(pb);
      pb = s;
    }
    gtk_image_set_from_pixbuf(GTK_IMAGE(widget_), pb);
    // The image widget holds its own reference, so this one is dropped. Each step above that
    // replaced pb released the previous pixbuf in the same way.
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
                       // The label is set while updating_ is raised, so what the view does to its
                       // own button is not passed on as a click.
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
                       // GTK has already flipped the box when this signal comes, so it may
                       // disagree with the model. Suppose it went to checked and the handler
                       // refused: Changed sets it back to unchecked, and the signal raised by that
                       // stops at this test.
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
    // The closed box keeps its place, however wide an item is: one wider
    // than the box is shown with an ellipsis in its middle (port names
    // differ at their ends). The list it opens is as wide as its widest
    // item.
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(w));
    // The list of cells is ours to free, but the renderers in it belong to the combo box and are
    // only adjusted.
    for (GList* l = cells; l; l = l->next)
      if (GTK_IS_CELL_RENDERER_TEXT(l->data))
        g_object_set(l->data, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
    g_list_free(cells);
    g_signal_connect(w, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer self) {
                       auto* v = static_cast<TComboView*>(self);
                       if (v->updating_) return;
                       const int i = gtk_combo_box_get_active(c);
                       // GTK gives -1 when no item is active, which is not passed on as a choice.
                       // The index is shown again from the model afterwards, since its handler may
                       // have chosen another.
                       if (i >= 0) v->combo_.UserSelect(i);
                       v->Changed(TControlChange::ItemIndex);
                     }),
                     this);
  }
  std::string Shown() const override {
    // GTK returns a new string that the caller frees, or null when nothing is selected, which is
    // shown as empty.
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
      // Emptying the list loses the selection, so an Items change goes on to set the index again.
      // An index of -1 leaves nothing selected. The changed signals raised on the way are ignored
      // because updating_ is up.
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
                       // The signal covers pasting and deleting as well as typing, so the model
                       // gets the entry's whole text each time and not the single edit.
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
    // Setting the text moves the caret, and -1 puts it after the last character.
    gtk_editable_set_position(GTK_EDITABLE(widget_), -1);
  }

 private:
  TEdit& edit_;
};

// A control is attached before its children are visited, because a child's Attach looks up the
// parent's view to find the container it goes into. SetView takes the ownership, so v is used from
// there on. A control without a view ends the descent, and its children get none either.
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
  else if (auto* memo = dynamic_cast<TMemo*>(&c)) view = MakeMemoView(b, *memo, scale);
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

void MakeFormViews(TGtkBackend& b, TCustomForm& form, double scale) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto view = std::make_unique<TFormView>(b, form, scale, window, gtk_layout_new(nullptr, nullptr));
  TFormView* v = view.get();
  form.SetView(std::move(view));
  // Attach does not show a form's window, unlike a control's. The controls can therefore be put in
  // place first, and the window appears with a later Visible change.
  v->Attach();
  for (int k = 0; k < form.ControlCount(); ++k) MakeViews(b, *form.Controls(k), scale);
}

}  // namespace zyvarn
