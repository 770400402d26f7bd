// The application object's loops on Windows: the main thread's message
// loop, with the queue of handed-over calls served from it (main_queue.h,
// application_win.h).
#include "application_win.h"

#include <utility>

#include <zyvarn/vcl/application.h>

#include "application_loop.h"
#include "main_queue.h"

namespace zyvarn {

using vcl_detail::EventLoop;
using vcl_detail::TMainQueue;

namespace vcl_win {

namespace {
std::function<bool(MSG&)>& Filter() {
  static std::function<bool(MSG&)> filter;
  return filter;
}
}  // namespace

void SetMessageFilter(std::function<bool(MSG&)> filter) { Filter() = std::move(filter); }

void Dispatch(MSG& msg) {
  if (Filter() && Filter()(msg)) return;
  ::TranslateMessage(&msg);
  ::DispatchMessageA(&msg);
}

}  // namespace vcl_win

void vcl_detail::RunOwnLoop() {
  TMainQueue& q = TMainQueue::Get();
  MSG msg;
  while (!q.Terminated()) {
    const BOOL r = ::GetMessageA(&msg, nullptr, 0, 0);
    if (r == 0 || r == -1) {  // WM_QUIT, or no message queue at all
      q.SetTerminated();
      break;
    }
    vcl_win::Dispatch(msg);
    // Idle: nothing else waiting, so run what other threads handed over.
    if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) q.ServeAll();
  }
}

void TApplication::ProcessMessages() {
  if (EventLoop().ProcessEvents) EventLoop().ProcessEvents();
  TMainQueue& q = TMainQueue::Get();
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      q.SetTerminated();
      break;
    }
    vcl_win::Dispatch(msg);
  }
  q.ServeAll();
}

}  // namespace zyvarn
