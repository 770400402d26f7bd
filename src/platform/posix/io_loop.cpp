// IoLoop: the one I/O thread of the process's ports, its epoll set, its
// marks and its deadlines.
#include "io_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "port_thread.h"

namespace zyvarn {

namespace {
using Clock = std::chrono::steady_clock;

// The eventfd's tag in the set; a registration's tag is never 0 (its
// serial number starts at 1).
constexpr std::uint64_t kWakeTag = 0;
// Events taken from the set per epoll_wait; more wait for the next round.
constexpr int kBatch = 256;

std::uint32_t SlotOf(std::uint64_t tag) { return static_cast<std::uint32_t>(tag); }
std::uint32_t SerialOf(std::uint64_t tag) { return static_cast<std::uint32_t>(tag >> 32); }

// Set on the loop's thread, so a client that leaves from inside a turn (its
// last reference dropped there) does not wait for that turn to end.
thread_local bool t_onLoop = false;
}  // namespace

class IoLoop {
 public:
  // The process's loop, made (with its thread) for the first client. Null
  // with *error set when it cannot be made.
  static IoLoop* Acquire(int* error);
  // A client has gone; the last one ends the loop.
  static void Release(IoLoop* loop);
  // How many times the process has forked since it started: a child has no
  // thread of its parent's loop, and the loop's set is the parent's too, so
  // a registration from before the fork does nothing in the child.
  static std::uint32_t Forks() { return forks_.load(std::memory_order_acquire); }

  std::uint64_t Add(IoClient* client);
  void Remove(std::uint64_t tag, int fd);
  int Control(int op, int fd, std::uint64_t tag, std::uint32_t events);
  void Due(std::uint64_t tag);
  void Schedule(std::uint64_t tag, std::optional<Clock::time_point> when);

 private:
  struct Entry {
    IoClient* client = nullptr;  // null: free, or left while in its turn
    std::uint32_t serial = 1;
    std::uint32_t events = 0;  // reported since the last turn
    bool due = false;
    bool inTurn = false;
    bool freeAfterTurn = false;  // left from inside its own turn
    std::optional<Clock::time_point> deadline;
  };

  IoLoop(int epoll, int wake) : epoll_(epoll), wake_(wake) {}
  ~IoLoop();
  bool Start(int* error);
  // Ends the loop; `orphan`: nobody will join its thread, which then
  // deletes the loop itself.
  void Stop(bool orphan);
  void Run();
  // The live entry of `tag`, or null.
  Entry* FindLocked(std::uint64_t tag);
  void MarkDueLocked(Entry& e, std::uint64_t tag);
  void WakeLocked();
  void FreeLocked(std::uint32_t slot);
  int TimeoutLocked();

  static std::mutex& ProcessMutex();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  static IoLoop* process_;  // guarded by ProcessMutex()
  static std::size_t clients_;
  static std::atomic<std::uint32_t> forks_;

  const int epoll_;
  const int wake_;
  PortThread thread_;
  std::mutex mutex_;
  std::condition_variable turnEnded_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint64_t> due_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::optional<Clock::time_point> sleepsTo_;  // what the loop's sleep waits for
  bool sleeping_ = false;                      // in epoll_wait, or about to be
  bool woken_ = false;                         // the eventfd written since the last read
  bool stop_ = false;
  bool orphaned_ = false;
};

IoLoop* IoLoop::process_ = nullptr;
std::size_t IoLoop::clients_ = 0;
std::atomic<std::uint32_t> IoLoop::forks_{0};

std::mutex& IoLoop::ProcessMutex() {
  // Never destroyed: a port closed while the process exits still finds it.
  static auto* mutex = new std::mutex;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
  return *mutex;
}

// Held across a fork, so the child finds the process's loop in a state it
// can forget.
void IoLoop::BeforeFork() { ProcessMutex().lock(); }
void IoLoop::AfterForkInParent() { ProcessMutex().unlock(); }

void IoLoop::AfterForkInChild() {
  // The child's first port starts a loop of its own. The parent's stays as
  // it is (its memory is the child's copy, its lock may be held by a thread
  // the child does not have); only the child's descriptors of it go.
  if (process_) {
    close(process_->epoll_);
    close(process_->wake_);
  }
  process_ = nullptr;
  clients_ = 0;
  forks_.fetch_add(1, std::memory_order_release);
  ProcessMutex().unlock();
}

IoLoop* IoLoop::Acquire(int* error) {
  std::lock_guard lock(ProcessMutex());
  if (!process_) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll < 0 || wake < 0) {
      *error = errno;
      if (epoll >= 0) close(epoll);
      if (wake >= 0) close(wake);
      return nullptr;
    }
    auto* loop = new IoLoop(epoll, wake);  // closes both from here on
    if (!loop->Start(error)) {
      delete loop;
      return nullptr;
    }
    process_ = loop;
  }
  ++clients_;
  return process_;
}

