// The GTK 3 view of the terminal's window: a real GtkWindow on a display
// (Xvfb in the test run), TMainForm on the simulated device through the
// real monitor, events and deliveries served by the GTK main context.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtk_backend.h"
#include "gtk_no_hyphens.h"
#include "gtk_window_fixture.h"
#include "memo_screen.h"
#include "screen_text.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

using namespace zyvarn;

namespace {

std::string Repeat(const std::string& s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(
      std::mismatch(a.begin(),
                    a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                    b.begin())
          .first -
      a.begin());
}

class GtkViewTest : public GtkWindowTest {
 protected:
  void SetUp() override {
    GtkWindowTest::SetUp();
    registry.values = {MemoryRegistry::Text("COM2", "\\Device\\Serial0")};
    ShowWindow();
    if (HasFatalFailure()) return;
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    Serve([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); });
  }

  GtkWidget* W(const TControl* c) const { return backend->WidgetOf(c); }
  // The model's memo text as the view is to show it.
  std::string Expected() const { return BytesToUtf8(form->Memo1->Text()); }
  // Whether the memo's vertical position is at the end of its range.
  bool AtEnd() const {
    GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(W(form->Memo1)));
    return gtk_adjustment_get_value(v) >=
           gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v) - 1.0;
  }
  std::string Shown(const TControl* c) const { return backend->ShownText(c); }
  // A key pressed and released.
  void Key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) SendKeyEvent(type, keyval, mods);
    Application->ProcessMessages();
  }
  void Connect() {
    gtk_button_clicked(GTK_BUTTON(W(form->btnConnect)));
    ASSERT_TRUE(form->Zyvarn1->IsOpen());
    ASSERT_TRUE(Serve([&] { return sim.WaitPending(); }));
  }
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

// Text of each shape, fed through the device in pieces that cut lines and
// characters anywhere: the buffer holds exactly the model's text as screen
// text, no character added (no breaks for display) and none lost.
TEST_F(GtkViewTest, TheBufferHoldsExactlyTheReceivedTextOfEveryShape) {
  std::string binary;
  for (int round = 0; round < 8; ++round)
    for (int b = 1; b < 256; ++b) binary += static_cast<char>((b * 7 + round) % 255 + 1);
  const struct {
    const char* name;
    std::string bytes;
  } shapes[] = {
      {"no line break", Repeat("unbroken caf\xC3\xA9 \xFF 0123456789 ", 4000)},
      {"long lines", Repeat(Repeat("long line ", 700) + "\r\n", 40)},
      {"CR only", Repeat("a line ended by CR only\r", 3000)},
      {"LF only", Repeat("a line ended by LF only\n", 3000)},
      {"CR LF", Repeat("a line ended by CR LF\r\n", 3000)},
      {"binary", binary},
  };
  Connect();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    form->Memo1->Clear();
    for (std::size_t at = 0; at < shape.bytes.size(); at += 4999) {
      sim.Feed(std::string_view(shape.bytes).substr(at, 4999));
      ASSERT_TRUE(Serve([&] { return sim.Queued() == 0 && sim.WaitPending(); })) << at;
    }
    ASSERT_GE(form->Memo1->Text().size(), shape.bytes.size());
    const std::string shown = Shown(form->Memo1);
    EXPECT_EQ(shown.size(), Expected().size());
    EXPECT_TRUE(shown == Expected())
        << "first difference at " << FirstDifference(shown, Expected());
  }
}

