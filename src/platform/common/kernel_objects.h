// Kernel objects for device layers that are not kernel32: a handle table,
// events and waits with Win32 semantics, and the calling thread's last error.
//
// Principles of operation
//   One KernelObjects table serves one services implementation. Every object
//   (an event, an open device) sits in the table under a handle that is
//   never reused, so a stale handle fails instead of reaching a newer object.
//
//   Handle table: a handle names a slot (low bits) and carries a serial
//   number (high bits) that is never handed out again. Slots sit in chunks
//   that never move, each slot with a lock of its own, so finding a handle
//   takes that one slot's lock for a moment and no lock that every call of
//   the process shares. An object says what it is (Kind), so no lookup
//   needs a dynamic cast. Only making and closing a handle take the table's
//   allocation lock.
//
//   Events: each event has its own lock and the list of the threads waiting
//   for it. Signalling an event wakes only those threads. A waiting thread
//   sleeps on a waiter of its own (one per wait), registered with every event
//   of its wait; it looks at the events again whenever it is woken, so no
//   wait polls. WaitForMultipleObjects reports the lowest signalled index
//   and consumes an auto-reset event only when it is the one reported. A
//   handle closed during a wait fails the wait.
//
//   Waits that serve a device: a device whose pending request a waiter can
//   complete itself binds the request's event to a WaitDriver (Bind). A
//   thread whose wait includes such an event lets the driver put it to
//   sleep (DriveWait): the driver watches the device and the thread's wake
//   together and completes the request in place when the device has
//   something, instead of a thread of its own doing it and then waking the
//   waiter. Completing the request unbinds the event.
//
// Overlapped completion: a device layer finishes a request with Complete(),
// which stores the count and then the status in the OVERLAPPED (the status
// last, with release order) and then signals its event; GetOverlappedResult
// reads the status with acquire order before the count, so the hand-over is
// race free even for a request without an event.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

// A lock for the short sections of the device layer (a handle's slot, an
// event, a port's state): taking a free one is one atomic compare-exchange
// and giving it back one exchange, with no call into the C library. A
// thread that finds it taken sleeps, and is woken by the unlock that sees
// it waiting, so a contended lock never turns into a busy loop. States: 0
// free, 1 taken, 2 taken and maybe waited for. Meets Lockable, for
// std::lock_guard and std::unique_lock.
//
// The sleep is in the lock's park (common/address_parks.h), one of a few
// condition variables shared by address, with the lock word checked under
// its mutex, not std::atomic's wait:
// some standard libraries (libstdc++ 12 without a futex, as on Windows)
// check the word outside their lock there and can miss the wake-up.
class ShortLock {
 public:
  void lock() {
    std::uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) LockContended();
  }
  bool try_lock() {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) WakeContended();
  }

 private:
  void LockContended();
  void WakeContended();
  std::atomic<std::uint32_t> state_{0};
};

// OVERLAPPED.Internal values of the common outcomes.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120u;           // -> ERROR_OPERATION_ABORTED
constexpr ULONG_PTR kStatusDeviceNotConnected = 0xC000009Du;  // -> ERROR_DEVICE_NOT_CONNECTED

// The error GetLastError reports for a failed overlapped status.
DWORD ErrorFromStatus(ULONG_PTR status);

// The calling thread's last error, shared by every table (as in kernel32),
// and the system's own code for it. A device layer that maps a system error
// (an errno) to the error it reports notes the system's code first; the next
// last error the thread sets takes the note along. Every other last error
// has system code 0.
void SetLastErrorCode(DWORD code);
DWORD LastErrorCode();
void NoteSystemError(DWORD code);
DWORD LastSystemErrorCode();

// How a failed call of a device layer ends. The error goes where the call
// reports errors -- the calling thread's last error, or *to for a function
// that hands its error back -- and the call returns `failed`: FALSE unless
// told (false, -1, INVALID_HANDLE_VALUE).
template <class R = BOOL>
R Fail(DWORD error, R failed = R{}) {
  SetLastErrorCode(error);
  return failed;
}
template <class R>
R Fail(DWORD* to, DWORD error, R failed) {
  *to = error;
  return failed;
}

class KernelObject {
 public:
  enum class Kind : std::uint8_t { kOther, kEvent, kDevice };
  explicit KernelObject(Kind kind = Kind::kOther) : kind_(kind) {}
  virtual ~KernelObject() = default;
  Kind ObjectKind() const { return kind_; }

 private:
  const Kind kind_;
};

// Whatever a sleeping waiter is woken through while a driver holds it.
class WakeTarget {
 public:
  virtual void WakeWaiter() = 0;

 protected:
  ~WakeTarget() = default;
};

