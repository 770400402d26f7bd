// The four user32 messaging services the system uses, for builds without
// the Windows headers. They belong to the class library: declared here,
// defined in messages_posix.cpp.
//
// On Windows these are user32's own (see ../win32/winuser_api.h); here they
// are served by the class library's hidden windows (messages.h), which
// belong to the application's main thread:
//   - SendMessageA from the main thread calls the window procedure at once;
//     from another thread it queues the message for the main thread and
//     blocks until the procedure replies (ReplyMessage, or its return), or
//     the window is destroyed, which gives 0. An unknown window gives 0.
//   - InSendMessage is TRUE while the calling thread handles a message
//     another thread sent, including inside a send of its own to one of its
//     windows made from that handler (a plain call, as in user32).
//   - ReplyMessage releases that sender at once with the given result (only
//     the first reply counts); TRUE while such a message is being handled.
//   - DefWindowProcA knows no message and gives 0.
//   - An exception that leaves a window's method is shown by
//     Application->HandleException; the send gives 0.
// Thread safety: SendMessageA may be called from any thread; the other three
// answer for the calling thread.
#pragma once

#include <zyvarn/platform/wintypes.h>

namespace zyvarn::win32 {

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL InSendMessage();
BOOL ReplyMessage(LRESULT lResult);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

}  // namespace zyvarn::win32
