// A watchdog for tests whose waits have no limit of their own (WaitFor,
// Close, Application->Run): when the test outlives `limit`, it acts, so
// the test fails instead of hanging the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace zvtest {

class Watchdog {
 public:
  // Without `onExpiry`, the whole test program ends (abort) with a message
  // naming the test. With it, onExpiry runs in the watchdog's thread (for
  // example to end Application->Run), and Fired() tells the test.
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60),
                    std::function<void()> onExpiry = nullptr)
      : onExpiry_(std::move(onExpiry)),
        test_(CurrentTest()),
        thread_([this, limit] { Watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool Fired() const { return fired_; }

 private:
  void Watch(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit, [&] { return done_; })) return;
    fired_ = true;
    if (onExpiry_) {
      onExpiry_();
      return;
    }
    std::fprintf(stderr, "watchdog: %s hung for %lld s\n", test_.c_str(),
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  // Asked on the test's own thread, at the start.
  static std::string CurrentTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "the test";
  }

  std::function<void()> onExpiry_;
  const std::string test_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace zvtest