// Pango draws a hyphen where it wraps inside a word unless told not to; the
// backend tells it for every layout, the text view's included.
TEST_F(GtkViewTest, WrappingInsideAWordDrawsNoHyphen) {
  Connect();
  GtkWidget* view = W(form->Memo1);
  ASSERT_EQ(gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(view)), GTK_WRAP_CHAR);
  // The text view lays out its paragraphs through the backend's
  // pango_layout_set_attributes.
  const unsigned long before = LayoutsKeptFromHyphenating();
  const std::string word = Repeat("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 200) + "<newest";
  form->Memo1->AppendText(word);
  ASSERT_TRUE(Serve([&] { return LayoutsKeptFromHyphenating() > before; }));
  Settle();
  EXPECT_TRUE(Shown(form->Memo1) == word);
  EXPECT_TRUE(AtEnd());
  // A layout of the view's font built through it has no break that
  // inserts a hyphen; through Pango's own function it has (so the check
  // sees the difference).
  using SetAttributesFn = void (*)(PangoLayout*, PangoAttrList*);
  const auto pangosOwn =
      reinterpret_cast<SetAttributesFn>(dlsym(RTLD_NEXT, "pango_layout_set_attributes"));
  ASSERT_NE(pangosOwn, nullptr);
  ASSERT_NE(reinterpret_cast<void*>(pangosOwn),
            reinterpret_cast<void*>(&pango_layout_set_attributes));
  auto hyphenBreaks = [&](bool throughBackend) {
    PangoLayout* layout = pango_layout_new(gtk_widget_get_pango_context(view));
    pango_layout_set_text(layout, word.c_str(), static_cast<int>(word.size()));
    pango_layout_set_width(layout, 200 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoAttrList* none = pango_attr_list_new();
    if (throughBackend) pango_layout_set_attributes(layout, none);
    else pangosOwn(layout, none);
    pango_attr_list_unref(none);
    gint n = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &n);
    int hyphens = 0;
    for (gint i = 0; i < n; ++i) hyphens += attrs[i].break_inserts_hyphen;
    EXPECT_GT(pango_layout_get_line_count(layout), 10);
    g_object_unref(layout);
    return hyphens;
  };
  EXPECT_EQ(hyphenBreaks(true), 0);
  EXPECT_GT(hyphenBreaks(false), 0);
  // For looking at: ZV_MEMO_SHOT=file.png saves the window as drawn.
  if (const char* shot = std::getenv("ZV_MEMO_SHOT")) {
    GdkWindow* gw = gtk_widget_get_window(window);
    GdkPixbuf* pb =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_NE(pb, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pb, shot, "png", nullptr, nullptr));
    g_object_unref(pb);
  }
}

// GTK lays out a paragraph whole on each change, and Pango no longer wraps
// one of a few hundred thousand characters: a long line is drawn from its
// newest characters, in rows, while the buffer and copying hold it whole.
TEST_F(GtkViewTest, ALongLineIsDrawnInRowsFromItsNewestPartAndCopiedWhole) {
  Connect();
  GtkWidget* view = W(form->Memo1);
  std::string line;
  for (int i = 0; line.size() < 300000; ++i) line += static_cast<char>('a' + i % 26);
  line += "<newest";
  for (std::size_t at = 0; at < line.size(); at += 4096) {
    form->Memo1->AppendText(std::string_view(line).substr(at, 4096));
    Application->ProcessMessages();
  }
  Settle();
  EXPECT_TRUE(Shown(form->Memo1) == line);
  EXPECT_TRUE(AtEnd());
  // Rows of the view's width, as many as the newest 8,192 characters
  // fill (not one row, nor the whole line's rows): the height the view
  // scrolls through.
  GdkRectangle visible;
  gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(view), &visible);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter a, z;
  gtk_text_buffer_get_bounds(buffer, &a, &z);
  PangoFontMetrics* m =
      pango_context_get_metrics(gtk_widget_get_pango_context(view), nullptr, nullptr);
  const double charWidth =
      static_cast<double>(pango_font_metrics_get_approximate_char_width(m)) / PANGO_SCALE;
  const double rowHeight =
      static_cast<double>(pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) /
      PANGO_SCALE;
  pango_font_metrics_unref(m);
  ASSERT_GT(rowHeight, 0);
  const double rows =
      gtk_adjustment_get_upper(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view))) / rowHeight;
  const double expectedRows = 8192.0 / (visible.width / charWidth);
  EXPECT_GT(rows, expectedRows * 0.6);
  EXPECT_LT(rows, expectedRows * 1.4);
  // Copying all of it gives the whole line.
  gtk_text_buffer_select_range(buffer, &a, &z);
  g_signal_emit_by_name(view, "copy-clipboard");
  gchar* copied =
      gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(std::string(copied) == line);
  g_free(copied);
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

