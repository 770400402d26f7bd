// The GTK 3 view of the terminal's window: a real GtkWindow on a display
// (Xvfb in the test run), TMainForm on the simulated device through the
// real monitor, events and deliveries served by the GTK main context.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gtk_backend.h"
#include "terminal_support.h"

#include <gtk/gtk.h>

namespace {

class GtkViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Terminal");
    backend = std::make_unique<TGtkBackend>();
    backend->InstallEventLoop();
    SetViewBackend(backend.get());
    registry.values = {MemoryRegistry::Text("COM2", "\\Device\\Serial0")};
    form = std::make_unique<TMainForm>(nullptr, TMainFormServices{&sim, &registry, {}});
    SetApplicationMainForm(form.get());
    form->Show();
    window = backend->WidgetOf(form.get());
    ASSERT_TRUE(Serve([&] { return gtk_widget_get_mapped(window); }));
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    Serve([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); });
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
    Application->ProcessMessages();
    backend.reset();
  }

  // Runs the GTK loop and the main thread's queue until done() holds
  // (false after a generous bound).
  bool Serve(const std::function<bool()>& done) {
    return zvtest::ServeUntil(done, std::chrono::seconds(20));
  }
  GtkWidget* W(const TControl* c) const { return backend->WidgetOf(c); }
  std::string Shown(const TControl* c) const { return backend->ShownText(c); }
  // A key pressed and released, delivered as the display would: to the
  // toplevel, which hands it to its focus widget.
  void Key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    // A key the display's keymap lacks (é on a plain US map) still types
    // its character: GTK goes by the key value.
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n))
      code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      e->key.send_event = TRUE;
      e->key.time = GDK_CURRENT_TIME;
      e->key.keyval = keyval;
      e->key.state = mods;
      e->key.hardware_keycode = code;
      gdk_event_set_device(
          e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    Application->ProcessMessages();
  }
  void Connect() {
    gtk_button_clicked(GTK_BUTTON(W(form->btnConnect)));
    ASSERT_TRUE(form->Zyvarn1->IsOpen());
    ASSERT_TRUE(Serve([&] { return sim.WaitPending(); }));
  }

  SimComm sim;
  MemoryRegistry registry;
  std::unique_ptr<TGtkBackend> backend;
  std::unique_ptr<TMainForm> form;
  GtkWidget* window = nullptr;
};

TEST_F(GtkViewTest, TheWindowHasItsCaptionScaledClientSizeAndFixedFrame) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Zyvarn Terminal");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  const double s = backend->ScaleFor(*form);
  ASSERT_GT(s, 0.5);
  ASSERT_LT(s, 4.0);
  GtkWidget* client = gtk_bin_get_child(GTK_BIN(window));
  EXPECT_EQ(gtk_widget_get_allocated_width(client), std::lround(388 * s));
  EXPECT_EQ(gtk_widget_get_allocated_height(client), std::lround(257 * s));
  GdkWMDecoration decor;
  ASSERT_TRUE(gdk_window_get_decorations(gtk_widget_get_window(window), &decor));
  EXPECT_TRUE(decor & GDK_DECOR_MENU);
  EXPECT_TRUE(decor & GDK_DECOR_MINIMIZE);
  EXPECT_FALSE(decor & GDK_DECOR_MAXIMIZE);
  EXPECT_FALSE(decor & GDK_DECOR_RESIZEH);
  // Centred on the screen.
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  GdkScreen* screen = gtk_widget_get_screen(window);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int sw = gdk_screen_get_width(screen), sh = gdk_screen_get_height(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_NEAR(x, (sw - w) / 2, 1);
  EXPECT_NEAR(y, (sh - h) / 2, 1);
}

