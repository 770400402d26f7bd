// The main-thread queue's wake-and-wait on posix: futex words of its own,
// one the main thread sleeps on and one per handed-over call that its
// caller sleeps on (main_queue.h). Each side says it is going to sleep in
// the word before it sleeps, so the other side makes the wake-up call only
// when someone is, or is about to be, asleep.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "main_queue.h"

namespace zyvarn {

namespace vcl_detail {

namespace {
// Sleeps while *word is `value`; may return early (a signal, a stale wake).
void FutexWait(std::atomic<int>& word, int value) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
            0);
}
// Wakes the one thread asleep on `word`. The word may be gone already (a
// caller's stack frame), which the kernel answers harmlessly: a private
// futex is only an address.
void FutexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
}  // namespace

struct TMainQueue::TSignal {
  const std::thread::id mainThread = std::this_thread::get_id();
  // 1 while the main thread sleeps in WaitServing or is about to; whoever
  // turns it back to 0 wakes it.
  std::atomic<int> asleep{0};

  void Wake() {
    if (asleep.exchange(0) == 1) FutexWake(asleep);
  }
};

TMainQueue::TMainQueue() : signal_(new TSignal()) {}

bool TMainQueue::InMainThread() const { return std::this_thread::get_id() == signal_->mainThread; }

void TMainQueue::Signal(bool first) {
  // The main thread sleeps only after it found nothing queued: a task added
  // behind others not yet taken finds it awake or already woken.
  if (first && signal_->asleep.load() == 1) signal_->Wake();
}

void TMainQueue::WaitServing(const std::function<bool()>& done) {
  std::atomic<int>& asleep = signal_->asleep;
  for (;;) {
    if (done()) return;
    if (ServeOne()) continue;
    // Said before looking once more: a task queued or a Notify after the
    // look finds the word at 1 and wakes the futex.
    asleep.store(1);
    if (!done() && !AnyPosted()) FutexWait(asleep, 1);
    asleep.store(0, std::memory_order_relaxed);
  }
}

void TMainQueue::Notify() { signal_->Wake(); }

void TCallDone::Raise() noexcept {
  // The caller may return, and its frame be gone, as soon as it sees kRaised.
  if (state_.exchange(kRaised, std::memory_order_acq_rel) == kWaiting) FutexWake(state_);
}

void TCallDone::Wait() noexcept {
  int state = kPending;
  if (!state_.compare_exchange_strong(state, kWaiting, std::memory_order_acquire)) return;
  do FutexWait(state_, kWaiting);
  while (state_.load(std::memory_order_acquire) != kRaised);
}

}  // namespace vcl_detail

}  // namespace zyvarn
