// SimComm: the simulated serial device, its far end and its call record.
#include <zyvarn/sim/sim_comm.h>

#include "common/comm_events.h"
#include "common/kernel_objects.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace zyvarn {

// Answers the Win32 serial, event and wait calls from memory, and lets a caller play the far end
// of the line. Apart from GetLastSystemError, a service call first passes through Enter, which
// records it, runs the hook and may hand back a preset error; device services then take mutex_ and
// check the handle. Fed bytes pass through rx_ to reads, and written bytes end in sent_. Requests
// that cannot finish stay in reads_ or writes_ until a far-end method, a purge or the close
// completes them through objects_. Device holds no state: it only gives the open port a handle.
struct SimComm::Device : KernelObject {};

namespace {
constexpr const char* kDevicePrefix = "\\\\.\\";

// Bit fields have no address, so the flags are copied as raw bytes from offset 8, behind the two
// DWORDs DCBlength and BaudRate. The recorded call then carries all flags as one number.
DWORD FlagsWord(const DCB& dcb) {
  DWORD word;
  std::memcpy(&word, reinterpret_cast<const char*>(&dcb) + 8, sizeof word);
  return word;
}
}  // namespace

SimComm::SimComm(std::string portName)
    : objects_(std::make_unique<KernelObjects>()),
      name_(std::move(portName)),
      events_(std::make_unique<CommEvents>()) {}

// Defaulted here because deleting the unique_ptr members needs KernelObjects and CommEvents as
// complete types.
SimComm::~SimComm() = default;

// --- Recording -------------------------------------------------------------

DWORD SimComm::Enter(Call call) {
  // The copied shared_ptr keeps the function alive while it runs, even if SetCallHook replaces it
  // in the meantime.
  std::shared_ptr<std::function<void(const std::string&)>> hook;
  DWORD error = 0;
  {
    std::lock_guard lock(recordMutex_);
    hook = hook_;
    auto it = failing_.find(call.service);
    // The error is looked up before the hook runs, so a FailService made by the hook for this same
    // service counts from the next call on.
    if (it != failing_.end()) error = it->second;
    // Failing calls are recorded too, since this happens whatever the lookup found.
    if (recording_) calls_.push_back(call);
  }
  // Runs with recordMutex_ released, and the services call Enter before they take mutex_. The hook
  // can therefore read the record, or call Feed or Unplug, without a deadlock, and the service
  // then sees the state the hook left.
  if (hook && *hook) (*hook)(call.service);
  return error;
}

std::vector<SimComm::Call> SimComm::Calls() const {
  std::lock_guard lock(recordMutex_);
  return calls_;
}

std::vector<SimComm::Call> SimComm::CallsTo(const std::string& service) const {
  std::lock_guard lock(recordMutex_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.service == service) out.push_back(c);
  return out;
}

std::size_t SimComm::CountOf(const std::string& service) const {
  std::lock_guard lock(recordMutex_);
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& c) { return c.service == service; }));
}

std::vector<std::string> SimComm::CallNames() const {
  std::lock_guard lock(recordMutex_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.service);
  return out;
}

void SimComm::ClearCalls() {
  std::lock_guard lock(recordMutex_);
  calls_.clear();
}

// Off stops only the record: the hook and the preset errors keep working.
void SimComm::SetRecording(bool on) {
  std::lock_guard lock(recordMutex_);
  recording_ = on;
}

void SimComm::SetCallHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(recordMutex_);
  hook_ =
      hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
}

// A service preset to ERROR_SUCCESS (0) runs normally, because callers of Enter treat 0 as no
// error. The preset holds for every later call until RestoreService removes it.
void SimComm::FailService(const std::string& service, DWORD error) {
  std::lock_guard lock(recordMutex_);
  failing_[service] = error;
}

void SimComm::RestoreService(const std::string& service) {
  std::lock_guard lock(recordMutex_);
  failing_.erase(service);
}

// --- Device state (mutex_ held) ---------------------------------------------

bool SimComm::IsDevice(HANDLE h) const { return device_ != nullptr && h == device_; }

void SimComm::CompleteWaitLocked(DWORD bits, ULONG_PTR status) {
  events_->EndWait(*objects_, bits, status);
}

