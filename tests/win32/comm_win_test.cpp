// kernel32's serial services under Wine, reached through DefaultCommServices,
// on a COM port that is a pseudo-terminal (see far_end.h), and the component
// on the same port.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <zyvarn/platform/comm.h>
#include "common/bounded_wait.h"
#include "common/line_dcb.h"
#include "far_end.h"
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace {

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

class Win32CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestComName().empty()) << "run through scripts/win/with-pty-com.sh";
    ASSERT_TRUE(far_.Connected()) << "no far end on ZV_TEST_FAR_PORT";
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) dev_.CloseHandle(h_);
  }

  HANDLE Open() {
    const std::string path = "\\\\.\\" + TestComName();
    h_ = dev_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    return h_;
  }

  // Reads return at once with what is queued.
  void SetReturnAtOnceTimeouts() {
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 100, 1000};
    ASSERT_TRUE(dev_.SetCommTimeouts(h_, &t));
  }

  DWORD Queued() {
    DWORD errors = 0;
    COMSTAT stat{};
    EXPECT_TRUE(dev_.ClearCommError(h_, &errors, &stat));
    return stat.cbInQue;
  }

  // Waits (bounded) until the device reports n bytes in its receive queue.
  bool WaitQueued(DWORD n) {
    return zvtest::WaitUntil([&] { return Queued() >= n; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(10));
  }

  // One overlapped transfer, awaited with a bound.
  struct Result {
    BOOL ok;
    DWORD count;
  };
  Result Transfer(bool write, void* buf, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = dev_.CreateEventA(nullptr, TRUE, TRUE, nullptr);
    DWORD count = 0;
    BOOL ok =
        write ? dev_.WriteFile(h_, buf, n, &count, &ov) : dev_.ReadFile(h_, buf, n, &count, &ov);
    if (!ok && dev_.GetLastError() == ERROR_IO_PENDING) {
      EXPECT_EQ(dev_.WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
      ok = dev_.GetOverlappedResult(h_, &ov, &count, FALSE);
    }
    dev_.CloseHandle(ov.hEvent);
    return {ok, count};
  }

  ICommServices& dev_ = DefaultCommServices();
  FarEnd far_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST(Win32CommOpen, MissingDeviceIsFileNotFound) {
  ICommServices& dev = DefaultCommServices();
  // COM250 is beyond the names the driver script hands out; the prefix maps
  // no COM name to a port of this machine, COM1 included.
  for (const char* path : {"\\\\.\\COM250", "\\\\.\\COM1", "\\\\.\\NOSUCHPORT"}) {
    HANDLE h = dev.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(dev.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << path;
    if (h != INVALID_HANDLE_VALUE) dev.CloseHandle(h);
  }
}

TEST(Win32CommOpen, ComponentReportsMissingPortWithMessage1) {
  TZyvarn port(nullptr);
  port.SetPort("COM250");
  try {
    port.Open();
    FAIL() << "Open succeeded on a missing port";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Message(), ComMessage(msgNoSuchPort));
  }
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
}

TEST_F(Win32CommTest, QueueSizesLineSettingsAndTimeoutsApply) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE) << dev_.GetLastError();
  EXPECT_TRUE(dev_.SetupComm(h_, 2048, 2048));

  // A Linux pty keeps 8 data bits and no parity whatever it is asked (it
  // never frames bytes); the request itself succeeds. Speed and stop bits
  // are kept. (Odd parity is left out: the pty keeps PARODD without PARENB,
  // a pair Wine's GetCommState does not decode.)
  struct Row {
    const char* name;
    DWORD baud;
    BYTE byteSize, parity, stopBits;
    BYTE keptByteSize, keptParity;
  } rows[] = {
      {"9600 8N1", 9600, 8, NOPARITY, ONESTOPBIT, 8, NOPARITY},
      {"115200 8N1", 115200, 8, NOPARITY, ONESTOPBIT, 8, NOPARITY},
      {"110 8N2", 110, 8, NOPARITY, TWOSTOPBITS, 8, NOPARITY},
      {"1200 7E1", 1200, 7, EVENPARITY, ONESTOPBIT, 8, NOPARITY},
      {"19200 7E2", 19200, 7, EVENPARITY, TWOSTOPBITS, 8, NOPARITY},
      {"57600 6N2", 57600, 6, NOPARITY, TWOSTOPBITS, 8, NOPARITY},
      {"38400 5N1", 38400, 5, NOPARITY, ONESTOPBIT, 8, NOPARITY},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DCB dcb = zvtest::LineDcb(r.baud, r.byteSize, r.parity, r.stopBits);
    ASSERT_TRUE(dev_.SetCommState(h_, &dcb)) << r.baud << " err " << dev_.GetLastError();
    // Read back from the device (Wine asks the tty), not from our copy.
    DCB back{};
    back.DCBlength = sizeof back;
    ASSERT_TRUE(::GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, r.baud);
    EXPECT_EQ(back.ByteSize, r.keptByteSize) << r.baud;
    EXPECT_EQ(back.Parity, r.keptParity) << r.baud;
    EXPECT_EQ(back.StopBits, r.stopBits) << r.baud;
  }

  COMMTIMEOUTS t{MAXDWORD, 0, 0, 100, 1000};
  ASSERT_TRUE(dev_.SetCommTimeouts(h_, &t));
  COMMTIMEOUTS back{};
  ASSERT_TRUE(::GetCommTimeouts(h_, &back));
  EXPECT_EQ(back.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(back.WriteTotalTimeoutConstant, 1000u);
}

TEST_F(Win32CommTest, WrittenBytesReachTheFarEndUnchanged) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE) << dev_.GetLastError();
  SetReturnAtOnceTimeouts();
  std::string bytes = AllByteValues() + "\r\n\n\r" + AllByteValues();
  Result r = Transfer(true, bytes.data(), static_cast<DWORD>(bytes.size()));
  ASSERT_TRUE(r.ok) << dev_.GetLastError();
  EXPECT_EQ(r.count, bytes.size());
  EXPECT_EQ(far_.Receive(bytes.size()), bytes);
}