TEST_F(GtkViewTest, PastItsScrollbackTheModelAndTheBufferKeepTheSameNewestText) {
  Connect();
  const TMemo& memo = *form->Memo1;
  std::string text;
  for (int i = 0; text.size() < 5u * (1 << 20); ++i)
    text += "line " + std::to_string(i) + " of the long run\r\n";
  for (std::size_t at = 0; at < text.size(); at += 2048) {
    form->Memo1->AppendText(std::string_view(text).substr(at, 2048));
    Application->ProcessMessages();
  }
  // The model keeps the newest part, from a line start, within the bound.
  ASSERT_EQ(memo.ScrollbackMost(), kScrollbackMost);
  EXPECT_LE(memo.Text().size(), memo.ScrollbackMost());
  EXPECT_GE(memo.Text().size(), memo.ScrollbackKeep());
  ASSERT_LT(memo.Text().size(), text.size());
  EXPECT_TRUE(text.compare(text.size() - memo.Text().size(), memo.Text().size(), memo.Text()) == 0)
      << "not the newest text";
  EXPECT_EQ(text[text.size() - memo.Text().size() - 1], '\n');
  // The buffer holds just that, and shows its end.
  EXPECT_TRUE(Shown(form->Memo1) == Expected());
  Settle();
  EXPECT_TRUE(AtEnd());

  // The user types at the end: the model gets the key; text after it
  // follows it.
  const std::string before = memo.Text();
  gtk_widget_grab_focus(W(form->Memo1));
  ASSERT_TRUE(Serve([&] { return gtk_widget_has_focus(W(form->Memo1)); }));
  Key(GDK_KEY_Z);
  EXPECT_TRUE(memo.Text() == before + "Z");
  form->Memo1->AppendText("after\r\n");
  Application->ProcessMessages();
  EXPECT_TRUE(memo.Text() == before + "Zafter\r\n");
  EXPECT_TRUE(Shown(form->Memo1) == Expected());

  // More than the bound arrives before the loop runs again: the model
  // keeps its newest part, and the buffer gets just that.
  std::string burst;
  for (int i = 0; burst.size() < 3u * (1 << 20); ++i)
    burst += "burst " + std::to_string(i) + "\r\n";
  for (std::size_t at = 0; at < burst.size(); at += 4096)
    form->Memo1->AppendText(std::string_view(burst).substr(at, 4096));
  EXPECT_LE(memo.Text().size(), memo.ScrollbackMost());
  EXPECT_TRUE(burst.compare(burst.size() - memo.Text().size(), memo.Text().size(), memo.Text()) ==
              0)
      << "not the newest text";
  EXPECT_TRUE(Shown(form->Memo1) == Expected());
  // The loop runs before the window goes, as it does in use: GTK warns
  // when a text view goes with its layout of a new buffer still pending.
  Application->ProcessMessages();
}

// The model's cuts, with a small bound so that there are many: at line
// starts, inside long lines, inside lines of characters the cut cannot
// fall between (no ASCII byte), with a split character held back, and past
// what the buffer got yet. After each the buffer holds the model's text.
TEST_F(GtkViewTest, TheBufferDropsWhatTheModelCutsAndNothingElse) {
  std::string binary;
  for (int b = 1; b < 256; ++b) binary += static_cast<char>(b);
  const struct {
    const char* name;
    std::string bytes;
    std::size_t piece;
  } shapes[] = {
      {"short lines", Repeat("a short line\r\n", 2000), 613},
      {"one long line", Repeat("0123456789abcdef", 2000), 777},
      {"two-byte characters only", Repeat("\xC3\xA9\xD0\x96", 8000), 1001},
      {"split characters", Repeat("x\xE2\x82\xAC", 8000), 1000},
      {"binary", Repeat(binary, 100), 997},
  };
  TMemo& memo = *form->Memo1;
  memo.SetScrollback(4096, 3072);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    memo.Clear();
    std::string all;
    int n = 0;
    for (std::size_t at = 0; at < shape.bytes.size(); at += shape.piece, ++n) {
      const std::string_view piece = std::string_view(shape.bytes).substr(at, shape.piece);
      memo.AppendText(piece);
      all += piece;
      // Some appends find the buffer up to date, some find it behind.
      if (n % 3 == 0) Application->ProcessMessages();
      if (n % 5 != 4) continue;
      ASSERT_LE(memo.Text().size(), memo.ScrollbackMost());
      ASSERT_TRUE(all.compare(all.size() - memo.Text().size(), memo.Text().size(), memo.Text()) ==
                  0);
      const std::string shown = Shown(form->Memo1);
      ASSERT_TRUE(shown == Expected()) << "after " << all.size() << " bytes, first difference at "
                                       << FirstDifference(shown, Expected());
    }
  }
  Application->ProcessMessages();
}

