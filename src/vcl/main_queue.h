// The main-thread queue (private to the class library).
//
// Other threads queue tasks here: handed-over calls (TThread::Synchronize)
// and, where the class library serves messaging itself, messages sent to
// hidden windows. The main thread runs them in order, one at a time,
// outside every lock, so a task may itself serve the queue (a nested loop)
// or queue more.
//
// Queuing takes no lock: a task is pushed onto a list of the newest first
// with one compare-and-swap, and the serving side takes that whole list at
// once, turns it round and runs it oldest first. A task is linked through
// itself, so queuing allocates nothing: a handed-over call lives on its
// caller's stack, and the queue touches it no more once its Run has begun.
//
// The queue, its order and its hooks are the same everywhere. Only how the
// main thread is woken and how it sleeps belongs to the platform
// (main_queue_posix.cpp, main_queue_win.cpp):
//   posix: a futex word the main thread sleeps on, which a queuing thread
//     wakes only when the main thread said it was going to sleep on it and
//     only for the first task of a batch;
//   Windows: an auto-reset event that the main thread's own waits sleep on,
//     and a message posted to a hidden message-only window, which makes any
//     message loop of the main thread (GetMessage, a modal box's loop) serve
//     the queue, both for the first task of a batch only. Messages sent
//     from other threads to windows of the main thread are user32's own;
//     every wait here also lets user32 deliver them (QS_SENDMESSAGE).
// The caller's wait for the end of a handed-over call (TCallDone) is the
// platform's too: a futex word on posix, a mutex and condition variable
// pair on Windows.
//
// The Wake hook (the backend's TEventLoop::Wake, set by the application
// object) is called, outside every lock, after each task is queued.
//
// Every main-thread wait (WaitServing) wakes when a task is queued or when
// Notify is called; a thread that changes what such a wait looks at (a
// thread ending) calls Notify after the change.
//
// Threads: Post, Notify and SetTerminated from any thread; the rest in the
// main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <zyvarn/vcl/sysutils.h>

namespace zyvarn {

namespace vcl_detail {

class TMainTask {
 public:
  TMainTask() = default;
  TMainTask(const TMainTask&) = delete;
  TMainTask& operator=(const TMainTask&) = delete;
  virtual ~TMainTask() = default;
  // Main thread. Must not throw.
  virtual void Run() noexcept = 0;

 private:
  friend class TMainQueue;
  TMainTask* next_ = nullptr;         // the queue's link while queued
  std::shared_ptr<TMainTask> owned_;  // a task the queue owns, until it runs
};

// The end of one handed-over call, which its caller waits for. The main
// thread raises it once; the caller waits for it once, with no time limit,
// and may destroy it as soon as the wait is over, so Raise touches the
// object no more once it has raised it. The platform's.
class TCallDone {
 public:
  // Wakes the caller only when it is asleep.
  void Raise() noexcept;
  // Returns once Raise has been called; what the raising thread wrote
  // before Raise is visible after it.
  void Wait() noexcept;

 private:
  // kPending, then kWaiting once the caller sleeps, and kRaised.
  static constexpr int kPending = 0, kWaiting = 1, kRaised = 2;
  std::atomic<int> state_{kPending};
};

class TMainQueue {
 public:
  // The queue; the first call makes the calling thread the main thread (and
  // makes the platform's means of waking it there; EOSError when the
  // platform cannot make them).
  static TMainQueue& Get();
  // Null when the runtime was never initialised.
  static TMainQueue* Existing();

  bool InMainThread() const;

  // Queues a task the queue keeps until it has run.
  void Post(std::shared_ptr<TMainTask> task);
  // Queues a task its owner keeps alive until its Run has begun (Run itself
  // may end its life: a handed-over call's caller returns).
  void Post(TMainTask& task);
  // Runs the oldest task; false when there was none.
  bool ServeOne();
  // Runs tasks until none is left; true when it ran any.
  bool ServeAll();
  // Main thread: serves tasks until done() is true, sleeping while there is
  // nothing to do. done() is asked before each sleep; on posix also before
  // each task, while the Windows half runs every task it finds queued first
  // and asks after them, so tasks queued behind the one that made done()
  // true may still run before it returns. What done() looks at is changed
  // by other threads before they call Notify.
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
  // After a task was queued, outside every lock; `first` when nothing else
  // was waiting to be taken when it was queued.
  void Signal(bool first);
  // Something was queued that no serving side has taken yet.
  bool AnyPosted() const { return posted_.load() != nullptr; }
  void Push(TMainTask& task);
  void CallWake();

  // Queued and not yet taken, newest first; pushed from any thread.
  std::atomic<TMainTask*> posted_{nullptr};
  // Taken and not yet run, oldest first; refilled from posted_ once empty.
  std::mutex takenMutex_;
  TMainTask* taken_ = nullptr;

  std::atomic<bool> terminated_{false};
  TSignal* signal_ = nullptr;

  // The Wake hook is read without a lock: a replaced hook is kept until no
  // queuing thread can still be calling it (wakeCallers_ seen at zero after
  // the replacement), and freed by a later SetWake.
  std::atomic<const std::function<void()>*> wake_{nullptr};
  std::atomic<int> wakeCallers_{0};
  std::mutex wakeMutex_;                                                 // SetWake against SetWake
  std::vector<std::unique_ptr<const std::function<void()>>> wakeHooks_;  // current and replaced
};

}  // namespace vcl_detail

}  // namespace zyvarn
