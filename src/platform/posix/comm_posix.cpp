// Placeholder until the termios device layer lands: events work, no device
// can be opened.
#include <chrono>
#include <thread>

#include "comm.h"
#include "common/kernel_objects.h"

namespace {
class PosixComm final : public ICommServices {
 public:
  HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override {
    SetLastErrorCode(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  BOOL CloseHandle(HANDLE h) override { return objects_.Remove(h) ? TRUE : Fail(); }
  DWORD GetLastError() override { return LastErrorCode(); }
  BOOL SetupComm(HANDLE, DWORD, DWORD) override { return Fail(); }
  BOOL SetCommState(HANDLE, DCB*) override { return Fail(); }
  BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) override { return Fail(); }
  BOOL SetCommMask(HANDLE, DWORD) override { return Fail(); }
  BOOL WaitCommEvent(HANDLE, DWORD*, OVERLAPPED*) override { return Fail(); }
  BOOL GetOverlappedResult(HANDLE, OVERLAPPED* ov, DWORD* n, BOOL) override {
    return objects_.Result(ov, n);
  }
  BOOL ClearCommError(HANDLE, DWORD*, COMSTAT*) override { return Fail(); }
  BOOL GetCommModemStatus(HANDLE, DWORD*) override { return Fail(); }
  BOOL EscapeCommFunction(HANDLE, DWORD) override { return Fail(); }
  BOOL PurgeComm(HANDLE, DWORD) override { return Fail(); }
  BOOL ReadFile(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*) override { return Fail(); }
  BOOL WriteFile(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*) override { return Fail(); }
  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR) override {
    return objects_.CreateEvent(manual, initial);
  }
  BOOL SetEvent(HANDLE h) override { return objects_.SetEvent(h) ? TRUE : Fail(); }
  BOOL ResetEvent(HANDLE h) override { return objects_.ResetEvent(h) ? TRUE : Fail(); }
  DWORD WaitForSingleObject(HANDLE h, DWORD ms) override { return objects_.Wait(1, &h, false, ms); }
  DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms) override {
    return objects_.Wait(n, hs, all, ms);
  }
  void Sleep(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  static BOOL Fail() {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KernelObjects objects_;
};
}  // namespace

ICommServices& DefaultCommServices() {
  static PosixComm services;
  return services;
}
