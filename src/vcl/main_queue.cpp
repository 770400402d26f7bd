// The main-thread queue: what is the same on every platform (main_queue.h).
#include "main_queue.h"

#include <utility>

namespace vcl_detail {

namespace {
std::atomic<TMainQueue*> g_queue{nullptr};
}  // namespace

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
  Signal(first);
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

void TMainQueue::SetTerminated() {
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  Notify();
}

void TMainQueue::SetWake(std::function<void()> wake) {
  auto hook = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(hook);
}

TEventLoop& EventLoop() {
  static TEventLoop loop;
  return loop;
}

}  // namespace vcl_detail