TEST_F(GtkViewTest, ControlsSitAtTheirScaledPlaces) {
  const double s = backend->ScaleFor(*form);
  for (TControl* c : std::initializer_list<TControl*>{form->Panel1, form->Memo1, form->Panel2,
                                                      form->btnConnect, form->cbPort, form->Image1,
                                                      form->Label5, form->Edit1, form->cbCRLF}) {
    SCOPED_TRACE(c->Name());
    GtkWidget* w = W(c);
    ASSERT_NE(w, nullptr);
    GtkWidget* outer = GTK_IS_TEXT_VIEW(w) ? gtk_widget_get_parent(w) : w;
    GtkWidget* container = gtk_widget_get_parent(outer);
    int x = -1, y = -1;
    ASSERT_TRUE(gtk_widget_translate_coordinates(outer, container, 0, 0, &x, &y));
    EXPECT_EQ(x, std::lround(c->Left() * s));
    EXPECT_EQ(y, std::lround(c->Top() * s));
    EXPECT_GE(gtk_widget_get_allocated_width(outer), std::lround(c->Width() * s));
  }
  // Panels and the memo take exactly their place.
  for (TControl* c : std::initializer_list<TControl*>{form->Panel1, form->Panel2}) {
    EXPECT_EQ(gtk_widget_get_allocated_width(W(c)), std::lround(388 * s)) << c->Name();
    EXPECT_EQ(gtk_widget_get_allocated_height(W(c)), std::lround(c->Height() * s)) << c->Name();
  }
  EXPECT_EQ(gtk_widget_get_allocated_height(gtk_widget_get_parent(W(form->Memo1))),
            std::lround(165 * s));
}

TEST_F(GtkViewTest, LampsAreDrawnWithClearCorners) {
  GdkPixbuf* pb = gtk_image_get_pixbuf(GTK_IMAGE(W(form->Image1)));
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  auto at = [&](int x, int y) { return px + y * stride + x * n; };
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  const guchar* centre = at(w / 2, h / 2);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(centre[0], 192);  // OFF: silver
  Connect();
  sim.SetModemStatus(MS_CTS_ON);
  ASSERT_TRUE(Serve([&] {
    GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(W(form->Image1)));
    const guchar* c =
        gdk_pixbuf_read_pixels(p) + (h / 2) * gdk_pixbuf_get_rowstride(p) + (w / 2) * n;
    return c[0] == 0 && c[1] == 255 && c[2] == 0;  // ON: bright green
  }));
}

TEST_F(GtkViewTest, ClickingConnectConnectsAndTheWidgetsFollow) {
  EXPECT_FALSE(gtk_widget_get_sensitive(W(form->Edit1)));
  EXPECT_TRUE(gtk_widget_get_sensitive(W(form->cbPort)));
  Connect();
  EXPECT_TRUE(gtk_widget_get_sensitive(W(form->Edit1)));
  EXPECT_TRUE(gtk_widget_get_sensitive(W(form->btnDisconnect)));
  EXPECT_FALSE(gtk_widget_get_sensitive(W(form->cbPort)));
  EXPECT_FALSE(gtk_widget_get_sensitive(W(form->btnConnect)));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W(form->cbSetRTS))));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), W(form->Edit1));
  // Unticking a box goes through the model: RTS drops, the focus returns.
  gtk_button_clicked(GTK_BUTTON(W(form->cbSetRTS)));
  Application->ProcessMessages();
  EXPECT_FALSE(form->cbSetRTS->Checked());
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W(form->cbSetRTS))));
  EXPECT_FALSE(sim.Rts());
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), W(form->Edit1));
  gtk_button_clicked(GTK_BUTTON(W(form->btnDisconnect)));
  EXPECT_FALSE(form->Zyvarn1->IsOpen());
  EXPECT_FALSE(gtk_widget_get_sensitive(W(form->Edit1)));
}

TEST_F(GtkViewTest, PickingABaudRateInTheListReconfiguresTheLine) {
  Connect();
  sim.ClearCalls();
  gtk_combo_box_set_active(GTK_COMBO_BOX(W(form->cbBaudRate)), 12);
  Application->ProcessMessages();
  EXPECT_EQ(form->cbBaudRate->ItemIndex(), 12);
  EXPECT_EQ(sim.State().BaudRate, 115200u);
}

