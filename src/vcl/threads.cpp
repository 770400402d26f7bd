// TThread's rules, the same on every platform (threads.h). The system
// thread comes from the platform half (system_thread.h); the main thread's
// waits sleep on the main-thread queue (main_queue.h), serving it.
//
// The state shared by the object and its thread outlives the object: the
// thread's body holds a reference of its own and touches nothing of the
// object after Execute has returned.
#include <zyvarn/vcl/threads.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <zyvarn/vcl/application.h>

#include "main_queue.h"
#include "system_thread.h"

namespace zyvarn {

using vcl_detail::TMainQueue;

struct TThread::TState {
  TThread* owner = nullptr;
  std::unique_ptr<vcl_detail::TSystemThread> system;

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;    // released by Resume
  bool cancelled = false;  // freed before it was released
  std::atomic<bool> finished{false};

  // The system thread's body.
  static void Body(const std::shared_ptr<TState>& self);
  void WaitFinished();
};

namespace {
// One handed-over call, on its caller's stack: the queue only links it, and
// the caller leaves (and the call ends) once the main thread has raised
// done_.
class TSyncCall final : public vcl_detail::TMainTask {
 public:
  explicit TSyncCall(const TThreadMethod& method) : method_(method) {}

  void Run() noexcept override {
    try {
      method_();
    } catch (...) {
      error_ = std::current_exception();
    }
    done_.Raise();  // the last this thread touches of the call
  }

  // The caller's side: no time limit, as the handed-over call may take as
  // long as it likes (a modal box, say).
  void Wait() {
    done_.Wait();
    if (error_) std::rethrow_exception(std::move(error_));
  }

 private:
  const TThreadMethod& method_;
  std::exception_ptr error_;
  vcl_detail::TCallDone done_;
};
}  // namespace

void TThread::TState::Body(const std::shared_ptr<TState>& self) {
  bool run;
  {
    std::lock_guard lock(self->mutex);
    run = !self->cancelled;
  }
  if (run) self->owner->Run();
  {
    std::lock_guard lock(self->mutex);
    self->finished.store(true);
  }
  self->changed.notify_all();
  // A main thread waiting for this one sleeps on the main queue.
  if (TMainQueue* q = TMainQueue::Existing()) q->Notify();
}

void TThread::TState::WaitFinished() {
  TMainQueue* q = TMainQueue::Existing();
  if (q && q->InMainThread()) {
    q->WaitServing([this] { return finished.load(); });
    return;
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return finished.load(); });
}

TThread::TThread(bool CreateSuspended) : TThread(CreateSuspended, 0) {}

TThread::TThread(bool CreateSuspended, std::size_t StackSize) {
  // The runtime, and with it the main thread, exist before any thread.
  ApplicationObject();
  auto state = std::make_shared<TState>();
  state->owner = this;
  state->system = vcl_detail::TSystemThread::Start([state] { TState::Body(state); }, StackSize);
  state_ = std::move(state);
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  TState& st = *state_;
  if (st.system->IsCurrent()) {
    // Freed by its own Execute: nobody is left to join it.
    st.system->Detach();
    return;
  }
  bool started;
  {
    std::lock_guard lock(st.mutex);
    started = st.started;
    if (!started) st.cancelled = true;
  }
  if (!started) {
    st.system->Release();  // it sees `cancelled` and ends at once
  } else if (!st.finished.load()) {
    Terminate();
    st.WaitFinished();
  }
  // Execute has returned; the thread's last instructions may still run.
  st.system->Join();
}

void TThread::Resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
  }
  state_->system->Release();
}

bool TThread::Finished() const { return state_->finished.load(); }

bool TThread::Suspended() const {
  std::lock_guard lock(state_->mutex);
  return !state_->started && !state_->cancelled;
}

void TThread::WaitFor() {
  if (state_->system->IsCurrent()) throw EThread("A thread cannot wait for itself");
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) throw EThread("Cannot wait for a thread that has not been started");
  }
  state_->WaitFinished();
}

void TThread::SetPriority(TThreadPriority Value) {
  // A refused return to normal is ignored: a process started below normal
  // may not raise itself.
  if (const unsigned long error = state_->system->SetPriority(Value); error && Value != tpNormal)
    throw EOSError(error);
  priority_ = Value;
}

void TThread::Synchronize(TThread*, const TThreadMethod& Method) {
  TMainQueue& q = TMainQueue::Get();
  if (q.InMainThread()) {
    Method();
    return;
  }
  TSyncCall call(Method);
  q.Post(call);
  call.Wait();
}

namespace {
// A call queued for the main thread that nobody waits for: the queue owns
// it until it has run.
class TQueuedCall final : public vcl_detail::TMainTask {
 public:
  explicit TQueuedCall(TThreadMethod method) : method_(std::move(method)) {}
  void Run() noexcept override {
    try {
      method_();
    } catch (...) {
      Application->HandleException(nullptr);
    }
  }

 private:
  TThreadMethod method_;
};
}  // namespace

void TThread::Queue(TThread*, const TThreadMethod& Method) {
  TMainQueue::Get().Post(std::make_shared<TQueuedCall>(Method));
}

void TThread::Run() noexcept {
  try {
    Execute();
  } catch (...) {
    // Kept for whoever frees the thread; never shown.
    fatalException_ = std::current_exception();
  }
}

}  // namespace zyvarn