TEST_F(Win32CommTest, ReadReturnsWhatIsQueuedAndTheRestStaysQueued) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE) << dev_.GetLastError();
  SetReturnAtOnceTimeouts();
  const std::string bytes = AllByteValues();
  ASSERT_TRUE(far_.Send(bytes));
  ASSERT_TRUE(WaitQueued(256)) << "queued " << Queued();

  char first[100];
  Result r = Transfer(false, first, sizeof first);
  ASSERT_TRUE(r.ok) << dev_.GetLastError();
  ASSERT_EQ(r.count, sizeof first);
  EXPECT_EQ(std::string(first, sizeof first), bytes.substr(0, 100));
  EXPECT_EQ(Queued(), 156u);

  char rest[512];
  r = Transfer(false, rest, sizeof rest);
  ASSERT_TRUE(r.ok) << dev_.GetLastError();
  ASSERT_EQ(r.count, 156u);
  EXPECT_EQ(std::string(rest, r.count), bytes.substr(100));
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(Win32CommTest, PurgeDiscardsTheReceiveQueue) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE) << dev_.GetLastError();
  SetReturnAtOnceTimeouts();
  ASSERT_TRUE(far_.Send("stale bytes"));
  ASSERT_TRUE(WaitQueued(11));
  EXPECT_TRUE(dev_.PurgeComm(h_, PURGE_TXCLEAR | PURGE_RXCLEAR));
  EXPECT_EQ(Queued(), 0u);
  ASSERT_TRUE(far_.Send("new"));
  ASSERT_TRUE(WaitQueued(3));
  char buf[16];
  Result r = Transfer(false, buf, sizeof buf);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(buf, r.count), "new");
}

