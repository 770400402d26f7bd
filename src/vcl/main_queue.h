// The main-thread queue (private to the class library).
//
// Other threads queue tasks here: handed-over calls (TThread::Synchronize)
// and, where the class library serves messaging itself, messages sent to
// hidden windows. The main thread runs them in order, one at a time,
// outside the queue's lock, so a task may itself serve the queue (a nested
// loop) or queue more.
//
// The queue, its order and its hooks are the same everywhere. Only how the
// main thread is woken and how it sleeps belongs to the platform
// (main_queue_posix.cpp, main_queue_win.cpp):
//   posix: a condition variable on the queue's lock;
//   Windows: an auto-reset event that the main thread's own waits sleep on,
//     and a message posted to a hidden message-only window, which makes any
//     message loop of the main thread (GetMessage, a modal box's loop) serve
//     the queue. Messages sent from other threads to windows of the main
//     thread are user32's own; every wait here also lets user32 deliver
//     them (QS_SENDMESSAGE).
// The backend's Wake hook (TEventLoop::Wake) is called, outside every lock,
// after each task is queued.
//
// Every main-thread wait (WaitServing) wakes when a task is queued or when
// Notify is called; a thread that changes what such a wait looks at (a
// thread ending) calls Notify after the change.
//
// Threads: Post, Notify and SetTerminated from any thread; the rest in the
// main thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <zyvarn/vcl/application.h>

namespace vcl_detail {

class TMainTask {
 public:
  virtual ~TMainTask() = default;
  // Main thread. Must not throw.
  virtual void Run() noexcept = 0;
};

class TMainQueue {
 public:
  // The queue; the first call makes the calling thread the main thread (and
  // makes the platform's means of waking it there).
  static TMainQueue& Get();
  // Null when the runtime was never initialised.
  static TMainQueue* Existing();

  bool InMainThread() const;

  void Post(std::shared_ptr<TMainTask> task);
  // Runs the oldest task; false when there was none.
  bool ServeOne();
  // Runs tasks until none is left; true when it ran any.
  bool ServeAll();
  // Main thread: serves tasks until done() is true, sleeping while there is
  // nothing to do. done() is evaluated under the queue's lock.
  void WaitServing(const std::function<bool()>& done);
  // Wakes the main thread's waits so they look again.
  void Notify();

  bool Terminated() const { return terminated_.load(); }
  void SetTerminated();

  void SetWake(std::function<void()> wake);

  TMainQueue(const TMainQueue&) = delete;
  TMainQueue& operator=(const TMainQueue&) = delete;

 private:
  struct TSignal;  // the platform's wake-and-wait

  // The platform's: makes signal_. The queue is never destroyed: threads
  // and windows may still use it while static objects are torn down.
  TMainQueue();
  // After a task was queued, outside the lock; `first` when the queue was
  // empty before it.
  void Signal(bool first);

  std::mutex mutex_;
  std::deque<std::shared_ptr<TMainTask>> tasks_;
  std::atomic<bool> terminated_{false};
  TSignal* signal_ = nullptr;

  std::mutex wakeMutex_;
  std::shared_ptr<const std::function<void()>> wake_;
};

// The backend's loop (TApplication::SetEventLoop); main thread only.
TEventLoop& EventLoop();

}  // namespace vcl_detail