// The model's cut reaches the buffer with the next turn, in one change
// with the turn's text: between turns the buffer is left alone, and the
// user reaching for the memo finds it without the cut text.
TEST_F(GtkViewTest, TheModelsCutReachesTheBufferWithTheNextTurnOrWhenTheUserReachesForIt) {
  Connect();  // the memo takes the focus once connected
  TMemo& memo = *form->Memo1;
  GtkWidget* view = W(form->Memo1);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  auto held = [&] {
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer, &a, &z);
    gchar* t = gtk_text_buffer_get_text(buffer, &a, &z, TRUE);
    std::string s = t;
    g_free(t);
    return s;
  };
  memo.SetScrollback(4096, 3072);
  for (const char* shape : {"a line of the stream\r\n", "0123456789abcdef"}) {
    SCOPED_TRACE(shape);
    memo.Clear();
    memo.AppendText(Repeat(shape, 200));
    Settle();
    ASSERT_TRUE(held() == Expected());
    int changes = 0;
    const gulong counting = g_signal_connect(
        buffer, "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer n) { ++*static_cast<int*>(n); }),
        &changes);
    const std::size_t before = memo.Text().size();
    memo.AppendText(Repeat(shape, 100));
    ASSERT_LT(memo.Text().size(), before + 100 * std::strlen(shape)) << "the model cut nothing";
    EXPECT_EQ(changes, 0);
    // The turn: the cut and the new text, and nothing else.
    ASSERT_TRUE(Serve([&] { return changes > 0; }));
    EXPECT_TRUE(held() == Expected()) << FirstDifference(held(), Expected());
    EXPECT_LE(changes, 2);
    // A cut, then the user reaches for the memo before the turn: the
    // buffer starts where the model's text starts, and holds as much of
    // it as it had got.
    memo.AppendText(Repeat(shape, 100));
    gtk_widget_grab_focus(view);
    ASSERT_TRUE(gtk_widget_has_focus(view));
    const std::string atReach = held(), model = Expected();
    EXPECT_GT(atReach.size(), 0u);
    EXPECT_LT(atReach.size(), model.size());
    EXPECT_TRUE(model.compare(0, atReach.size(), atReach) == 0) << FirstDifference(atReach, model);
    g_signal_handler_disconnect(buffer, counting);
    Settle();
    EXPECT_TRUE(held() == Expected());
    gtk_widget_grab_focus(W(form->Edit1));
  }
}

// The newest text stays in view while it arrives, unless the user scrolled
// away; then the view stays where the user put it until the user scrolls
// back to the end.
TEST_F(GtkViewTest, TheNewestTextStaysInViewUnlessTheUserScrolledAway) {
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(W(form->Memo1)));
  auto feed = [&](int lines) {
    for (int i = 0; i < lines; ++i)
      form->Memo1->AppendText("line " + std::to_string(i) + " of a run\r\n");
    Settle();
  };
  feed(400);
  const double page = gtk_adjustment_get_page_size(v);
  ASSERT_GT(gtk_adjustment_get_upper(v), 10 * page);
  EXPECT_TRUE(AtEnd()) << gtk_adjustment_get_value(v) << " of " << gtk_adjustment_get_upper(v);
  // The user scrolls up: more text comes, the view stays.
  const double away = gtk_adjustment_get_upper(v) / 3;
  gtk_adjustment_set_value(v, away);
  const double upper = gtk_adjustment_get_upper(v);
  feed(400);
  EXPECT_GT(gtk_adjustment_get_upper(v), upper);
  EXPECT_NEAR(gtk_adjustment_get_value(v), away, 0.5);
  // Back at the end, it follows again.
  gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v));
  const double upperAgain = gtk_adjustment_get_upper(v);
  feed(400);
  EXPECT_GT(gtk_adjustment_get_upper(v), upperAgain);
  EXPECT_TRUE(AtEnd()) << gtk_adjustment_get_value(v) << " of " << gtk_adjustment_get_upper(v);
  // The last line is the newest one.
  EXPECT_TRUE(Shown(form->Memo1) == Expected());
}

