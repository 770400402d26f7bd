// The terminal's window on the simulated device and the in-memory
// serial-device key (tests/common): a fixture that builds TMainForm against
// both, shows it through
// the headless backend and serves the main thread's queue the way the
// event loop does, so the real monitor's deliveries arrive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory_registry.h"
#include "common/serve_until.h"
#include "forms.h"
#include "headless.h"
#include "main_form.h"
#include <zyvarn/platform/registry.h>
#include <zyvarn/sim/sim_comm.h>

using namespace zyvarn;

class TerminalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Terminal");
    SetViewBackend(&backend);
    registry.values = {MemoryRegistry::Text("COM2", "\\Device\\Serial1"),
                       MemoryRegistry::Text("COM1", "\\Device\\Serial0")};
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
  }

  // Builds and shows the window, as the program start does.
  void Start() {
    form = std::make_unique<TMainForm>(nullptr, TMainFormServices{&sim, &registry, {}});
    form->Show();
  }
  // Picks the simulated port (COM2) and connects, like a user.
  void Connect() {
    form->cbPort->UserSelect(form->cbPort->Items()->IndexOf("COM2"));
    form->btnConnect->UserClick();
    ASSERT_TRUE(form->Zyvarn1->IsOpen())
        << (backend.Boxes.empty() ? "" : backend.Boxes.back().Text);
    WaitMonitorWaiting();
  }
  // Serves the main thread's queue (the monitor's deliveries) until done()
  // holds; false after a generous bound, so a lost delivery fails the test
  // instead of hanging it.
  bool Serve(const std::function<bool()>& done) {
    return zvtest::ServeUntil(done, std::chrono::seconds(20));
  }
  // The monitor has issued its wait: events from now on reach it.
  void WaitMonitorWaiting() {
    ASSERT_TRUE(Serve([&] { return sim.WaitPending(); }));
  }
  // Feeds bytes and waits until the monitor has delivered them all.
  void Receive(std::string_view bytes) {
    sim.Feed(bytes);
    ASSERT_TRUE(Serve([&] { return sim.Queued() == 0 && sim.WaitPending(); }))
        << "bytes not delivered";
  }
  std::string LastBox() const {
    return backend.Boxes.empty() ? std::string("<no box>") : backend.Boxes.back().Text;
  }

  SimComm sim;
  MemoryRegistry registry;
  THeadlessBackend backend;
  std::unique_ptr<TMainForm> form;
};
