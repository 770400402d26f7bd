/*
 * Holds the simulated serial device to the Win32 communication rules the component relies on. A
 * test opens the port, starts services through the handle, then plays the far end or the hardware
 * with calls such as Feed, SetModemStatus or Unplug. A service that cannot finish returns FALSE
 * with ERROR_IO_PENDING; its event and GetOverlappedResult later tell how it ended. The tests run
 * on one thread and probe with zero-time waits, so completion must already be visible when the
 * triggering call returns.
 */
#include <zyvarn/sim/sim_comm.h>

#include <gtest/gtest.h>

using namespace zyvarn;

namespace {
// Unescaped this is \\.\COM2, the device form of the name. A SimComm built without arguments
// answers to it but not to plain COM2.
const char* kPath = "\\\\.\\COM2";

HANDLE Open(SimComm& sim) {
  return sim.CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
}

struct Overlapped : OVERLAPPED {
  // The event is manual-reset and starts set, so a timeout after starting a service shows that the
  // service reset it.
  explicit Overlapped(SimComm& sim) : OVERLAPPED{} {
    hEvent = sim.CreateEventA(nullptr, TRUE, TRUE, nullptr);
  }
};
}  // namespace

TEST(SimComm, OpenFailuresGiveWin32Errors) {
  SimComm sim;
  struct Row {
    const char* name;
    const char* path;
    bool busy;
    DWORD error;
  } rows[] = {
      {"another port", "\\\\.\\COM3", false, ERROR_FILE_NOT_FOUND},
      {"no device prefix", "COM2", false, ERROR_FILE_NOT_FOUND},
      {"the port, held elsewhere", kPath, true, ERROR_ACCESS_DENIED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set for each row, so that a row does not inherit the busy state of the one before.
    sim.SetBusy(r.busy);
    EXPECT_EQ(sim.CreateFileA(r.path, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim.GetLastError(), r.error) << r.path;
  }
  sim.SetBusy(false);
  HANDLE h = Open(sim);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(sim), INVALID_HANDLE_VALUE) << "no sharing";
  EXPECT_EQ(sim.GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(sim.CloseHandle(h));
  EXPECT_FALSE(sim.IsOpen());
}

TEST(SimComm, RecordsCallsWithArguments) {
  SimComm sim;
  HANDLE h = Open(sim);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(sim.SetCommState(h, &dcb));
  ASSERT_TRUE(sim.EscapeCommFunction(h, CLRDTR));
  auto calls = sim.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].service, "CreateFileA");
  EXPECT_EQ(calls[0].text, kPath);
  // The DCB flags as one word: fBinary is 0x1, fParity 0x2, DTR enable 0x10 and RTS enable 0x1000,
  // together 0x1013.
  EXPECT_EQ(calls[1].args.at(0), 0x1013u);
  EXPECT_EQ(calls[2].args.at(0), CLRDTR);
  // SetCommState raised both lines through the enable settings; CLRDTR then dropped DTR alone.
  EXPECT_TRUE(sim.Rts());
  EXPECT_FALSE(sim.Dtr());
}

TEST(SimComm, WaitCommEventCompletesOnFeedAndOnNewMask) {
  SimComm sim;
  HANDLE h = Open(sim);
  Overlapped ov(sim);
  DWORD mask = 0xFFFF;
  ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR | EV_CTS));
  // The pending wait keeps the addresses of mask and ov and writes to them when Feed completes it,
  // so both must stay alive until then.
  EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
  EXPECT_EQ(sim.GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
  sim.Feed("abc");
  EXPECT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(mask, EV_RXCHAR);

  // Events seen while no wait is pending are kept for the next wait.
  sim.SetModemStatus(MS_CTS_ON | MS_DSR_ON);  // DSR is not watched
  // TRUE at once, since the CTS change was already recorded; the mask leaves out DSR, which
  // SetCommMask did not ask for.
  EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
  EXPECT_EQ(mask, EV_CTS);

  EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
  // Setting a new mask ends a pending wait successfully with an empty event mask, which lets a
  // monitor thread be released without any line event.
  ASSERT_TRUE(sim.SetCommMask(h, 0));
  EXPECT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(mask, 0u);
  DWORD n;
  EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
}