// Text arriving grows the memo's scroll range, and nothing outside the
// memo is sized again for it: the window is not allocated anew (which
// would make it compute its geometry with the display, turn by turn).
// A new place for the memo still reaches its scrolled window.
TEST_F(GtkViewTest, ArrivingTextResizesNothingOutsideTheMemoAndTheMemoStillTakesANewPlace) {
  GtkWidget* view = W(form->Memo1);
  GtkWidget* scrolled = gtk_widget_get_parent(view);
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  Settle();
  int windowAllocations = 0;
  const gulong counting = g_signal_connect(
      window, "size-allocate",
      G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer n) { ++*static_cast<int*>(n); }),
      &windowAllocations);
  const double upper = gtk_adjustment_get_upper(v);
  for (int turn = 0; turn < 8; ++turn) {
    for (int i = 0; i < 5; ++i)
      form->Memo1->AppendText("a line of turn " + std::to_string(turn) + "\r\n");
    Settle();
  }
  g_signal_handler_disconnect(window, counting);
  EXPECT_GT(gtk_adjustment_get_upper(v), upper);
  EXPECT_TRUE(AtEnd());
  EXPECT_EQ(windowAllocations, 0);

  const double s = backend->ScaleFor(*form);
  const int left = form->Memo1->Left() + 6, top = form->Memo1->Top() + 4;
  const int width = form->Memo1->Width() - 40, height = form->Memo1->Height() - 30;
  form->Memo1->SetAlign(alNone);
  form->Memo1->SetBounds(left, top, width, height);
  ASSERT_EQ(form->Memo1->Width(), width);
  EXPECT_TRUE(Serve([&] {
    int x = -1, y = -1;
    return gtk_widget_translate_coordinates(scrolled, gtk_widget_get_parent(scrolled), 0, 0, &x,
                                            &y) &&
           x == std::lround(left * s) && y == std::lround(top * s) &&
           gtk_widget_get_allocated_width(scrolled) == std::lround(width * s) &&
           gtk_widget_get_allocated_height(scrolled) == std::lround(height * s);
  })) << gtk_widget_get_allocated_width(scrolled)
      << "x" << gtk_widget_get_allocated_height(scrolled) << " for " << std::lround(width * s)
      << "x" << std::lround(height * s);
  // The text view inside takes the new size too.
  Settle();
  EXPECT_LT(gtk_widget_get_allocated_width(view), std::lround(width * s));
  EXPECT_GT(gtk_widget_get_allocated_width(view), std::lround(width * s) - 40);
  EXPECT_TRUE(AtEnd());
}