// With no open port the event is dropped, not kept for the next open.
void SimComm::SignalLocked(DWORD evBits) {
  if (!device_) return;
  events_->Raise(*objects_, evBits);
}

// Serves pending reads strictly in the order they were issued. On return either reads_ or rx_ is
// empty, so bytes never wait in rx_ while a read still wants them. ReadFile and Feed both rely on
// this.
void SimComm::FillReadsLocked() {
  while (!reads_.empty() && !rx_.empty()) {
    PendingRead& r = reads_.front();
    // Takes what the read still lacks or what is there, whichever is less. A read of 8 that has 5,
    // with 10 bytes queued, takes 3 and completes; the other 7 go to the next read.
    DWORD n = std::min<DWORD>(r.want - r.got, static_cast<DWORD>(rx_.size()));
    std::memcpy(r.buffer + r.got, rx_.data(), n);
    rx_.erase(0, n);
    r.got += n;
    // A read still short has emptied rx_, so it stays at the front with its count and goes on at
    // the next Feed.
    if (r.got < r.want) break;
    objects_->Complete(r.ov, kStatusSuccess, r.got);
    reads_.erase(reads_.begin());
  }
}

// Each read reports the bytes already copied into its buffer, so a read ended early does not lose
// them. The list is emptied before mutex_ is released, because the caller may reuse an OVERLAPPED
// once it is complete.
void SimComm::AbortReadsLocked(ULONG_PTR status) {
  for (auto& r : reads_) objects_->Complete(r.ov, status, r.got);
  reads_.clear();
}

// The count is 0 because a held write has put nothing into sent_; its data is dropped with the
// entry.
void SimComm::AbortWritesLocked(ULONG_PTR status) {
  for (auto& w : writes_) objects_->Complete(w.ov, status, 0);
  writes_.clear();
}

// --- The far end -------------------------------------------------------------

void SimComm::Feed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!device_ || !present_ || bytes.empty()) return;
  // Both sizes are taken before pending reads get their share. With an empty queue and 4 bytes
  // fed, the events are worked out from 0 and 4, even if a waiting read takes all 4 at once.
  const std::size_t before = rx_.size();
  rx_.append(bytes);
  const std::size_t after = rx_.size();
  FillReadsLocked();
  // Raised after the reads are filled, so a thread woken by the event finds those reads already
  // completed.
  SignalLocked(CommEvents::InputEvents(before, after, inQueue_));
}

std::string SimComm::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::string SimComm::TakeSent() {
  std::lock_guard lock(mutex_);
  return std::exchange(sent_, {});
}

void SimComm::SetModemStatus(DWORD msBits) {
  std::lock_guard lock(mutex_);
  // XOR leaves only the lines that differ from the last status, so setting the same status twice
  // raises nothing the second time.
  DWORD changed = (modem_ ^ msBits) & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
  modem_ = msBits;
  DWORD ev = 0;
  if (changed & MS_CTS_ON) ev |= EV_CTS;
  if (changed & MS_DSR_ON) ev |= EV_DSR;
  if (changed & MS_RLSD_ON) ev |= EV_RLSD;
  // Ring counts only when it turns on, while the other three lines report both directions.
  if ((changed & MS_RING_ON) && (msBits & MS_RING_ON)) ev |= EV_RING;
  SignalLocked(ev);
}

void SimComm::RaiseLineErrors(DWORD ceBits) {
  std::lock_guard lock(mutex_);
  // Bits add up until ClearCommError takes them, so two calls with different bits are reported
  // together.
  errors_ |= ceBits;
  SignalLocked(EV_ERR);
}

void SimComm::RaiseEvents(DWORD evBits) {
  std::lock_guard lock(mutex_);
  SignalLocked(evBits);
}

// Ends everything pending but leaves the handle open: device services then fail with
// ERROR_BAD_COMMAND, CloseHandle still works, and after Replug the same handle serves again. Bytes
// in rx_ stay queued.
void SimComm::Unplug() {
  std::lock_guard lock(mutex_);
  present_ = false;
  AbortReadsLocked(kStatusDeviceNotConnected);
  AbortWritesLocked(kStatusDeviceNotConnected);
  CompleteWaitLocked(0, kStatusDeviceNotConnected);
}

void SimComm::HoldWaitEnds(bool hold) {
  std::lock_guard lock(mutex_);
  holdWaitEnds_ = hold;
}

