// Hidden windows and the user32 messaging calls, served by the main-thread
// queue.
//
// A window is an entry in a table under a handle that is never reused. A
// message sent from another thread is a queue task the sender blocks on;
// the window keeps a list of its outstanding ones, so destroying it can
// release every sender that is still waiting. Each thread keeps a chain of
// the messages from other threads it is running (one frame each, innermost
// first), which answers InSendMessage and ReplyMessage. A send from the
// main thread to its own window is a plain call and adds no frame: inside
// it the thread is still handling the outer message, as user32 sees it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "main_queue.h"
#include <zyvarn/vcl/application.h>
#include <zyvarn/vcl/messages.h>

namespace zyvarn {

using vcl_detail::TMainQueue;

namespace {

class TSentMessage;

struct TWindow {
  TWndMethod method;
  std::vector<std::weak_ptr<TSentMessage>> outstanding;
};

class TWindows {
 public:
  HWND Add(TWndMethod method) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t key = next_;
    next_ += 4;
    auto w = std::make_shared<TWindow>();
    w->method = std::move(method);
    table_.emplace(key, std::move(w));
    return reinterpret_cast<HWND>(key);
  }
  std::shared_ptr<TWindow> Find(HWND hwnd) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == table_.end() ? nullptr : it->second;
  }
  // Takes the window out; returns the senders still waiting on it.
  std::vector<std::weak_ptr<TSentMessage>> Remove(HWND hwnd) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it == table_.end()) return {};
    auto waiting = std::move(it->second->outstanding);
    table_.erase(it);
    return waiting;
  }
  // Registers a message from another thread; false when the window is gone.
  bool AddOutstanding(HWND hwnd, const std::shared_ptr<TSentMessage>& m) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it == table_.end()) return false;
    auto& list = it->second->outstanding;
    std::erase_if(list, [](const std::weak_ptr<TSentMessage>& w) { return w.expired(); });
    list.push_back(m);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<TWindow>> table_;
  std::uintptr_t next_ = 0x10000;
};

TWindows& Windows() {
  static TWindows* const windows = new TWindows();  // never destroyed
  return *windows;
}

class TSentMessage final : public vcl_detail::TMainTask {
 public:
  TSentMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
      : hwnd_(hwnd), msg_(msg), wParam_(wParam), lParam_(lParam) {}

  void Run() noexcept override;

  // Releases the sender; false when it was released already.
  bool Reply(LRESULT result) {
    {
      std::lock_guard lock(mutex_);
      if (replied_) return false;
      replied_ = true;
      result_ = result;
    }
    changed_.notify_all();
    return true;
  }

  LRESULT Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return replied_; });
    return result_;
  }

  bool Replied() {
    std::lock_guard lock(mutex_);
    return replied_;
  }

 private:
  const HWND hwnd_;
  const UINT msg_;
  const WPARAM wParam_;
  const LPARAM lParam_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool replied_ = false;
  LRESULT result_ = 0;
};

// One message from another thread being handled by this thread.
struct TFrame {
  explicit TFrame(TSentMessage* sent) : sent(sent), outer(current) { current = this; }
  ~TFrame() { current = outer; }
  TFrame(const TFrame&) = delete;
  TFrame& operator=(const TFrame&) = delete;

  TSentMessage* const sent;
  TFrame* const outer;
  static thread_local TFrame* current;
};

// Runs a window's method; what leaves it is shown, since on Windows it could
// not travel back through user32 either.
bool CallMethod(const TWindow& window, HWND hwnd, TMessage& m) noexcept {
  try {
    if (window.method) window.method(m);
    else m.Result = DefWindowProcA(hwnd, m.Msg, m.WParam, m.LParam);
    return true;
  } catch (...) {
    Application->HandleException(nullptr);
    return false;
  }
}
thread_local TFrame* TFrame::current = nullptr;

void TSentMessage::Run() noexcept {
  if (Replied()) return;  // its window went away while it waited
  std::shared_ptr<TWindow> window = Windows().Find(hwnd_);
  if (!window) {
    Reply(0);
    return;
  }
  TMessage m{msg_, wParam_, lParam_, 0};
  bool returned;
  {
    TFrame frame(this);
    returned = CallMethod(*window, hwnd_, m);
  }
  Reply(returned ? m.Result : 0);
}

}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
  TMainQueue::Get();
  return Windows().Add(std::move(Method));
}

void DeallocateHWnd(HWND Wnd) {
  if (!Wnd) return;
  for (auto& w : Windows().Remove(Wnd))
    if (auto m = w.lock()) m->Reply(0);
}

LRESULT win32::SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // A window exists only once the runtime does, so an unknown one is
  // answered before the main thread is looked at.
  std::shared_ptr<TWindow> window = Windows().Find(hWnd);
  if (!window) return 0;
  TMainQueue& q = TMainQueue::Get();
  if (q.InMainThread()) {
    TMessage m{Msg, wParam, lParam, 0};
    return CallMethod(*window, hWnd, m) ? m.Result : 0;
  }
  auto sent = std::make_shared<TSentMessage>(hWnd, Msg, wParam, lParam);
  if (!Windows().AddOutstanding(hWnd, sent)) return 0;
  q.Post(sent);
  return sent->Wait();
}

BOOL win32::InSendMessage() { return TFrame::current ? TRUE : FALSE; }

BOOL win32::ReplyMessage(LRESULT lResult) {
  // Only the first reply reaches the sender; later ones change nothing but
  // still say that a message from another thread is being handled.
  if (!TFrame::current) return FALSE;
  TFrame::current->sent->Reply(lResult);
  return TRUE;
}

LRESULT win32::DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

}  // namespace zyvarn
