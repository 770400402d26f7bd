// Kernel objects: the handle table, events, waits and overlapped completion of
// the device layers that are not kernel32, and the short lock they are built on.
#include "common/kernel_objects.h"

#include <algorithm>

#include "common/address_parks.h"

namespace zyvarn {

namespace {
thread_local DWORD tls_last_error = 0;
thread_local DWORD tls_system_error = 0;
thread_local DWORD tls_noted_system_error = 0;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

std::atomic_ref<ULONG_PTR> StatusOf(OVERLAPPED* ov) {
  return std::atomic_ref<ULONG_PTR>(ov->Internal);
}
std::atomic_ref<ULONG_PTR> CountOf(OVERLAPPED* ov) {
  return std::atomic_ref<ULONG_PTR>(ov->InternalHigh);
}

// Events of one wait, looked up once; a few are kept without allocating.
template <class T>
class SmallList {
 public:
  explicit SmallList(std::size_t n) : n_(n) {
    if (n > inline_.size()) heap_.resize(n);
  }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::array<T, 4> inline_{};
  std::vector<T> heap_;
};

// Blocks of the one size an event takes, kept for reuse: the component makes
// and closes an event for every transfer, and the heap would otherwise see
// both every time. Process-wide and never destroyed, as an event may be
// released after its table has gone; at most kKeep blocks are kept.
class EventBlocks {
 public:
  static EventBlocks& Instance() {
    static auto* const pool = new EventBlocks;
    return *pool;
  }
  void* Take(std::size_t size) {
    {
      std::lock_guard lock(lock_);
      if (size == size_ && !free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return ::operator new(size);
  }
  void Give(void* block, std::size_t size) {
    {
      std::lock_guard lock(lock_);
      if (size_ == 0) size_ = size;
      if (size == size_ && free_.size() < kKeep) {
        free_.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kKeep = 64;
  EventBlocks() { free_.reserve(kKeep); }
  ShortLock lock_;
  std::size_t size_ = 0;
  std::vector<void*> free_;
};

template <class T>
struct EventAllocator {
  using value_type = T;
  EventAllocator() = default;
  template <class U>
  explicit EventAllocator(const EventAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(EventBlocks::Instance().Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { EventBlocks::Instance().Give(p, n * sizeof(T)); }
  friend bool operator==(const EventAllocator&, const EventAllocator&) { return true; }
};

}  // namespace

void ShortLock::LockContended() {
  AddressPark& park = ParkOf(this);
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    std::unique_lock lock(park.mutex);
    // The unlock takes the park's mutex before it wakes, so it cannot slip
    // in between this look and the sleep.
    if (state_.load(std::memory_order_relaxed) == 2) park.changed.wait(lock);
  }
}

void ShortLock::WakeContended() {
  AddressPark& park = ParkOf(this);
  { std::lock_guard lock(park.mutex); }
  park.changed.notify_all();
}

void SetLastErrorCode(DWORD code) {
  tls_last_error = code;
  tls_system_error = tls_noted_system_error;
  tls_noted_system_error = 0;
}
DWORD LastErrorCode() { return tls_last_error; }
void NoteSystemError(DWORD code) { tls_noted_system_error = code; }
DWORD LastSystemErrorCode() { return tls_system_error; }

DWORD ErrorFromStatus(ULONG_PTR status) {
  switch (status) {
    case kStatusSuccess: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_INCOMPLETE;
    case kStatusCancelled: return ERROR_OPERATION_ABORTED;
    case kStatusDeviceNotConnected: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// --- Waiters ---------------------------------------------------------------------

void KernelWaiter::Wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  if (target_) target_->WakeWaiter();
  else if (sleeping_) wake_.notify_one();
}

bool KernelWaiter::Hold(WakeTarget* target) {
  std::lock_guard lock(mutex_);
  if (woken_) return false;
  target_ = target;
  return true;
}

void KernelWaiter::Release() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

void KernelWaiter::Rearm() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

void KernelWaiter::Sleep(Deadline deadline) {
  std::unique_lock lock(mutex_);
  sleeping_ = true;
  if (deadline) wake_.wait_until(lock, *deadline, [this] { return woken_; });
  else wake_.wait(lock, [this] { return woken_; });
  sleeping_ = false;
}

// --- Events ----------------------------------------------------------------------

struct KernelObjects::Event : KernelObject {
  Event(bool manual, bool initial)
      : KernelObject(Kind::kEvent), manual(manual), signalled(initial) {}

  // With `mutex` held.
  void WakeAllLocked() {
    for (KernelWaiter* w : waiters) w->Wake();
  }
  void Unregister(KernelWaiter* w) {
    std::lock_guard lock(mutex);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
  }

  ShortLock mutex;
  const bool manual;
  bool signalled;
  bool closed = false;
  std::vector<KernelWaiter*> waiters;
  std::shared_ptr<WaitDriver> driver;  // while a request a waiter can serve is pending
};

// --- Handle table ----------------------------------------------------------------

KernelObjects::KernelObjects() : chunks_(new std::atomic<Slot*>[kChunks]) {
  for (std::size_t i = 0; i < kChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

KernelObjects::~KernelObjects() {
  for (std::size_t i = 0; i < kChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

KernelObjects::Slot* KernelObjects::SlotOf(ULONG_PTR handle) const {
  const std::size_t index = (handle >> 2) & ((std::size_t{1} << kSlotBits) - 1);
  Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

HANDLE KernelObjects::Insert(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  std::uint32_t index;
  ULONG_PTR handle;
  {
    std::lock_guard lock(allocMutex_);
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (used_ == (std::uint32_t{1} << kSlotBits)) return nullptr;
      index = used_++;
      auto& chunk = chunks_[index >> kChunkBits];
      if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new Slot[kChunkSize], std::memory_order_release);
    }
    // The serial makes every handle new, whatever slot it names.
    handle = ((static_cast<ULONG_PTR>(++serial_) << kSlotBits) | index) << 2;
  }
  Slot* slot = SlotOf(handle);
  {
    std::lock_guard lock(slot->mutex);
    slot->handle = handle;
    slot->object = std::move(object);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<HANDLE>(handle);
}

std::shared_ptr<KernelObject> KernelObjects::Find(HANDLE h) const {
  const auto handle = reinterpret_cast<ULONG_PTR>(h);
  if (handle == 0) return nullptr;
  Slot* slot = SlotOf(handle);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mutex);
  return slot->handle == handle ? slot->object : nullptr;
}

std::shared_ptr<KernelObjects::Event> KernelObjects::FindEvent(HANDLE h) const {
  auto object = Find(h);
  if (!object || object->ObjectKind() != KernelObject::Kind::kEvent) return nullptr;
  return std::static_pointer_cast<Event>(std::move(object));
}

std::shared_ptr<KernelObject> KernelObjects::Remove(HANDLE h) {
  const auto handle = reinterpret_cast<ULONG_PTR>(h);
  if (handle == 0) return nullptr;
  Slot* slot = SlotOf(handle);
  if (!slot) return nullptr;
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->handle != handle) return nullptr;
    object = std::move(slot->object);
    slot->object.reset();
    slot->handle = 0;
  }
  {
    std::lock_guard lock(allocMutex_);
    free_.push_back(
        static_cast<std::uint32_t>((handle >> 2) & ((std::size_t{1} << kSlotBits) - 1)));
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (object->ObjectKind() == KernelObject::Kind::kEvent) {
    // A thread waiting on a closed event must re-examine its handles.
    auto* event = static_cast<Event*>(object.get());
    std::shared_ptr<WaitDriver> driver;
    {
      std::lock_guard lock(event->mutex);
      event->closed = true;
      driver = std::move(event->driver);
      event->WakeAllLocked();
    }
  }
  return object;
}

std::size_t KernelObjects::Count() const { return count_.load(std::memory_order_relaxed); }

HANDLE KernelObjects::CreateEvent(bool manualReset, bool initialState) {
  return Insert(std::allocate_shared<Event>(EventAllocator<Event>{}, manualReset, initialState));
}

bool KernelObjects::SetEvent(HANDLE h) {
  auto event = FindEvent(h);
  if (!event) return false;
  std::lock_guard lock(event->mutex);
  if (event->closed) return false;
  event->signalled = true;
  event->WakeAllLocked();
  return true;
}

bool KernelObjects::ResetEvent(HANDLE h) {
  auto event = FindEvent(h);
  if (!event) return false;
  std::lock_guard lock(event->mutex);
  if (event->closed) return false;
  event->signalled = false;
  return true;
}

// --- Waits -----------------------------------------------------------------------

DWORD KernelObjects::Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || handles == nullptr) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  SmallList<std::shared_ptr<Event>> events(count);
  for (DWORD i = 0; i < count; ++i) {
    events[i] = FindEvent(handles[i]);
    if (!events[i]) {
      SetLastErrorCode(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return waitAll ? WaitAll(count, events.data(), milliseconds)
                 : WaitAny(count, events.data(), milliseconds);
}

DWORD KernelObjects::WaitAny(DWORD count, const std::shared_ptr<Event>* events,
                             DWORD milliseconds) {
  // The first look needs no registration: most waits find their event set.
  auto look = [&](DWORD* result) {
    for (DWORD i = 0; i < count; ++i) {
      Event& e = *events[i];
      std::lock_guard lock(e.mutex);
      if (e.closed) {
        *result = WAIT_FAILED;
        return true;
      }
      if (e.signalled) {
        if (!e.manual) e.signalled = false;
        *result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    return false;
  };
  DWORD result = WAIT_TIMEOUT;
  if (!look(&result) && milliseconds == 0) {
    // A look without waiting lets the devices of bound requests catch up.
    bool polled = false;
    for (DWORD i = 0; i < count; ++i) {
      std::shared_ptr<WaitDriver> driver;
      {
        std::lock_guard lock(events[i]->mutex);
        driver = events[i]->driver;
      }
      if (driver) {
        driver->Poll();
        polled = true;
      }
    }
    if (polled) look(&result);
  }
  if (result != WAIT_TIMEOUT || milliseconds == 0) {
    if (result == WAIT_FAILED) SetLastErrorCode(ERROR_INVALID_HANDLE);
    return result;
  }
  const Deadline deadline = milliseconds == INFINITE
                                ? Deadline{}
                                : Clock::now() + std::chrono::milliseconds(milliseconds);

  // A waiter of this wait's own: it is registered with the events only
  // while the wait lasts. (Not one kept per thread: a thread_local with a
  // destructor is torn down unreliably in threads the Windows build makes
  // without the C runtime's knowledge.)
  KernelWaiter waiter;
  waiter.Rearm();
  std::shared_ptr<WaitDriver> driver;
  for (DWORD i = 0; i < count; ++i) {
    Event& e = *events[i];
    std::lock_guard lock(e.mutex);
    e.waiters.push_back(&waiter);
    if (!driver && e.driver) driver = e.driver;
  }
  for (;;) {
    // A signal after this look finds the waiter registered and wakes it.
    if (look(&result)) break;
    if (deadline && Clock::now() >= *deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!driver || !driver->DriveWait(waiter, deadline)) waiter.Sleep(deadline);
    waiter.Rearm();
    // The request may have been completed and another one bound meanwhile.
    driver.reset();
    for (DWORD i = 0; i < count && !driver; ++i) {
      Event& e = *events[i];
      std::lock_guard lock(e.mutex);
      driver = e.driver;
    }
  }
  driver.reset();
  for (DWORD i = 0; i < count; ++i) events[i]->Unregister(&waiter);
  if (result == WAIT_FAILED) SetLastErrorCode(ERROR_INVALID_HANDLE);
  return result;
}

DWORD KernelObjects::WaitAll(DWORD count, const std::shared_ptr<Event>* events,
                             DWORD milliseconds) {
  // Locked together in one order (by address, each once), so two such
  // waits never hold each other's events.
  std::vector<Event*> order;
  order.reserve(count);
  for (DWORD i = 0; i < count; ++i) order.push_back(events[i].get());
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());

  const Deadline deadline = milliseconds == INFINITE
                                ? Deadline{}
                                : Clock::now() + std::chrono::milliseconds(milliseconds);
  // A waiter of this wait's own: it is registered with the events only
  // while the wait lasts. (Not one kept per thread: a thread_local with a
  // destructor is torn down unreliably in threads the Windows build makes
  // without the C runtime's knowledge.)
  KernelWaiter waiter;
  bool registered = false;
  bool polled = false;  // the devices were polled since the last wake
  DWORD result;
  for (;;) {
    waiter.Rearm();
    bool closed = false, all = true;
    for (Event* e : order) e->mutex.lock();
    for (Event* e : order) {
      closed = closed || e->closed;
      all = all && e->signalled;
    }
    if (!closed && all)
      for (Event* e : order)
        if (!e->manual) e->signalled = false;
    if (!closed && !all && !registered && milliseconds != 0)
      for (Event* e : order) e->waiters.push_back(&waiter);
    for (Event* e : order) e->mutex.unlock();
    if (!closed && !all && milliseconds != 0) registered = true;
    if (closed) {
      SetLastErrorCode(ERROR_INVALID_HANDLE);
      result = WAIT_FAILED;
      break;
    }
    if (all) {
      result = WAIT_OBJECT_0;
      break;
    }
    // A wait for all is never served in place: before it sleeps (or gives
    // up), the devices of bound requests note what they have now and watch
    // from here on, as for a look without waiting, so input that came
    // while nobody watched ends their requests. The events are looked at
    // again after that.
    if (!polled) {
      polled = true;
      if (PollDrivers(order)) continue;
    }
    if (milliseconds == 0 || (deadline && Clock::now() >= *deadline)) {
      result = WAIT_TIMEOUT;
      break;
    }
    waiter.Sleep(deadline);
    polled = false;
  }
  if (registered)
    for (Event* e : order) e->Unregister(&waiter);
  return result;
}

bool KernelObjects::PollDrivers(const std::vector<Event*>& events) {
  bool polled = false;
  for (Event* e : events) {
    std::shared_ptr<WaitDriver> driver;
    {
      std::lock_guard lock(e->mutex);
      if (!e->signalled) driver = e->driver;
    }
    if (driver) {
      driver->Poll();
      polled = true;
    }
  }
  return polled;
}

// --- Overlapped requests ---------------------------------------------------------

KernelObjects::RequestEvent KernelObjects::Begin(OVERLAPPED* ov) {
  StatusOf(ov).store(STATUS_PENDING, std::memory_order_relaxed);
  CountOf(ov).store(0, std::memory_order_relaxed);
  RequestEvent ref;
  ref.event_ = FindEvent(ov->hEvent);
  if (Event* event = ref.event_.get()) {
    std::lock_guard lock(event->mutex);
    event->signalled = false;
  }
  return ref;
}

void KernelObjects::Bind(OVERLAPPED* ov, std::shared_ptr<WaitDriver> driver) {
  RequestEvent ref;
  ref.event_ = FindEvent(ov->hEvent);
  Bind(ref, std::move(driver));
}

void KernelObjects::Bind(const RequestEvent& ref, std::shared_ptr<WaitDriver> driver) {
  Event* event = ref.event_.get();
  if (!event) return;
  std::lock_guard lock(event->mutex);
  if (event->closed || event->signalled) return;
  // A thread that waits already picks the driver up after its next wake;
  // until then the device serves the request itself.
  event->driver = std::move(driver);
}

void KernelObjects::Complete(OVERLAPPED* ov, ULONG_PTR status, DWORD count) {
  RequestEvent ref;
  ref.event_ = FindEvent(ov->hEvent);
  Complete(ov, ref, status, count);
}

void KernelObjects::Complete(OVERLAPPED* ov, const RequestEvent& ref, ULONG_PTR status,
                             DWORD count) {
  CountOf(ov).store(count, std::memory_order_relaxed);
  StatusOf(ov).store(status, std::memory_order_release);
  Event* event = ref.event_.get();
  if (!event) return;
  std::shared_ptr<WaitDriver> driver;  // released after the lock
  {
    std::lock_guard lock(event->mutex);
    if (event->closed) return;
    driver = std::move(event->driver);
    event->signalled = true;
    event->WakeAllLocked();
  }
}

BOOL KernelObjects::Result(OVERLAPPED* ov, DWORD* count) {
  if (StatusOf(ov).load(std::memory_order_acquire) == STATUS_PENDING) {
    // Still pending: its device may have something it has not noted yet.
    std::shared_ptr<WaitDriver> driver;
    if (auto event = FindEvent(ov->hEvent)) {
      std::lock_guard lock(event->mutex);
      driver = event->driver;
    }
    if (driver) driver->Poll();
  }
  const ULONG_PTR status = StatusOf(ov).load(std::memory_order_acquire);
  const ULONG_PTR done = CountOf(ov).load(std::memory_order_relaxed);
  if (count) *count = static_cast<DWORD>(done);
  if (status == kStatusSuccess) return TRUE;
  SetLastErrorCode(ErrorFromStatus(status));
  return FALSE;
}

}  // namespace zyvarn
