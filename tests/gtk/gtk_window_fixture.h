// The terminal's window on the GTK 3 backend, on a real display, against
// the simulated device through the real monitor: what the GTK suites set
// up and take down, and the loop served until something holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/memory_registry.h"
#include "common/serve_until.h"
#include "forms.h"
#include "gtk_backend.h"
#include "main_form.h"
#include <zyvarn/sim/sim_comm.h>

#include <gtk/gtk.h>

using namespace zyvarn;

class GtkWindowTest : public ::testing::Test {
 protected:
  // `simPort`: the name the simulated device answers to.
  explicit GtkWindowTest(std::string simPort = "COM2") : sim(std::move(simPort)) {}

  // The GTK backend, its event loop and the view; a test fills `registry`
  // (and sets the backend's hooks) and then calls ShowWindow.
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Terminal");
    backend = std::make_unique<TGtkBackend>();
    backend->InstallEventLoop();
    SetViewBackend(backend.get());
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
    Application->ProcessMessages();
    backend.reset();
  }

  // Builds the window on `sim` and `registry`, as the program's main form,
  // and shows it; fails unless the display maps it.
  void ShowWindow() {
    form = std::make_unique<TMainForm>(nullptr, TMainFormServices{&sim, &registry, {}});
    SetApplicationMainForm(form.get());
    form->Show();
    window = backend->WidgetOf(form.get());
    ASSERT_TRUE(Serve([&] { return gtk_widget_get_mapped(window); })) << "the window is not mapped";
  }

  // Runs the GTK loop and the main thread's queue until done() holds
  // (false after a generous bound).
  bool Serve(const std::function<bool()>& done) {
    return zvtest::ServeUntil(done, std::chrono::seconds(20));
  }
  // Runs the loop until GTK has nothing left to do for a while (layout and
  // drawing done).
  void Settle() {
    gint64 quiet = g_get_monotonic_time();
    Serve([&] {
      const gint64 now = g_get_monotonic_time();
      if (gtk_events_pending()) quiet = now;
      return now - quiet > 100000;
    });
  }

  // One key event delivered as the display would: to the toplevel, which
  // hands it to its focus widget. A key the display's keymap lacks (é on a
  // plain US map) still types its character: GTK goes by the key value.
  void SendKeyEvent(GdkEventType type, guint keyval, GdkModifierType mods) {
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n))
      code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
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

  SimComm sim;
  MemoryRegistry registry;
  std::unique_ptr<TGtkBackend> backend;
  std::unique_ptr<TMainForm> form;
  GtkWidget* window = nullptr;
};
