// WaitCommEvent on a pseudo-terminal, the far end going away, and an idle
// port that must not spin.
#include <thread>

#include "port_fixture.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
constexpr DWORD kAllEvents =
    EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RING | EV_RX80FULL;

class Events : public PortOnPty {
 protected:
  void SetUp() override {
    PortOnPty::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Services().SetCommMask(h(), kAllEvents));
  }

  // Starts a wait; true when it went pending (mask_ is then filled later).
  bool StartWait(Request& r) {
    mask_ = 0;
    if (Services().WaitCommEvent(h(), &mask_, &r)) return false;
    EXPECT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    return true;
  }
  // The events of one wait that must end (at once or later).
  DWORD NextEvents() {
    Request r;
    if (StartWait(r) && !r.Done()) {
      Services().SetCommMask(h(), 0);  // end it before the request goes
      r.Done();
      return 0xDEAD;
    }
    DWORD n = 0;
    if (!r.Result(&n)) return 0xBAD;
    return mask_;
  }

  DWORD mask_ = 0;
};

class SmallQueue : public Events {
 protected:
  SmallQueue() { queue_ = 100; }
};
}  // namespace

TEST_F(Events, ArrivalEndsAPendingWaitWithRxChar) {
  Request r;
  ASSERT_TRUE(StartWait(r));
  EXPECT_FALSE(r.Signalled(50));
  ASSERT_TRUE(pty_.Send("x"));
  ASSERT_TRUE(r.Done());
  DWORD n = 0;
  ASSERT_TRUE(r.Result(&n));
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
}

TEST_F(Events, UnreadInputDoesNotRaiseRxCharAgain) {
  ASSERT_TRUE(pty_.Send("abc"));
  EXPECT_EQ(NextEvents(), DWORD{EV_RXCHAR});
  // The bytes stay queued; only new ones are a new event. (A port that
  // reported readiness instead of arrival would spin its monitor here.)
  Request r;
  ASSERT_TRUE(StartWait(r));
  EXPECT_FALSE(r.Signalled(200));
  ASSERT_TRUE(pty_.Send("d"));
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
  EXPECT_EQ(port_->ReadNow(), "abcd");
}

TEST_F(Events, WriteThatLeavesRaisesTxEmpty) {
  EXPECT_EQ(port_->WriteAll("hello"), 5u);
  EXPECT_EQ(NextEvents(), DWORD{EV_TXEMPTY});
  EXPECT_EQ(pty_.Receive(5), "hello");
}

TEST_F(Events, EventsWithNoWaitPendingAreKeptUntilTheNextWait) {
  ASSERT_TRUE(pty_.Send("a"));
  ASSERT_TRUE(port_->WaitInQueue(1));
  EXPECT_EQ(port_->WriteAll("b"), 1u);
  Request r;
  EXPECT_FALSE(StartWait(r)) << "history ends the wait at once";
  EXPECT_TRUE(r.Signalled());
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR | EV_TXEMPTY});
  // Taken once: the next wait pends.
  Request r2;
  EXPECT_TRUE(StartWait(r2));
  ASSERT_TRUE(Services().SetCommMask(h(), kAllEvents));
  ASSERT_TRUE(r2.Done());
}

TEST_F(Events, SetCommMaskClearsTheHistoryAndEndsAPendingWait) {
  EXPECT_EQ(port_->WriteAll("b"), 1u);
  ASSERT_EQ(pty_.Receive(1), "b");
  ASSERT_TRUE(Services().SetCommMask(h(), kAllEvents));
  Request r;
  ASSERT_TRUE(StartWait(r)) << "the history went with the new mask";
  mask_ = 0xFFFF;
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(r.Signalled());
  DWORD n = 0;
  EXPECT_TRUE(r.Result(&n));
  EXPECT_EQ(mask_, 0u);
}

TEST_F(Events, InputQueuedBeforeTheMaskIsReportedByTheNextWait) {
  // A sender held back by the full queue sends nothing more, so input that
  // came before the mask must not wait for another byte to be noticed.
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(pty_.Send("queued"));
  ASSERT_TRUE(port_->WaitInQueue(6));
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  Request r;
  EXPECT_FALSE(StartWait(r)) << "reported at once";
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
  ASSERT_TRUE(Services().SetCommMask(h(), EV_TXEMPTY));
  Request r2;
  EXPECT_TRUE(StartWait(r2)) << "only a mask with EV_RXCHAR asks for it";
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(r2.Done());
}

