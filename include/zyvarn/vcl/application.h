// The application object: the program's main thread, its event loop, and
// the standard way of showing an exception.
//
// Principles of operation
//   The main thread is the thread that initialises the runtime: the first
//   use of Application (or Application->Initialize()). It runs the event
//   loop, every window procedure and every call other threads hand over
//   with TThread::Synchronize.
//
//   Other threads queue work for the main thread (handed-over calls and
//   messages sent to its hidden windows). The queue is served, in order and
//   one item at a time, by CheckSynchronize, which the event loop calls when
//   it is woken and when it goes idle, by ProcessMessages, and by every wait
//   of the main thread for a thread (TThread::WaitFor). An item that itself
//   takes messages (a modal box, ProcessMessages) may have the next item
//   run inside it.
//
//   The event loop is a backend's. Without one, Run is a headless loop that
//   sleeps until something is queued or Terminate is called. A toolkit
//   backend registers a TEventLoop: Wake (called from any thread whenever
//   something is queued; it must make the loop call CheckSynchronize soon
//   in the main thread, for instance from an idle callback), Run, Quit and
//   ProcessEvents. Nothing polls: every wait sleeps until it is woken.
//
//   HandleException, called inside a catch block, passes the exception
//   being handled to ShowException, which the backend's hook shows (the
//   standard error box); without a hook its message goes to stderr.
//
// Lifetime: Application is created on first use and lives until the
// process ends, so its queue outlives every thread. It owns components
// like any owner (forms); DestroyComponents frees them, the last created
// first, and the program calls it before it returns from main.
//
// The main thread's queue is the class library's own (main_queue.h); the
// platform halves (application_posix.cpp, application_win.cpp) hold only
// the loop Run runs without a backend's, and ProcessMessages.
//
// Threads: every member is for the main thread, except Terminate and
// Terminated, which any thread may call.
#pragma once

#include <functional>
#include <string>

#include <zyvarn/vcl/classes.h>
#include <zyvarn/vcl/sysutils.h>

namespace zyvarn {

// How a toolkit's event loop plugs in. Every member may be left empty.
struct TEventLoop {
  // Any thread: something was queued for the main thread.
  std::function<void()> Wake;
  // Main thread: runs the loop until Quit.
  std::function<void()> Run;
  // Main thread: makes Run return.
  std::function<void()> Quit;
  // Main thread: handles the toolkit's pending events without blocking.
  std::function<void()> ProcessEvents;
};

class TApplication : public TComponent {
 public:
  const char* ClassName() const override { return "TApplication"; }

  // Makes the calling thread the main thread if the runtime has none yet.
  void Initialize();

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& Value) { title_ = Value; }

  // Runs the event loop until Terminate; at once when already terminated.
  void Run();
  // Any thread: asks Run to return (the backend's Quit runs in the main
  // thread).
  void Terminate();
  bool Terminated() const;

  // Handles the toolkit's pending events, then runs what is queued for the
  // main thread, until nothing is left. Does not block.
  void ProcessMessages();
  // Runs what is queued for the main thread, until nothing is left; true
  // when it ran anything. Does not block.
  bool CheckSynchronize();

  // Inside a catch block: shows the exception being handled. An exception
  // that is not an Exception is shown by its what() text.
  void HandleException(TObject* Sender);
  void ShowException(const Exception& E);
  void SetShowExceptionHook(std::function<void(const Exception&)> Hook) {
    showException_ = std::move(Hook);
  }

  // Registers the backend's loop; an empty TEventLoop brings back the
  // headless one. Call it while Run is not running.
  void SetEventLoop(TEventLoop Loop);

  void DestroyComponents();

 private:
  TApplication();
  friend TApplication& ApplicationObject();

  std::string title_;
  std::function<void(const Exception&)> showException_;
};

// The application object, made on first use.
TApplication& ApplicationObject();

// `Application->Title()`: the global application object, made on first use.
struct TApplicationRef {
  TApplication* operator->() const { return &ApplicationObject(); }
  TApplication& operator*() const { return ApplicationObject(); }
  operator TApplication*() const { return &ApplicationObject(); }
};
inline constexpr TApplicationRef Application{};

// Any thread: whether the caller is the main thread. Before the runtime is
// initialised no thread is.
bool IsMainThread();

}  // namespace zyvarn
