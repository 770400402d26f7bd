// The terminal's window on the simulated device: an in-memory serial-device
// key, and a fixture that builds TMainForm against both, shows it through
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

#include "forms.h"
#include "headless.h"
#include "main_form.h"
#include "registry.h"
#include "sim/sim_comm.h"

// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM with the given values.
class MemoryRegistry : public IRegistry {
 public:
  std::vector<std::pair<std::string, std::string>> values;  // value name, data (port name)
  bool missingKey = false;
  int opened = 0, closed = 0;

  LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD, DWORD, HKEY* result) override {
    if (missingKey || root != HKEY_LOCAL_MACHINE || std::strcmp(subKey, "HARDWARE\\DEVICEMAP\\SERIALCOMM") != 0)
      return ERROR_FILE_NOT_FOUND;
    ++opened;
    *result = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x4B4559));
    return ERROR_SUCCESS;
  }
  LONG RegEnumValueA(HKEY, DWORD index, LPSTR name, DWORD* nameLength, DWORD*, DWORD* type, BYTE* data,
                     DWORD* dataLength) override {
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& [n, d] = values[index];
    if (n.size() + 1 > *nameLength || d.size() + 1 > *dataLength) return ERROR_MORE_DATA;
    std::memcpy(name, n.c_str(), n.size() + 1);
    *nameLength = static_cast<DWORD>(n.size());
    std::memcpy(data, d.c_str(), d.size() + 1);
    *dataLength = static_cast<DWORD>(d.size() + 1);
    if (type) *type = REG_SZ;
    return ERROR_SUCCESS;
  }
  LONG RegCloseKey(HKEY) override {
    ++closed;
    return ERROR_SUCCESS;
  }
};

class TerminalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Terminal");
    SetViewBackend(&backend);
    registry.values = {{"\\Device\\Serial1", "COM2"}, {"\\Device\\Serial0", "COM1"}};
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
    ASSERT_TRUE(form->Zyvarn1->IsOpen()) << (backend.Boxes.empty() ? "" : backend.Boxes.back().Text);
    WaitMonitorWaiting();
  }
  // Serves the main thread's queue (the monitor's deliveries) until done()
  // holds; false after a generous bound, so a lost delivery fails the test
  // instead of hanging it.
  bool Serve(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Application->ProcessMessages();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The monitor has issued its wait: events from now on reach it.
  void WaitMonitorWaiting() { ASSERT_TRUE(Serve([&] { return sim.WaitPending(); })); }
  // Feeds bytes and waits until the monitor has delivered them all.
  void Receive(std::string_view bytes) {
    sim.Feed(bytes);
    ASSERT_TRUE(Serve([&] { return sim.Queued() == 0 && sim.WaitPending(); })) << "bytes not delivered";
  }
  std::string LastBox() const { return backend.Boxes.empty() ? std::string("<no box>") : backend.Boxes.back().Text; }

  SimComm sim;
  MemoryRegistry registry;
  THeadlessBackend backend;
  std::unique_ptr<TMainForm> form;
};
