// Modem lines on the 8250 driver: the far end's CTS, DSR, RLSD and RING
// reach their handlers in every delivery mode, ReadLineSignals agrees, and
// DTR and RTS reach the far end.
#include <algorithm>
#include <string>

#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {

int FarOut() {
  std::string answer;
  if (!Far().Do("OUT", &answer)) return -1;
  return std::stoi(answer.substr(3));
}

// The far end's lines become `bits`; its answer says whether QEMU went on
// reading them ("polled"), which it does only while the guest's driver has
// the UART's modem-status interrupt on.
bool FarLines(int bits, std::string* answer = nullptr) {
  return Far().Do("LINES " + std::to_string(bits), answer);
}
// The same without waiting for QEMU, for a closed port (nobody asks then).
bool FarLinesNow(int bits) { return Far().Do("LINES " + std::to_string(bits) + " nowait"); }

// What the driver counted on the input lines since `before`.
std::string CountedSince(const serial_icounter_struct& before) {
  const auto now = Counters(kModemPort);
  return "the driver counted cts +" + std::to_string(now.cts - before.cts) + " dsr +" +
         std::to_string(now.dsr - before.dsr) + " dcd +" + std::to_string(now.dcd - before.dcd) +
         " rng +" + std::to_string(now.rng - before.rng);
}

std::string Joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : " ") + e;
  return out.empty() ? "nothing" : out;
}

std::vector<std::string> LineEntries(const EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries())
    if (e.rfind("rx:", 0) != 0 && e.rfind("error:", 0) != 0) out.push_back(e);
  return out;
}

class OutputLines : public UartTest {};

TEST_F(OutputLines, OpenRaisesDtrAndRtsTheSettersMoveEachAndCloseLowersBoth) {
  OpenOn(kModemPort, smNone);
  EXPECT_EQ(FarOut(), kFarDTR | kFarRTS) << "Open raises both";
  struct Row {
    const char* name;
    bool rts;  // else DTR
    bool state;
    int far;
  } rows[] = {{"RTS off", true, false, kFarDTR},
              {"DTR off", false, false, 0},
              {"RTS on", true, true, kFarRTS},
              {"DTR on", false, true, kFarDTR | kFarRTS},
              {"DTR off again", false, false, kFarRTS}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.rts) port.SetRtsLine(r.state);
    else port.SetDtrLine(r.state);
    EXPECT_EQ(FarOut(), r.far);
  }
  port.SetDtrLine(true);
  port.Close();
  EXPECT_EQ(FarOut(), 0) << "Close lowers both";
}

class InputLines : public UartTest, public ::testing::WithParamInterface<TSyncMethod> {};

