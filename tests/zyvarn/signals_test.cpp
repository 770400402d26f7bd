// Modem signals and the eight notifiers.
#include "common/sim_fixture.h"

using namespace zyvarn;

using Signals = SimFixture;

// The four line bits sit at 0x10 to 0x80 of the status word and the set uses its lowest four bits,
// so the result is (status & 0xF0) >> 4. For example, 0x30 gives 0x03, while 0x1F0 gives 0x0F
// because the higher bit is dropped.
TEST_F(Signals, ReadLineSignalsMapsTheStatusWord) {
  struct Row {
    const char* name;
    DWORD status;
    std::uint8_t set;
  } rows[] = {{"all four lines", 0xF0, 0x0F},
              {"CTS and DSR", 0x30, 0x03},
              {"all four and a bit above them", 0x1F0, 0x0F},
              {"only the bits below them", 0x0F, 0x00},
              {"ring", 0x40, 0x04},
              {"RLSD", 0x80, 0x08}};
  OpenPort();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sim.SetModemStatus(r.status);
    EXPECT_EQ(port.ReadLineSignals().Byte(), r.set) << std::hex << r.status;
  }
  // Ties the numbers in the table to the names: CTS is bit 0 and DSR is bit 1.
  EXPECT_EQ(TLineSignals::FromByte(0x03), TLineSignals({lsCTS, lsDSR}));
}

TEST_F(Signals, ReadLineSignalsOnAClosedComponentRaises12) {
  EXPECT_COM_MESSAGE(port.ReadLineSignals(), 12);
}

// The number of waiting bytes comes from ClearCommError, which is called with or without a
// handler. The handler runs only if that number is above zero.
TEST_F(Signals, NotifyRxCharAlwaysQueriesAndCallsOnlyWithBytes) {
  OpenPort();
  std::vector<std::pair<TObject*, int>> got;
  port.NotifyRxChar();  // no handler: still queries
  EXPECT_EQ(sim.CountOf("ClearCommError"), 1u);
  port.OnRxChar = [&](TObject* s, int n) { got.emplace_back(s, n); };
  port.NotifyRxChar();
  EXPECT_TRUE(got.empty()) << "an empty queue calls no handler";
  EXPECT_EQ(sim.CountOf("ClearCommError"), 2u);
  sim.Feed("abc");
  port.NotifyRxChar();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, &port);
  // The handler gets the count reported by the device, and the three bytes are still there for it
  // to read.
  EXPECT_EQ(got[0].second, 3);
}

TEST_F(Signals, SignalNotifiersReadTheLevelOnlyWhenAHandlerIsAssigned) {
  OpenPort();
  sim.SetModemStatus(MS_DSR_ON | MS_RLSD_ON);
  // With no handlers assigned, these three calls must return without reading the modem status.
  port.NotifyCTSChange();
  port.NotifyDSRChange();
  port.NotifyRLSDChange();
  EXPECT_EQ(sim.CountOf("GetCommModemStatus"), 0u);
  std::vector<std::string> got;
  // Makes a handler that logs its line's name and level. The name is captured by value because the
  // parameter is gone when the handler runs; the log is captured by reference and outlives the
  // calls below.
  auto record = [&](const char* name) {
    return [&got, name](TObject* s, bool state) {
      EXPECT_NE(s, nullptr);
      got.push_back(std::string(name) + (state ? "=1" : "=0"));
    };
  };
  port.OnCTSChange = record("CTS");
  port.OnDSRChange = record("DSR");
  port.OnRLSDChange = record("RLSD");
  port.NotifyCTSChange();
  port.NotifyDSRChange();
  port.NotifyRLSDChange();
  // Only DSR and RLSD were raised above, so CTS reports low. Each notifier has to pick its own bit
  // from the same status word.
  EXPECT_EQ(got, (std::vector<std::string>{"CTS=0", "DSR=1", "RLSD=1"}));
  EXPECT_EQ(sim.CountOf("GetCommModemStatus"), 3u) << "one read per notifier";
}

