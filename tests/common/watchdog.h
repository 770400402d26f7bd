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
#include <thread>
#include <utility>

namespace zvtest {

class Watchdog {
 public:
  // Without `onExpiry`, the whole test program ends (abort) with a message.
  // With it, onExpiry runs in the watchdog's thread (for example to end
  // Application->Run), and Fired() tells the test.
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60),
                    std::function<void()> onExpiry = nullptr)
      : onExpiry_(std::move(onExpiry)), thread_([this, limit] { Watch(limit); }) {}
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
    std::fprintf(stderr, "watchdog: the test hung for %lld s\n", static_cast<long long>(limit.count()));
    std::abort();
  }

  std::function<void()> onExpiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace zvtest
