/*
 * Runs a component whose handlers write to one log, and checks it from outside through the UART's
 * I/O ports, the driver's counters and sysfs. Tests call WatchAll, then OpenOn, and serve
 * deliveries with Await or Settle before they read the log.
 */
#include "uart_fixture.h"

#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/port_handlers.h"

using namespace zyvarn;

namespace zvuart {

const char* ModeName(TSyncMethod m) {
  switch (m) {
    case smThreadSync: return "ThreadSync";
    case smWindowSync: return "WindowSync";
    case smNone: return "None";
  }
  return "Unknown";
}

std::string ModeParamName(const ::testing::TestParamInfo<TSyncMethod>& info) {
  return ModeName(info.param);
}

// Asks the kernel for eight ports, 0x2f8 to 0x2ff for base 0x2f8. Check ok() before Read or Write,
// since port access without this permission kills the process.
UartRegisters::UartRegisters(std::uint16_t base) : base_(base) { ok_ = ioperm(base, 8, 1) == 0; }

std::uint8_t UartRegisters::Read(int reg) const {
  return inb(static_cast<std::uint16_t>(base_ + reg));
}

void UartRegisters::Write(int reg, std::uint8_t value) const {
  outb(value, static_cast<std::uint16_t>(base_ + reg));
}

serial_icounter_struct Counters(const std::string& name) {
  serial_icounter_struct c{};
  // O_NONBLOCK keeps the open from waiting for a carrier.
  const int fd = open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "a second descriptor of " << name;
  if (fd < 0) return c;
  EXPECT_EQ(ioctl(fd, TIOCGICOUNT, &c), 0);
  close(fd);
  return c;
}

void ReceiveTrigger14(const std::string& name) {
  std::ofstream trigger("/sys/class/tty/" + name + "/rx_trig_bytes");
  trigger << "14\n";
  // The buffered text reaches the driver at the latest here, so good() afterwards also covers a
  // refused write.
  trigger.close();
  EXPECT_TRUE(trigger.good()) << "the receive trigger level of " << name << " stays as it was";
}

std::string ErrorEntry(TComErrors errors) { return "error:" + std::to_string(errors.Byte()); }

void UartTest::SetUp() { ASSERT_TRUE(Far().ok()) << "no far end"; }

void UartTest::TearDown() {
  // A test left early by a failed ASSERT still has its port open.
  if (port.IsOpen()) port.Close();
  zvtest::DropHandlers(port);
}

void UartTest::WatchAll() {
  port.OnError = [this](TObject*, TComErrors e) { log.Add(ErrorEntry(e)); };
  port.OnRxChar = [this](TObject*, int n) {
    std::string s;
    port.ReadText(s, n);
    log.AddData(s);
  };
  zvtest::RecordLineEvents(port, [this](std::string entry) { log.Add(std::move(entry)); });
}

void UartTest::OpenOn(const char* name, TSyncMethod mode) {
  port.SetPort(name);
  port.SetSyncMethod(mode);
  port.Open();
}

void UartTest::Settle(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  // Passing time is the condition, so 300 ms normally ends after 300 ms; the doubled limit is only
  // a backstop.
  Await([&] { return std::chrono::steady_clock::now() >= end; }, span * 2);
}

}  // namespace zvuart
