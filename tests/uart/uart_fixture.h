// What the real-UART suite's tests share: the guest's UARTs, the far end,
// a recording component, and the UART's own registers and counters.
//
// The guest (scripts/uart/far_end.py says how it is wired):
//   ttyS1 (0x2f8) -- a host pty with modem lines: data, CTS/DSR/RLSD/RING
//                    in, DTR/RTS out
//   ttyS2 (0x3e8) -- a telnet socket: data and breaks in
//   ttyS3         -- the control channel to the far end
#pragma once

#include <gtest/gtest.h>
#include <linux/serial.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/expect_com_message.h"
#include "common/serve_until.h"
#include "common/watchdog.h"
#include "far_end_link.h"
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace zvuart {

inline constexpr const char* kModemPort = "ttyS1";
inline constexpr std::uint16_t kModemBase = 0x2f8;
inline constexpr const char* kBreakPort = "ttyS2";
inline constexpr std::uint16_t kBreakBase = 0x3e8;
inline constexpr const char* kControlDevice = "/dev/ttyS3";

// The far end, opened once for the whole run (uart_main.cpp).
FarEndLink& Far();

const char* ModeName(TSyncMethod m);
std::string ModeParamName(const ::testing::TestParamInfo<TSyncMethod>& info);

// The 16550's registers, read (and for the overrun test, written) from the
// guest itself; the driver leaves DLAB clear between its own accesses.
class UartRegisters {
 public:
  explicit UartRegisters(std::uint16_t base);
  bool ok() const { return ok_; }
  std::uint8_t Read(int reg) const;
  void Write(int reg, std::uint8_t value) const;
  enum { kData = 0, kIer = 1, kLcr = 3, kLsr = 5 };

 private:
  std::uint16_t base_;
  bool ok_ = false;
};

// The driver's counters of /dev/<name>, through a second descriptor (the
// suite runs as root, whom the port's exclusive open lets in). Only while
// the port is open: the last close of the device would shut it down.
serial_icounter_struct Counters(const std::string& name);

// Handler calls in order, from whichever thread delivers them.
class EventLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void AddData(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    entries_.push_back("rx:" + Hex(bytes));
    data_ += bytes;
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::string Data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  bool Has(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e == entry) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    data_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::string data_;
};

std::string ErrorEntry(TComErrors errors);

// The UART interrupts once its receive FIFO holds 14 bytes (a quiet line
// still hands over what it has): QEMU moves bytes from the host into the
// FIFO one fill at a time, so larger fills make a flood several times
// faster. Set anew for each flood, on an open port: once a rate below 2400
// was set (the settings tests), the driver keeps a 1-byte trigger for
// every rate.
void ReceiveTrigger14(const std::string& name);

// A component on one of the guest's UARTs whose handlers all record into
// `log` (the receive handler reads what it is told of).
class UartTest : public ::testing::Test {
 protected:
  EventLog log;  // before `port`: handlers may run while it closes
  TZyvarn port{nullptr};

  void SetUp() override;
  void TearDown() override;

  void WatchAll();
  void OpenOn(const char* name, TSyncMethod mode);
  // Serves the main thread's queue (the sync modes' deliveries) until
  // done() holds; false after `limit`.
  bool Await(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zvtest::ServeUntil(done, limit);
  }
  // Whatever is still on its way is delivered: serves for a moment.
  void Settle(std::chrono::milliseconds span = std::chrono::milliseconds(300));

  // Bounds a test that hangs; the floods of volume_test.cpp may take
  // longer on a busy machine.
  zvtest::Watchdog dog{std::chrono::seconds(480)};
};

// Line-signal constants of the far end's lines (the kernel's TIOCM_ bits).
inline constexpr int kFarCTS = 0x020;
inline constexpr int kFarCAR = 0x040;
inline constexpr int kFarRNG = 0x080;
inline constexpr int kFarDSR = 0x100;
inline constexpr int kFarDTR = 0x002;
inline constexpr int kFarRTS = 0x004;

}  // namespace zvuart
