#include "kernel_objects.h"

#include <chrono>
#include <vector>

namespace {
thread_local DWORD tls_last_error = 0;
}  // namespace

void SetLastErrorCode(DWORD code) { tls_last_error = code; }
DWORD LastErrorCode() { return tls_last_error; }

DWORD ErrorFromStatus(ULONG_PTR status) {
  switch (status) {
    case kStatusSuccess:
      return ERROR_SUCCESS;
    case STATUS_PENDING:
      return ERROR_IO_INCOMPLETE;
    case kStatusCancelled:
      return ERROR_OPERATION_ABORTED;
    case kStatusDeviceNotConnected:
      return ERROR_DEVICE_NOT_CONNECTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

struct KernelObjects::Event : KernelObject {
  Event(bool manual, bool initial) : manual(manual), signalled(initial) {}
  bool manual;
  bool signalled;
};

HANDLE KernelObjects::Insert(std::shared_ptr<KernelObject> object) {
  std::lock_guard lock(mutex_);
  ULONG_PTR key = next_;
  next_ += 4;
  table_.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> KernelObjects::Find(HANDLE h) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(reinterpret_cast<ULONG_PTR>(h));
  return it == table_.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> KernelObjects::Remove(HANDLE h) {
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(reinterpret_cast<ULONG_PTR>(h));
    if (it == table_.end()) return nullptr;
    object = std::move(it->second);
    table_.erase(it);
  }
  // A thread waiting on a closed event must re-examine its handles.
  changed_.notify_all();
  return object;
}

std::size_t KernelObjects::Count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

HANDLE KernelObjects::CreateEvent(bool manualReset, bool initialState) {
  return Insert(std::make_shared<Event>(manualReset, initialState));
}

bool KernelObjects::SetLocked(HANDLE h) {
  auto it = table_.find(reinterpret_cast<ULONG_PTR>(h));
  if (it == table_.end()) return false;
  auto* event = dynamic_cast<Event*>(it->second.get());
  if (!event) return false;
  event->signalled = true;
  return true;
}

bool KernelObjects::SetEvent(HANDLE h) {
  bool ok;
  {
    std::lock_guard lock(mutex_);
    ok = SetLocked(h);
  }
  if (ok) changed_.notify_all();
  return ok;
}

bool KernelObjects::ResetEvent(HANDLE h) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(reinterpret_cast<ULONG_PTR>(h));
  if (it == table_.end()) return false;
  auto* event = dynamic_cast<Event*>(it->second.get());
  if (!event) return false;
  event->signalled = false;
  return true;
}

DWORD KernelObjects::Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || handles == nullptr) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(mutex_);
  // The handles are looked up anew on every turn: one closed by another
  // thread during the wait fails it instead of leaving it asleep forever.
  std::vector<Event*> events(count);
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      auto it = table_.find(reinterpret_cast<ULONG_PTR>(handles[i]));
      events[i] = it == table_.end() ? nullptr : dynamic_cast<Event*>(it->second.get());
      if (!events[i]) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
    if (waitAll) {
      bool all = true;
      for (auto* e : events) all = all && e->signalled;
      if (all) {
        for (auto* e : events)
          if (!e->manual) e->signalled = false;
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (events[i]->signalled) {
          if (!events[i]->manual) events[i]->signalled = false;
          return WAIT_OBJECT_0 + i;
        }
      }
    }
    if (milliseconds == INFINITE) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Time is up: report the timeout unless a handle became signalled.
      bool any = false;
      for (DWORD i = 0; i < count && !any; ++i) {
        auto it = table_.find(reinterpret_cast<ULONG_PTR>(handles[i]));
        auto* e = it == table_.end() ? nullptr : dynamic_cast<Event*>(it->second.get());
        any = e && e->signalled;
      }
      if (!any) return WAIT_TIMEOUT;
    }
  }
}

void KernelObjects::Begin(OVERLAPPED* ov) {
  std::lock_guard lock(mutex_);
  ov->Internal = STATUS_PENDING;
  ov->InternalHigh = 0;
  auto it = table_.find(reinterpret_cast<ULONG_PTR>(ov->hEvent));
  if (it != table_.end())
    if (auto* event = dynamic_cast<Event*>(it->second.get())) event->signalled = false;
}

void KernelObjects::Complete(OVERLAPPED* ov, ULONG_PTR status, DWORD count) {
  {
    std::lock_guard lock(mutex_);
    ov->Internal = status;
    ov->InternalHigh = count;
    SetLocked(ov->hEvent);
  }
  changed_.notify_all();
}

BOOL KernelObjects::Result(OVERLAPPED* ov, DWORD* count) {
  ULONG_PTR status, done;
  {
    std::lock_guard lock(mutex_);
    status = ov->Internal;
    done = ov->InternalHigh;
  }
  if (count) *count = static_cast<DWORD>(done);
  if (status == kStatusSuccess) return TRUE;
  SetLastErrorCode(ErrorFromStatus(status));
  return FALSE;
}
