// The GTK 3 window at the scale the display is set to: run under Xvfb as it
// is (96 DPI), with GDK_SCALE=2 (a HiDPI screen: every logical pixel two
// device pixels) and with GDK_DPI_SCALE=1.5 (the desktop's text scaled by
// 1.5, as GNOME's text-scaling-factor does through Xft/DPI). The test first
// checks the display took the setting, then that every control's text is
// drawn whole: the widget's own Pango layout, where the widget draws it,
// lies inside the widget, inside every container up to the window's
// client area, and clear of every other control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gtk_backend.h"
#include "gtk_window_fixture.h"

#include <gtk/gtk.h>

using namespace zyvarn;

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int Right() const { return x + w; }
  int Bottom() const { return y + h; }
  bool Inside(const Rect& o) const {
    return x >= o.x && y >= o.y && Right() <= o.Right() && Bottom() <= o.Bottom();
  }
  bool Meets(const Rect& o) const {
    return x < o.Right() && o.x < Right() && y < o.Bottom() && o.y < Bottom();
  }
};

std::string Show(const Rect& r) {
  return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

double EnvNumber(const char* name, double otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : otherwise;
}

// A text a widget draws, in the window's coordinates, and the widget that
// draws it.
struct DrawnText {
  std::string what;
  GtkWidget* widget;
  Rect rect;
  bool ellipsized = false;  // shortened with an ellipsis to fit
};

class GtkScaledTest : public GtkWindowTest {
 protected:
  GtkScaledTest() : GtkWindowTest(kSimPort) {}
  void SetUp() override {
    GtkWindowTest::SetUp();
    // A box would wait for an answer: fail instead.
    backend->OnBox = [](const TMessageBox& b) { FAIL() << "a box: " << b.Text; };
    // Port names as long as Linux gives them, beside the short ones.
    registry.values = {MemoryRegistry::Text("ttyS0"), MemoryRegistry::Text("ttyUSB0"),
                       MemoryRegistry::Text(kLongPort), MemoryRegistry::Text("loopback")};
    ShowWindow();
    if (HasFatalFailure()) return;
    Settle();
  }

  // Picks the simulated device's port in the list and connects to it.
  void Connect() {
    const auto& items = form->cbPort->Items()->Items();
    const auto at = std::find(items.begin(), items.end(), kSimPort);
    ASSERT_NE(at, items.end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(backend->WidgetOf(form->cbPort)),
                             static_cast<int>(at - items.begin()));
    Application->ProcessMessages();
    gtk_button_clicked(GTK_BUTTON(backend->WidgetOf(form->btnConnect)));
    ASSERT_TRUE(form->Zyvarn1->IsOpen());
    ASSERT_TRUE(Serve([&] { return sim.WaitPending(); }));
  }
  // A widget's allocation in the window's coordinates.
  Rect InWindow(GtkWidget* w) const {
    Rect r;
    gtk_widget_translate_coordinates(w, window, 0, 0, &r.x, &r.y);
    r.w = gtk_widget_get_allocated_width(w);
    r.h = gtk_widget_get_allocated_height(w);
    return r;
  }
  // A layout's logical extents placed at (x, y) of widget w's allocation,
  // in the window's coordinates.
  Rect LayoutAt(GtkWidget* w, PangoLayout* layout, int x, int y) const {
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    Rect r = InWindow(w);
    r.x += x + logical.x;
    r.y += y + logical.y;
    r.w = logical.width;
    r.h = logical.height;
    return r;
  }
  // Where a label draws its text.
  DrawnText LabelText(const std::string& what, GtkWidget* label) const {
    int x = 0, y = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(label), &x, &y);
    // The offsets are in the coordinates the allocation is given in.
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    return {what + " \"" + gtk_label_get_text(GTK_LABEL(label)) + "\"", label,
            LayoutAt(label, gtk_label_get_layout(GTK_LABEL(label)), x - a.x, y - a.y)};
  }
  static GtkWidget* FindCellView(GtkWidget* w) {
    if (GTK_IS_CELL_VIEW(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    // The box's button and cell view are its internal children.
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(w),
        +[](GtkWidget* child, gpointer p) {
          auto* f = static_cast<GtkWidget**>(p);
          if (!*f) *f = FindCellView(child);
        },
        &found);
    return found;
  }
  // Every text each control of the form draws: labels', buttons' and check
  // boxes' captions, each item of a combo box as its closed box would show
  // it, and the line of an edit.
  std::vector<DrawnText> Texts(TWinControl& parent) const {
    std::vector<DrawnText> out;
    for (int k = 0; k < parent.ControlCount(); ++k) {
      TControl* c = parent.Controls(k);
      GtkWidget* w = backend->WidgetOf(c);
      if (!w || !gtk_widget_get_visible(w)) continue;
      if (GTK_IS_LABEL(w)) {
        out.push_back(LabelText(c->Name(), w));
      } else if (GTK_IS_BUTTON(w)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
        if (GTK_IS_LABEL(label)) out.push_back(LabelText(c->Name(), label));
      } else if (GTK_IS_COMBO_BOX(w)) {
        // The closed box draws the chosen item in its cell view, the text
        // renderer's padding inside the view's area, centred vertically.
        GtkWidget* view = FindCellView(w);
        if (!view) {
          ADD_FAILURE() << c->Name() << ": a combo box without a cell view";
          continue;
        }
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(w));
        if (!cells || !GTK_IS_CELL_RENDERER_TEXT(cells->data)) {
          ADD_FAILURE() << c->Name() << ": a combo box without a text cell";
          g_list_free(cells);
          continue;
        }
        GtkCellRenderer* cell = GTK_CELL_RENDERER(cells->data);
        g_list_free(cells);
        int xpad = 0, ypad = 0;
        gtk_cell_renderer_get_padding(cell, &xpad, &ypad);
        PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_NONE;
        g_object_get(cell, "ellipsize", &ellipsize, nullptr);
        auto* combo = dynamic_cast<TComboBox*>(c);
        for (const auto& item : combo->Items()->Items()) {
          PangoLayout* layout = gtk_widget_create_pango_layout(view, item.c_str());
          // The renderer lays the text out in the view's width less its
          // padding, with its ellipsis where the text is wider.
          if (ellipsize != PANGO_ELLIPSIZE_NONE) {
            pango_layout_set_ellipsize(layout, ellipsize);
            pango_layout_set_width(
                layout, std::max(0, gtk_widget_get_allocated_width(view) - 2 * xpad) * PANGO_SCALE);
          }
          PangoRectangle logical;
          pango_layout_get_pixel_extents(layout, nullptr, &logical);
          const int y = (gtk_widget_get_allocated_height(view) - logical.height) / 2;
          out.push_back({c->Name() + " item \"" + item + "\"", view,
                         LayoutAt(view, layout, xpad, std::max(y, ypad)),
                         pango_layout_is_ellipsized(layout) != FALSE});
          g_object_unref(layout);
        }
      } else if (GTK_IS_ENTRY(w)) {
        int x = 0, y = 0;
        gtk_entry_get_layout_offsets(GTK_ENTRY(w), &x, &y);
        out.push_back({c->Name() + " line \"" + gtk_entry_get_text(GTK_ENTRY(w)) + "\"", w,
                       LayoutAt(w, gtk_entry_get_layout(GTK_ENTRY(w)), x, y)});
      }
      if (auto* wc = dynamic_cast<TWinControl*>(c)) {
        std::vector<DrawnText> inner = Texts(*wc);
        out.insert(out.end(), inner.begin(), inner.end());
      }
    }
    return out;
  }
  // Every control's outer widget but the form's.
  void Outers(TWinControl& parent, std::vector<std::pair<TControl*, GtkWidget*>>& out) const {
    for (int k = 0; k < parent.ControlCount(); ++k) {
      TControl* c = parent.Controls(k);
      GtkWidget* w = backend->WidgetOf(c);
      if (!w) continue;
      if (GTK_IS_TEXT_VIEW(w)) w = gtk_widget_get_parent(w);  // the memo's scrolled frame
      out.emplace_back(c, w);
      if (auto* wc = dynamic_cast<TWinControl*>(c)) Outers(*wc, out);
    }
  }

  static constexpr const char* kSimPort = "ttyUSB0";
  // A name far wider than the port list's box.
  static constexpr const char* kLongPort =
      "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
};