// A thread waiting in KernelObjects::Wait: one per wait, on its stack.
class KernelWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread: ends the waiter's sleep, or the next one if it is awake.
  void Wake();
  // The waiter's own thread, for a driver: routes wakes to `target` until
  // Release. False (nothing routed) when a wake has already come.
  bool Hold(WakeTarget* target);
  void Release();

 private:
  friend class KernelObjects;
  // Clears an earlier wake before the events are looked at again.
  void Rearm();
  // Sleeps until woken or the deadline.
  void Sleep(std::optional<Clock::time_point> deadline);

  ShortLock mutex_;
  std::condition_variable_any wake_;  // only while sleeping_
  bool woken_ = false;
  bool sleeping_ = false;
  WakeTarget* target_ = nullptr;
};

// A device that a waiting thread can serve in place (see above).
class WaitDriver {
 public:
  using Clock = std::chrono::steady_clock;
  // Puts the calling thread to sleep until `waiter` is woken, the deadline
  // passes, or the device had something to serve (served before return).
  // False when the device cannot be served this way now; then nothing was
  // done and the caller sleeps as usual.
  virtual bool DriveWait(KernelWaiter& waiter, std::optional<Clock::time_point> deadline) = 0;
  // A caller looked at the request without waiting (a wait of no time,
  // GetOverlappedResult without bWait): note what the device has now.
  virtual void Poll() {}

 protected:
  ~WaitDriver() = default;
};

class KernelObjects {
 public:
  KernelObjects();
  ~KernelObjects();
  KernelObjects(const KernelObjects&) = delete;
  KernelObjects& operator=(const KernelObjects&) = delete;

  HANDLE Insert(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> Find(HANDLE h) const;
  // The object when it is a T (T::kKind names its kind), else null.
  template <class T>
  std::shared_ptr<T> FindAs(HANDLE h) const {
    auto object = Find(h);
    if (!object || object->ObjectKind() != T::kKind) return nullptr;
    return std::static_pointer_cast<T>(std::move(object));
  }
  // Takes the object out of the table; null when there was none.
  std::shared_ptr<KernelObject> Remove(HANDLE h);
  std::size_t Count() const;

  HANDLE CreateEvent(bool manualReset, bool initialState);
  bool SetEvent(HANDLE h);
  bool ResetEvent(HANDLE h);
  DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

  struct Event;
  // The event of a started request, looked up once when it starts, so that
  // binding and completing the request need no lookup of their own. Empty
  // when the request has no event (or a handle that is none). An event
  // closed meanwhile is neither bound nor signalled, as if it had been
  // looked up again.
  class RequestEvent {
   public:
    explicit operator bool() const { return event_ != nullptr; }

   private:
    friend class KernelObjects;
    std::shared_ptr<Event> event_;
  };

  // Marks an overlapped request as started: status pending, event reset.
  RequestEvent Begin(OVERLAPPED* ov);
  // Lets a waiter on the request's event serve it through `driver` until
  // the request is completed.
  void Bind(OVERLAPPED* ov, std::shared_ptr<WaitDriver> driver);
  void Bind(const RequestEvent& event, std::shared_ptr<WaitDriver> driver);
  // Finishes an overlapped request: status and count, then its event.
  void Complete(OVERLAPPED* ov, ULONG_PTR status, DWORD count);
  void Complete(OVERLAPPED* ov, const RequestEvent& event, ULONG_PTR status, DWORD count);
  // GetOverlappedResult without waiting, with Win32 results and last error.
  BOOL Result(OVERLAPPED* ov, DWORD* count);

 private:
  struct Slot {
    ShortLock mutex;
    ULONG_PTR handle = 0;
    std::shared_ptr<KernelObject> object;
  };
  static constexpr unsigned kSlotBits = 20;  // at most 2^20 open handles
  static constexpr unsigned kChunkBits = 8;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunks = (std::size_t{1} << kSlotBits) / kChunkSize;

  Slot* SlotOf(ULONG_PTR handle) const;
  std::shared_ptr<Event> FindEvent(HANDLE h) const;
  DWORD WaitAny(DWORD count, const std::shared_ptr<Event>* events, DWORD milliseconds);
  DWORD WaitAll(DWORD count, const std::shared_ptr<Event>* events, DWORD milliseconds);
  // Lets the devices bound to those events that are not signalled note what
  // they have (WaitDriver::Poll); true when there was any.
  bool PollDrivers(const std::vector<Event*>& events);

  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  mutable ShortLock allocMutex_;  // making and closing handles
  std::vector<std::uint32_t> free_;
  std::uint32_t used_ = 0;
  std::uint64_t serial_ = 0;
  std::atomic<std::size_t> count_{0};
};

}  // namespace zyvarn
