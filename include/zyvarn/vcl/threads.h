// Thread objects.
//
// Principles of operation
//   A TThread runs its Execute in a thread of its own. The system thread is
//   made by the constructor; one created suspended runs nothing until
//   Resume (or Start), so a derived constructor can finish setting up
//   before Execute sees the object. An exception that leaves Execute ends
//   the thread and is kept as FatalException until the object is freed.
//
//   Synchronize hands a call to the application's main thread and blocks,
//   without a time limit, until the main thread has run it; an exception
//   raised by the call is raised again in the calling thread. The main
//   thread runs handed-over calls (and messages other threads send to its
//   hidden windows, see messages.h) whenever it takes messages, when its
//   event loop goes idle, and during every wait of its own for a thread:
//   WaitFor and the destructor serve them while they wait, so the main
//   thread can free a thread that is blocked handing a call over.
//
//   Terminate only sets the Terminated flag; Execute decides when to look.
//
// Destruction: the destructor waits until Execute has returned (after
// Terminate). It runs after the derived class's members are gone, so a
// class whose Execute uses its own members must stop the thread and
// WaitFor it in its own destructor; the base destructor then finds the
// thread ended. A thread never resumed is freed without running Execute.
//
// The rules above are written once (threads.cpp); the platform halves,
// threads_posix.cpp (pthreads) and threads_win.cpp, give only the system
// thread.
//
// Threads: the constructor, the destructor, Resume, WaitFor and SetPriority
// are called from the thread that owns the object (normally the main
// thread); Terminate, Terminated, Finished and Synchronize from any thread;
// FatalException after the thread has finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <zyvarn/vcl/classes.h>
#include <zyvarn/vcl/sysutils.h>

namespace zyvarn {

enum TThreadPriority : std::uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

using TThreadMethod = std::function<void()>;

// A thread object used against its rules (waiting for itself, for instance).
class EThread : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EThread"; }
};

class TThread : public TObject {
 public:
  // Creating the system thread may fail: EOSError with the system's code.
  explicit TThread(bool CreateSuspended);
  // ... with a stack of StackSize bytes reserved instead of the system's
  // default (0 keeps the default).
  TThread(bool CreateSuspended, std::size_t StackSize);
  ~TThread() override;
  const char* ClassName() const override { return "TThread"; }

  // Lets a suspended thread run Execute; nothing once it runs.
  void Resume();
  void Start() { Resume(); }
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Execute has returned (or, for a thread freed unstarted, never will run).
  bool Finished() const;
  bool Suspended() const;

  // Blocks until Execute has returned. In the main thread the wait serves
  // handed-over calls and sent messages. Waiting for itself, or for a thread
  // never resumed, raises EThread.
  void WaitFor();

  // tpNormal is the system's normal priority. A refused change of tpNormal
  // is ignored (a process started below normal may not raise itself); any
  // other refused change raises EOSError and keeps the old value.
  TThreadPriority Priority() const { return priority_; }
  void SetPriority(TThreadPriority Value);

  // The exception that ended Execute, or null.
  std::exception_ptr FatalException() const { return fatalException_; }

  // Runs Method in the main thread and waits until it has run there; called
  // from the main thread it runs at once. AThread may be null (a thread that
  // is not a TThread).
  static void Synchronize(TThread* AThread, const TThreadMethod& Method);
  // Queues Method to run in the main thread and returns at once, from any
  // thread, the main thread included (it runs when the main thread next
  // serves its queue, after what was queued before it). What Method raises
  // is shown as the application shows exceptions. AThread may be null.
  static void Queue(TThread* AThread, const TThreadMethod& Method);

 protected:
  virtual void Execute() = 0;
  void Synchronize(const TThreadMethod& Method) { Synchronize(this, Method); }

 private:
  struct TState;  // shared with the system thread (threads.cpp)
  friend struct TState;

  // The body of the thread once released: Execute, keeping what it raises.
  void Run() noexcept;

  std::shared_ptr<TState> state_;
  std::atomic<bool> terminated_{false};
  TThreadPriority priority_ = tpNormal;
  std::exception_ptr fatalException_;
};

}  // namespace zyvarn
