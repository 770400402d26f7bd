// The application object's loops on posix: the backend's loop, or the
// headless one, which sleeps on the main-thread queue (main_queue.h).
#include <zyvarn/vcl/application.h>

#include "application_loop.h"
#include "main_queue.h"

using vcl_detail::EventLoop;
using vcl_detail::TMainQueue;

void TApplication::Run() {
  TMainQueue& q = TMainQueue::Get();
  if (q.Terminated()) return;
  if (EventLoop().Run) {
    EventLoop().Run();
    return;
  }
  // Headless: serves handed-over work until Terminate.
  q.WaitServing([&q] { return q.Terminated(); });
}

void TApplication::ProcessMessages() {
  if (EventLoop().ProcessEvents) EventLoop().ProcessEvents();
  TMainQueue::Get().ServeAll();
}