// Finishes a wait that SetCommMask left pending while HoldWaitEnds was on. Returns false, with
// *eventOpen untouched, when no wait is being held.
bool SimComm::EndHeldWait(bool* eventOpen) {
  std::lock_guard lock(mutex_);
  if (!waitEndHeld_ || !events_->WaitPending()) return false;
  waitEndHeld_ = false;
  // Looked up before the wait ends, since the pending OVERLAPPED is reached through events_ only
  // while the wait is pending. It tells whether the caller closed the event too early.
  if (eventOpen) *eventOpen = objects_->Find(events_->PendingWait()->hEvent) != nullptr;
  CompleteWaitLocked(0, kStatusSuccess);
  return true;
}

void SimComm::Replug() {
  std::lock_guard lock(mutex_);
  present_ = true;
}

void SimComm::SetBusy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

// Turning this off does not finish the writes already held: they stay in writes_ until
// ReleaseWrites, and a write issued meanwhile reaches sent_ ahead of them.
void SimComm::HoldWrites(bool hold) {
  std::lock_guard lock(mutex_);
  holdWrites_ = hold;
}

void SimComm::ReleaseWrites() {
  std::lock_guard lock(mutex_);
  if (writes_.empty()) return;
  for (auto& w : writes_) {
    sent_ += w.data;
    objects_->Complete(w.ov, kStatusSuccess, static_cast<DWORD>(w.data.size()));
  }
  writes_.clear();
  // One event for the whole batch, after the last write is complete; with nothing held, none is
  // raised.
  SignalLocked(EV_TXEMPTY);
}

// Plays the part of a read timeout: each pending read succeeds with the bytes it has, possibly 0.
// No clock here ends reads, so the values given to SetCommTimeouts never end a pending one by
// themselves.
void SimComm::ExpireReads() {
  std::lock_guard lock(mutex_);
  AbortReadsLocked(kStatusSuccess);
}

// --- Observations ------------------------------------------------------------

bool SimComm::IsOpen() const {
  std::lock_guard lock(mutex_);
  return device_ != nullptr;
}
bool SimComm::Dtr() const {
  std::lock_guard lock(mutex_);
  return dtr_;
}
bool SimComm::Rts() const {
  std::lock_guard lock(mutex_);
  return rts_;
}
DCB SimComm::State() const {
  std::lock_guard lock(mutex_);
  return dcb_;
}
COMMTIMEOUTS SimComm::Timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}
DWORD SimComm::InQueueSize() const {
  std::lock_guard lock(mutex_);
  return inQueue_;
}
DWORD SimComm::OutQueueSize() const {
  std::lock_guard lock(mutex_);
  return outQueue_;
}
DWORD SimComm::EventMask() const {
  std::lock_guard lock(mutex_);
  return events_->Mask();
}
std::size_t SimComm::Queued() const {
  std::lock_guard lock(mutex_);
  return rx_.size();
}
bool SimComm::WaitPending() const {
  std::lock_guard lock(mutex_);
  return events_->WaitPending();
}
std::size_t SimComm::PendingReads() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}
std::size_t SimComm::PendingWrites() const {
  std::lock_guard lock(mutex_);
  return writes_.size();
}
std::size_t SimComm::LiveHandles() const { return objects_->Count(); }

// --- Device services -----------------------------------------------------------

