// SimComm: a simulated serial device behind the device-services seam.
//
// Principles of operation
//   Everything lives in process. One port, named "COM2" unless told
//   otherwise, may be opened once through CreateFileA("\\.\COM2", ...). Its
//   events and waits are the real thing in miniature (kernel objects): manual
//   or automatic reset, the initial state, and WaitForMultipleObjects
//   reporting the lowest signalled index. Overlapped requests complete the
//   way kernel32 completes them: the OVERLAPPED event is reset when a
//   request starts and signalled when it ends, with the status and count
//   left in Internal and InternalHigh.
//
//   The test holds the far end. It feeds bytes the device receives, takes
//   what the component sent, sets CTS/DSR/RING/RLSD, raises CE_ line errors,
//   makes any service fail, holds writes pending, expires pending reads as a
//   timeout would, and can take the device away. Each far-end change raises
//   the matching EV_ event for a pending or later WaitCommEvent.
//
//   Every service call is recorded with its arguments, in order. A call hook
//   runs before each call, outside every lock, so a test can block a call at
//   an exact point (to close while a delivery is pending, for instance).
//
// Read timeouts: a read with ReadIntervalTimeout = MAXDWORD and both totals
// 0 returns at once with what is queued; any other read completes when its
// count has arrived, when the test expires it (ExpireReads), or when it is
// aborted. There is no clock: the simulation is deterministic.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zyvarn/platform/comm.h>

namespace zyvarn {

class CommEvents;
class KernelObjects;

class SimComm : public ICommServices {
 public:
  struct Call {
    explicit Call(std::string service, HANDLE handle = nullptr,
                  std::vector<std::uint64_t> args = {})
        : service(std::move(service)), handle(handle), args(std::move(args)) {}
    std::string service;
    HANDLE handle = nullptr;          // the device or event handle, where one is passed
    std::vector<std::uint64_t> args;  // the numeric arguments, in order
    std::string text;                 // CreateFileA: the path; WriteFile: the bytes
    DCB dcb{};                        // SetCommState
    COMMTIMEOUTS timeouts{};          // SetCommTimeouts
  };

  explicit SimComm(std::string portName = "COM2");
  ~SimComm() override;

  // --- The far end -------------------------------------------------------
  void Feed(std::string_view bytes);
  std::string Sent() const;           // every byte the device has put on the line
  std::string TakeSent();             // the same, and forget it
  void SetModemStatus(DWORD msBits);  // MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON
  void RaiseLineErrors(DWORD ceBits);
  // Makes one service fail with the given last error until restored.
  void FailService(const std::string& service, DWORD error = ERROR_GEN_FAILURE);
  void RestoreService(const std::string& service);
  void Unplug();            // the device goes away: pending requests fail, services fail
  void Replug();            // present again (a new CreateFileA is needed)
  void SetBusy(bool busy);  // another program holds the port
  void HoldWrites(bool hold);
  void ReleaseWrites();            // held writes reach the line and complete
  void ExpireReads();              // pending reads complete with what they have
  void RaiseEvents(DWORD evBits);  // raise EV_ bits directly (EV_BREAK, EV_RXFLAG...)
  // A new mask only starts ending a pending WaitCommEvent, as a device that
  // ends it later from another thread does: while held, SetCommMask leaves
  // the wait pending until EndHeldWait. EndHeldWait returns false when no
  // wait was left pending; eventOpen then tells whether the wait's event was
  // still open when the device ended it (a caller that released the wait
  // too early has closed it).
  void HoldWaitEnds(bool hold);
  bool EndHeldWait(bool* eventOpen = nullptr);

  // --- What the device saw ------------------------------------------------
  bool IsOpen() const;
  bool Dtr() const;
  bool Rts() const;
  DCB State() const;
  COMMTIMEOUTS Timeouts() const;
  DWORD InQueueSize() const;
  DWORD OutQueueSize() const;
  DWORD EventMask() const;
  std::size_t Queued() const;  // bytes in the receive queue
  bool WaitPending() const;    // a WaitCommEvent is pending
  std::size_t PendingReads() const;
  std::size_t PendingWrites() const;
  std::size_t LiveHandles() const;  // device and event handles not yet closed

  // --- The call record ----------------------------------------------------
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& service) const;
  std::size_t CountOf(const std::string& service) const;
  // Services called since the last ClearCalls, in order, by name only.
  std::vector<std::string> CallNames() const;
  void ClearCalls();
  void SetRecording(bool on);
  void SetCallHook(std::function<void(const std::string& service)> hook);

  // --- ICommServices ------------------------------------------------------
  HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) override;
  BOOL CloseHandle(HANDLE hObject) override;
  DWORD GetLastError() override;
  // The simulated system's own code is its last error; asking is not a call
  // the device records.
  DWORD GetLastSystemError() override;
  BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) override;
  BOOL SetCommState(HANDLE hFile, DCB* lpDCB) override;
  BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) override;
  BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) override;
  BOOL WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped) override;
  BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                           DWORD* lpNumberOfBytesTransferred, BOOL bWait) override;
  BOOL ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat) override;
  BOOL GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat) override;
  BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) override;
  BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) override;
  BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) override;
  BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                 DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) override;
  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                      BOOL bInitialState, LPCSTR lpName) override;
  BOOL SetEvent(HANDLE hEvent) override;
  BOOL ResetEvent(HANDLE hEvent) override;
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override;
  DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds) override;
  void Sleep(DWORD dwMilliseconds) override;

 private:
  struct Device;
  struct PendingRead {
    char* buffer;
    DWORD want;
    DWORD got;
    OVERLAPPED* ov;
  };
  struct PendingWrite {
    std::string data;
    OVERLAPPED* ov;
  };

  // Records the call and runs the hook; returns the failure error when the
  // service is made to fail, 0 otherwise.
  DWORD Enter(Call call);
  // Both expect mutex_ held.
  bool IsDevice(HANDLE h) const;
  void SignalLocked(DWORD evBits);
  void FillReadsLocked();
  void AbortReadsLocked(ULONG_PTR status);
  void AbortWritesLocked(ULONG_PTR status);
  void CompleteWaitLocked(DWORD bits, ULONG_PTR status);

  std::unique_ptr<KernelObjects> objects_;  // the device's handles and events

  mutable std::mutex mutex_;
  std::string name_;
  bool present_ = true;
  bool busy_ = false;
  HANDLE device_ = nullptr;  // the open handle, or null
  DCB dcb_{};
  COMMTIMEOUTS timeouts_{};
  DWORD inQueue_ = 4096;
  DWORD outQueue_ = 4096;
  std::unique_ptr<CommEvents> events_;  // mask, history, the pending wait
  std::string rx_;
  std::string sent_;
  DWORD errors_ = 0;
  DWORD modem_ = 0;
  bool dtr_ = false;
  bool rts_ = false;
  bool holdWrites_ = false;
  bool holdWaitEnds_ = false;
  bool waitEndHeld_ = false;  // a new mask has left the pending wait to end later
  std::vector<PendingRead> reads_;
  std::vector<PendingWrite> writes_;

  mutable std::mutex recordMutex_;
  bool recording_ = true;
  std::vector<Call> calls_;
  std::map<std::string, DWORD> failing_;
  std::shared_ptr<std::function<void(const std::string&)>> hook_;
};

}  // namespace zyvarn