TEST_F(Events, WaitsThatCannotBeTakenFailAtOnce) {
  Request r1, r2;
  ASSERT_TRUE(StartWait(r1));
  DWORD mask = 0;
  EXPECT_FALSE(Services().WaitCommEvent(h(), &mask, &r2)) << "a second wait";
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(r2.Signalled()) << "a refused wait leaves its event reset";
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(r1.Done());
  EXPECT_FALSE(Services().WaitCommEvent(h(), &mask, &r2)) << "no mask";
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Events, EventsOutsideTheMaskAreNotReported) {
  ASSERT_TRUE(Services().SetCommMask(h(), EV_TXEMPTY));
  ASSERT_TRUE(pty_.Send("a"));
  ASSERT_TRUE(port_->WaitInQueue(1));
  Request r;
  ASSERT_TRUE(StartWait(r));
  EXPECT_FALSE(r.Signalled(100));
  EXPECT_EQ(port_->WriteAll("b"), 1u);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(mask_, DWORD{EV_TXEMPTY});
}

TEST_F(SmallQueue, InputReachingEightyPercentRaisesRx80Full) {
  // SetupComm(100): 80 queued bytes are 80 %.
  ASSERT_TRUE(pty_.Send(std::string(79, 'a')));
  ASSERT_TRUE(port_->WaitInQueue(79));
  EXPECT_EQ(NextEvents() & EV_RX80FULL, 0u);
  ASSERT_TRUE(pty_.Send("b"));
  DWORD seen = 0;
  for (int i = 0; i < 5 && !(seen & EV_RX80FULL); ++i) seen |= NextEvents();
  EXPECT_EQ(seen, DWORD{EV_RXCHAR | EV_RX80FULL});
  // Already above the mark: more input is only EV_RXCHAR.
  ASSERT_TRUE(pty_.Send("c"));
  EXPECT_EQ(NextEvents(), DWORD{EV_RXCHAR});
}

TEST_F(Events, AnIdlePortCostsNoProcessorTime) {
  Request r;
  ASSERT_TRUE(StartWait(r));
  const auto before = ProcessCpuTime();
  EXPECT_FALSE(r.Signalled(1000));
  const auto used = ProcessCpuTime() - before;
  EXPECT_LT(used, std::chrono::milliseconds(50)) << "a waiting port must sleep, not poll";
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(r.Done());
}

TEST_F(Events, UnreadInputCostsNoProcessorTime) {
  ASSERT_TRUE(pty_.Send(std::string(1000, 'z')));
  ASSERT_TRUE(port_->WaitInQueue(1000));
  Request r;
  // The arrival may or may not be reported yet; then nothing more happens.
  if (StartWait(r)) {
    ASSERT_TRUE(r.Done());
  }
  Request r2;
  ASSERT_TRUE(StartWait(r2));
  const auto before = ProcessCpuTime();
  EXPECT_FALSE(r2.Signalled(1000));
  EXPECT_LT(ProcessCpuTime() - before, std::chrono::milliseconds(50));
  ASSERT_TRUE(Services().SetCommMask(h(), 0));
  ASSERT_TRUE(r2.Done());
}

TEST_F(Events, FarEndClosingEndsEverythingWithoutSpinning) {
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request read, wait;
  std::string buf(100, '\0');
  DWORD done = 0;
  ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 100, &done, &read));
  ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(pty_.Send("part of a stream"));
  // EV_RXCHAR for the part, kept or still to come.
  if (StartWait(wait)) {
    ASSERT_TRUE(wait.Done());
  }
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
  ASSERT_TRUE(StartWait(wait));

  pty_.CloseMaster();
  for (Request* r : {&read, &wait}) {
    ASSERT_TRUE(r->Done());
    DWORD count = 0, error = 0;
    EXPECT_FALSE(r->Result(&count, &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
  }

  // Later calls fail at once. A failed wait leaves its event reset, so a
  // monitor that ignores the result blocks instead of re-reading the last
  // completion.
  Request again;
  DWORD mask = 0;
  EXPECT_FALSE(Services().WaitCommEvent(h(), &mask, &again));
  EXPECT_NE(Services().GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(again.Signalled());
  EXPECT_FALSE(Services().ReadFile(h(), buf.data(), 100, &done, &again));
  EXPECT_NE(Services().GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(Services().WriteFile(h(), "x", 1, &done, &again));
  EXPECT_NE(Services().GetLastError(), ERROR_IO_PENDING);
  COMSTAT st{};
  DWORD errors = 0;
  EXPECT_FALSE(Services().ClearCommError(h(), &errors, &st));
  EXPECT_FALSE(Services().EscapeCommFunction(h(), CLRDTR));

  const auto before = ProcessCpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(ProcessCpuTime() - before, std::chrono::milliseconds(50))
      << "a gone device must not spin";
  EXPECT_TRUE(port_->Close());
}
