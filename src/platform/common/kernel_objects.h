// Kernel objects for device layers that are not kernel32: a handle table,
// events and waits with Win32 semantics, and the calling thread's last error.
//
// Principles of operation
//   One KernelObjects table serves one services implementation. Every object
//   (an event, an open device) sits in the table under a handle that is
//   never reused, so a stale handle fails instead of reaching a newer object.
//   Events and the OVERLAPPED completion words are guarded by the table's
//   one mutex; a waiter sleeps on its condition variable, so no wait polls.
//   WaitForMultipleObjects reports the lowest signalled index and consumes an
//   auto-reset event only when it is the one reported.
//
// Overlapped completion: a device layer finishes a request with Complete(),
// which stores the status and count in the OVERLAPPED and then signals its
// event, both under the table's lock; GetOverlappedResult reads them back
// under the same lock, so the hand-over is race free.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "wintypes.h"

// OVERLAPPED.Internal values of the common outcomes.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120u;         // -> ERROR_OPERATION_ABORTED
constexpr ULONG_PTR kStatusDeviceNotConnected = 0xC000009Du; // -> ERROR_DEVICE_NOT_CONNECTED

// The error GetLastError reports for a failed overlapped status.
DWORD ErrorFromStatus(ULONG_PTR status);

// The calling thread's last error, shared by every table (as in kernel32).
void SetLastErrorCode(DWORD code);
DWORD LastErrorCode();

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

class KernelObjects {
 public:
  KernelObjects() = default;
  KernelObjects(const KernelObjects&) = delete;
  KernelObjects& operator=(const KernelObjects&) = delete;

  HANDLE Insert(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> Find(HANDLE h) const;
  template <class T>
  std::shared_ptr<T> FindAs(HANDLE h) const {
    return std::dynamic_pointer_cast<T>(Find(h));
  }
  // Takes the object out of the table; null when there was none.
  std::shared_ptr<KernelObject> Remove(HANDLE h);
  std::size_t Count() const;

  HANDLE CreateEvent(bool manualReset, bool initialState);
  bool SetEvent(HANDLE h);
  bool ResetEvent(HANDLE h);
  DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

  // Marks an overlapped request as started: status pending, event reset.
  void Begin(OVERLAPPED* ov);
  // Finishes an overlapped request: status and count, then its event.
  void Complete(OVERLAPPED* ov, ULONG_PTR status, DWORD count);
  // GetOverlappedResult without waiting, with Win32 results and last error.
  BOOL Result(OVERLAPPED* ov, DWORD* count);

 private:
  struct Event;
  bool SetLocked(HANDLE h);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> table_;
  ULONG_PTR next_ = 0x100;
};
