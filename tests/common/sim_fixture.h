// A component on the simulated device, and helpers to read the call record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/bounded_wait.h"
#include "common/expect_com_message.h"
#include "common/port_handlers.h"
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

class SimFixture : public ::testing::Test {
 protected:
  SimComm sim;
  TZyvarn port{nullptr, &sim};

  // The services called on the device handle, without the monitor's own
  // (which run in their own thread and would make the order racy).
  std::vector<std::string> DeviceCalls() const {
    static const std::set<std::string> monitor = {
        "WaitCommEvent", "GetOverlappedResult", "WaitForMultipleObjects", "SetCommMask", "SetEvent",
        "Sleep"};
    std::vector<std::string> out;
    for (const auto& c : sim.Calls())
      if (!monitor.count(c.service) && c.service != "CreateEventA" &&
          c.service != "WaitForSingleObject" && c.service != "GetLastError" &&
          !(c.service == "CloseHandle" && c.handle != device))
        out.push_back(c.service);
    return out;
  }

  // Handlers of a test capture its locals; a delivery still pending when the
  // port closes must not reach them.
  void TearDown() override { zvtest::DropHandlers(port); }

  // Opens the port and waits (bounded) until the monitor sits in its first
  // wait: from then on it makes no call until an event or Close, so the
  // record and the handle count belong to the test alone. A monitor that
  // never gets there fails the test.
  void OpenPort() {
    port.Open();
    device = port.Handle();
    if (port.Monitor()) {
      ASSERT_TRUE(zvtest::WaitUntil([&] {
        return sim.WaitPending() && sim.CountOf("WaitForMultipleObjects") > 0;
      })) << "the monitor did not reach its first wait after Open";
    }
    sim.ClearCalls();
  }

  HANDLE device = nullptr;
};
