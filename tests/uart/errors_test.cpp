// Line errors on the 8250 driver: a break and an overrun reach OnError,
// before the data that came with them, and neither adds a byte to the data;
// a receive queue that overflows reaches OnError as ceRxOver.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {

std::string HexOf(char c) { return Hex(std::string(1, c)); }

// The kernel's TIOCM_LOOP (asm-generic/termios.h), which glibc's headers
// leave out: the UART's loopback bit.
constexpr int kTiocmLoop = 0x8000;

// Index of the first entry satisfying `pred`, or -1.
template <class Pred>
int IndexOf(const std::vector<std::string>& entries, Pred pred) {
  const auto it = std::find_if(entries.begin(), entries.end(), pred);
  return it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
}

bool IsError(const std::string& e) { return e.rfind("error:", 0) == 0; }

int CountErrors(const std::vector<std::string>& entries) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), IsError));
}

bool HasError(const EventLog& log, TComError error) {
  for (const auto& e : log.Entries())
    if (IsError(e) && (TComErrors::FromByte(static_cast<std::uint8_t>(std::stoi(e.substr(6)))) *
                       TComErrors({error})) != TComErrors())
      return true;
  return false;
}

bool IsSubsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

class LineErrors : public UartTest, public ::testing::WithParamInterface<TSyncMethod> {};

TEST_P(LineErrors, ABreakBetweenDataReachesOnErrorAndAddsNoByte) {
  WatchAll();
  OpenOn(kBreakPort, GetParam());
  const auto before = Counters(kBreakPort);
  ASSERT_TRUE(Far().Do("SEND tel 4142"));
  ASSERT_TRUE(Await([&] { return log.Data().size() >= 2; })) << "AB never came";
  ASSERT_TRUE(Far().Do("BREAK"));
  ASSERT_TRUE(Await([&] { return Counters(kBreakPort).brk != before.brk; }))
      << "the driver saw no break";
  // The break is handled (reported, or taken as data) before CD is sent.
  EXPECT_TRUE(Await([&] { return HasError(log, ceBreak) || log.Data().size() > 2; }));
  ASSERT_TRUE(Far().Do("SEND tel 4344"));
  EXPECT_TRUE(Await([&] { return log.Data().find("CD") != std::string::npos; }));
  Settle();
  EXPECT_EQ(Hex(log.Data()), Hex(std::string("ABCD"))) << "a break adds no byte";
  const auto entries = log.Entries();
  EXPECT_EQ(CountErrors(entries), 1);
  const int error = IndexOf(entries, [](const auto& e) { return e == ErrorEntry({ceBreak}); });
  const int ab =
      IndexOf(entries, [](const auto& e) { return e.find(HexOf('B')) != std::string::npos; });
  const int cd =
      IndexOf(entries, [](const auto& e) { return e.find(HexOf('C')) != std::string::npos; });
  ASSERT_GE(error, 0) << "no OnError with ceBreak";
  EXPECT_LT(ab, error);
  EXPECT_LT(error, cd);
}

TEST_P(LineErrors, ABreakThatArrivesWithDataIsReportedBeforeTheData) {
  WatchAll();
  OpenOn(kBreakPort, GetParam());
  // One write: QEMU raises the break, then puts CD into the FIFO.
  ASSERT_TRUE(Far().Do("BREAK 4344"));
  EXPECT_TRUE(Await([&] { return log.Data().find('D') != std::string::npos; }));
  EXPECT_TRUE(Await([&] { return HasError(log, ceBreak); })) << "no OnError with ceBreak";
  Settle();
  EXPECT_EQ(Hex(log.Data()), Hex(std::string("CD")));
  const auto entries = log.Entries();
  const int error = IndexOf(entries, [](const auto& e) { return e == ErrorEntry({ceBreak}); });
  const int data = IndexOf(entries, [](const auto& e) { return e.rfind("rx:", 0) == 0; });
  ASSERT_GE(error, 0);
  EXPECT_LT(error, data) << "errors first, then the data";
}

