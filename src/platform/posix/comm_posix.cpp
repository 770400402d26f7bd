// The device services of POSIX systems: our own handle table, events and
// waits (common/kernel_objects.h), terminal devices over termios and ioctl
// (tty_port.h), and the built-in loopback plug (loopback_port.h).
//
// Principles of operation
//   CreateFileA takes "\\.\" + a port name. "loopback" is the built-in plug;
//   any other name is a device node below /dev, opened exclusively as
//   device_node.h describes: only serial-capable terminals open, and
//   anything else (/dev/null, /dev/tty, /dev/ptmx) reads as a missing
//   device. Each open port is a PortDevice in the handle table; the
//   services find it by handle and hand the call on. CloseHandle
//   takes a handle out of the table first, so no new call can reach the
//   port, then closes the port: pending requests end as cancelled and its
//   threads are joined.
//
//   The services object is created on first use and never destroyed: open
//   ports and their threads may outlive static destruction at exit.
//
// Thread safety: every service may be called from any thread.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <zyvarn/platform/comm.h>
#include "common/kernel_objects.h"
#include "device_node.h"
#include "loopback_port.h"
#include "tty_port.h"

namespace zyvarn {

namespace {
constexpr const char* kLoopbackName = "loopback";

class PosixComm final : public ICommServices {
 public:
  HANDLE CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                     HANDLE) override {
    std::string name;
    if (!lpFileName || !PortNameFromPath(lpFileName, &name))
      return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    DWORD error = 0;
    std::shared_ptr<PortDevice> device;
    if (name == kLoopbackName) {
      device = LoopbackPort::Create(objects_, &error);
    } else {
      const int fd = OpenDeviceNode(name, &error);
      if (fd < 0) return Fail(error, INVALID_HANDLE_VALUE);
      device = TtyPort::Create(objects_, fd, &error);
    }
    if (!device) return Fail(error, INVALID_HANDLE_VALUE);
    SetLastErrorCode(ERROR_SUCCESS);
    return objects_.Insert(std::move(device));
  }

  BOOL CloseHandle(HANDLE h) override {
    auto object = objects_.Remove(h);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->ObjectKind() == PortDevice::kKind) static_cast<PortDevice*>(object.get())->Close();
    return TRUE;
  }

  DWORD GetLastError() override { return LastErrorCode(); }
  DWORD GetLastSystemError() override { return LastSystemErrorCode(); }

  BOOL SetupComm(HANDLE h, DWORD in, DWORD out) override {
    auto d = Device(h);
    return d ? d->SetupComm(in, out) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL SetCommState(HANDLE h, DCB* dcb) override {
    auto d = Device(h);
    if (!d) return Fail(ERROR_INVALID_HANDLE);
    return dcb ? d->SetCommState(*dcb) : Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override {
    auto d = Device(h);
    if (!d) return Fail(ERROR_INVALID_HANDLE);
    return t ? d->SetCommTimeouts(*t) : Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL SetCommMask(HANDLE h, DWORD mask) override {
    auto d = Device(h);
    return d ? d->SetCommMask(mask) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL WaitCommEvent(HANDLE h, DWORD* mask, OVERLAPPED* ov) override {
    auto d = Device(h);
    return d ? d->WaitCommEvent(mask, ov) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL GetOverlappedResult(HANDLE, OVERLAPPED* ov, DWORD* n, BOOL wait) override {
    if (!ov) return Fail(ERROR_INVALID_PARAMETER);
    if (wait) objects_.Wait(1, &ov->hEvent, false, INFINITE);
    return objects_.Result(ov, n);
  }
  BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) override {
    auto d = Device(h);
    return d ? d->ClearCommError(errors, stat) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL GetCommModemStatus(HANDLE h, DWORD* status) override {
    auto d = Device(h);
    return d ? d->GetCommModemStatus(status) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL EscapeCommFunction(HANDLE h, DWORD func) override {
    auto d = Device(h);
    return d ? d->EscapeCommFunction(func) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL PurgeComm(HANDLE h, DWORD flags) override {
    auto d = Device(h);
    return d ? d->PurgeComm(flags) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override {
    auto d = Device(h);
    return d ? d->ReadFile(buffer, count, done, ov) : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override {
    auto d = Device(h);
    return d ? d->WriteFile(buffer, count, done, ov) : Fail(ERROR_INVALID_HANDLE);
  }

  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR) override {
    return objects_.CreateEvent(manual != FALSE, initial != FALSE);
  }
  BOOL SetEvent(HANDLE h) override {
    return objects_.SetEvent(h) ? TRUE : Fail(ERROR_INVALID_HANDLE);
  }
  BOOL ResetEvent(HANDLE h) override {
    return objects_.ResetEvent(h) ? TRUE : Fail(ERROR_INVALID_HANDLE);
  }
  DWORD WaitForSingleObject(HANDLE h, DWORD ms) override { return objects_.Wait(1, &h, false, ms); }
  DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms) override {
    return objects_.Wait(n, hs, all != FALSE, ms);
  }
  void Sleep(DWORD ms) override {
    if (ms == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  std::shared_ptr<PortDevice> Device(HANDLE h) const { return objects_.FindAs<PortDevice>(h); }

  KernelObjects objects_;
};
}  // namespace

ICommServices& DefaultCommServices() {
  static PosixComm* services = new PosixComm;
  return *services;
}

}  // namespace zyvarn