TEST_F(GtkViewTest, KeysTypedInTheLineAreSentAndEnterEndsTheLine) {
  Connect();
  Key(GDK_KEY_A, GDK_SHIFT_MASK);
  Key(GDK_KEY_T, GDK_SHIFT_MASK);
  ASSERT_TRUE(Serve([&] { return form->Edit1->Text() == "AT"; })) << form->Edit1->Text();
  EXPECT_EQ(Shown(form->Edit1), "AT");
  Key(GDK_KEY_Return);
  ASSERT_TRUE(Serve([&] { return sim.Sent() == "AT\r"; })) << sim.Sent();
  EXPECT_EQ(form->Edit1->Text(), "");
  EXPECT_EQ(Shown(form->Edit1), "");
  // A character outside ASCII goes to the device as its UTF-8 bytes.
  sim.TakeSent();
  Key(GDK_KEY_eacute);
  ASSERT_TRUE(Serve([&] { return form->Edit1->Text() == "\xC3\xA9"; }));
  gtk_button_clicked(GTK_BUTTON(W(form->btnSend)));
  EXPECT_EQ(sim.TakeSent(), "\xC3\xA9");
}

TEST_F(GtkViewTest, TabFollowsTheModelsOrder) {
  ASSERT_EQ(form->ActiveControl(), form->btnConnect);
  Key(GDK_KEY_Tab);
  EXPECT_EQ(form->ActiveControl(), form->cbPort);
  Key(GDK_KEY_Tab);
  EXPECT_EQ(form->ActiveControl(), form->cbBaudRate);
  Key(GDK_KEY_Tab);
  EXPECT_EQ(form->ActiveControl(), form->btnConnect);  // the disabled ones are skipped
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), W(form->btnConnect));
  Key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(form->ActiveControl(), form->cbBaudRate);
}

TEST_F(GtkViewTest, ReceivedBytesAppearDecodedAndSplitCharactersJoin) {
  Connect();
  sim.Feed("caf\xC3");
  ASSERT_TRUE(Serve([&] { return form->Memo1->Text() == "caf\xC3"; }));
  // The held-back byte shows as itself until the rest of it arrives.
  EXPECT_EQ(Shown(form->Memo1), "caf\xC3\x83");
  ASSERT_TRUE(Serve([&] { return sim.WaitPending(); }));
  sim.Feed("\xA9 \xFF\r");
  ASSERT_TRUE(Serve([&] { return form->Memo1->Text() == "caf\xC3\xA9 \xFF\r\n"; }))
      << form->Memo1->Text();
  EXPECT_EQ(Shown(form->Memo1), "caf\xC3\xA9 \xC3\xBF\r\n");
  gtk_button_clicked(GTK_BUTTON(W(form->btnClear)));
  EXPECT_EQ(Shown(form->Memo1), "");
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), W(form->Edit1));
}

