// The application object's loops on posix: its own loop, the headless one,
// which sleeps on the main-thread queue (main_queue.h), and ProcessMessages.
#include <zyvarn/vcl/application.h>

#include "application_loop.h"
#include "main_queue.h"

namespace zyvarn {

using vcl_detail::EventLoop;
using vcl_detail::TMainQueue;

// Headless: serves handed-over work until Terminate.
void vcl_detail::RunOwnLoop() {
  TMainQueue& q = TMainQueue::Get();
  q.WaitServing([&q] { return q.Terminated(); });
}

void TApplication::ProcessMessages() {
  if (EventLoop().ProcessEvents) EventLoop().ProcessEvents();
  TMainQueue::Get().ServeAll();
}

}  // namespace zyvarn