HANDLE SimComm::CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                            LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                            DWORD dwFlagsAndAttributes, HANDLE) {
  Call call{"CreateFileA"};
  call.text = lpFileName ? lpFileName : "";
  call.args = {dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes};
  if (DWORD e = Enter(call)) {
    return Fail(e, INVALID_HANDLE_VALUE);
  }
  std::lock_guard lock(mutex_);
  // For a port named COM3 only \\.\COM3 matches, case included. A null name was recorded as empty
  // text and fails here. This test comes before the busy one, so an unplugged port is reported as
  // not found even when it is also busy.
  if (!present_ || call.text != kDevicePrefix + name_) {
    return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  // The port is exclusive: a second open fails until CloseHandle has reset device_.
  if (busy_ || device_) {
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  device_ = objects_->Insert(std::make_shared<Device>());
  // A port opens with its lines low, no mask and nothing queued.
  dtr_ = rts_ = false;
  events_->ChangeMask(0, 0);
  // Pending line errors and unread input do not survive into a new open, whereas sent_, the modem
  // status and the queue sizes keep their values.
  errors_ = 0;
  rx_.clear();
  dcb_ = {};
  timeouts_ = {};
  SetLastErrorCode(ERROR_SUCCESS);
  return device_;
}

// Closes events as well as the port. For the port, pending requests are ended first, so that none
// is left waiting on a closed handle. There is no check that the device is present, so an
// unplugged port can be closed.
BOOL SimComm::CloseHandle(HANDLE hObject) {
  Call call{"CloseHandle", hObject};
  if (DWORD e = Enter(call)) return Fail(e);
  {
    std::lock_guard lock(mutex_);
    if (IsDevice(hObject)) {
      AbortReadsLocked(kStatusCancelled);
      AbortWritesLocked(kStatusCancelled);
      CompleteWaitLocked(0, kStatusCancelled);
      device_ = nullptr;
      dtr_ = rts_ = false;
    }
  }
  if (!objects_->Remove(hObject)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

DWORD SimComm::GetLastSystemError() { return LastErrorCode(); }

DWORD SimComm::GetLastError() {
  // Saved before Enter, because the hook may make calls that change the last error, and put back
  // afterwards. A preset error for this service has no effect, as the result of Enter is not used.
  DWORD code = LastErrorCode();
  Enter(Call{"GetLastError"});
  SetLastErrorCode(code);
  return code;
}

// The lock is declared in the scope of the calling method, so mutex_ stays held until that method
// returns. The macro expands to several statements and must stand alone, not as the body of an if.
// A wrong handle is reported before a missing device.
#define SIM_DEVICE_CHECK(h)                            \
  std::lock_guard lock(mutex_);                        \
  if (!IsDevice(h)) return Fail(ERROR_INVALID_HANDLE); \
  if (!present_) return Fail(ERROR_BAD_COMMAND)

BOOL SimComm::SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  Call call{"SetupComm", hFile, {dwInQueue, dwOutQueue}};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  // The sizes are only stored: inQueue_ feeds the event calculation in Feed, and rx_ may grow
  // beyond it.
  inQueue_ = dwInQueue;
  outQueue_ = dwOutQueue;
  return TRUE;
}

BOOL SimComm::SetCommState(HANDLE hFile, DCB* lpDCB) {
  Call call{"SetCommState", hFile};
  // The DCB is recorded before any check, so even a refused one shows in the record. A null
  // pointer is refused only after the handle check.
  if (lpDCB) {
    call.dcb = *lpDCB;
    call.args = {FlagsWord(*lpDCB)};
  }
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (!lpDCB || lpDCB->ByteSize < 5 || lpDCB->ByteSize > 8 || lpDCB->Parity > 4 ||
      lpDCB->StopBits > 2 || lpDCB->BaudRate == 0)
    return Fail(ERROR_INVALID_PARAMETER);
  dcb_ = *lpDCB;
  // Only enable and disable move a line. The handshake and toggle codes are accepted and leave DTR
  // or RTS as it was.
  if (dcb_.fDtrControl == DTR_CONTROL_ENABLE) dtr_ = true;
  if (dcb_.fDtrControl == DTR_CONTROL_DISABLE) dtr_ = false;
  if (dcb_.fRtsControl == RTS_CONTROL_ENABLE) rts_ = true;
  if (dcb_.fRtsControl == RTS_CONTROL_DISABLE) rts_ = false;
  return TRUE;
}

BOOL SimComm::SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) {
  Call call{"SetCommTimeouts", hFile};
  if (lpCommTimeouts) {
    call.timeouts = *lpCommTimeouts;
    call.args = {lpCommTimeouts->ReadIntervalTimeout, lpCommTimeouts->ReadTotalTimeoutMultiplier,
                 lpCommTimeouts->ReadTotalTimeoutConstant,
                 lpCommTimeouts->WriteTotalTimeoutMultiplier,
                 lpCommTimeouts->WriteTotalTimeoutConstant};
  }
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (!lpCommTimeouts) return Fail(ERROR_INVALID_PARAMETER);
  timeouts_ = *lpCommTimeouts;
  return TRUE;
}

BOOL SimComm::SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  Call call{"SetCommMask", hFile, {dwEvtMask}};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  // The new mask takes effect first, then the pending wait is ended. With HoldWaitEnds on, the
  // wait is only marked, and ends when EndHeldWait is called.
  events_->ChangeMask(dwEvtMask, rx_.size());
  // A new mask completes a pending wait with no events.
  if (holdWaitEnds_ && events_->WaitPending()) waitEndHeld_ = true;
  else CompleteWaitLocked(0, kStatusSuccess);
  return TRUE;
}

BOOL SimComm::WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped) {
  Call call{"WaitCommEvent", hFile};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  switch (events_->Begin(*objects_, lpEvtMask, lpOverlapped)) {
    case CommEvents::Start::kDone: return TRUE;
    // Pending is reported the Win32 way, as a failed call with ERROR_IO_PENDING; the caller must
    // keep the OVERLAPPED alive until the wait ends.
    case CommEvents::Start::kPending: return Fail(ERROR_IO_PENDING);
    case CommEvents::Start::kRefused: break;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL SimComm::GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                                  DWORD* lpNumberOfBytesTransferred, BOOL bWait) {
  Call call{"GetOverlappedResult", hFile, {static_cast<std::uint64_t>(bWait)}};
  if (DWORD e = Enter(call)) return Fail(e);
  if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
  // Waits without mutex_, so that another thread can call Feed, ReleaseWrites or CloseHandle and
  // so complete the request. The device handle is recorded but not checked, which lets results be
  // collected after the port is closed.
  if (bWait) objects_->Wait(1, &lpOverlapped->hEvent, false, INFINITE);
  return objects_->Result(lpOverlapped, lpNumberOfBytesTransferred);
}

BOOL SimComm::ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat) {
  Call call{"ClearCommError", hFile};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (lpErrors) *lpErrors = errors_;
  // Cleared even when the caller passed no place for the errors.
  errors_ = 0;
  if (lpStat) {
    *lpStat = {};
    lpStat->cbInQue = static_cast<DWORD>(rx_.size());
    // Output counts as queued only while writes are held: two held writes of 5 and 7 bytes give
    // 12.
    std::size_t out = 0;
    for (const auto& w : writes_) out += w.data.size();
    lpStat->cbOutQue = static_cast<DWORD>(out);
  }
  return TRUE;
}