// The display runs at the scale the environment asks for, and the form's
// rule scales the window by the ratio of its font's text height here to
// 13: by the text scale, not by the window scale (GTK doubles every
// logical pixel itself).
TEST_F(GtkScaledTest, TheWindowIsScaledAsTheDisplayIsSet) {
  const int windowScale = static_cast<int>(EnvNumber("GDK_SCALE", 1));
  const double textScale = EnvNumber("GDK_DPI_SCALE", 1);
  EXPECT_EQ(gtk_widget_get_scale_factor(window), windowScale);
  EXPECT_NEAR(gdk_screen_get_resolution(gtk_widget_get_screen(window)), 96 * textScale, 0.01);
  const double s = backend->ScaleFor(*form);
  // The form's font is 11 pixels high at 96 DPI, its text 13 to 14.
  EXPECT_GT(s, 0.9 * textScale);
  EXPECT_LT(s, 1.2 * textScale);
  GtkWidget* client = gtk_bin_get_child(GTK_BIN(window));
  EXPECT_EQ(gtk_widget_get_allocated_width(client), std::lround(388 * s));
  EXPECT_EQ(gtk_widget_get_allocated_height(client), std::lround(257 * s));
  GdkWindow* gw = gtk_widget_get_window(window);
  EXPECT_EQ(gdk_window_get_width(gw) * gdk_window_get_scale_factor(gw),
            std::lround(388 * s) * windowScale);
  std::printf("window scale %d, text scale %.2f: the form is scaled by %.3f to %ldx%ld\n",
              windowScale, textScale, s, std::lround(388 * s), std::lround(257 * s));
}

