// The component on the real kernel32 under Wine, in each delivery mode, on a
// COM port that is a pseudo-terminal with a real far end: socat on the
// pty's master side, and the modem lines through the pty modem library
// (far_end.h). Each test gets a port of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bounded_wait.h"
#include "common/cpu_time.h"
#include "common/expect_com_message.h"
#include "common/port_handlers.h"
#include "common/serve_until.h"
#include "common/watchdog.h"
#include "comthread.h"
#include "far_end.h"
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

using namespace std::chrono_literals;
using zvtest::ServeUntil;
using zvtest::Watchdog;

namespace {

const char* ModeName(TSyncMethod m) {
  switch (m) {
    case smThreadSync: return "smThreadSync";
    case smWindowSync: return "smWindowSync";
    case smNone: return "smNone";
  }
  return "?";
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class Win32Component : public ::testing::TestWithParam<TSyncMethod> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestComName().empty()) << "run through scripts/win/with-pty-com.sh";
    ASSERT_TRUE(far_.Connected()) << "no far end on ZV_TEST_FAR_PORT";
    ASSERT_TRUE(lines_.Available()) << "no modem control file in ZV_TEST_MODEM";
    port_.SetPort(TestComName());
    port_.SetBaudRate(br115200);
    port_.SetSyncMethod(GetParam());
    Application->SetShowExceptionHook(
        [this](const Exception& e) { Record("shown:" + e.Message()); });
  }
  void TearDown() override { Application->SetShowExceptionHook(nullptr); }

  void Record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  std::size_t Received() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::string TakeReceived() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  // The receive handler reads what the notifier reports.
  void ReadOnRxChar() {
    port_.OnRxChar = [this](TObject*, int n) {
      std::string s;
      port_.ReadText(s, n);
      std::lock_guard lock(mutex_);
      received_ += s;
    };
  }
  void WatchLines() {
    zvtest::RecordLineEvents(port_, [this](std::string entry) { Record(std::move(entry)); });
  }
  // Until a wait watching the lines is pending (FarLines::WaitLinesRead),
  // serving the main thread meanwhile: the monitor may be handing it a
  // delivery before it can wait again.
  bool WaitLinesPolled() {
    const DWORD start = lines_.Reads();
    return ServeUntil([&] { return lines_.Reads() - start >= FarLines::kPolls; }, 20s);
  }
  // Pumps the main thread (where smThreadSync and smWindowSync deliver)
  // until the log holds `entries`.
  bool WaitForLog(const std::vector<std::string>& entries) {
    return ServeUntil([&] { return Log() == entries; }, 20s);
  }

  FarEnd far_;
  FarLines lines_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::string received_;
  TZyvarn port_{nullptr};  // last: handlers may run while it closes
};

INSTANTIATE_TEST_SUITE_P(Modes, Win32Component,
                         ::testing::Values(smThreadSync, smWindowSync, smNone),
                         [](const auto& info) { return std::string(ModeName(info.param)); });

// Every byte the far end sends reaches OnRxChar, read with ReadText, in
// order; what the program writes reaches the far end.
TEST_P(Win32Component, AMebibyteEachWayArrivesIntact) {
  Watchdog dog(180s);
  ReadOnRxChar();
  ASSERT_NO_THROW(port_.Open());
  const std::string in = RandomBytes(1 << 20, 1);
  std::thread sender([&] { far_.Send(in); });
  const bool all = ServeUntil([&] { return Received() >= in.size(); }, 120s);
  sender.join();
  ASSERT_TRUE(all) << "received " << Received() << " of " << in.size();
  EXPECT_TRUE(TakeReceived() == in) << "bytes lost, added or reordered";

  const std::string out = RandomBytes(64 << 10, 2);
  std::string back;
  std::thread receiver([&] { back = far_.Receive(out.size(), 60000); });
  EXPECT_EQ(port_.WriteText(out), static_cast<std::int32_t>(out.size()));
  receiver.join();
  EXPECT_TRUE(back == out) << "far end got " << back.size() << " of " << out.size();
  EXPECT_NO_THROW(port_.Close());
}

