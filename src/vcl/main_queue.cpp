// The main-thread queue: what is the same on every platform (main_queue.h).
#include "main_queue.h"

#include <utility>

namespace zyvarn {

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
  TMainTask& t = *task;
  t.owned_ = std::move(task);  // given up by ServeOne just before it runs
  Push(t);
}

void TMainQueue::Post(TMainTask& task) { Push(task); }

void TMainQueue::Push(TMainTask& task) {
  TMainTask* head = posted_.load(std::memory_order_relaxed);
  do {
    task.next_ = head;
  } while (!posted_.compare_exchange_weak(head, &task));
  // From here on the task may have run and be gone.
  Signal(head == nullptr);
  CallWake();
}

void TMainQueue::CallWake() {
  // No hook (the headless loop): nothing to count. A hook set meanwhile is
  // as if set just after this post.
  if (!wake_.load(std::memory_order_relaxed)) return;
  struct TCalling {
    std::atomic<int>& callers;
    explicit TCalling(std::atomic<int>& c) : callers(c) { callers.fetch_add(1); }
    ~TCalling() { callers.fetch_sub(1); }
    TCalling(const TCalling&) = delete;
    TCalling& operator=(const TCalling&) = delete;
  } calling(wakeCallers_);
  if (const std::function<void()>* wake = wake_.load()) (*wake)();
}

bool TMainQueue::ServeOne() {
  TMainTask* task;
  {
    std::lock_guard lock(takenMutex_);
    if (!taken_ && posted_.load(std::memory_order_relaxed)) {
      // Newest first as queued; turned round, the oldest comes first.
      TMainTask* t = posted_.exchange(nullptr, std::memory_order_acquire);
      while (t) {
        TMainTask* const newer = t;
        t = t->next_;
        newer->next_ = taken_;
        taken_ = newer;
      }
    }
    task = taken_;
    if (!task) return false;
    taken_ = task->next_;
  }
  const std::shared_ptr<TMainTask> owned = std::move(task->owned_);
  task->Run();  // a task the queue does not own may be gone once it has run
  return true;
}

bool TMainQueue::ServeAll() {
  bool any = false;
  while (ServeOne()) any = true;
  return any;
}

void TMainQueue::SetTerminated() {
  terminated_.store(true);
  Notify();
}

void TMainQueue::SetWake(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex_);
  const std::function<void()>* hook = nullptr;
  if (wake) {
    wakeHooks_.push_back(std::make_unique<const std::function<void()>>(std::move(wake)));
    hook = wakeHooks_.back().get();
  }
  wake_.store(hook);
  // A queuing thread that starts calling after this sees the new hook, so
  // with none calling now, no thread holds a replaced one.
  if (wakeCallers_.load() == 0)
    std::erase_if(wakeHooks_, [hook](const auto& h) { return h.get() != hook; });
}

}  // namespace vcl_detail

}  // namespace zyvarn
