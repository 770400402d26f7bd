// Hidden notification windows on Windows: real windows of a class of our
// own, owned by the main thread; SendMessageA, InSendMessage, ReplyMessage
// and DefWindowProcA are user32's.
//
// The window's method is kept in the window (GWLP_USERDATA). Messages that
// arrive before it is set (those of CreateWindowEx itself) or after it is
// taken away go to DefWindowProcA. An exception cannot travel through
// user32 back to a sender, so one that leaves the method releases a sender
// in another thread with 0 (ReplyMessage) and is shown by
// Application->HandleException, for a send from any thread.
#include "main_queue.h"
#include <zyvarn/vcl/application.h>
#include <zyvarn/vcl/messages.h>

namespace zyvarn {

namespace {

constexpr const char* kWindowClass = "ZvNotifyWindow";

struct TWndData {
  TWndMethod method;
};

LRESULT CALLBACK NotifyWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* data = reinterpret_cast<TWndData*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (!data || !data->method) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  try {
    data->method(m);
  } catch (...) {
    if (::InSendMessage()) ::ReplyMessage(0);
    Application->HandleException(nullptr);
    return 0;
  }
  return m.Result;
}

void RegisterNotifyClass() {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &NotifyWndProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      throw EOSError(::GetLastError());
    return true;
  }();
  (void)registered;
}

}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
  vcl_detail::TMainQueue::Get();
  RegisterNotifyClass();
  // A message-only window: never shown, and it needs no display, so the
  // component works the same in a program without windows of its own.
  HWND hwnd = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleA(nullptr), nullptr);
  if (!hwnd) throw EOSError(::GetLastError());
  ::SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(new TWndData{std::move(Method)}));
  return hwnd;
}

void DeallocateHWnd(HWND Wnd) {
  if (!Wnd || !::IsWindow(Wnd)) return;
  auto* data = reinterpret_cast<TWndData*>(::SetWindowLongPtrA(Wnd, GWLP_USERDATA, 0));
  ::DestroyWindow(Wnd);
  delete data;
}

}  // namespace zyvarn