TEST_F(GtkScaledTest, EveryControlsTextIsDrawnWhole) {
  // The line holds text, as when the user types.
  Connect();
  form->Edit1->SetText("AT+GMR");
  Settle();
  const Rect client = InWindow(gtk_bin_get_child(GTK_BIN(window)));
  std::vector<std::pair<TControl*, GtkWidget*>> outers;
  Outers(*form, outers);
  const std::vector<DrawnText> texts = Texts(*form);
  ASSERT_GE(texts.size(), 14u);  // 5 labels, 5 buttons, 3 boxes, an edit, the items
  for (const DrawnText& t : texts) {
    SCOPED_TRACE(t.what + " at " + Show(t.rect));
    // Only a name wider than the box is shortened.
    EXPECT_EQ(t.ellipsized, t.what.find(kLongPort) != std::string::npos);
    EXPECT_GT(t.rect.w, 0);
    EXPECT_GT(t.rect.h, 0);
    // Inside the widget that draws it and every widget it sits in.
    for (GtkWidget* w = t.widget; w && w != window; w = gtk_widget_get_parent(w))
      EXPECT_TRUE(t.rect.Inside(InWindow(w)))
          << "clipped by a " << G_OBJECT_TYPE_NAME(w) << " at " << Show(InWindow(w));
    EXPECT_TRUE(t.rect.Inside(client)) << "outside the client area " << Show(client);
    // Clear of every other control (panels hold controls: only their
    // own text would count, and they have none).
    for (const auto& [control, outer] : outers) {
      if (GTK_IS_LAYOUT(outer) || outer == t.widget || gtk_widget_is_ancestor(t.widget, outer))
        continue;
      EXPECT_FALSE(t.rect.Meets(InWindow(outer)))
          << "under " << control->Name() << " at " << Show(InWindow(outer));
    }
  }
}

