// Shared pieces of the device-layer tests: an open port through the
// platform's services, and overlapped requests with their events. The pty
// pair (PtyPair: the test keeps its own descriptor of the slave, for reading
// settings back, and drives the master), the bound and processor time
// (ProcessCpuTime) are the test-support library's.
//
// The header stays clear of <termios.h>, so a test may include
// <asm/termbits.h> to read settings back with TCGETS2.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <zyvarn/platform/comm.h>
#include "common/bounded_wait.h"
#include "common/cpu_time.h"
#include "common/line_dcb.h"
#include "common/pty_pair.h"

using namespace zyvarn;

namespace zvtest {

// Bound for anything that must happen: long enough never to fail on a slow
// machine, short enough that a hang fails the test instead of the run.
constexpr DWORD kPatienceMs = static_cast<DWORD>(kPatience.count());

inline ICommServices& Services() { return DefaultCommServices(); }

inline std::string PathOf(const std::string& name) { return "\\\\.\\" + name; }

inline HANDLE OpenPort(const std::string& name) {
  return Services().CreateFileA(PathOf(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// An overlapped request with its own manual-reset event, initially set.
struct Request : OVERLAPPED {
  Request() : OVERLAPPED{} { hEvent = Services().CreateEventA(nullptr, TRUE, TRUE, nullptr); }
  ~Request() {
    // The port still writes into a pending request; letting it go out of
    // scope would corrupt the stack. Only a test that failed half-way gets
    // here, and stopping at once keeps its report readable.
    DWORD n = 0;
    if (!Services().GetOverlappedResult(nullptr, this, &n, FALSE) &&
        Services().GetLastError() == ERROR_IO_INCOMPLETE) {
      std::fprintf(stderr, "a request left pending at the end of its scope\n");
      std::abort();
    }
    Services().CloseHandle(hEvent);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool Signalled(DWORD ms = 0) {
    return Services().WaitForSingleObject(hEvent, ms) == WAIT_OBJECT_0;
  }
  // Waits (bounded) for completion; false when it never came.
  bool Done() { return Signalled(kPatienceMs); }
  // The outcome: TRUE/FALSE, with the count and the error.
  BOOL Result(DWORD* count, DWORD* error = nullptr) {
    BOOL ok = Services().GetOverlappedResult(nullptr, this, count, FALSE);
    if (error) *error = ok ? 0 : Services().GetLastError();
    return ok;
  }
};

using zvtest::LineDcb;

inline COMMTIMEOUTS Timeouts(DWORD interval, DWORD multiplier, DWORD constant,
                             DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
  return COMMTIMEOUTS{interval, multiplier, constant, writeMultiplier, writeConstant};
}

// An open, configured port: the component's own opening steps, with raw
// 9600 8N1 and reads that return at once.
class OpenedPort {
 public:
  explicit OpenedPort(const std::string& name, DWORD queue = 4096) {
    handle_ = OpenPort(name);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DCB dcb = LineDcb();
    COMMTIMEOUTS t = Timeouts(MAXDWORD, 0, 0);
    configured_ = Services().SetupComm(handle_, queue, queue) &&
                  Services().SetCommState(handle_, &dcb) && Services().SetCommTimeouts(handle_, &t);
  }
  ~OpenedPort() { Close(); }
  OpenedPort(const OpenedPort&) = delete;
  OpenedPort& operator=(const OpenedPort&) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && configured_; }
  HANDLE h() const { return handle_; }
  bool Close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    BOOL ok = Services().CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }
  bool SetTimeouts(COMMTIMEOUTS t) { return Services().SetCommTimeouts(handle_, &t) != FALSE; }

  // Reads what is queued now (needs at-once timeouts).
  std::string ReadNow(DWORD max = 65536) {
    std::string buf(max, '\0');
    Request r;
    DWORD n = 0;
    if (!Services().ReadFile(handle_, buf.data(), max, &n, &r)) return "<read failed>";
    buf.resize(n);
    return buf;
  }
  // Writes and waits (bounded) for the write to finish; the count taken.
  DWORD WriteAll(const std::string& bytes) {
    Request r;
    DWORD n = 0;
    if (Services().WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &r))
      return n;
    if (Services().GetLastError() != ERROR_IO_PENDING) return 0;
    if (!r.Done()) {
      // The request must not die while the port still owns it.
      Services().PurgeComm(handle_, PURGE_TXABORT);
      r.Done();
      return 0;
    }
    r.Result(&n);
    return n;
  }
  // Waits (bounded) until at least n bytes are queued for reading.
  bool WaitInQueue(DWORD n) {
    DWORD q = 0;
    WaitUntil([&] {
      q = InQueue();
      return q == MAXDWORD || q >= n;
    });
    return q != MAXDWORD && q >= n;
  }
  DWORD InQueue() {
    COMSTAT st{};
    DWORD errors = 0;
    if (!Services().ClearCommError(handle_, &errors, &st)) return MAXDWORD;
    return st.cbInQue;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool configured_ = false;
};

// A test on a fresh pty: the port opened on its slave (OpenedPort, with a
// receive queue of queue_, which a derived constructor may change), its
// master for the test to drive as the far end.
class PortOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    port_ = std::make_unique<OpenedPort>(pty_.name, queue_);
    ASSERT_TRUE(port_->ok());
  }
  HANDLE h() { return port_->h(); }

  DWORD queue_ = 4096;
  PtyPair pty_;
  std::unique_ptr<OpenedPort> port_;
};

// Every byte value, in order.
inline std::string AllBytes() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return s;
}

// A long pattern that shows any lost, repeated or reordered block.
inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x12345678u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zvtest
