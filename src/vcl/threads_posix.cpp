// The system thread under a TThread on posix: a pthread that starts at
// once and parks on a gate of its own until Release, so a suspended thread
// exists (and making it can fail) when the TThread is made, as on Windows.
//
// Priorities are the thread's nice value (Linux keeps one per thread);
// tpNormal is 0.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "system_thread.h"

namespace zyvarn {

namespace vcl_detail {

namespace {
constexpr int kNiceOf[] = {19, 10, 5, 0, -5, -10, -20};

// What the thread and its TSystemThread share; the thread holds it to its
// last instruction, the TSystemThread may be gone before that.
struct TGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool tidKnown = false;
  bool ended = false;  // the body has returned: the tid may soon be reused
  pid_t tid = 0;
};

struct TStart {
  std::shared_ptr<TGate> gate;
  std::function<void()> body;
};

void* ThreadMain(void* arg) {
  auto start = std::unique_ptr<TStart>(static_cast<TStart*>(arg));
  const std::shared_ptr<TGate> gate = start->gate;
  {
    std::unique_lock lock(gate->mutex);
    gate->tid = gettid();
    gate->tidKnown = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
  }
  start->body();
  start.reset();
  {
    std::lock_guard lock(gate->mutex);
    gate->ended = true;
  }
  return nullptr;
}

class TPosixThread final : public TSystemThread {
 public:
  TPosixThread(pthread_t handle, std::shared_ptr<TGate> gate)
      : handle_(handle), gate_(std::move(gate)) {}

  void Release() override {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->released = true;
    }
    gate_->changed.notify_all();
  }

  bool IsCurrent() const override { return pthread_equal(pthread_self(), handle_) != 0; }

  void Join() override { pthread_join(handle_, nullptr); }

  void Detach() override { pthread_detach(handle_); }

  unsigned long SetPriority(TThreadPriority priority) override {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->tidKnown; });
    // While `ended` is false under the lock the thread is alive, so its id
    // cannot have been reused.
    if (!gate_->ended &&
        setpriority(PRIO_PROCESS, static_cast<id_t>(gate_->tid), kNiceOf[priority]) != 0)
      return static_cast<unsigned long>(errno);
    return 0;
  }

 private:
  const pthread_t handle_;
  const std::shared_ptr<TGate> gate_;
};
}  // namespace

std::unique_ptr<TSystemThread> TSystemThread::Start(std::function<void()> body,
                                                    std::size_t stackSize) {
  auto gate = std::make_shared<TGate>();
  auto* start = new TStart{gate, std::move(body)};  // the thread's, once it exists
  pthread_t handle;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    if (stackSize != 0) rc = pthread_attr_setstacksize(&attr, stackSize);
    if (rc == 0) rc = pthread_create(&handle, stackSize != 0 ? &attr : nullptr, &ThreadMain, start);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete start;
    throw EOSError(static_cast<unsigned long>(rc));
  }
  return std::make_unique<TPosixThread>(handle, std::move(gate));
}

}  // namespace vcl_detail

}  // namespace zyvarn
