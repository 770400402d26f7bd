// A mebibyte each way through the 8250 driver, every byte in order.
#include <atomic>
#include <functional>
#include <cstdio>
#include <fstream>

#include "common/cpu_time.h"
#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {

constexpr std::size_t kTotal = 1 << 20;

// The guest's load and the suite's thread count, for the log.
std::string GuestLoad() {
  std::ifstream load("/proc/loadavg");
  std::string a, b, c;
  load >> a >> b >> c;
  int threads = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  return "load " + a + " " + b + " " + c + ", " + std::to_string(threads) + " threads";
}

// A mebibyte in the default mode; the other modes deliver through the same
// engine, and an eighth of it keeps each busy for seconds.
std::size_t InboundBytes(TSyncMethod mode) { return mode == smThreadSync ? kTotal : kTotal / 8; }

// How fast bytes reach the guest's UART depends on how soon the host runs
// QEMU's threads (one round trip per FIFO fill), so a busy machine slows a
// flood down many times over: a flood fails when it stops moving, not when
// it is slow.
constexpr auto kStall = std::chrono::seconds(30);
constexpr auto kFloodLimit = std::chrono::seconds(400);

class Volume : public UartTest, public ::testing::WithParamInterface<TSyncMethod> {
 protected:
  // Serves until done() holds; false once progress() stood still for
  // kStall, or after kFloodLimit.
  bool AwaitProgress(const std::function<bool()>& done,
                     const std::function<std::size_t()>& progress) {
    const auto end = std::chrono::steady_clock::now() + kFloodLimit;
    std::size_t last = progress();
    auto moved = std::chrono::steady_clock::now();
    return Await(
               [&] {
                 if (done()) return true;
                 const auto now = std::chrono::steady_clock::now();
                 if (const std::size_t p = progress(); p != last) {
                   last = p;
                   moved = now;
                 }
                 return now - moved > kStall || now > end;
               },
               kFloodLimit + kStall) &&
           done();
  }
};

TEST_P(Volume, EveryByteFromTheFarEndArrivesInOrder) {
  const std::size_t total = InboundBytes(GetParam());
  const std::uint32_t seed = 0x1000u + static_cast<std::uint32_t>(GetParam());
  std::atomic<std::size_t> count{0};
  std::atomic<long long> bad{-1};
  port.SetInBufSize(64 * 1024);
  port.SetBaudRate(br115200);
  port.OnRxChar = [&](TObject*, int n) {
    std::string s;
    port.ReadText(s, n);
    std::size_t at = count;
    for (char c : s) {
      if (bad < 0 && (at >= total || c != PatternByte(at, seed))) bad = static_cast<long long>(at);
      ++at;
    }
    count = at;
  };
  OpenOn(kModemPort, GetParam());
  ReceiveTrigger14(kModemPort);
  const zvtest::CpuMeter meter;
  ASSERT_TRUE(Far().Do("FLOOD " + std::to_string(total) + " " + std::to_string(seed)));
  EXPECT_TRUE(
      AwaitProgress([&] { return count >= total || bad >= 0; }, [&] { return count.load(); }))
      << "received " << count << " of " << total;
  const auto use = meter.Taken();
  std::printf("%zu bytes in %.1f s, the suite's share of the processor %.2f, %s\n", count.load(),
              use.wallSeconds, use.Share(), GuestLoad().c_str());
  // What has not arrived of a flood that failed must not reach the next test.
  EXPECT_TRUE(Far().Do("FLOODSTOP"));
  Settle();
  EXPECT_EQ(bad, -1) << "a byte lost, changed or reordered";
  EXPECT_EQ(count, total);
  port.Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, Volume, ::testing::Values(smThreadSync, smWindowSync, smNone),
                         ModeParamName);

class VolumeOut : public UartTest {};

TEST_F(VolumeOut, AMebibyteToTheFarEndArrivesIntact) {
  constexpr std::uint32_t seed = 0x2000;
  port.SetBaudRate(br115200);
  OpenOn(kModemPort, smNone);
  ASSERT_TRUE(Far().Do("DRAIN"));
  constexpr std::size_t kChunk = 16 * 1024;
  std::string chunk(kChunk, '\0');
  for (std::size_t off = 0; off < kTotal; off += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = PatternByte(off + i, seed);
    ASSERT_EQ(port.WriteText(chunk), static_cast<std::int32_t>(kChunk)) << "at " << off;
  }
  std::string answer;
  EXPECT_TRUE(Far().Do("GOT " + std::to_string(kTotal) + " " + std::to_string(seed) + " 30000",
                       &answer, kFloodLimit))
      << answer;
  port.Close();
}

}  // namespace
}  // namespace zvuart
