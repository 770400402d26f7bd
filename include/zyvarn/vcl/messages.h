// Hidden notification windows and window messages.
//
// Principles of operation
//   AllocateHWnd makes a window that is never shown; its only job is to
//   receive messages, which it hands to the given method as a TMessage
//   (the method sets Result). The window belongs to the application's main
//   thread, so its method always runs there.
//
//   Messages reach it through the user32 calls of winuser_api.h, which on
//   Windows are user32's own and elsewhere are served by this runtime: a
//   message sent from another thread is queued for the main thread and the
//   sender blocks until the method replies (ReplyMessage, or its return),
//   or until the window is destroyed (the sender then gets 0). Sent
//   messages are served in order, one at a time, whenever the main thread
//   takes messages or waits for a thread (see application.h). An exception
//   cannot travel back to a sender through user32, so one that leaves the
//   method is shown by Application->HandleException and the send gives 0,
//   from any thread.
//
// Platform halves: messages_posix.cpp and messages_win.cpp.
//
// Threads: AllocateHWnd and DeallocateHWnd in the main thread.
#pragma once

#include <functional>

#include <zyvarn/vcl/winuser_api.h>

namespace zyvarn {

struct TMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};

using TWndMethod = std::function<void(TMessage&)>;

HWND AllocateHWnd(TWndMethod Method);
// Destroys the window and releases every sender still waiting on it with
// result 0. A null window does nothing.
void DeallocateHWnd(HWND Wnd);

}  // namespace zyvarn
