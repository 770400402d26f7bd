#include "application_posix.h"

#include <utility>

namespace vcl_posix {

namespace {
std::atomic<TMainQueue*> g_queue{nullptr};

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

TMainQueue::TMainQueue() : mainThread_(std::this_thread::get_id()) {}

TMainQueue& TMainQueue::Get() {
  static TMainQueue* const queue = [] {
    auto* q = new TMainQueue();  // never destroyed, like the application
    g_queue.store(q);
    return q;
  }();
  return *queue;
}

TMainQueue* TMainQueue::Existing() { return g_queue.load(); }

void TMainQueue::Post(std::shared_ptr<TMainTask> task) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // Only the main thread waits here, and it sleeps only on an empty queue:
  // a task added behind others finds it awake or already woken.
  if (first) changed_.notify_one();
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

void TMainQueue::WaitServing(const std::function<bool()>& done) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done() || !tasks_.empty(); });
      if (done()) return;
    }
    ServeOne();
  }
}

void TMainQueue::Notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void TMainQueue::RunHeadless() {
  for (;;) {
    ServeAll();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return terminated_.load() || !tasks_.empty(); });
    if (terminated_.load()) return;
  }
}

void TMainQueue::SetTerminated() {
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  changed_.notify_all();
}

void TMainQueue::SetWake(std::function<void()> wake) {
  auto hook = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(hook);
}

}  // namespace vcl_posix

using vcl_posix::TMainQueue;

TApplication::TApplication() : TComponent(nullptr) { TMainQueue::Get(); }

void TApplication::Initialize() { TMainQueue::Get(); }

bool IsMainThread() {
  TMainQueue* q = TMainQueue::Existing();
  return q && q->InMainThread();
}

void TApplication::Run() {
  TMainQueue& q = TMainQueue::Get();
  if (q.Terminated()) return;
  if (vcl_posix::Loop().Run)
    vcl_posix::Loop().Run();
  else
    q.RunHeadless();
}

void TApplication::Terminate() {
  TMainQueue& q = TMainQueue::Get();
  q.SetTerminated();
  if (q.InMainThread()) {
    if (vcl_posix::Loop().Quit) vcl_posix::Loop().Quit();
  } else {
    q.Post(std::make_shared<vcl_posix::TQuitTask>());
  }
}

bool TApplication::Terminated() const { return TMainQueue::Get().Terminated(); }

void TApplication::ProcessMessages() {
  if (vcl_posix::Loop().ProcessEvents) vcl_posix::Loop().ProcessEvents();
  TMainQueue::Get().ServeAll();
}

bool TApplication::CheckSynchronize() { return TMainQueue::Get().ServeAll(); }

void TApplication::SetEventLoop(TEventLoop NewLoop) {
  TMainQueue::Get().SetWake(NewLoop.Wake);
  vcl_posix::Loop() = std::move(NewLoop);
}