void IoLoop::Release(IoLoop* loop) {
  std::lock_guard lock(ProcessMutex());
  if (--clients_ > 0) return;
  process_ = nullptr;
  // The last client may leave from inside a turn: the thread cannot join
  // itself, so it ends the loop once it is out of the turn.
  const bool fromTurn = t_onLoop;
  loop->Stop(fromTurn);
  if (fromTurn) {
    loop->thread_.Detach();
    return;
  }
  loop->thread_.Join();
  delete loop;
}

IoLoop::~IoLoop() {
  close(epoll_);
  close(wake_);
}

bool IoLoop::Start(int* error) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    *error = errno;
    return false;
  }
  return thread_.Start(
      PortThread::kIoStack, [this] { Run(); }, error);
}

void IoLoop::Stop(bool orphan) {
  std::lock_guard lock(mutex_);
  stop_ = true;
  orphaned_ = orphan;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
}

IoLoop::Entry* IoLoop::FindLocked(std::uint64_t tag) {
  const std::uint32_t slot = SlotOf(tag);
  if (slot >= entries_.size()) return nullptr;
  Entry& e = entries_[slot];
  return e.client && e.serial == SerialOf(tag) ? &e : nullptr;
}

void IoLoop::WakeLocked() {
  if (!sleeping_ || woken_) return;
  woken_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
}

void IoLoop::MarkDueLocked(Entry& e, std::uint64_t tag) {
  if (e.due) return;
  e.due = true;
  due_.push_back(tag);
  WakeLocked();
}

std::uint64_t IoLoop::Add(IoClient* client) {
  std::lock_guard lock(mutex_);
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[slot];
  e.client = client;
  return (std::uint64_t{e.serial} << 32) | slot;
}

void IoLoop::FreeLocked(std::uint32_t slot) {
  Entry& e = entries_[slot];
  const std::uint32_t serial = e.serial + 1;
  e = Entry{};
  // Serial 0 would let a tag equal the eventfd's.
  e.serial = serial == 0 ? 1 : serial;
  free_.push_back(slot);
}

