// The application object: what is the same on every platform (application.h).
#include <zyvarn/vcl/application.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "application_loop.h"
#include "main_queue.h"

namespace zyvarn {

TApplication& ApplicationObject() {
  // Never destroyed: threads and windows may still use the runtime while
  // static objects are being torn down at exit.
  static TApplication* const app = new TApplication();
  return *app;
}

void TApplication::HandleException(TObject*) {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    ShowException(e);
  } catch (const std::exception& e) {
    ShowException(Exception(e.what()));
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
}

void TApplication::ShowException(const Exception& E) {
  if (showException_) {
    showException_(E);
    return;
  }
  std::fwrite(E.Message().data(), 1, E.Message().size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void TApplication::DestroyComponents() {
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
}

// --- The main thread and its queue (the same on every platform) -------------------------

namespace vcl_detail {
TEventLoop& EventLoop() {
  static TEventLoop loop;
  return loop;
}
}  // namespace vcl_detail

using vcl_detail::EventLoop;
using vcl_detail::TMainQueue;

namespace {
class TQuitTask final : public vcl_detail::TMainTask {
 public:
  void Run() noexcept override {
    if (EventLoop().Quit) EventLoop().Quit();
  }
};
}  // namespace

TApplication::TApplication() : TComponent(nullptr) { TMainQueue::Get(); }

void TApplication::Initialize() { TMainQueue::Get(); }

bool IsMainThread() {
  TMainQueue* q = TMainQueue::Existing();
  return q && q->InMainThread();
}

void TApplication::Terminate() {
  TMainQueue& q = TMainQueue::Get();
  q.SetTerminated();
  if (q.InMainThread()) {
    if (EventLoop().Quit) EventLoop().Quit();
  } else {
    // Wakes the loop, which then sees the flag; the backend's Quit runs in
    // the main thread.
    q.Post(std::make_shared<TQuitTask>());
  }
}

void TApplication::Run() {
  if (TMainQueue::Get().Terminated()) return;
  if (EventLoop().Run) EventLoop().Run();
  else vcl_detail::RunOwnLoop();
}

bool TApplication::Terminated() const { return TMainQueue::Get().Terminated(); }

bool TApplication::CheckSynchronize() { return TMainQueue::Get().ServeAll(); }

void TApplication::SetEventLoop(TEventLoop NewLoop) {
  TMainQueue::Get().SetWake(NewLoop.Wake);
  EventLoop() = std::move(NewLoop);
}

}  // namespace zyvarn
