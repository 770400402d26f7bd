// Line settings on the 8250 driver: every rate the 16550 can make is what
// the UART was programmed with (QEMU's own record of it), rates above its
// base are refused, and data bits, parity and stop bits are what its line
// control register holds.
#include <cmath>
#include <sstream>

#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {

constexpr double kBaseRate = 115200;  // the 16550's clock / 16

struct Programmed {
  long baud = -1;
  char parity = '?';
  int data = 0, stop = 0;
};

// What the UART was last programmed with, as QEMU saw it.
Programmed FarParams() {
  std::string answer;
  Programmed p;
  if (!Far().Do("PARAMS", &answer)) return p;
  std::istringstream in(answer.substr(3));
  in >> p.baud >> p.parity >> p.data >> p.stop;
  return p;
}

// The rate a 16550 runs at for `rate`: the nearest whole divisor of its base.
long MadeRate(double rate) {
  const double divisor = std::max(1.0, std::round(kBaseRate / rate));
  return static_cast<long>(static_cast<float>(kBaseRate) / static_cast<float>(divisor));
}

class Settings : public UartTest {
 protected:
  void SetUp() override {
    UartTest::SetUp();
    ASSERT_TRUE(lcr.ok()) << "no access to the UART's registers";
  }
  UartRegisters lcr{kModemBase};
};

TEST_F(Settings, EveryRateTheUartCanMakeIsProgrammedWhenOpenedAndWhenChanged) {
  struct Row {
    TBaudRate rate;
    double bps;
  } rows[] = {{br110, 110},      {br300, 300},     {br600, 600},     {br1200, 1200},
              {br2400, 2400},    {br4800, 4800},   {br9600, 9600},   {br14400, 14400},
              {br19200, 19200},  {br38400, 38400}, {br56000, 56000}, {br57600, 57600},
              {br115200, 115200}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bps);
    port.SetPort(kModemPort);
    port.SetBaudRate(r.rate);
    port.Open();
    EXPECT_EQ(FarParams().baud, MadeRate(r.bps)) << "opened at it";
    port.SetBaudRate(br9600);
    EXPECT_EQ(FarParams().baud, 9600);
    port.SetBaudRate(r.rate);
    EXPECT_EQ(FarParams().baud, MadeRate(r.bps)) << "changed to it while open";
    EXPECT_EQ(port.BaudRate(), r.rate);
    port.Close();
  }
}

TEST_F(Settings, RatesAboveTheUartsBaseAreRefusedWithMessage8) {
  for (TBaudRate rate : {br128000, br256000}) {
    SCOPED_TRACE(static_cast<int>(rate));
    port.SetPort(kModemPort);
    port.SetBaudRate(rate);
    EXPECT_COM_MESSAGE(port.Open(), 8);
    EXPECT_FALSE(port.IsOpen());

    port.SetBaudRate(br14400);
    port.Open();
    ASSERT_TRUE(port.IsOpen());
    EXPECT_COM_MESSAGE(port.SetBaudRate(rate), 8);
    EXPECT_EQ(FarParams().baud, 14400) << "the UART kept its rate";
    port.Close();
  }
}

// The line control register: word length in bits 0-1, a second stop bit
// (1.5 with 5-bit words) in bit 2, parity enable, even and stick parity in
// bits 3, 4 and 5 (the last two count only with parity enabled; the driver
// sets "even" without it).
struct Framing {
  TByteSize size;
  TParity parity;
  TStopBits stop;
};

bool UartCanMake(const Framing& f) {
  if (f.stop == sb1_5) return f.size == bs5;
  if (f.stop == sb2) return f.size != bs5;
  return true;
}

std::uint8_t ExpectedLcr(const Framing& f) {
  std::uint8_t v = static_cast<std::uint8_t>(f.size);  // bs5..bs8 are 0..3
  if (f.stop != sb1) v |= 0x04;
  if (f.parity != paNone) v |= 0x08;
  if (f.parity == paEven || f.parity == paSpace) v |= 0x10;
  if (f.parity == paMark || f.parity == paSpace) v |= 0x20;
  return v;
}

std::string Describe(const Framing& f) {
  static const char* const parity[] = {"none", "odd", "even", "mark", "space"};
  static const char* const stop[] = {"1", "1.5", "2"};
  return std::to_string(5 + f.size) + " data bits, parity " + parity[f.parity] + ", " +
         stop[f.stop] + " stop bits";
}

TEST_F(Settings, EachFramingIsProgrammedOrRefusedWithMessage8) {
  port.SetPort(kModemPort);
  for (TByteSize size : {bs5, bs6, bs7, bs8})
    for (TParity parity : {paNone, paOdd, paEven, paMark, paSpace})
      for (TStopBits stop : {sb1, sb1_5, sb2}) {
        const Framing f{size, parity, stop};
        SCOPED_TRACE(Describe(f));
        port.SetByteSize(size);
        port.SetParity(parity);
        port.SetStopBits(stop);
        if (!UartCanMake(f)) {
          EXPECT_COM_MESSAGE(port.Open(), 8);
          EXPECT_FALSE(port.IsOpen());
          continue;
        }
        port.Open();
        ASSERT_TRUE(port.IsOpen());
        const std::uint8_t mask = parity == paNone ? 0x0F : 0x3F;
        EXPECT_EQ(lcr.Read(UartRegisters::kLcr) & mask, ExpectedLcr(f));
        const Programmed p = FarParams();
        EXPECT_EQ(p.data, 5 + size);
        EXPECT_EQ(p.stop, stop == sb1 ? 1 : 2);
        EXPECT_EQ(p.parity, parity == paNone                        ? 'N'
                            : parity == paEven || parity == paSpace ? 'E'
                                                                    : 'O');
        port.Close();
      }
}

TEST_F(Settings, StopBitsChangedWhileOpenFollowTheSameRule) {
  port.SetPort(kModemPort);
  port.SetByteSize(bs5);
  port.SetStopBits(sb1);
  port.Open();
  port.SetStopBits(sb1_5);
  EXPECT_EQ(lcr.Read(UartRegisters::kLcr) & 0x07, 0x04) << "5 bits, 1.5 stop bits";
  EXPECT_COM_MESSAGE(port.SetStopBits(sb2), 8);
  port.Close();

  port.SetByteSize(bs8);
  port.SetStopBits(sb1);
  port.Open();
  EXPECT_COM_MESSAGE(port.SetStopBits(sb1_5), 8);
  port.SetStopBits(sb2);
  EXPECT_EQ(lcr.Read(UartRegisters::kLcr) & 0x07, 0x07) << "8 bits, 2 stop bits";
  port.Close();
}

}  // namespace
}  // namespace zvuart
