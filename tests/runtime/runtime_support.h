// Helpers for tests of the thread and message runtime: a thread object with
// a lambda body; the one-shot signal, the scoped event-loop backend, the
// bounded waits, the watchdog and processor time come from tests/common.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <zyvarn/vcl/application.h>
#include "common/cpu_time.h"
#include "common/runtime_probes.h"
#include "common/serve_until.h"
#include "common/watchdog.h"
#include <zyvarn/vcl/threads.h>

using namespace zyvarn;

using namespace std::chrono_literals;
using zvtest::ServeUntil;
using zvtest::Watchdog;

// A thread whose Execute is a lambda. Like every thread whose Execute uses
// its own members, it stops and waits in its own destructor.
class LambdaThread : public TThread {
 public:
  explicit LambdaThread(std::function<void(LambdaThread&)> body, bool suspended = false)
      : TThread(true), body_(std::move(body)) {
    if (!suspended) Resume();
  }
  ~LambdaThread() override {
    Terminate();
    if (!Suspended()) WaitFor();
  }
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(LambdaThread&)> body_;
};
