// The main-thread queue of the posix runtime (private to the class library).
//
// Other threads queue tasks here: handed-over calls (TThread::Synchronize)
// and messages sent to hidden windows. The main thread runs them in order,
// one at a time, outside the queue's lock, so a task may itself serve the
// queue (a nested loop) or queue more.
//
// Every main-thread wait sleeps on the queue's condition variable and wakes
// when a task is queued or when Notify is called; a thread that changes
// what such a wait looks at (a thread ending) calls Notify after the
// change. The backend's Wake hook is called, outside every lock, after each
// task is queued.
//
// Threads: Post and Notify from any thread; the rest in the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "application.h"

namespace vcl_posix {

class TMainTask {
 public:
  virtual ~TMainTask() = default;
  // Main thread. Must not throw.
  virtual void Run() noexcept = 0;
};

class TMainQueue {
 public:
  // The queue; the first call makes the calling thread the main thread.
  static TMainQueue& Get();
  // Null when the runtime was never initialised.
  static TMainQueue* Existing();

  bool InMainThread() const { return std::this_thread::get_id() == mainThread_; }

  void Post(std::shared_ptr<TMainTask> task);
  // Runs the oldest task; false when there was none.
  bool ServeOne();
  // Runs tasks until none is left; true when it ran any.
  bool ServeAll();
  // Serves tasks until done() is true; sleeps while there is nothing to do.
  // done() is evaluated under the queue's lock.
  void WaitServing(const std::function<bool()>& done);
  // Wakes the main thread's waits so they look again.
  void Notify();

  // The headless loop: serves tasks until Terminate.
  void RunHeadless();
  void SetTerminated();
  bool Terminated() const { return terminated_.load(); }

  void SetWake(std::function<void()> wake);

 private:
  TMainQueue();

  const std::thread::id mainThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<TMainTask>> tasks_;
  std::atomic<bool> terminated_{false};

  std::mutex wakeMutex_;
  std::shared_ptr<const std::function<void()>> wake_;
};

}  // namespace vcl_posix
