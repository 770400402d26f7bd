// A mebibyte each way through the 8250 driver, every byte in order.
#include <atomic>

#include "uart_fixture.h"

namespace zvuart {
namespace {

constexpr std::size_t kTotal = 1 << 20;

// A mebibyte in the default mode; the other modes deliver through the same
// engine, and a quarter of it is enough to keep each busy for seconds.
std::size_t InboundBytes(TSyncMethod mode) { return mode == smThreadSync ? kTotal : kTotal / 4; }

class Volume : public UartTest, public ::testing::WithParamInterface<TSyncMethod> {};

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
  ASSERT_TRUE(Far().Do("FLOOD " + std::to_string(total) + " " + std::to_string(seed)));
  EXPECT_TRUE(Await([&] { return count >= total || bad >= 0; }, std::chrono::seconds(100)))
      << "received " << count << " of " << total;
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
  EXPECT_TRUE(Far().Do("GOT " + std::to_string(kTotal) + " " + std::to_string(seed) + " 60000",
                       &answer, std::chrono::seconds(90)))
      << answer;
  port.Close();
}

}  // namespace
}  // namespace zvuart