// The port list opens wide enough to show every name whole, the long one
// the closed box shortens included.
TEST_F(GtkScaledTest, TheOpenListShowsEveryItemWhole) {
  // Opened from the keyboard, as a user does: Alt+Down on the box.
  GtkWidget* combo = backend->WidgetOf(form->cbPort);
  gtk_widget_grab_focus(combo);
  SendKeyEvent(GDK_KEY_PRESS, GDK_KEY_Down, GDK_MOD1_MASK);
  GtkWidget* menu = nullptr;
  ASSERT_TRUE(Serve([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) menu = child;
    }
    g_list_free(tops);
    return menu != nullptr;
  }));
  Settle();
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> whole;
  for (GList* l = items; l; l = l->next) {
    GtkWidget* view = FindCellView(GTK_WIDGET(l->data));
    ASSERT_NE(view, nullptr);
    GtkTreePath* path = gtk_cell_view_get_displayed_row(GTK_CELL_VIEW(view));
    ASSERT_NE(path, nullptr);
    GtkTreeIter iter;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    ASSERT_TRUE(gtk_tree_model_get_iter(model, &iter, path));
    gtk_tree_path_free(path);
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    const std::string item = text ? text : "";
    g_free(text);
    PangoLayout* layout = gtk_widget_create_pango_layout(view, item.c_str());
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    if (w <= gtk_widget_get_allocated_width(view)) whole.push_back(item);
    else
      ADD_FAILURE() << "\"" << item << "\" is " << w << " pixels wide, its row "
                    << gtk_widget_get_allocated_width(view);
  }
  g_list_free(items);
  EXPECT_EQ(whole, form->cbPort->Items()->Items());
  gtk_combo_box_popdown(GTK_COMBO_BOX(combo));
  Settle();
}

// Every control at its stored place times the scale, inside its container,
// and no two overlapping that do not in the stored layout: a control that
// grew past its place (to fit its text or its widest item) would cover its
// neighbour.
TEST_F(GtkScaledTest, ControlsSitAtTheirScaledPlacesAndCoverNoNeighbour) {
  const double s = backend->ScaleFor(*form);
  std::vector<std::pair<TControl*, GtkWidget*>> outers;
  Outers(*form, outers);
  ASSERT_GE(outers.size(), 21u);
  // The stored place times the scale, in the window's coordinates.
  auto place = [&](TControl* c, GtkWidget* outer) {
    Rect r = InWindow(gtk_widget_get_parent(outer));
    r.x += static_cast<int>(std::lround(c->Left() * s));
    r.y += static_cast<int>(std::lround(c->Top() * s));
    r.w = static_cast<int>(std::lround(c->Width() * s));
    r.h = static_cast<int>(std::lround(c->Height() * s));
    return r;
  };
  for (const auto& [c, outer] : outers) {
    SCOPED_TRACE(c->Name() + " at " + Show(InWindow(outer)));
    GtkWidget* container = gtk_widget_get_parent(outer);
    int x = -1, y = -1;
    ASSERT_TRUE(gtk_widget_translate_coordinates(outer, container, 0, 0, &x, &y));
    EXPECT_EQ(x, std::lround(c->Left() * s));
    EXPECT_EQ(y, std::lround(c->Top() * s));
    EXPECT_GE(gtk_widget_get_allocated_width(outer), std::lround(c->Width() * s));
    EXPECT_GE(gtk_widget_get_allocated_height(outer), std::lround(c->Height() * s) - 1);
    EXPECT_LE(x + gtk_widget_get_allocated_width(outer), gtk_widget_get_allocated_width(container));
    EXPECT_LE(y + gtk_widget_get_allocated_height(outer),
              gtk_widget_get_allocated_height(container));
    for (const auto& [other, otherOuter] : outers) {
      if (other == c || GTK_IS_LAYOUT(outer) || GTK_IS_LAYOUT(otherOuter) ||
          place(c, outer).Meets(place(other, otherOuter)))
        continue;
      EXPECT_FALSE(InWindow(outer).Meets(InWindow(otherOuter)))
          << "covers " << other->Name() << " at " << Show(InWindow(otherOuter));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!TGtkBackend::InitToolkit()) {
    std::fprintf(stderr, "gtk_scaled_tests: no display (run under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
