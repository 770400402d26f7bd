// The system thread under a TThread (private to the class library).
//
// TThread's rules (parked until Resume, cancelled when freed unstarted,
// waits that serve the main queue, Synchronize) are written once, in
// threads.cpp. A platform half gives only the thread itself:
//   threads_posix.cpp: a pthread that parks on a gate of its own;
//   threads_win.cpp: a thread created suspended (CREATE_SUSPENDED).
//
// Threads: Start, Release, Join, Detach and SetPriority from the thread
// that owns the TThread; IsCurrent from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <zyvarn/vcl/threads.h>

namespace zyvarn {

namespace vcl_detail {

class TSystemThread {
 public:
  // Makes a system thread that waits until Release and then runs `body`
  // once. `body` is destroyed in that thread once it has returned, or when
  // the system thread ends without running it. Failing to make it: EOSError
  // with the system's code. A stackSize of 0 takes the system's default.
  static std::unique_ptr<TSystemThread> Start(std::function<void()> body,
                                              std::size_t stackSize = 0);

  virtual ~TSystemThread() = default;
  // Lets the thread run its body; once only.
  virtual void Release() = 0;
  // The calling thread is this one.
  virtual bool IsCurrent() const = 0;
  // Released, or never to be: waits until the system thread has ended.
  virtual void Join() = 0;
  // The thread ends by itself; nobody joins it (a thread freed by its own body).
  virtual void Detach() = 0;
  // 0, or the system's error code when the change was refused.
  virtual unsigned long SetPriority(TThreadPriority priority) = 0;
};

}  // namespace vcl_detail

}  // namespace zyvarn