TEST_F(GtkViewTest, ALongLineIsShownWholeAndItsBreaksForDisplayStayOnTheScreen) {
  // A line of about 300 KB with no line end (two-byte characters and a
  // byte that does not decode among it), then a line feed and a short
  // line; delivered in pieces that cut the characters anywhere.
  const std::string unit = "line caf\xC3\xA9 \xFF 0123456789 ",
                    unitShown = "line caf\xC3\xA9 \xC3\xBF 0123456789 ";
  std::string bytes, shown;
  while (bytes.size() < 300000) bytes += unit, shown += unitShown;
  bytes += "\nend", shown += "\nend";
  Connect();
  for (std::size_t at = 0; at < bytes.size(); at += 4999) {
    sim.Feed(std::string_view(bytes).substr(at, 4999));
    const std::size_t upTo = std::min(bytes.size(), at + 4999);
    ASSERT_TRUE(Serve([&] { return form->Memo1->Text().size() == upTo && sim.WaitPending(); }))
        << at;
  }
  // The model holds the bytes, no break added.
  EXPECT_TRUE(form->Memo1->Text() == bytes);
  // The view shows every one of them.
  const std::string text = Shown(form->Memo1);
  EXPECT_EQ(text.size(), shown.size());
  EXPECT_TRUE(text == shown);
  // It draws the long line in rows of at most a few thousand characters,
  // and the breaks between them hold no character of the line.
  const std::string drawn = backend->DrawnText(form->Memo1);
  std::size_t rows = 0, longest = 0;
  for (std::size_t from = 0; from <= drawn.size(); ++rows) {
    const std::size_t lf = std::min(drawn.find('\n', from), drawn.size());
    longest =
        std::max(longest, static_cast<std::size_t>(g_utf8_strlen(drawn.data() + from, lf - from)));
    from = lf + 1;
  }
  EXPECT_GT(rows, 300000u / 4096);
  EXPECT_LE(longest, 4096u);
  auto withoutLineFeeds = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    return s;
  };
  EXPECT_TRUE(withoutLineFeeds(drawn) == withoutLineFeeds(shown));
  // Copying gives the line as received.
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W(form->Memo1)));
  GtkTextIter a, z;
  gtk_text_buffer_get_bounds(buffer, &a, &z);
  gtk_text_buffer_select_range(buffer, &a, &z);
  g_signal_emit_by_name(W(form->Memo1), "copy-clipboard");
  gchar* copied = gtk_clipboard_wait_for_text(
      gtk_widget_get_clipboard(W(form->Memo1), GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(std::string(copied) == shown);
  g_free(copied);
  // A character split between two deliveries at the end still joins.
  sim.Feed("\xC3");
  ASSERT_TRUE(
      Serve([&] { return form->Memo1->Text().size() == bytes.size() + 1 && sim.WaitPending(); }));
  sim.Feed("\xA9!");
  ASSERT_TRUE(Serve([&] { return form->Memo1->Text().size() == bytes.size() + 3; }));
  EXPECT_TRUE(Shown(form->Memo1) == shown + "\xC3\xA9!");
}

TEST_F(GtkViewTest, AWrappedMemoKeepsItsPlaceWhenARowEndsInASpacePastTheEdge) {
  // A word that fills a row exactly, then a space: the space hangs past
  // the right edge, and the caret after it stands there. Words of the
  // lengths about the row's width in characters, one line each.
  GtkWidget* view = W(form->Memo1);
  GtkWidget* scrolled = gtk_widget_get_parent(view);
  ASSERT_TRUE(form->Memo1->WordWrap());
  const int width = gtk_widget_get_allocated_width(scrolled),
            viewWidth = gtk_widget_get_allocated_width(view);
  GdkRectangle visible;
  gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(view), &visible);
  PangoFontMetrics* m =
      pango_context_get_metrics(gtk_widget_get_pango_context(view), nullptr, nullptr);
  const double charWidth =
      static_cast<double>(pango_font_metrics_get_approximate_digit_width(m)) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  ASSERT_GT(charWidth, 0);
  const int row = static_cast<int>(visible.width / charWidth);
  ASSERT_GT(row, 10);
  GtkAdjustment* h = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
  Connect();
  std::string text;
  for (int n = row - 6; n <= row + 6; ++n) {
    SCOPED_TRACE(n);
    const std::string line =
        (n > row - 6 ? "\r\n" : "") + std::string(static_cast<std::size_t>(n), 'x') + " ";
    sim.Feed(line);
    text += line;
    ASSERT_TRUE(Serve([&] { return form->Memo1->Text() == text && sim.WaitPending(); }));
    // A few frames for layout and the resizes it asks for.
    const gint64 until = g_get_monotonic_time() + 150000;
    Serve([&] { return g_get_monotonic_time() > until; });
    EXPECT_EQ(gtk_widget_get_allocated_width(scrolled), width);
    EXPECT_EQ(gtk_widget_get_allocated_width(view), viewWidth);
    EXPECT_EQ(gtk_adjustment_get_value(h), gtk_adjustment_get_lower(h));
  }
  EXPECT_EQ(Shown(form->Memo1), text);
}

