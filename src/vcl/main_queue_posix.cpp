// The main-thread queue's wake-and-wait on posix: a condition variable on
// the queue's own lock (main_queue.h).
#include <condition_variable>
#include <thread>

#include "main_queue.h"

namespace vcl_detail {

struct TMainQueue::TSignal {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::condition_variable changed;
};

TMainQueue::TMainQueue() : signal_(new TSignal()) {}

bool TMainQueue::InMainThread() const { return std::this_thread::get_id() == signal_->mainThread; }

void TMainQueue::Signal(bool first) {
  // Only the main thread waits here, and it sleeps only on an empty queue:
  // a task added behind others finds it awake or already woken.
  if (first) signal_->changed.notify_one();
}

void TMainQueue::WaitServing(const std::function<bool()>& done) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      signal_->changed.wait(lock, [&] { return done() || !tasks_.empty(); });
      if (done()) return;
    }
    ServeOne();
  }
}

void TMainQueue::Notify() {
  { std::lock_guard lock(mutex_); }
  signal_->changed.notify_all();
}

}  // namespace vcl_detail
