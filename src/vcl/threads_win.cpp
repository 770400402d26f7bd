// TThread over Win32 threads.
//
// The system thread is created suspended (CreateThread, CREATE_SUSPENDED)
// and resumed once by Resume. A thread freed before it was ever resumed is
// resumed only to see that it was cancelled and end at once, so Execute
// never runs. Its shared state outlives the object: the thread holds a
// reference of its own and touches nothing of the object after Execute has
// returned.
//
// The main thread waits for a thread with MsgWaitForMultipleObjects on the
// thread handle and the queue's event, running handed-over calls and
// letting user32 deliver sent messages meanwhile (application_win.h), so a
// monitor blocked in Synchronize or SendMessageA finishes its delivery and
// then sees its stop signal.
#include <mutex>

#include "application_win.h"
#include "threads.h"

using vcl_win::TMainQueue;

struct TThread::TState {
  TThread* owner = nullptr;
  HANDLE handle = nullptr;
  DWORD id = 0;
  std::mutex mutex;
  bool started = false;    // released by Resume
  bool cancelled = false;  // freed before it was released
  std::atomic<bool> finished{false};

  static DWORD WINAPI Main(LPVOID arg);
  void WaitFinished();
};

namespace {
constexpr int kPriorityOf[] = {
    THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL};

class TSyncCall final : public vcl_win::TMainTask {
 public:
  explicit TSyncCall(const TThreadMethod& method) : method_(method) {
    done_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!done_) throw EOSError(::GetLastError());
  }
  ~TSyncCall() override { ::CloseHandle(done_); }

  void Run() noexcept override {
    try {
      method_();
    } catch (...) {
      error_ = std::current_exception();
    }
    ::SetEvent(done_);
  }

  // The caller's side: no time limit, as the handed-over call may take as
  // long as it likes (a modal box, say).
  void Wait() {
    ::WaitForSingleObject(done_, INFINITE);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  TThreadMethod method_;
  std::exception_ptr error_;
  HANDLE done_ = nullptr;
};
}  // namespace

DWORD WINAPI TThread::TState::Main(LPVOID arg) {
  std::shared_ptr<TState> self = std::move(*static_cast<std::shared_ptr<TState>*>(arg));
  delete static_cast<std::shared_ptr<TState>*>(arg);
  bool run;
  {
    std::lock_guard lock(self->mutex);
    run = !self->cancelled;
  }
  if (run) self->owner->Run();
  self->finished.store(true);
  return 0;
}

void TThread::TState::WaitFinished() {
  TMainQueue* q = TMainQueue::Existing();
  if (q && q->InMainThread()) {
    q->WaitServing(handle);
    return;
  }
  ::WaitForSingleObject(handle, INFINITE);
}

TThread::TThread(bool CreateSuspended) {
  // The runtime, and with it the main thread, exist before any thread.
  ApplicationObject();
  auto state = std::make_shared<TState>();
  state->owner = this;
  auto* arg = new std::shared_ptr<TState>(state);
  state->handle = ::CreateThread(nullptr, 0, &TState::Main, arg, CREATE_SUSPENDED, &state->id);
  if (!state->handle) {
    const DWORD error = ::GetLastError();
    delete arg;
    throw EOSError(error);
  }
  state_ = std::move(state);
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  TState& st = *state_;
  if (::GetCurrentThreadId() == st.id) {
    // Freed by its own Execute: the thread runs on and ends by itself.
    ::CloseHandle(st.handle);
    return;
  }
  bool started;
  {
    std::lock_guard lock(st.mutex);
    started = st.started;
    if (!started) st.cancelled = true;
  }
  if (!started) {
    ::ResumeThread(st.handle);  // it sees `cancelled` and ends at once
    ::WaitForSingleObject(st.handle, INFINITE);
  } else if (!st.finished.load()) {
    Terminate();
    st.WaitFinished();
  } else {
    // Execute has returned; the thread's last instructions may still run.
    ::WaitForSingleObject(st.handle, INFINITE);
  }
  ::CloseHandle(st.handle);
}

void TThread::Resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
  }
  ::ResumeThread(state_->handle);
}

bool TThread::Finished() const { return state_->finished.load(); }

bool TThread::Suspended() const {
  std::lock_guard lock(state_->mutex);
  return !state_->started && !state_->cancelled;
}

void TThread::WaitFor() {
  if (::GetCurrentThreadId() == state_->id) throw EThread("A thread cannot wait for itself");
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) throw EThread("Cannot wait for a thread that has not been started");
  }
  state_->WaitFinished();
}

void TThread::SetPriority(TThreadPriority Value) {
  if (!::SetThreadPriority(state_->handle, kPriorityOf[Value])) {
    const DWORD error = ::GetLastError();
    if (Value != tpNormal) throw EOSError(error);
  }
  priority_ = Value;
}

void TThread::Synchronize(TThread*, const TThreadMethod& Method) {
  TMainQueue& q = TMainQueue::Get();
  if (q.InMainThread()) {
    Method();
    return;
  }
  auto call = std::make_shared<TSyncCall>(Method);
  q.Post(call);
  call->Wait();
}