BOOL SimComm::GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat) {
  Call call{"GetCommModemStatus", hFile};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (!lpModemStat) return Fail(ERROR_INVALID_PARAMETER);
  *lpModemStat = modem_;
  return TRUE;
}

BOOL SimComm::EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  Call call{"EscapeCommFunction", hFile, {dwFunc}};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  switch (dwFunc) {
    case SETRTS: rts_ = true; return TRUE;
    case CLRRTS: rts_ = false; return TRUE;
    case SETDTR: dtr_ = true; return TRUE;
    case CLRDTR: dtr_ = false; return TRUE;
    // Flow control and break requests are accepted without any effect on writes; only unknown
    // codes fail.
    case SETXOFF:
    case SETXON:
    case SETBREAK:
    case CLRBREAK: return TRUE;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL SimComm::PurgeComm(HANDLE hFile, DWORD dwFlags) {
  Call call{"PurgeComm", hFile, {dwFlags}};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  // Any unknown bit refuses the whole call before anything is purged.
  if (dwFlags & ~DWORD{PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR})
    return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & PURGE_TXABORT) AbortWritesLocked(kStatusCancelled);
  if (dwFlags & PURGE_RXABORT) AbortReadsLocked(kStatusCancelled);
  // Unsent data lives only in the held writes, so clearing it means ending them. After
  // PURGE_TXABORT the list is already empty and this does nothing.
  if (dwFlags & PURGE_TXCLEAR) AbortWritesLocked(kStatusCancelled);
  if (dwFlags & PURGE_RXCLEAR) rx_.clear();
  return TRUE;
}

