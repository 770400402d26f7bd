// A component on the simulated device with every handler recording into a
// log, and a way to hold the monitor thread at an exact call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/cpu_time.h"
#include "common/expect_com_message.h"
#include "common/port_handlers.h"
#include "common/runtime_probes.h"
#include "common/serve_until.h"
#include "common/watchdog.h"
#include "comthread.h"
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

using namespace std::chrono_literals;
using zvtest::ServeUntil;
using zvtest::Watchdog;

inline const char* ModeName(TSyncMethod m) {
  switch (m) {
    case smThreadSync: return "smThreadSync";
    case smWindowSync: return "smWindowSync";
    case smNone: return "smNone";
  }
  return "?";
}

// Blocks the monitor thread when it makes its first call of `service`
// (after `skip` earlier ones), until Release or, when `releaseOn` is given,
// until the main thread calls that service.
class MonitorHold {
 public:
  MonitorHold(SimComm& sim, std::string service, std::string releaseOn = {}, int skip = 0)
      : sim_(sim), service_(std::move(service)), releaseOn_(std::move(releaseOn)), skip_(skip) {
    sim_.SetCallHook([this](const std::string& s) {
      if (IsMainThread()) {
        if (!releaseOn_.empty() && s == releaseOn_) released_.Raise();
        return;
      }
      if (s != service_ || seen_++ != skip_) return;
      held_.Raise();
      released_.Wait(60s);
    });
  }
  ~MonitorHold() {
    released_.Raise();
    sim_.SetCallHook(nullptr);
  }
  bool WaitHeld() { return held_.Wait(); }
  void Release() { released_.Raise(); }

 private:
  SimComm& sim_;
  const std::string service_, releaseOn_;
  const int skip_;
  std::atomic<int> seen_{0};
  Signal held_, released_;
};

class MonitorTest : public ::testing::Test {
 protected:
  SimComm sim;
  std::mutex logMutex;
  std::vector<std::string> log;  // before `port`: handlers may run while it closes
  std::vector<std::string> shown;
  TZyvarn port{nullptr, &sim};

  void SetUp() override {
    Application->SetShowExceptionHook([this](const Exception& e) { shown.push_back(e.Message()); });
  }
  void TearDown() override { Application->SetShowExceptionHook(nullptr); }

  void Record(std::string entry) {
    std::lock_guard lock(logMutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex);
    return log;
  }
  std::size_t LogSize() {
    std::lock_guard lock(logMutex);
    return log.size();
  }

  // Every handler records its call; the receive handler reads the bytes.
  void WatchAll() {
    port.OnError = [this](TObject*, TComErrors e) { Record("error:" + std::to_string(e.Byte())); };
    port.OnRxChar = [this](TObject*, int n) {
      std::string s;
      port.ReadText(s, n);
      Record("rx:" + s);
    };
    port.OnTxEmpty = [this](TObject*) { Record("txempty"); };
    zvtest::RecordLineEvents(port, [this](std::string entry) { Record(std::move(entry)); });
    port.OnRx80Full = [this](TObject*) { Record("rx80full"); };
  }

  // Opens and waits until the monitor sleeps in its first wait; the call
  // record then starts empty.
  void OpenWith(TSyncMethod mode) {
    port.SetSyncMethod(mode);
    port.Open();
    ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 1));
    device = port.Handle();
    sim.ClearCalls();
  }

  bool WaitForCalls(const std::string& service, std::size_t n) {
    return ServeUntil([&] { return sim.CountOf(service) >= n; });
  }
  bool WaitForLog(std::size_t n) {
    return ServeUntil([&] { return LogSize() >= n; });
  }
  // No thread is left over. A thread that has just ended may still be
  // listed for a moment; one that was ending when `before` was counted may
  // be gone, so fewer is fine.
  bool ThreadsBackTo(int before) {
    return ServeUntil([&] { return LiveThreadCount() <= before; });
  }
  bool WaitMonitorEnded() {
    return ServeUntil([&] { return port.Monitor() && port.Monitor()->Finished(); });
  }

  HANDLE device = nullptr;
};