// While the view follows the end, the caret stays after the newest text:
// a caret already there is left alone (moving it makes the text view find
// it on the screen again), one elsewhere goes to the end with the next text.
TEST_F(GtkViewTest, TheCaretFollowsTheNewestTextAndIsNotMovedWhereItAlreadyIs) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W(form->Memo1)));
  auto caretAtEnd = [&] {
    GtkTextIter caret, bound, end;
    gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
    gtk_text_buffer_get_iter_at_mark(buffer, &bound, gtk_text_buffer_get_selection_bound(buffer));
    gtk_text_buffer_get_end_iter(buffer, &end);
    return gtk_text_iter_equal(&caret, &end) && gtk_text_iter_equal(&bound, &end);
  };
  form->Memo1->AppendText("first\r\n");
  Settle();
  ASSERT_TRUE(caretAtEnd());
  int caretMoves = 0;
  const gulong counting = g_signal_connect(
      buffer, "mark-set",
      G_CALLBACK(+[](GtkTextBuffer* b, GtkTextIter*, GtkTextMark* mark, gpointer n) {
        if (mark == gtk_text_buffer_get_insert(b)) ++*static_cast<int*>(n);
      }),
      &caretMoves);
  for (int turn = 0; turn < 5; ++turn) {
    form->Memo1->AppendText("line " + std::to_string(turn) + "\r\n");
    form->Memo1->AppendText("more of line " + std::to_string(turn));  // no line end yet
    Settle();
    EXPECT_TRUE(caretAtEnd()) << turn;
  }
  EXPECT_EQ(caretMoves, 0);
  // Held-back bytes of a character are shown provisionally and replaced:
  // the caret stays at the end through that too.
  form->Memo1->AppendText("\r\ncaf\xC3");
  Settle();
  form->Memo1->AppendText("\xA9\r\n");
  Settle();
  EXPECT_TRUE(caretAtEnd());
  EXPECT_EQ(caretMoves, 0);
  // A caret put elsewhere goes to the end with the next text.
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(buffer, &start);
  gtk_text_buffer_place_cursor(buffer, &start);
  ASSERT_FALSE(caretAtEnd());
  const int before = caretMoves;
  form->Memo1->AppendText("after the caret moved\r\n");
  Settle();
  EXPECT_TRUE(caretAtEnd());
  EXPECT_EQ(caretMoves, before + 1);
  g_signal_handler_disconnect(buffer, counting);
  EXPECT_EQ(Shown(form->Memo1), Expected());
}

// Text that keeps coming goes into the buffer in turns at least 100 ms
// apart once two turns have come in a row (each within 150 ms of the one
// before; what arrives within a gap is one change); text after a quiet
// gap goes in at once, with no wait.
TEST_F(GtkViewTest, AStreamIsShownInTurnsAtLeastAGapApartAndTextAfterAQuietGapAtOnce) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W(form->Memo1)));
  Settle();
  std::vector<gint64> turns;  // when the buffer took text (monotonic)
  const gulong counting =
      g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer at) {
                         static_cast<std::vector<gint64>*>(at)->push_back(g_get_monotonic_time());
                       }),
                       &turns);
  // Turns after two in a row, and how many of them came a gap after the
  // one before. The buffer changes a little after its turn starts, so the
  // bounds leave some room: a loaded machine only makes gaps longer.
  auto afterTwoInARow = [&](std::size_t& apart) {
    std::size_t checked = 0;
    apart = 0;
    for (std::size_t i = 3; i < turns.size(); ++i)
      if (turns[i - 1] - turns[i - 2] <= 130000 && turns[i - 2] - turns[i - 3] <= 130000) {
        ++checked;
        if (turns[i] - turns[i - 1] >= 80000) ++apart;
      }
    return checked;
  };
  // A line every 10 ms, as a device streaming at the top rate delivers.
  struct Feed {
    TMemo* memo;
    int lines;
  } feed{form->Memo1, 0};
  const guint feeding = g_timeout_add(
      10,
      +[](gpointer p) -> gboolean {
        auto* f = static_cast<Feed*>(p);
        f->memo->AppendText("streamed line " + std::to_string(f->lines++) + "\r\n");
        return G_SOURCE_CONTINUE;
      },
      &feed);
  std::size_t apart = 0;
  ASSERT_TRUE(Serve([&] { return afterTwoInARow(apart) >= 6; })) << turns.size() << " turns";
  g_source_remove(feeding);
  g_signal_handler_disconnect(buffer, counting);
  const std::size_t checked = afterTwoInARow(apart);
  EXPECT_EQ(apart, checked) << "of the turns after two in a row, these came a gap after the last";
  ASSERT_TRUE(Serve([&] { return Shown(form->Memo1) == Expected(); }));

  // A quiet gap, then one line: the loop shows it without waiting.
  const gint64 quietFrom = g_get_monotonic_time();
  Serve([&] { return g_get_monotonic_time() - quietFrom > 300000; });
  form->Memo1->AppendText("after the quiet gap\r\n");
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  GtkTextIter a, z;
  gtk_text_buffer_get_bounds(buffer, &a, &z);
  gchar* t = gtk_text_buffer_get_text(buffer, &a, &z, TRUE);
  EXPECT_EQ(std::string(t), Expected());
  g_free(t);
}