TEST_F(GtkViewTest, PastItsScrollbackTheMemoKeepsTheNewestAndTheModelEverything) {
  Connect();
  std::string text;
  for (int i = 0; text.size() < 5u * (1 << 20); ++i)
    text += "line " + std::to_string(i) + " of the long run\r\n";
  for (std::size_t at = 0; at < text.size(); at += 2048) {
    form->Memo1->AppendText(std::string_view(text).substr(at, 2048));
    Application->ProcessMessages();
  }
  ASSERT_TRUE(form->Memo1->Text() == text);
  // The buffer holds the newest part, from a line start; the model all.
  std::string shown = Shown(form->Memo1);
  EXPECT_GE(shown.size(), 3u << 19) << "at least 1.5 MiB stay in view";
  EXPECT_LE(shown.size(), 2u << 20);
  ASSERT_LT(shown.size(), text.size());
  EXPECT_TRUE(text.compare(text.size() - shown.size(), shown.size(), shown) == 0)
      << "not the newest text";
  EXPECT_EQ(text[text.size() - shown.size() - 1], '\n');

  // The user types at the end of what the buffer holds: the model keeps
  // the part no longer shown and gets the key; text after it follows it.
  gtk_widget_grab_focus(W(form->Memo1));
  ASSERT_TRUE(Serve([&] { return gtk_widget_has_focus(W(form->Memo1)); }));
  Key(GDK_KEY_Z);
  EXPECT_TRUE(form->Memo1->Text() == text + "Z");
  form->Memo1->AppendText("after\r\n");
  Application->ProcessMessages();
  EXPECT_TRUE(form->Memo1->Text() == text + "Zafter\r\n");
  shown = Shown(form->Memo1);
  EXPECT_TRUE(form->Memo1->Text().compare(text.size() + 8 - shown.size(), shown.size(), shown) ==
              0);

  // More than the scrollback arrives before the loop runs again: it is
  // never laid out; the buffer starts again from the newest part.
  const std::string model = form->Memo1->Text();
  std::string burst;
  for (int i = 0; burst.size() < 3u * (1 << 20); ++i)
    burst += "burst " + std::to_string(i) + "\r\n";
  for (std::size_t at = 0; at < burst.size(); at += 4096)
    form->Memo1->AppendText(std::string_view(burst).substr(at, 4096));
  ASSERT_TRUE(form->Memo1->Text() == model + burst);
  shown = Shown(form->Memo1);
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(shown.size(), 1u << 20);
  EXPECT_TRUE(burst.compare(burst.size() - shown.size(), shown.size(), shown) == 0)
      << "not the newest text";
  EXPECT_EQ(burst[burst.size() - shown.size() - 1], '\n');
  // The loop runs before the window goes, as it does in use: GTK warns
  // when a text view goes with its layout of a new buffer still pending.
  Application->ProcessMessages();
}

TEST_F(GtkViewTest, TheErrorBoxShowsTheCyrillicMessage) {
  struct Seen {
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool modal = false;
  } seen;
  backend->OnBox = [&](const TMessageBox&) {
    // Answer the dialog from inside its own loop, once it is up.
    g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<Seen*>(p);
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
              GtkWidget* d = GTK_WIDGET(l->data);
              s->title = gtk_window_get_title(GTK_WINDOW(d));
              gchar* text = nullptr;
              g_object_get(d, "text", &text, "message-type", &s->type, nullptr);
              s->text = text ? text : "";
              g_free(text);
              s->modal = gtk_window_get_modal(GTK_WINDOW(d));
              gtk_dialog_response(GTK_DIALOG(d), mrOk);
              g_list_free(tops);
              return G_SOURCE_REMOVE;
            }
          g_list_free(tops);
          return G_SOURCE_CONTINUE;
        },
        &seen);
  };
  sim.SetBusy(true);
  gtk_button_clicked(GTK_BUTTON(W(form->btnConnect)));
  EXPECT_EQ(seen.title, "Terminal");
  EXPECT_EQ(seen.text, "Порт занят другой программой.");
  EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(seen.modal);
  EXPECT_FALSE(form->Zyvarn1->IsOpen());
  EXPECT_TRUE(gtk_widget_get_sensitive(W(form->btnConnect)));
}

TEST_F(GtkViewTest, TheCloseButtonEndsTheLoop) {
  Connect();
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(Serve([&] { return Application->Terminated(); }));
  EXPECT_TRUE(gtk_widget_get_visible(window));  // the program destroys it with the form
  Application->Run();                           // returns at once
  form.reset();
  EXPECT_FALSE(sim.IsOpen());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!TGtkBackend::InitToolkit()) {
    std::fprintf(stderr, "gtk_view_tests: no display (run under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
