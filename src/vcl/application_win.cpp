// The application object on Windows: the main thread's message loop, with
// the queue of handed-over calls served from it (see application_win.h).
#include "application_win.h"

#include <utility>

namespace vcl_win {

namespace {
std::atomic<TMainQueue*> g_queue{nullptr};

// Posted to the runtime window whenever a task is queued.
constexpr UINT kWakeMessage = WM_APP + 0x2A1;
constexpr const char* kWindowClass = "ZvRuntimeWindow";

// The backend's loop; touched by the main thread only.
TEventLoop& Loop() {
  static TEventLoop loop;
  return loop;
}

class TQuitTask final : public TMainTask {
 public:
  void Run() noexcept override {
    if (Loop().Quit) Loop().Quit();
  }
};
}  // namespace

TMainQueue::TMainQueue() : mainThreadId_(::GetCurrentThreadId()) {
  syncEvent_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!syncEvent_) throw EOSError(::GetLastError());
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = &TMainQueue::WndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw EOSError(::GetLastError());
  // A message-only window: never shown, never enumerated, only posted to.
  window_ = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                              nullptr);
  if (!window_) throw EOSError(::GetLastError());
}

TMainQueue& TMainQueue::Get() {
  static TMainQueue* const queue = [] {
    auto* q = new TMainQueue();  // never destroyed, like the application
    g_queue.store(q);
    return q;
  }();
  return *queue;
}

TMainQueue* TMainQueue::Existing() { return g_queue.load(); }

LRESULT CALLBACK TMainQueue::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kWakeMessage) {
    if (TMainQueue* q = Existing()) q->ServeAll();
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

void TMainQueue::Post(std::shared_ptr<TMainTask> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ::SetEvent(syncEvent_);
  // A full message queue only loses a wake-up; the event and the next
  // post still reach the main thread.
  ::PostMessageA(window_, kWakeMessage, 0, 0);
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(wakeMutex_);
    wake = wake_;
  }
  if (wake && *wake) (*wake)();
}

bool TMainQueue::ServeOne() {
  std::shared_ptr<TMainTask> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task->Run();
  return true;
}

bool TMainQueue::ServeAll() {
  bool any = false;
  while (ServeOne()) any = true;
  return any;
}

void TMainQueue::WaitServing(HANDLE handle) {
  const HANDLE handles[2] = {handle, syncEvent_};
  for (;;) {
    ServeAll();
    // Peeking is what lets user32 deliver the messages other threads have
    // sent; posted messages stay queued for the loop. It comes before the
    // wait too, because a wait wakes only for sent messages that nobody
    // has looked at yet (a GetQueueStatus call counts as looking).
    MSG msg;
    ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    const DWORD r = ::MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_SENDMESSAGE,
                                                  MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_FAILED) throw EOSError(::GetLastError());
  }
}

void TMainQueue::SetTerminated() { terminated_.store(true); }

void TMainQueue::SetWake(std::function<void()> wake) {
  auto hook = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(hook);
}

void TMainQueue::Dispatch(MSG& msg) {
  if (filter_ && filter_(msg)) return;
  ::TranslateMessage(&msg);
  ::DispatchMessageA(&msg);
}

}  // namespace vcl_win

using vcl_win::TMainQueue;

TApplication::TApplication() : TComponent(nullptr) { TMainQueue::Get(); }

void TApplication::Initialize() { TMainQueue::Get(); }

bool IsMainThread() {
  TMainQueue* q = TMainQueue::Existing();
  return q && q->InMainThread();
}

void TApplication::Run() {
  TMainQueue& q = TMainQueue::Get();
  if (q.Terminated()) return;
  if (vcl_win::Loop().Run) {
    vcl_win::Loop().Run();
    return;
  }
  MSG msg;
  while (!q.Terminated()) {
    const BOOL r = ::GetMessageA(&msg, nullptr, 0, 0);
    if (r == 0 || r == -1) {  // WM_QUIT, or no message queue at all
      q.SetTerminated();
      break;
    }
    q.Dispatch(msg);
    // Idle: nothing else waiting, so run what other threads handed over.
    if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) q.ServeAll();
  }
}

void TApplication::Terminate() {
  TMainQueue& q = TMainQueue::Get();
  q.SetTerminated();
  if (q.InMainThread()) {
    if (vcl_win::Loop().Quit) vcl_win::Loop().Quit();
  } else {
    // Wakes the loop, which then sees the flag; the backend's Quit runs in
    // the main thread.
    q.Post(std::make_shared<vcl_win::TQuitTask>());
  }
}

bool TApplication::Terminated() const { return TMainQueue::Get().Terminated(); }

void TApplication::ProcessMessages() {
  if (vcl_win::Loop().ProcessEvents) vcl_win::Loop().ProcessEvents();
  TMainQueue& q = TMainQueue::Get();
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      q.SetTerminated();
      break;
    }
    q.Dispatch(msg);
  }
  q.ServeAll();
}

bool TApplication::CheckSynchronize() { return TMainQueue::Get().ServeAll(); }

void TApplication::SetEventLoop(TEventLoop NewLoop) {
  TMainQueue::Get().SetWake(NewLoop.Wake);
  vcl_win::Loop() = std::move(NewLoop);
}