// The turns of a buffer, told by its changes (a cut and its text are one
// turn), and whether it held hidden text when each began.
struct UnseenTurns {
  struct Turn {
    gint64 at;
    bool hidden;
  };
  std::vector<Turn> turns;
  static void Changed(GtkTextBuffer* b, gpointer self) {
    auto* r = static_cast<UnseenTurns*>(self);
    const gint64 now = g_get_monotonic_time();
    if (!r->turns.empty() && now - r->turns.back().at < 30000) return;  // the same turn
    GtkTextIter a;
    GtkTextIter z;
    gtk_text_buffer_get_bounds(b, &a, &z);
    gchar* all = gtk_text_buffer_get_text(b, &a, &z, TRUE);
    gchar* drawn = gtk_text_buffer_get_text(b, &a, &z, FALSE);
    r->turns.push_back(Turn{now, std::strlen(drawn) < std::strlen(all)});
    g_free(all);
    g_free(drawn);
  }
};

// While a flood's lines scroll past unseen (hidden as they come), nobody
// reads what passes: its turns come at least 200 ms apart. A turn is told
// by the buffer's changes (a cut and its text are one turn); the bound
// leaves some room, and a loaded machine only makes gaps longer.
TEST_F(GtkViewTest, WhileLinesScrollPastUnseenTurnsComeAtLeast200MsApart) {
  GtkWidget* view = W(form->Memo1);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_widget_grab_focus(W(form->Edit1));
  Settle();
  ASSERT_FALSE(gtk_widget_has_focus(view));
  UnseenTurns record;
  const gulong counting =
      g_signal_connect(buffer, "changed", G_CALLBACK(UnseenTurns::Changed), &record);
  // 20 lines every 10 ms: far more lines a turn than the view shows.
  struct Feed {
    TMemo* memo;
    int lines;
  } feed{form->Memo1, 0};
  const guint feeding = g_timeout_add(
      10,
      +[](gpointer p) -> gboolean {
        auto* f = static_cast<Feed*>(p);
        std::string chunk;
        for (int i = 0; i < 20; ++i) chunk += "flooded line " + std::to_string(f->lines++) + "\r\n";
        f->memo->AppendText(chunk);
        return G_SOURCE_CONTINUE;
      },
      &feed);
  auto hiddenTurns = [&] {
    std::size_t n = 0;
    for (const UnseenTurns::Turn& t : record.turns) n += t.hidden;
    return n;
  };
  ASSERT_TRUE(Serve([&] { return hiddenTurns() >= 6; })) << record.turns.size() << " turns";
  g_source_remove(feeding);
  g_signal_handler_disconnect(buffer, counting);
  std::size_t checked = 0;
  for (std::size_t i = 1; i < record.turns.size(); ++i) {
    if (!record.turns[i].hidden) continue;
    ++checked;
    EXPECT_GE(record.turns[i].at - record.turns[i - 1].at, 150000) << "turn " << i;
  }
  EXPECT_GE(checked, 6u);
  // Once the user reaches for the memo, every line is there and shown.
  gtk_widget_grab_focus(view);
  ASSERT_TRUE(Serve([&] { return Shown(form->Memo1) == Expected(); }));
}

// A turn that grows a long line has its drawn part laid out once: GTK
// needs the last line for its height, for the caret's place and to draw
// it, and one layout in full serves all three.
TEST_F(GtkViewTest, ATurnLaysALongLastLineOutOnce) {
  std::string line;
  for (int i = 0; line.size() < 20000; ++i) line += static_cast<char>('a' + i % 26);
  form->Memo1->AppendText(line);
  Settle();
  for (int turn = 0; turn < 5; ++turn) {
    const unsigned long before = LayoutsKeptFromHyphenating();
    form->Memo1->AppendText(std::string(100, static_cast<char>('A' + turn)));
    Settle();
    EXPECT_EQ(LayoutsKeptFromHyphenating() - before, 1u) << "turn " << turn;
  }
  EXPECT_TRUE(AtEnd());
  EXPECT_TRUE(Shown(form->Memo1) == Expected());
}

