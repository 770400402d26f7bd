// The main-thread queue's wake-and-wait on Windows: an auto-reset event for
// the main thread's own waits and a message-only window for its message
// loops; a handed-over call's caller sleeps in the park of its call
// (common/address_parks.h), a mutex and condition variable pair shared by
// address (main_queue.h).
#include <cstddef>
#include <cstdint>

#include "main_queue.h"

#include <zyvarn/platform/wintypes.h>

#include "common/address_parks.h"

namespace zyvarn {

namespace vcl_detail {

namespace {
// Posted to the runtime window whenever a task is queued.
constexpr UINT kWakeMessage = WM_APP + 0x2A1;
constexpr const char* kWindowClass = "ZvRuntimeWindow";

LRESULT CALLBACK RuntimeWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kWakeMessage) {
    if (TMainQueue* q = TMainQueue::Existing()) q->ServeAll();
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}
}  // namespace

struct TMainQueue::TSignal {
  const DWORD mainThreadId = ::GetCurrentThreadId();
  HANDLE event = nullptr;
  HWND window = nullptr;
  // The last wake-up message found the thread's message queue full.
  std::atomic<bool> postLost{false};
};

TMainQueue::TMainQueue() : signal_(new TSignal()) {
  signal_->event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!signal_->event) throw EOSError(::GetLastError());
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = &RuntimeWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw EOSError(::GetLastError());
  // A message-only window: never shown, never enumerated, only posted to.
  signal_->window = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      instance, nullptr);
  if (!signal_->window) throw EOSError(::GetLastError());
}

bool TMainQueue::InMainThread() const { return ::GetCurrentThreadId() == signal_->mainThreadId; }

void TMainQueue::Signal(bool first) {
  // Only the first task of a batch wakes the main thread: whatever serves
  // it takes every task queued until then. A wake-up message that a full
  // message queue refused is made good by the next post, first or not.
  if (!first && !signal_->postLost.load()) return;
  ::SetEvent(signal_->event);
  signal_->postLost.store(!::PostMessageA(signal_->window, kWakeMessage, 0, 0));
}

void TMainQueue::WaitServing(const std::function<bool()>& done) {
  for (;;) {
    ServeAll();
    if (done()) return;
    // Peeking is what lets user32 deliver the messages other threads have
    // sent; posted messages stay queued for the loop. It comes before the
    // wait too, because a wait wakes only for sent messages that nobody
    // has looked at yet (a GetQueueStatus call counts as looking).
    MSG msg;
    ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    const DWORD r = ::MsgWaitForMultipleObjectsEx(1, &signal_->event, INFINITE, QS_SENDMESSAGE,
                                                  MWMO_INPUTAVAILABLE);
    if (r == WAIT_FAILED) throw EOSError(::GetLastError());
  }
}

void TMainQueue::Notify() { ::SetEvent(signal_->event); }

void TCallDone::Raise() noexcept {
  AddressPark& park = ParkOf(this);
  {
    std::lock_guard lock(park.mutex);
    state_.store(kRaised, std::memory_order_relaxed);
  }
  // The caller may be gone from here on; the park is not.
  park.changed.notify_all();
}

void TCallDone::Wait() noexcept {
  AddressPark& park = ParkOf(this);
  std::unique_lock lock(park.mutex);
  park.changed.wait(lock, [this] { return state_.load(std::memory_order_relaxed) == kRaised; });
}

}  // namespace vcl_detail

}  // namespace zyvarn
