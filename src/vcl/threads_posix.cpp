// TThread over pthreads.
//
// The system thread starts at construction and parks on a gate until
// Resume, so a suspended thread exists (and creating it can fail) in the
// constructor, as on Windows. Its shared state outlives the object: the
// thread holds a reference of its own and touches nothing of the object
// after Execute has returned.
//
// Priorities are the thread's nice value (Linux keeps one per thread);
// tpNormal is 0.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "application_posix.h"
#include "threads.h"

using vcl_posix::TMainQueue;

struct TThread::TState {
  TThread* owner = nullptr;
  pthread_t handle{};

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;    // released by Resume
  bool cancelled = false;  // freed before it was released
  bool tidKnown = false;
  pid_t tid = 0;
  std::atomic<bool> finished{false};

  static void* Main(void* arg);
  void WaitFinished();
};

namespace {
constexpr int kNiceOf[] = {19, 10, 5, 0, -5, -10, -20};

class TSyncCall final : public vcl_posix::TMainTask {
 public:
  explicit TSyncCall(const TThreadMethod& method) : method_(method) {}

  void Run() noexcept override {
    try {
      method_();
    } catch (...) {
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  // The caller's side: no time limit, as the handed-over call may take as
  // long as it likes (a modal box, say).
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    // The caller takes the exception over, so only its own thread touches
    // it from here on (its reference count is not visible to race checkers).
    std::exception_ptr error = std::move(error_);
    lock.unlock();
    if (error) std::rethrow_exception(error);
  }

 private:
  TThreadMethod method_;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};
}  // namespace

void* TThread::TState::Main(void* arg) {
  std::shared_ptr<TState> self = std::move(*static_cast<std::shared_ptr<TState>*>(arg));
  delete static_cast<std::shared_ptr<TState>*>(arg);
  bool run;
  {
    std::unique_lock lock(self->mutex);
    self->tid = gettid();
    self->tidKnown = true;
    self->changed.notify_all();
    self->changed.wait(lock, [&] { return self->started || self->cancelled; });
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
  return nullptr;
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

TThread::TThread(bool CreateSuspended) {
  // The runtime, and with it the main thread, exist before any thread.
  ApplicationObject();
  auto state = std::make_shared<TState>();
  state->owner = this;
  auto* arg = new std::shared_ptr<TState>(state);
  if (int rc = pthread_create(&state->handle, nullptr, &TState::Main, arg)) {
    delete arg;
    throw EOSError(static_cast<unsigned long>(rc));
  }
  state_ = std::move(state);
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  TState& st = *state_;
  if (pthread_equal(pthread_self(), st.handle)) {
    // Freed by its own Execute: nobody is left to join it.
    pthread_detach(st.handle);
    return;
  }
  bool started;
  {
    std::lock_guard lock(st.mutex);
    started = st.started;
    if (!started) st.cancelled = true;
  }
  if (!started) {
    st.changed.notify_all();
  } else if (!st.finished.load()) {
    Terminate();
    st.WaitFinished();
  }
  pthread_join(st.handle, nullptr);
}

void TThread::Resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
  }
  state_->changed.notify_all();
}

bool TThread::Finished() const { return state_->finished.load(); }

bool TThread::Suspended() const {
  std::lock_guard lock(state_->mutex);
  return !state_->started && !state_->cancelled;
}

void TThread::WaitFor() {
  if (pthread_equal(pthread_self(), state_->handle)) throw EThread("A thread cannot wait for itself");
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) throw EThread("Cannot wait for a thread that has not been started");
  }
  state_->WaitFinished();
}

void TThread::SetPriority(TThreadPriority Value) {
  TState& st = *state_;
  std::unique_lock lock(st.mutex);
  st.changed.wait(lock, [&] { return st.tidKnown; });
  // While `finished` is false under the lock the thread is alive, so its
  // id cannot have been reused.
  if (!st.finished.load() && setpriority(PRIO_PROCESS, static_cast<id_t>(st.tid), kNiceOf[Value]) != 0) {
    const int error = errno;
    if (Value != tpNormal) throw EOSError(static_cast<unsigned long>(error));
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
