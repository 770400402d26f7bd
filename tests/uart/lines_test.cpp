// Modem lines on the 8250 driver: the far end's CTS, DSR, RLSD and RING
// reach their handlers in every delivery mode, ReadLineSignals agrees, and
// DTR and RTS reach the far end.
#include <string>

#include "uart_fixture.h"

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

std::vector<std::string> LineEntries(const EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries())
    if (e.rfind("rx:", 0) != 0 && e.rfind("error:", 0) != 0) out.push_back(e);
  return out;
}

class OutputLines : public UartTest {};

TEST_F(OutputLines, OpenRaisesDtrAndRtsTheSettersMoveEachAndCloseLowersBoth) {
  ASSERT_TRUE(FarLines(0));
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
  ASSERT_TRUE(FarLines(0));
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
    ASSERT_TRUE(s.lines < 0 ? Far().Do("RING", &answer) : FarLines(s.lines, &answer));
    EXPECT_TRUE(Await([&] { return log.Has(s.entry); })) << "no " << s.entry << " (" << answer << ")";
    EXPECT_EQ(port.ReadLineSignals(), s.signals);
    const auto entries = LineEntries(log);
    for (const auto& e : entries)
      EXPECT_TRUE(e == s.entry || (s.lines == (kFarCTS | kFarCAR) && e == "cts:1"))
          << "unexpected " << e;
  }
  EXPECT_TRUE(log.Has("cts:1")) << "both lines of the last step";
  port.Close();
  FarLines(0);
}

// Changes that follow each other closely (each waits only until QEMU has
// read the lines once more): every one reaches a handler, and the last
// state reported is the line's state.
TEST_P(InputLines, ChangesInQuickSuccessionEndInTheLinesLastState) {
  ASSERT_TRUE(FarLines(0));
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
  port.Close();
  FarLines(0);
}

INSTANTIATE_TEST_SUITE_P(Modes, InputLines,
                         ::testing::Values(smThreadSync, smWindowSync, smNone), ModeParamName);

}  // namespace
}  // namespace zvuart