// A flood's lines that scroll past unseen are kept out of GTK's layout
// while they come (hidden, still in the buffer); the memo shows every one
// of them again once the flood calms, and at once when the user reaches
// for the memo.
TEST_F(GtkViewTest, AFloodsLinesAreAllShownOnceItCalmsOrTheUserReachesForTheMemo) {
  Connect();
  GtkWidget* view = W(form->Memo1);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  // The buffer's text as drawn: its hidden text left out.
  auto drawn = [&] {
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer, &a, &z);
    gchar* t = gtk_text_buffer_get_text(buffer, &a, &z, FALSE);
    std::string s = t;
    g_free(t);
    return s;
  };
  // Turns back to back, each bringing far more lines than the view shows.
  int line = 0;
  auto flood = [&] {
    for (int turn = 0; turn < 6; ++turn) {
      std::string chunk;
      for (int i = 0; i < 200; ++i) chunk += "flood line " + std::to_string(line++) + "\r\n";
      form->Memo1->AppendText(chunk);
      ASSERT_TRUE(Shown(form->Memo1) == Expected());
    }
  };
  ASSERT_NE(gtk_window_get_focus(GTK_WINDOW(window)), view);
  flood();
  // The user clicks into the memo: all of it is there to read.
  gtk_widget_grab_focus(view);
  ASSERT_TRUE(Serve([&] { return gtk_widget_has_focus(view); }));
  EXPECT_TRUE(drawn() == Expected()) << drawn().size() << " of " << Expected().size();
  Settle();
  EXPECT_GT(gtk_adjustment_get_upper(v), 50 * gtk_adjustment_get_page_size(v));
  EXPECT_TRUE(AtEnd());

  // The focus elsewhere, another flood: once it calms, every line is drawn,
  // the scroll range holds them all and the view shows the newest.
  gtk_widget_grab_focus(W(form->Edit1));
  ASSERT_TRUE(Serve([&] { return !gtk_widget_has_focus(view); }));
  flood();
  EXPECT_TRUE(Serve([&] { return drawn() == Expected(); }))
      << drawn().size() << " of " << Expected().size();
  Settle();
  EXPECT_GT(gtk_adjustment_get_upper(v), 100 * gtk_adjustment_get_page_size(v));
  EXPECT_TRUE(AtEnd()) << gtk_adjustment_get_value(v) << " of " << gtk_adjustment_get_upper(v);
}

// The user's own edits in the buffer reach the model, and what arrives
// after them follows them, text still waiting for the buffer included.
TEST_F(GtkViewTest, TheUsersEditsKeepTheModelInStep) {
  TMemo& memo = *form->Memo1;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W(form->Memo1)));
  memo.AppendText("one\r\ntwo\r\nthree\r\n");
  Settle();
  GtkTextIter a, z;
  gtk_text_buffer_get_iter_at_offset(buffer, &a, 5);
  gtk_text_buffer_get_iter_at_offset(buffer, &z, 10);
  ASSERT_TRUE(gtk_text_buffer_delete_interactive(buffer, &a, &z, TRUE));
  EXPECT_EQ(memo.Text(), "one\r\nthree\r\n");
  memo.AppendText("four ");
  memo.AppendText("f\xC3");  // not yet in the buffer, a character unfinished
  gtk_text_buffer_get_start_iter(buffer, &a);
  ASSERT_TRUE(gtk_text_buffer_insert_interactive(buffer, &a, "\xE2\x86\x92", -1, TRUE));
  EXPECT_EQ(memo.Text(), "\xE2\x86\x92one\r\nthree\r\nfour f\xC3");
  memo.AppendText("\xA9ve");
  EXPECT_EQ(Shown(form->Memo1), "\xE2\x86\x92one\r\nthree\r\nfour f\xC3\xA9ve");
  EXPECT_EQ(Shown(form->Memo1), Expected());
  Settle();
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