// Modem lines and events on a pty under Wine. A pty has none of its own:
// the test stage answers the modem requests from the far end's control
// file (far_end.h), so the lines behave as a real port's.
TEST_F(Win32CommTest, ModemLinesAndCommEventsWithTheFarEndsLines) {
  FarLines lines;
  ASSERT_TRUE(lines.Available()) << "no modem control file in ZV_TEST_MODEM";
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE) << dev_.GetLastError();
  SetReturnAtOnceTimeouts();

  struct Escape {
    const char* name;
    DWORD function;
    bool dtr, rts;
  } escapes[] = {
      {"SETDTR", SETDTR, true, false},
      {"SETRTS", SETRTS, true, true},
      {"CLRDTR", CLRDTR, false, true},
      {"CLRRTS", CLRRTS, false, false},
  };
  for (const Escape& e : escapes) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(dev_.EscapeCommFunction(h_, e.function)) << dev_.GetLastError();
    EXPECT_EQ(lines.Dtr(), e.dtr);
    EXPECT_EQ(lines.Rts(), e.rts);
  }
  for (DWORD status : {0x00u, 0x10u, 0x30u, 0x40u, 0xF0u}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(lines.SetInputs(status));
    DWORD got = 0xFFFF;
    ASSERT_TRUE(dev_.GetCommModemStatus(h_, &got)) << dev_.GetLastError();
    EXPECT_EQ(got, status);
  }
  ASSERT_TRUE(lines.SetInputs(0));

  // The component's mask, all eight events: a wait with nothing to report
  // stays pending, and ends with the event that happens. Input already
  // queued ends it at once.
  constexpr DWORD kAll = 0x05BD;
  struct Row {
    const char* name;
    std::function<bool()> act;  // what the far end does; null: bytes already queued
    BOOL startedDone;           // WaitCommEvent's own result
    DWORD events;
  } rows[] = {
      {"bytes", [&] { return far_.Send("x"); }, FALSE, EV_RXCHAR},
      {"cts", [&] { return lines.SetInputs(MS_CTS_ON); }, FALSE, EV_CTS},
      {"dsr and rlsd", [&] { return lines.SetInputs(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON); }, FALSE,
       EV_DSR | EV_RLSD},
      {"ring and all off", [&] { return lines.SetInputs(MS_RING_ON); }, FALSE,
       EV_RING | EV_CTS | EV_DSR | EV_RLSD},
      {"queued", nullptr, TRUE, EV_RXCHAR},
  };
  EXPECT_TRUE(dev_.SetCommMask(h_, kAll));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.act) {
      ASSERT_TRUE(dev_.PurgeComm(h_, PURGE_RXCLEAR));
    } else {
      ASSERT_TRUE(far_.Send("y"));
      ASSERT_TRUE(WaitQueued(1));
    }
    OVERLAPPED ov{};
    ov.hEvent = dev_.CreateEventA(nullptr, TRUE, TRUE, nullptr);
    DWORD mask = 0xFFFF;
    const BOOL done = dev_.WaitCommEvent(h_, &mask, &ov);
    EXPECT_EQ(done, r.startedDone);
    if (!done) {
      ASSERT_EQ(dev_.GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      EXPECT_EQ(dev_.WaitForSingleObject(ov.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
      ASSERT_TRUE(lines.WaitLinesRead());
      ASSERT_TRUE(r.act());
      ASSERT_EQ(dev_.WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
      DWORD n = 0;
      ASSERT_TRUE(dev_.GetOverlappedResult(h_, &ov, &n, FALSE)) << dev_.GetLastError();
    }
    EXPECT_EQ(mask, r.events);
    dev_.CloseHandle(ov.hEvent);
  }

  // A new mask ends a pending wait, a moment later, from Wine's own thread:
  // the OVERLAPPED must stay valid until its event is signalled.
  ASSERT_TRUE(dev_.PurgeComm(h_, PURGE_RXCLEAR));
  OVERLAPPED ov{};
  ov.hEvent = dev_.CreateEventA(nullptr, TRUE, TRUE, nullptr);
  DWORD mask = 0xFFFF;
  ASSERT_FALSE(dev_.WaitCommEvent(h_, &mask, &ov));
  ASSERT_EQ(dev_.GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_TRUE(dev_.SetCommMask(h_, 0));
  ASSERT_EQ(dev_.WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  dev_.CloseHandle(ov.hEvent);

  // No sharing is not enforced on a device: a second open succeeds, so
  // "port busy" cannot be shown under Wine.
  const std::string path = "\\\\.\\" + TestComName();
  HANDLE second = dev_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  if (second != INVALID_HANDLE_VALUE) dev_.CloseHandle(second);
}

// The component on the real kernel32: settings, WriteText and ReadText.
TEST_F(Win32CommTest, ComponentWritesAndReadsText) {
  TZyvarn port(nullptr);
  port.SetPort(TestComName());
  port.SetBaudRate(br115200);
  ASSERT_NO_THROW(port.Open());
  ASSERT_TRUE(port.IsOpen());

  DCB back{};
  back.DCBlength = sizeof back;
  ASSERT_TRUE(::GetCommState(port.Handle(), &back));
  EXPECT_EQ(back.BaudRate, 115200u);
  EXPECT_EQ(back.ByteSize, 8);
  port.SetBaudRate(br9600);  // pushed while open
  ASSERT_TRUE(::GetCommState(port.Handle(), &back));
  EXPECT_EQ(back.BaudRate, 9600u);

  const std::string out = std::string("AT\r") + AllByteValues();
  EXPECT_EQ(port.WriteText(out), static_cast<std::int32_t>(out.size()));
  EXPECT_EQ(far_.Receive(out.size()), out);

  const std::string in = std::string("OK\r\n") + AllByteValues();
  ASSERT_TRUE(far_.Send(in));
  zvtest::WaitUntil([&] { return port.PendingInput() >= static_cast<std::int32_t>(in.size()); },
                    std::chrono::seconds(10), std::chrono::milliseconds(10));
  ASSERT_EQ(port.PendingInput(), static_cast<std::int32_t>(in.size()));
  std::string got;
  EXPECT_EQ(port.ReadText(got, static_cast<std::int32_t>(in.size())),
            static_cast<std::int32_t>(in.size()));
  EXPECT_EQ(got, in);

  EXPECT_NO_THROW(port.Close());
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