BOOL SimComm::ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                       DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) {
  Call call{"ReadFile", hFile, {nNumberOfBytesToRead}};
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (!lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
  objects_->Begin(lpOverlapped);
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  char* buffer = static_cast<char*>(lpBuffer);
  const DWORD queued = static_cast<DWORD>(rx_.size());
  const auto& t = timeouts_;
  // Two timeout settings return at once with what is queued: interval MAXDWORD with zero totals,
  // even for 0 bytes, and interval and multiplier both MAXDWORD, provided at least one byte is
  // there. With 3 bytes queued, a read of 10 then returns 3.
  const bool returnAtOnce =
      (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
       t.ReadTotalTimeoutConstant == 0) ||
      (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD && queued > 0);
  // The empty list is required so that a new read cannot overtake an older one still waiting for
  // bytes.
  if (reads_.empty() && (returnAtOnce || queued >= nNumberOfBytesToRead)) {
    DWORD n = std::min(queued, nNumberOfBytesToRead);
    std::memcpy(buffer, rx_.data(), n);
    rx_.erase(0, n);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = n;
    objects_->Complete(lpOverlapped, kStatusSuccess, n);
    return TRUE;
  }
  reads_.push_back({buffer, nNumberOfBytesToRead, 0, lpOverlapped});
  // Takes a partial share now: with 3 bytes queued, a read of 10 keeps those 3 and stays pending
  // until 7 more are fed. The caller's count stays 0 and the real one comes from
  // GetOverlappedResult.
  FillReadsLocked();
  return Fail(ERROR_IO_PENDING);
}

BOOL SimComm::WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                        DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
  Call call{"WriteFile", hFile, {nNumberOfBytesToWrite}};
  // This copy is also what gets sent or held, so a held write no longer needs the caller's buffer.
  if (lpBuffer) call.text.assign(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite);
  if (DWORD e = Enter(call)) return Fail(e);
  SIM_DEVICE_CHECK(hFile);
  if (!lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
  objects_->Begin(lpOverlapped);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  if (holdWrites_) {
    writes_.push_back({call.text, lpOverlapped});
    return Fail(ERROR_IO_PENDING);
  }
  sent_ += call.text;
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
  // The write completes before EV_TXEMPTY is raised, so whoever the event wakes finds it finished.
  objects_->Complete(lpOverlapped, kStatusSuccess, nNumberOfBytesToWrite);
  SignalLocked(EV_TXEMPTY);
  return TRUE;
}

#undef SIM_DEVICE_CHECK

// --- Events and waits -----------------------------------------------------------

HANDLE SimComm::CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  Call call{"CreateEventA",
            nullptr,
            {static_cast<std::uint64_t>(bManualReset), static_cast<std::uint64_t>(bInitialState)}};
  // Failure is a null handle here, unlike CreateFileA, which returns INVALID_HANDLE_VALUE. The
  // name is ignored, so two events created with one name stay separate.
  if (DWORD e = Enter(call)) {
    Fail(e);
    return nullptr;
  }
  return objects_->CreateEvent(bManualReset != FALSE, bInitialState != FALSE);
}

BOOL SimComm::SetEvent(HANDLE hEvent) {
  if (DWORD e = Enter(Call{"SetEvent", hEvent})) return Fail(e);
  return objects_->SetEvent(hEvent) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

BOOL SimComm::ResetEvent(HANDLE hEvent) {
  if (DWORD e = Enter(Call{"ResetEvent", hEvent})) return Fail(e);
  return objects_->ResetEvent(hEvent) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

DWORD SimComm::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // A wait returns an index or a code, not a BOOL, so a preset error must come back as
  // WAIT_FAILED. The wait itself runs without mutex_, leaving other threads free to drive the
  // port.
  if (DWORD e = Enter(Call{"WaitForSingleObject", hHandle, {dwMilliseconds}})) {
    Fail(e);
    return WAIT_FAILED;
  }
  return objects_->Wait(1, &hHandle, false, dwMilliseconds);
}

DWORD SimComm::WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds) {
  Call call{"WaitForMultipleObjects",
            nullptr,
            {nCount, static_cast<std::uint64_t>(bWaitAll), dwMilliseconds}};
  if (DWORD e = Enter(call)) {
    Fail(e);
    return WAIT_FAILED;
  }
  return objects_->Wait(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

void SimComm::Sleep(DWORD dwMilliseconds) {
  // Sleeps in real time after the hook has run. A preset error cannot be returned from a void call
  // and does not shorten the sleep.
  Enter(Call{"Sleep", nullptr, {dwMilliseconds}});
  if (dwMilliseconds == 0) std::this_thread::yield();
  else std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

}  // namespace zyvarn
