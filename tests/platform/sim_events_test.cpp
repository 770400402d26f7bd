// The simulated device's event rules where they meet the ports of the
// Linux device layer: input queued before a mask that asks for EV_RXCHAR is
// reported by the next wait, and the 80 % mark of the receive queue.
#include <zyvarn/sim/sim_comm.h>

#include <gtest/gtest.h>

using namespace zyvarn;

namespace {
const char* kPath = "\\\\.\\COM2";

struct Port {
  SimComm sim;
  HANDLE h = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  DWORD mask = 0;
  Port() {
    h = sim.CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    ov.hEvent = sim.CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Port() {
    if (sim.WaitPending()) sim.SetCommMask(h, 0);
    sim.CloseHandle(ov.hEvent);
    sim.CloseHandle(h);
  }
  // 1: ended at once, 0: pending, -1: refused.
  int Wait() {
    mask = 0;
    if (sim.WaitCommEvent(h, &mask, &ov)) return 1;
    return sim.GetLastError() == ERROR_IO_PENDING ? 0 : -1;
  }
};
}  // namespace

TEST(SimEvents, InputQueuedBeforeAMaskThatAsksForItIsReportedByTheNextWait) {
  struct Case {
    const char* what;
    DWORD mask;
    bool reported;
  } cases[] = {
      {"EV_RXCHAR", EV_RXCHAR, true},
      {"EV_RXCHAR among others", EV_RXCHAR | EV_TXEMPTY | EV_CTS, true},
      {"a mask without EV_RXCHAR", EV_TXEMPTY | EV_RX80FULL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Port p;
    ASSERT_NE(p.h, INVALID_HANDLE_VALUE);
    p.sim.Feed("queued");  // no mask yet: no event
    ASSERT_TRUE(p.sim.SetCommMask(p.h, c.mask));
    if (c.reported) {
      ASSERT_EQ(p.Wait(), 1);
      EXPECT_EQ(p.mask, DWORD{EV_RXCHAR});
      EXPECT_EQ(p.Wait(), 0) << "reported once";
    } else {
      EXPECT_EQ(p.Wait(), 0);
    }
  }
}

TEST(SimEvents, ANewMaskOnAnEmptyQueueReportsNothing) {
  Port p;
  ASSERT_TRUE(p.sim.SetCommMask(p.h, EV_RXCHAR));
  EXPECT_EQ(p.Wait(), 0);
  p.sim.Feed("x");
  EXPECT_EQ(p.mask, DWORD{EV_RXCHAR}) << "the arrival ends the pending wait";
}

TEST(SimEvents, CrossingEightyPercentOfTheQueueRaisesRx80FullOnce) {
  Port p;
  ASSERT_TRUE(p.sim.SetupComm(p.h, 100, 100));
  ASSERT_TRUE(p.sim.SetCommMask(p.h, EV_RXCHAR | EV_RX80FULL));
  struct Step {
    const char* name;
    std::size_t bytes;
    DWORD events;
  } steps[] = {{"79 bytes: below the mark", 79, EV_RXCHAR},
               {"the 80th byte: at the mark", 1, EV_RXCHAR | EV_RX80FULL},
               {"5 more: past the mark, not raised again", 5, EV_RXCHAR}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(p.Wait(), 0);
    p.sim.Feed(std::string(s.bytes, 'a'));
    EXPECT_EQ(p.mask, s.events) << s.bytes;
  }
}