// CTS, DSR, RLSD and RING changes at the far end reach their handlers with
// the level at the time; DTR and RTS set by the component reach the far end.
TEST_P(Win32Component, ModemLinesReachTheHandlersAndTheFarEnd) {
  Watchdog dog(120s);
  WatchLines();
  ASSERT_NO_THROW(port_.Open());
  EXPECT_TRUE(lines_.Dtr()) << "opening raises DTR";
  EXPECT_TRUE(lines_.Rts()) << "opening raises RTS";
  // A write first: Wine then ends the pending wait with EV_TXEMPTY, and
  // the changes below must still be seen by the waits that follow.
  EXPECT_EQ(port_.WriteText("AT\r"), 3);
  EXPECT_EQ(far_.Receive(3), "AT\r");

  // Each change waits until the monitor's next wait has read its starting
  // lines: Wine reports only changes made while a wait is pending.
  ASSERT_TRUE(WaitLinesPolled());
  ASSERT_TRUE(lines_.SetInputs(MS_CTS_ON));
  ASSERT_TRUE(WaitForLog({"cts:1"})) << ::testing::PrintToString(Log());
  ASSERT_TRUE(WaitLinesPolled());
  ASSERT_TRUE(lines_.SetInputs(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
  ASSERT_TRUE(WaitForLog({"cts:1", "dsr:1", "rlsd:1"})) << ::testing::PrintToString(Log());
  ClearLog();
  ASSERT_TRUE(WaitLinesPolled());
  ASSERT_TRUE(lines_.SetInputs(MS_RING_ON));
  ASSERT_TRUE(WaitForLog({"ring", "cts:0", "dsr:0", "rlsd:0"})) << ::testing::PrintToString(Log());
  EXPECT_EQ(port_.ReadLineSignals(), (TLineSignals{lsRing}));

  port_.SetRtsLine(false);
  EXPECT_FALSE(lines_.Rts());
  EXPECT_TRUE(lines_.Dtr());
  port_.SetDtrLine(false);
  EXPECT_FALSE(lines_.Dtr());
  port_.SetRtsLine(true);
  EXPECT_TRUE(lines_.Rts());
  EXPECT_NO_THROW(port_.Close());
  EXPECT_FALSE(lines_.Dtr()) << "closing lowers DTR";
  EXPECT_FALSE(lines_.Rts()) << "closing lowers RTS";
}

// Close ends a monitor that is in the middle of a delivery: waiting for the
// main thread (smThreadSync), sending to the hidden window (smWindowSync),
// or inside a slow handler (smNone), while the far end keeps sending.
TEST_P(Win32Component, CloseWhileADeliveryIsPendingNeverDeadlocks) {
  Watchdog dog(120s);
  port_.OnRxChar = [this](TObject*, int n) {
    std::string s;
    port_.ReadText(s, n);
    Record("rx");
    ::Sleep(20);
  };
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) far_.TrySend(std::string(64, 'x'), 50);
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_THROW(port_.Open());
    // Bytes are queued and the monitor has been woken: its delivery waits
    // for a main thread that does not take messages now.
    zvtest::WaitUntil([&] { return port_.PendingInput() != 0; }, std::chrono::seconds(5),
                      std::chrono::milliseconds(5));
    ::Sleep(100);
    ASSERT_NO_THROW(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(port_.Monitor(), nullptr);
  }
  stop = true;
  sender.join();
  if (GetParam() == smNone) {
    EXPECT_FALSE(Log().empty()) << "the handler never ran";
  }
}

// The far end going away (the pty hung up) ends the monitor, which then
// costs no processor time; the port stays open until it is freed.
TEST_P(Win32Component, TheFarEndVanishingEndsTheMonitorWithoutASpin) {
  Watchdog dog(120s);
  ReadOnRxChar();
  ASSERT_NO_THROW(port_.Open());
  ASSERT_TRUE(far_.Send("before"));
  ASSERT_TRUE(ServeUntil([&] { return Received() == 6; }, 20s));
  far_.Close();
  ASSERT_TRUE(ServeUntil([&] { return port_.Monitor()->Finished(); }, 30s))
      << "the monitor goes on after the hang-up";
  const zvtest::CpuMeter meter;
  ::Sleep(1000);
  const auto use = meter.Taken();
  EXPECT_LT(use.Share(), 0.25) << "cpu " << use.cpuSeconds << " s in " << use.wallSeconds << " s";
  // Lowering DTR fails on a device that has gone away.
  EXPECT_COM_MESSAGE(port_.Close(), msgEscapeFailed);
  EXPECT_TRUE(port_.IsOpen());
}

// A port closed and opened again works as the first time.
TEST_P(Win32Component, OpenCloseOpenAgain) {
  Watchdog dog(120s);
  ReadOnRxChar();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_THROW(port_.Open());
    const std::string ping = "ping " + std::to_string(round) + "\r";
    ASSERT_TRUE(far_.Send(ping));
    ASSERT_TRUE(ServeUntil([&] { return Received() >= ping.size(); }, 20s));
    EXPECT_EQ(TakeReceived(), ping);
    EXPECT_EQ(port_.WriteText("pong\r"), 5);
    EXPECT_EQ(far_.Receive(5), "pong\r");
    ASSERT_NO_THROW(port_.Close());
  }
}

// A thousand Open/Close cycles with the monitor running and the far end
// sending: the end of each monitor's last wait, which the device completes
// from a thread of its own after the new mask, never lands in released
// memory.
TEST(Win32ComponentCycles, AThousandOpenCloseCyclesWhileTheFarEndSends) {
  ASSERT_FALSE(TestComName().empty()) << "run through scripts/win/with-pty-com.sh";
  FarEnd peer;
  ASSERT_TRUE(peer.Connected());
  Watchdog dog(280s);
  std::atomic<std::size_t> received{0};
  TZyvarn port(nullptr);
  port.SetPort(TestComName());
  port.OnRxChar = [&](TObject*, int n) {
    std::string s;
    port.ReadText(s, n);
    received += s.size();
  };
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      peer.TrySend(std::string(32, 'y'), 50);
      std::this_thread::sleep_for(1ms);
    }
  });
  int cycles = 0;
  for (; cycles < 1000; ++cycles) {
    port.Open();
    ServeUntil([] { return false; }, (cycles % 10 == 0) ? 10ms : 0ms);
    port.Close();
    if (::testing::Test::HasFatalFailure()) break;
  }
  stop = true;
  sender.join();
  EXPECT_EQ(cycles, 1000);
  EXPECT_GT(received.load(), 0u) << "no delivery ran during the cycles";
}

}  // namespace