void IoLoop::Remove(std::uint64_t tag, int fd) {
  // Out of the set first: the descriptor is closed once this returns.
  if (fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_lock lock(mutex_);
  Entry* e = FindLocked(tag);
  if (!e) return;
  const std::uint32_t slot = SlotOf(tag);
  if (e->deadline) deadlines_.erase({*e->deadline, tag});
  // No turn starts for it from here on; a tag still in due_ finds nothing.
  e->client = nullptr;
  if (e->inTurn) {
    if (t_onLoop) {
      entries_[slot].freeAfterTurn = true;
      return;
    }
    turnEnded_.wait(lock, [&] { return !entries_[slot].inTurn; });
  }
  FreeLocked(slot);
}

int IoLoop::Control(int op, int fd, std::uint64_t tag, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(epoll_, op, fd, &ev) == 0 ? 0 : errno;
}

void IoLoop::Due(std::uint64_t tag) {
  std::lock_guard lock(mutex_);
  if (Entry* e = FindLocked(tag)) MarkDueLocked(*e, tag);
}

void IoLoop::Schedule(std::uint64_t tag, std::optional<Clock::time_point> when) {
  std::lock_guard lock(mutex_);
  Entry* e = FindLocked(tag);
  if (!e || e->deadline == when) return;
  if (e->deadline) deadlines_.erase({*e->deadline, tag});
  e->deadline = when;
  if (!when) return;
  deadlines_.insert({*when, tag});
  if (!sleepsTo_ || *when < *sleepsTo_) WakeLocked();
}

int IoLoop::TimeoutLocked() {
  sleepsTo_.reset();
  if (!due_.empty()) return 0;
  if (deadlines_.empty()) return -1;
  sleepsTo_ = deadlines_.begin()->first;
  // Rounded up, so the loop never wakes before the deadline and turns it
  // into a round of zero-length waits.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*sleepsTo_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

void IoLoop::Run() {
  t_onLoop = true;
  std::vector<epoll_event> events(kBatch);
  std::vector<std::uint64_t> round;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Marks that came during the last round are served after a look at the
    // set that does not wait, so descriptors that report meanwhile are not
    // held back by ports that are marked again and again.
    const int timeout = TimeoutLocked();
    sleeping_ = timeout != 0;
    lock.unlock();
    const int n = epoll_wait(epoll_, events.data(), kBatch, timeout);
    lock.lock();
    sleeping_ = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
        woken_ = false;
      } else if (Entry* e = FindLocked(tag)) {
        e->events |= events[i].events;
        MarkDueLocked(*e, tag);
      }
    }
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t tag = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      if (Entry* e = FindLocked(tag)) {
        e->deadline.reset();
        MarkDueLocked(*e, tag);
      }
    }
    round.swap(due_);
    for (const std::uint64_t tag : round) {
      if (stop_) break;
      Entry* e = FindLocked(tag);
      if (!e || !e->due) continue;
      e->due = false;
      e->inTurn = true;
      const std::uint32_t reported = std::exchange(e->events, 0);
      IoClient* client = e->client;
      lock.unlock();
      client->IoTurn(reported);
      lock.lock();
      // The entry may have moved (entries_ grows), but keeps its slot until
      // it is out of its turn.
      Entry& after = entries_[SlotOf(tag)];
      after.inTurn = false;
      if (after.freeAfterTurn) FreeLocked(SlotOf(tag));
      turnEnded_.notify_all();
    }
    round.clear();
  }
  const bool orphaned = orphaned_;
  lock.unlock();
  if (orphaned) delete this;
}

// --- IoRegistration ----------------------------------------------------------

bool IoRegistration::Live() const { return loop_ && forks_ == IoLoop::Forks(); }

int IoRegistration::Join(IoClient* client) {
  if (loop_) return 0;
  int error = 0;
  forks_ = IoLoop::Forks();
  loop_ = IoLoop::Acquire(&error);
  if (!loop_) return error ? error : ENOMEM;
  tag_ = loop_->Add(client);
  return 0;
}

int IoRegistration::Watch(int fd, std::uint32_t events) {
  if (!Live() || fd_ >= 0) return EINVAL;
  if (int e = loop_->Control(EPOLL_CTL_ADD, fd, tag_, events)) return e;
  fd_ = fd;
  return 0;
}

int IoRegistration::Rewatch(std::uint32_t events) {
  if (!Live() || fd_ < 0) return EINVAL;
  return loop_->Control(EPOLL_CTL_MOD, fd_, tag_, events);
}

void IoRegistration::Unwatch() {
  if (!Live() || fd_ < 0) return;
  loop_->Control(EPOLL_CTL_DEL, fd_, tag_, 0);
  fd_ = -1;
}

void IoRegistration::Due() {
  if (Live()) loop_->Due(tag_);
}

void IoRegistration::Schedule(std::optional<Clock::time_point> when) {
  if (Live()) loop_->Schedule(tag_, when);
}

void IoRegistration::Leave() {
  if (!loop_) return;
  // A port the parent opened before a fork is not the child's to take out
  // of the parent's set.
  if (Live()) {
    loop_->Remove(tag_, fd_);
    IoLoop::Release(loop_);
  }
  fd_ = -1;
  loop_ = nullptr;
}

}  // namespace zyvarn
