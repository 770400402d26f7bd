// Device services on Windows: kernel32 itself.
//
// Every call goes straight to the system service of the same name, so the
// component gets kernel32's own results and last-error codes. The object
// holds no state; it may be used from any thread.
#include <zyvarn/platform/comm.h>

namespace zyvarn {

namespace {

// Implements ICommServices by handing each method's arguments, unchanged, to the global function
// of the same name and returning what it gives back. The leading :: matters, because inside the
// class a bare name would find the method itself and recurse without end. Nothing runs between a
// system call and its return, so after a failure GetLastError still reads that call's code,
// provided it is called next on the same thread. Handles stay the caller's: the object neither
// tracks nor closes them. DefaultCommServices at the end hands out the one shared instance.
class Win32CommServices final : public ICommServices {
 public:
  HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) override {
    return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                         dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  }
  BOOL CloseHandle(HANDLE hObject) override { return ::CloseHandle(hObject); }
  DWORD GetLastError() override { return ::GetLastError(); }
  // Reads the same per-thread code as GetLastError, so on Windows the two give equal values when
  // no other call comes between them.
  DWORD GetLastSystemError() override { return ::GetLastError(); }
  BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) override {
    return ::SetupComm(hFile, dwInQueue, dwOutQueue);
  }
  BOOL SetCommState(HANDLE hFile, DCB* lpDCB) override { return ::SetCommState(hFile, lpDCB); }
  BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) override {
    return ::SetCommTimeouts(hFile, lpCommTimeouts);
  }
  BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) override {
    return ::SetCommMask(hFile, dwEvtMask);
  }
  // For an overlapped wait, FALSE with ERROR_IO_PENDING means the wait has started, not failed;
  // the mask and the OVERLAPPED must then stay alive until it completes.
  BOOL WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped) override {
    return ::WaitCommEvent(hFile, lpEvtMask, lpOverlapped);
  }
  BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                           DWORD* lpNumberOfBytesTransferred, BOOL bWait) override {
    return ::GetOverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait);
  }
  BOOL ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat) override {
    return ::ClearCommError(hFile, lpErrors, lpStat);
  }
  BOOL GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat) override {
    return ::GetCommModemStatus(hFile, lpModemStat);
  }
  BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) override {
    return ::EscapeCommFunction(hFile, dwFunc);
  }
  BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) override { return ::PurgeComm(hFile, dwFlags); }
  // The buffer and the OVERLAPPED are passed on without a copy, so for an overlapped read the
  // caller must keep both in place until the operation ends.
  BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) override {
    return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  }
  BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                 DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) override {
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                       lpOverlapped);
  }

  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                      BOOL bInitialState, LPCSTR lpName) override {
    return ::CreateEventA(lpEventAttributes, bManualReset, bInitialState, lpName);
  }
  BOOL SetEvent(HANDLE hEvent) override { return ::SetEvent(hEvent); }
  BOOL ResetEvent(HANDLE hEvent) override { return ::ResetEvent(hEvent); }
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override {
    return ::WaitForSingleObject(hHandle, dwMilliseconds);
  }
  DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds) override {
    return ::WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
  }
  void Sleep(DWORD dwMilliseconds) override { ::Sleep(dwMilliseconds); }
};

}  // namespace

ICommServices& DefaultCommServices() {
  // Built on the first call, which C++ makes safe even when several threads arrive at once; later
  // calls return the same object.
  static Win32CommServices services;
  return services;
}

}  // namespace zyvarn
