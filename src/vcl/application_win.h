// The main-thread queue of the Win32 runtime (private to the class library).
//
// Other threads queue tasks here (handed-over calls of TThread::Synchronize)
// and wake the main thread three ways at once: an auto-reset event that
// the main thread's own waits (TThread::WaitFor) sleep on, a message posted
// to the runtime's hidden window, which makes any message loop of the main
// thread (GetMessage, a modal box's loop) serve the queue, and the
// backend's Wake hook when one is registered. Messages sent from other
// threads to windows of the main thread are user32's own: every wait of
// the main thread also wakes for them (QS_SENDMESSAGE) and lets user32
// deliver them.
//
// Tasks run in order, one at a time, outside the queue's lock, so a task
// may itself serve the queue (a nested loop) or queue more.
//
// Threads: Post from any thread; the rest in the main thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "application.h"
#include "wintypes.h"

namespace vcl_win {

class TMainTask {
 public:
  virtual ~TMainTask() = default;
  // Main thread. Must not throw.
  virtual void Run() noexcept = 0;
};

class TMainQueue {
 public:
  // The queue; the first call makes the calling thread the main thread and
  // creates the runtime's hidden window there.
  static TMainQueue& Get();
  // Null when the runtime was never initialised.
  static TMainQueue* Existing();

  bool InMainThread() const { return ::GetCurrentThreadId() == mainThreadId_; }

  void Post(std::shared_ptr<TMainTask> task);
  bool ServeOne();
  bool ServeAll();

  // Main thread: sleeps until `handle` is signalled, running queued tasks
  // and letting user32 deliver messages sent to the thread's windows.
  void WaitServing(HANDLE handle);

  bool Terminated() const { return terminated_.load(); }
  void SetTerminated();

  void SetWake(std::function<void()> wake);

  // Main thread: a filter the message loops offer each message before
  // dispatching it (the view backend's IsDialogMessage); true = handled.
  void SetMessageFilter(std::function<bool(MSG&)> filter) { filter_ = std::move(filter); }
  // Translates and dispatches one message unless the filter takes it.
  void Dispatch(MSG& msg);

 private:
  TMainQueue();
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  const DWORD mainThreadId_;
  HANDLE syncEvent_ = nullptr;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::shared_ptr<TMainTask>> tasks_;
  std::atomic<bool> terminated_{false};
  std::mutex wakeMutex_;
  std::shared_ptr<const std::function<void()>> wake_;
  std::function<bool(MSG&)> filter_;
};

}  // namespace vcl_win