TEST_P(InputLines, FarEndChangesReachTheirHandlersAndReadLineSignalsAgrees) {
  ASSERT_TRUE(FarLinesNow(0));
  WatchAll();
  OpenOn(kModemPort, GetParam());
  EXPECT_EQ(port.ReadLineSignals().Byte(), 0);
  struct Step {
    const char* name;
    int lines;  // the far end's lines afterwards; -1: a ring pulse
    const char* entry;
    TLineSignals signals;
  } steps[] = {
      {"CTS on", kFarCTS, "cts:1", {lsCTS}},
      {"DSR on", kFarCTS | kFarDSR, "dsr:1", {lsCTS, lsDSR}},
      {"RLSD on", kFarCTS | kFarDSR | kFarCAR, "rlsd:1", {lsCTS, lsDSR, lsRLSD}},
      {"a ring", -1, "ring", {lsCTS, lsDSR, lsRLSD}},
      {"CTS off", kFarDSR | kFarCAR, "cts:0", {lsDSR, lsRLSD}},
      {"DSR off", kFarCAR, "dsr:0", {lsRLSD}},
      {"RLSD off", 0, "rlsd:0", {}},
      {"CTS and RLSD on together", kFarCTS | kFarCAR, "rlsd:1", {lsCTS, lsRLSD}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    log.Clear();
    std::string answer;
    const auto before = Counters(kModemPort);
    ASSERT_TRUE(s.lines < 0 ? Far().Do("RING", &answer) : FarLines(s.lines, &answer));
    EXPECT_TRUE(Await([&] { return log.Has(s.entry); }))
        << "no " << s.entry << " (" << answer << "; " << CountedSince(before) << ")";
    EXPECT_EQ(port.ReadLineSignals(), s.signals);
    const auto entries = LineEntries(log);
    for (const auto& e : entries)
      EXPECT_TRUE(e == s.entry || (s.lines == (kFarCTS | kFarCAR) && e == "cts:1"))
          << "unexpected " << e << " among " << Joined(entries);
  }
  EXPECT_TRUE(log.Has("cts:1")) << "both lines of the last step";
  EXPECT_TRUE(FarLines(0));
  port.Close();
}

// The driver turns the UART's modem-status interrupt off whenever the line
// settings change (unless it needs it for flow control or carrier), and a
// wait for line changes turns it on only when it starts: one that was
// already waiting must still see the changes that follow.
TEST_P(InputLines, ChangesAfterASettingChangedWhileOpenStillReachTheirHandlers) {
  ASSERT_TRUE(FarLinesNow(0));
  WatchAll();
  OpenOn(kModemPort, GetParam());
  // A change seen first: the watch is then back in its wait, as it is
  // between changes in a long session.
  std::string answer;
  const auto before = Counters(kModemPort);
  ASSERT_TRUE(FarLines(kFarCTS, &answer));
  ASSERT_TRUE(Await([&] { return log.Has("cts:1"); }))
      << "no cts:1 (" << answer << "; " << CountedSince(before) << ")";
  Settle();
  for (TBaudRate rate : {br19200, br57600}) {
    SCOPED_TRACE(static_cast<int>(rate));
    port.SetBaudRate(rate);
    log.Clear();
    ASSERT_TRUE(FarLines(kFarCTS | kFarDSR, &answer));
    EXPECT_TRUE(Await([&] { return log.Has("dsr:1"); })) << "no dsr:1 (" << answer << ")";
    EXPECT_EQ(port.ReadLineSignals(), TLineSignals({lsCTS, lsDSR}));
    Settle();
    port.SetParity(rate == br19200 ? paEven : paNone);
    log.Clear();
    ASSERT_TRUE(FarLines(kFarCTS, &answer));
    EXPECT_TRUE(Await([&] { return log.Has("dsr:0"); })) << "no dsr:0 (" << answer << ")";
    Settle();
  }
  FarLines(0);
  port.Close();
}

// The 16550 reports a ring when RI falls. A look at the lines made for
// another line's change while RI is on is no second ring.
TEST_P(InputLines, ARingPulseIsOneRingWhileAnotherLineChanges) {
  ASSERT_TRUE(FarLinesNow(0));
  WatchAll();
  OpenOn(kModemPort, GetParam());
  ASSERT_TRUE(Far().Do("RING " + std::to_string(kFarDSR)));
  EXPECT_TRUE(Await([&] { return log.Has("ring") && log.Has("dsr:1"); }))
      << Joined(LineEntries(log));
  Settle();
  const auto entries = LineEntries(log);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "ring"), 1) << Joined(entries);
  EXPECT_EQ(port.ReadLineSignals(), TLineSignals({lsDSR}));
  FarLines(0);
  port.Close();
}

// Changes that follow each other closely (each waits only until QEMU has
// read the lines once more): every one reaches a handler, and the last
// state reported is the line's state.
TEST_P(InputLines, ChangesInQuickSuccessionEndInTheLinesLastState) {
  ASSERT_TRUE(FarLinesNow(0));
  WatchAll();
  OpenOn(kModemPort, GetParam());
  constexpr int kToggles = 20;
  for (int i = 0; i < kToggles; ++i) ASSERT_TRUE(FarLines(i % 2 == 0 ? kFarCTS : 0));
  // 20 toggles end with CTS off.
  EXPECT_TRUE(Await([&] {
    const auto e = LineEntries(log);
    return !e.empty() && e.back() == "cts:0" && port.ReadLineSignals().Byte() == 0;
  })) << "last reported: "
      << (LineEntries(log).empty() ? std::string("nothing") : LineEntries(log).back());
  ASSERT_TRUE(FarLines(kFarCTS));
  EXPECT_TRUE(Await([&] {
    const auto e = LineEntries(log);
    return !e.empty() && e.back() == "cts:1";
  }));
  EXPECT_TRUE(FarLines(0));
  port.Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, InputLines, ::testing::Values(smThreadSync, smWindowSync, smNone),
                         ModeParamName);

}  // namespace
}  // namespace zvuart