TEST(SimComm, PendingTransfersEndOnPurgeAndFailWhenAwaited) {
  SimComm sim;
  HANDLE h = Open(sim);
  // The third value is the total read limit in milliseconds; with it, a read on an empty queue
  // stays pending.
  COMMTIMEOUTS t{0, 0, 1000, 0, 0};
  sim.SetCommTimeouts(h, &t);
  Overlapped rd(sim), wr(sim);
  char buf[8];
  DWORD n = 0;
  EXPECT_FALSE(sim.ReadFile(h, buf, 8, &n, &rd));
  EXPECT_EQ(sim.GetLastError(), ERROR_IO_PENDING);
  // Without the hold the write could finish at once and leave nothing for the purge to abort.
  sim.HoldWrites(true);
  EXPECT_FALSE(sim.WriteFile(h, "xy", 2, &n, &wr));
  EXPECT_EQ(sim.PendingWrites(), 1u);
  ASSERT_TRUE(sim.PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
  // An aborted transfer still signals its event, so a waiter wakes up; the failure shows in the
  // result.
  for (OVERLAPPED* ov : {static_cast<OVERLAPPED*>(&rd), static_cast<OVERLAPPED*>(&wr)}) {
    EXPECT_EQ(sim.WaitForSingleObject(ov->hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(sim.GetOverlappedResult(h, ov, &n, FALSE));
    EXPECT_EQ(sim.GetLastError(), ERROR_OPERATION_ABORTED);
  }
  EXPECT_EQ(sim.Sent(), "");
}

TEST(SimComm, ReadTimeoutsRules) {
  SimComm sim;
  HANDLE h = Open(sim);
  Overlapped ov(sim);
  char buf[16];
  DWORD n = 0;
  // MAXDWORD as the interval with both totals zero means a read returns at once with whatever is
  // queued, even nothing, and still succeeds.
  COMMTIMEOUTS atOnce{MAXDWORD, 0, 0, 0, 0};
  sim.SetCommTimeouts(h, &atOnce);
  EXPECT_TRUE(sim.ReadFile(h, buf, 16, &n, &ov));
  EXPECT_EQ(n, 0u);
  sim.Feed("abcd");
  EXPECT_TRUE(sim.ReadFile(h, buf, 16, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "abcd");

  COMMTIMEOUTS total{0, 0, 500, 0, 0};
  sim.SetCommTimeouts(h, &total);
  // Six bytes are asked for: 1234 is too few and the read stays pending, then 5678 makes eight, of
  // which six are delivered and two stay queued.
  EXPECT_FALSE(sim.ReadFile(h, buf, 6, &n, &ov));
  sim.Feed("1234");
  EXPECT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
  sim.Feed("5678");
  ASSERT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(std::string(buf, n), "123456");
  EXPECT_EQ(sim.Queued(), 2u);

  EXPECT_FALSE(sim.ReadFile(h, buf, 6, &n, &ov));
  // Ends the read as if its time had run out, without the test waiting for it. A timed-out read
  // succeeds with the bytes it has, here the two left over.
  sim.ExpireReads();
  ASSERT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(std::string(buf, n), "78");
}

TEST(SimComm, UnplugFailsPendingWaitAndLaterServices) {
  SimComm sim;
  HANDLE h = Open(sim);
  Overlapped ov(sim);
  DWORD mask;
  sim.SetCommMask(h, EV_RXCHAR);
  EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
  sim.Unplug();
  EXPECT_EQ(sim.WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  DWORD n;
  EXPECT_FALSE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
  // With the device gone a new wait must fail outright; a pending one would leave its caller
  // waiting for events that cannot come.
  EXPECT_NE(sim.GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(sim.EscapeCommFunction(h, SETDTR));
  // The handle must still close after the unplugging. Opening again then reports a missing port,
  // not a busy one.
  EXPECT_TRUE(sim.CloseHandle(h));
  EXPECT_EQ(Open(sim), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SimComm, FailServiceMakesThatServiceFail) {
  SimComm sim;
  HANDLE h = Open(sim);
  sim.FailService("SetupComm", ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(sim.SetupComm(h, 1, 1));
  EXPECT_EQ(sim.GetLastError(), ERROR_INVALID_PARAMETER);
  // The failure is tied to the named service, so others on the same handle keep working.
  EXPECT_TRUE(sim.PurgeComm(h, PURGE_RXCLEAR));
  sim.RestoreService("SetupComm");
  EXPECT_TRUE(sim.SetupComm(h, 1, 1));
}