// The UART loops its own output back (TIOCM_LOOP); with its interrupts
// masked for a moment, the guest writes more than its 16-byte receive FIFO
// holds straight into it, so the 17th byte and all after it are lost.
TEST_P(LineErrors, AnOverrunReachesOnErrorAndInventsNoByte) {
  UartRegisters uart(kBreakBase);
  ASSERT_TRUE(uart.ok());
  WatchAll();
  OpenOn(kBreakPort, GetParam());
  const int aux = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(aux, 0);
  int loop = kTiocmLoop;
  ASSERT_EQ(ioctl(aux, TIOCMBIS, &loop), 0);
  const auto before = Counters(kBreakPort);
  std::string sent;
  for (char c = 'a'; c <= 'z'; ++c) sent += c;
  for (char c = 'A'; c <= 'V'; ++c) sent += c;
  ASSERT_EQ(uart.Read(UartRegisters::kLcr) & 0x80, 0) << "DLAB set";
  const std::uint8_t ier = uart.Read(UartRegisters::kIer);
  uart.Write(UartRegisters::kIer, 0);
  for (char c : sent) {
    for (int i = 0; i < 100000 && !(uart.Read(UartRegisters::kLsr) & 0x20); ++i) {
    }
    uart.Write(UartRegisters::kData, static_cast<std::uint8_t>(c));
  }
  uart.Write(UartRegisters::kIer, ier);
  EXPECT_TRUE(Await([&] { return Counters(kBreakPort).overrun != before.overrun; }))
      << "the UART had no overrun";
  EXPECT_TRUE(Await([&] { return HasError(log, ceOverrun); })) << "no OnError with ceOverrun";
  EXPECT_TRUE(Await([&] { return log.Data().size() >= 16; })) << "got " << Hex(log.Data());
  Settle();
  const std::string got = log.Data();
  EXPECT_TRUE(IsSubsequence(got, sent)) << "a byte that was never sent: " << Hex(got);
  EXPECT_LT(got.size(), sent.size()) << "nothing was lost";
  const auto entries = log.Entries();
  const int error = IndexOf(entries, [](const auto& e) { return IsError(e); });
  const int data = IndexOf(entries, [](const auto& e) { return e.rfind("rx:", 0) == 0; });
  if (error >= 0 && data >= 0) {
    EXPECT_LT(error, data) << "errors first, then the data";
  }
  ioctl(aux, TIOCMBIC, &loop);
  close(aux);
}

INSTANTIATE_TEST_SUITE_P(Modes, LineErrors, ::testing::Values(smThreadSync, smWindowSync, smNone),
                         ModeParamName);

// Nobody reads: the kernel's buffers fill and the driver drops what follows.
// The tty layer buffers about 1.3 MiB before it drops anything, which takes
// most of a minute under emulation: the stage runs this only when asked
// (ZV_UART_SLOW=1, which adds --gtest_also_run_disabled_tests).
class QueueOverflow : public UartTest {};

TEST_F(QueueOverflow, DISABLED_AReceiveQueueThatOverflowsReachesOnErrorAsRxOver) {
  port.OnError = [this](TObject*, TComErrors e) { log.Add(ErrorEntry(e)); };
  port.SetBaudRate(br115200);
  OpenOn(kModemPort, smNone);
  ReceiveTrigger14(kModemPort);
  const auto before = Counters(kModemPort);
  ASSERT_TRUE(Far().Do("FLOOD 2097152 7"));
  EXPECT_TRUE(Await([&] { return Counters(kModemPort).buf_overrun != before.buf_overrun; },
                    std::chrono::seconds(120)))
      << "the driver dropped nothing; it received " << Counters(kModemPort).rx - before.rx
      << ", the port holds " << port.PendingInput();
  EXPECT_TRUE(Await([&] { return HasError(log, ceRxOver); })) << "no OnError with ceRxOver";
  Far().Do("FLOODSTOP");
  port.Close();
}

}  // namespace
}  // namespace zvuart
