// Device services: the seam between the serial component and the system.
//
// Principles of operation
//   The component drives its device only through this interface. The calls
//   are the kernel32 communications, event and wait services, under their
//   Win32 names, with Win32 types and Win32 results: a "flag" result is zero
//   on failure, GetLastError gives the reason, and an overlapped transfer
//   either completes at once (TRUE) or returns FALSE with ERROR_IO_PENDING
//   and later signals the OVERLAPPED's event, with the outcome left in
//   OVERLAPPED.Internal (status) and InternalHigh (byte count).
//
// Implementations
//   - DefaultCommServices(): kernel32 itself on Windows (comm_win.cpp); on
//     other systems our own handle table, events and termios devices
//     (comm_posix.cpp), plus the built-in loopback port.
//   - SimComm (<zyvarn/sim/sim_comm.h>): an in-process simulated device whose far end
//     a test holds; it records every call.
//
// Handles from one implementation mean nothing to another: a component uses
// one services object for its device and for the events of its requests and
// monitor.
//
// Thread safety: every call may be made from any thread; the monitor thread
// waits on a handle while the main thread transfers on it.
#pragma once

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

class ICommServices {
 public:
  virtual ~ICommServices() = default;

  // Device
  virtual HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                             HANDLE hTemplateFile) = 0;
  virtual BOOL CloseHandle(HANDLE hObject) = 0;
  virtual DWORD GetLastError() = 0;
  // The system's own code for the last failure GetLastError reports: the
  // same value on Windows, the errno the device layer met on Linux; 0 where
  // the services know none.
  virtual DWORD GetLastSystemError() { return 0; }
  virtual BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) = 0;
  virtual BOOL SetCommState(HANDLE hFile, DCB* lpDCB) = 0;
  virtual BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) = 0;
  virtual BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) = 0;
  virtual BOOL WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                                   DWORD* lpNumberOfBytesTransferred, BOOL bWait) = 0;
  virtual BOOL ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat) = 0;
  virtual BOOL GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat) = 0;
  virtual BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) = 0;
  virtual BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) = 0;
  virtual BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                        DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                         DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) = 0;

  // Events and waits
  virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                              BOOL bInitialState, LPCSTR lpName) = 0;
  virtual BOOL SetEvent(HANDLE hEvent) = 0;
  virtual BOOL ResetEvent(HANDLE hEvent) = 0;
  virtual DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) = 0;
  virtual DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                       DWORD dwMilliseconds) = 0;
  virtual void Sleep(DWORD dwMilliseconds) = 0;
};

// The platform's own device services; lives for the whole program.
ICommServices& DefaultCommServices();

}  // namespace zyvarn