TEST_F(Signals, PlainNotifiersCallTheirHandlers) {
  OpenPort();
  // The first round runs without handlers and must simply do nothing.
  port.NotifyTxEmpty();
  port.NotifyRing();
  port.NotifyRx80Full();
  std::string got;
  port.OnTxEmpty = [&](TObject* s) { got += s == &port ? "T" : "?"; };
  port.OnRing = [&](TObject* s) { got += s == &port ? "R" : "?"; };
  port.OnRx80Full = [&](TObject* s) { got += s == &port ? "8" : "?"; };
  port.NotifyTxEmpty();
  port.NotifyRing();
  port.NotifyRx80Full();
  EXPECT_EQ(got, "TR8");
  EXPECT_TRUE(DeviceCalls().empty());
}

// Errors are translated bit by bit. A parity error counts only while the port uses parity, bits
// with no error of their own are dropped, and if nothing remains the handler is not called.
TEST_F(Signals, NotifyErrorMapsDeviceBitsAndParityRule) {
  struct Row {
    const char* name;
    DWORD ce;
    TParity parity;
    std::uint8_t errors;  // 0: no call
  } rows[] = {
      {"a parity error without parity", CE_RXPARITY, paNone, 0},
      {"a parity error with parity", CE_RXPARITY, paOdd, TComErrors({ceRxParity}).Byte()},
      {"framing", CE_FRAME, paNone, TComErrors({ceFrame}).Byte()},
      {"overrun", CE_OVERRUN, paNone, TComErrors({ceOverrun}).Byte()},
      {"break", CE_BREAK, paNone, TComErrors({ceBreak}).Byte()},
      {"I/O", CE_IOE, paNone, TComErrors({ceIO}).Byte()},
      {"mode", CE_MODE, paNone, TComErrors({ceMode}).Byte()},
      {"receive queue overflow", CE_RXOVER, paNone, TComErrors({ceRxOver}).Byte()},
      {"transmit queue full", CE_TXFULL, paNone, TComErrors({ceTxFull}).Byte()},
      {"framing among ignored bits", CE_FRAME | CE_RXPARITY | 0x0020 | 0x4000, paNone,
       TComErrors({ceFrame}).Byte()},
      {"only bits without an error of their own", 0x0020 | 0x0040 | 0x0200, paEven, 0},
      {"every bit", 0xFFFF, paSpace, 0xFF},
  };
  OpenPort();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The parity rule looks at the port's current setting, so it has to be in place before
    // NotifyError runs.
    port.SetParity(r.parity);
    std::vector<std::uint8_t> got;
    port.OnError = [&](TObject* s, TComErrors e) {
      EXPECT_EQ(s, &port);
      got.push_back(e.Byte());
    };
    // Errors are raised after the parity change and just before the notifier, which reads and
    // clears them, so none is carried into the next row.
    sim.RaiseLineErrors(r.ce);
    port.NotifyError();
    if (r.errors == 0) EXPECT_TRUE(got.empty()) << std::hex << r.ce;
    else EXPECT_EQ(got, (std::vector<std::uint8_t>{r.errors})) << std::hex << r.ce;
  }
}

// ClearCommError reports and resets the errors in one call. Skipping it for want of a handler
// would leave an old error to be delivered once a handler is assigned.
TEST_F(Signals, NotifyErrorWithoutHandlerStillClearsTheDeviceErrors) {
  OpenPort();
  sim.RaiseLineErrors(CE_FRAME);
  port.NotifyError();
  EXPECT_EQ(sim.CountOf("ClearCommError"), 1u);
  int calls = 0;
  port.OnError = [&](TObject*, TComErrors) { ++calls; };
  port.NotifyError();
  EXPECT_EQ(calls, 0) << "the first read cleared the condition";
}

TEST_F(Signals, NotifierDeviceFailuresRaiseTheirMessages) {
  OpenPort();
  // The level is read only for an assigned handler, so without this one NotifyCTSChange would
  // never reach the failing service. NotifyError needs none.
  port.OnCTSChange = [](TObject*, bool) {};
  port.OnRxChar = [](TObject*, int) {};
  sim.FailService("ClearCommError");
  EXPECT_COM_MESSAGE(port.NotifyRxChar(), 11);
  EXPECT_COM_MESSAGE(port.NotifyError(), 11);
  sim.FailService("GetCommModemStatus");
  EXPECT_COM_MESSAGE(port.NotifyCTSChange(), 12);
}
