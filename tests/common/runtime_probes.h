// Probes of the thread and message runtime, for the suites that run
// threads against it (the runtime's own and the event monitor's): how many
// threads live, a one-shot signal with a time limit, and a backend that
// tells when something was queued for the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <zyvarn/vcl/application.h>

using namespace zyvarn;

// Platform half (runtime_probes_posix.cpp, runtime_probes_win.cpp).
int LiveThreadCount();
// Main thread: a message sent by another thread is waiting outside the
// runtime's queue (user32's own sent-message queue; never on posix).
bool MainThreadHasPendingSend();
// Main thread: forgets which sends have arrived so far, and tells whether
// one has arrived since (user32 keeps such a mark per kind of message: the
// changed bits of GetQueueStatus, which also PeekMessage and GetMessage
// clear; never on posix).
void ForgetMainThreadSends();
bool MainThreadHasNewSend();

// A flag one thread raises and another waits for, with a time limit.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return raised_; });
  }
  bool Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Installs a backend whose Wake hook raises `queued`; the headless loop
// comes back at the end of the scope.
class WakeProbe {
 public:
  WakeProbe() {
    TEventLoop loop;
    loop.Wake = [this] { Raise(); };
    Application->SetEventLoop(std::move(loop));
  }
  ~WakeProbe() { Application->SetEventLoop({}); }
  // Waits until something has been queued for the main thread since the
  // last Reset, without serving it.
  // A message another thread sends through the system's own user32
  // (Windows) reaches the main thread without the runtime's queue, so it is
  // asked for as well.
  // `items`: how many must have been queued through the runtime's queue.
  bool WaitQueued(std::chrono::milliseconds limit = std::chrono::seconds(10), int items = 1) {
    return Wait(limit, items, MainThreadHasPendingSend);
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    seen_ = count_;
  }
  // For a send that joins others already waiting (user32 then says only
  // that some send waits): Reset, then start the sender, then WaitNextSend,
  // with nothing that takes messages in between, all on the main thread.
  void ResetForNextSend() {
    Reset();
    ForgetMainThreadSends();
  }
  bool WaitNextSend(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Wait(limit, 1, MainThreadHasNewSend);
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // Until `items` were queued through the runtime's queue, or user32 says
  // a send came (`sent`, asked every 5 ms).
  bool Wait(std::chrono::milliseconds limit, int items, bool (*sent)()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return count_ - seen_ >= items; }))
        return true;
      if (sent()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int seen_ = 0;
};
