// Settings, opening and closing of TZyvarn against the simulated device.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/sim_fixture.h"

using namespace zyvarn;

namespace {
// Reads the DCB's bit fields as one number. They follow DCBlength and BaudRate, two DWORDs of 4
// bytes each, hence offset 8. Copying the bytes avoids reading the structure through a pointer of
// another type.
DWORD FlagsWord(const DCB& dcb) {
  DWORD w;
  std::memcpy(&w, reinterpret_cast<const char*>(&dcb) + 8, 4);
  return w;
}
}  // namespace

using Settings = SimFixture;

TEST_F(Settings, InitialValues) {
  EXPECT_EQ(port.BaudRate(), br9600);
  EXPECT_EQ(port.ByteSize(), bs8);
  EXPECT_FALSE(port.IsOpen());
  // 0xFF has all eight bits set, so a new component watches all eight events.
  EXPECT_EQ(port.WatchedEvents(), TPortEvents::FromByte(0xFF));
  EXPECT_EQ(port.Monitor(), nullptr);
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.InBufSize(), 2048);
  EXPECT_EQ(port.OutBufSize(), 2048);
  EXPECT_EQ(port.Parity(), paNone);
  EXPECT_EQ(port.Port(), "COM2");
  EXPECT_EQ(port.StopBits(), sb1);
  EXPECT_EQ(port.SyncMethod(), smThreadSync);
  EXPECT_EQ(port.NotifyWindow(), nullptr);
  EXPECT_FALSE(port.OnRxChar.Assigned());
  auto* t = port.Timeouts();
  EXPECT_EQ(t->ReadInterval(), -1);
  EXPECT_EQ(t->ReadTotalMultiplier(), 0);
  EXPECT_EQ(t->ReadTotalConstant(), 0);
  EXPECT_EQ(t->WriteTotalMultiplier(), 100);
  EXPECT_EQ(t->WriteTotalConstant(), 1000);
  EXPECT_TRUE(port.ComponentStyle().Empty()) << "csInheritable is removed";
}

// The port is closed throughout, so each setter may only store its value. Settings reach the
// device later, when Open pushes them.
TEST_F(Settings, ANeverOpenedComponentMakesNoDeviceCallFromAnySetter) {
  port.SetBaudRate(br115200);
  port.SetByteSize(bs7);
  port.SetParity(paEven);
  port.SetStopBits(sb2);
  port.SetInBufSize(4097);
  port.SetOutBufSize(100);
  port.SetPort("COM7");
  port.SetSyncMethod(smNone);
  port.Timeouts()->SetReadInterval(5);
  port.Timeouts()->SetWriteTotalConstant(7);
  // This object still holds the initial timeouts, so assigning it replaces the read interval of 5
  // set above with -1. That tells a real copy from a call that did nothing.
  TComTimeouts other;
  port.SetTimeouts(&other);
  EXPECT_TRUE(sim.Calls().empty());
  EXPECT_EQ(port.Port(), "COM7");
  EXPECT_EQ(port.Timeouts()->ReadInterval(), -1) << "SetTimeouts copied the other object";
}

// Positive sizes lose their lowest bit, and zero and negative ones are stored untouched. The row
// with -3 guards that distinction: clearing the lowest bit without looking at the sign would turn
// -3 into -4.
TEST_F(Settings, QueueSizesAreStoredEvenWhenPositive) {
  struct Row {
    const char* name;
    std::int32_t written, stored;
  } rows[] = {
      {"odd: rounded down to even", 2049, 2048},
      {"even: kept", 2048, 2048},
      {"one: rounded down to zero", 1, 0},
      {"negative: kept as written", -3, -3},
      {"zero", 0, 0},
      {"seven: rounded down to six", 7, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    port.SetInBufSize(r.written);
    port.SetOutBufSize(r.written);
    EXPECT_EQ(port.InBufSize(), r.stored) << r.written;
    EXPECT_EQ(port.OutBufSize(), r.stored) << r.written;
  }
}

// Opening creates the handle first, then sets the queue sizes, the line settings and the timeouts,
// each on that handle. The call log is checked by position, so a step added between these four
// would fail the test.
TEST_F(Settings, OpenPushesSettingsInOrderWithTheExactDcb) {
  port.Open();
  ASSERT_TRUE(port.IsOpen());
  auto calls = sim.Calls();
  // Stops the test here if a call is missing, because the lines below index the log directly.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].service, "CreateFileA");
  EXPECT_EQ(calls[0].text, "\\\\.\\COM2");
  EXPECT_EQ(calls[0].args, (std::vector<std::uint64_t>{GENERIC_READ | GENERIC_WRITE, 0,
                                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED}));
  EXPECT_EQ(calls[1].service, "SetupComm");
  EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{2048, 2048}));
  EXPECT_EQ(calls[2].service, "SetCommState");
  DCB expected;
  // The two structures are compared byte by byte below, so the reserved fields and unused flag
  // bits must be zero as well, not just the fields set here.
  std::memset(&expected, 0, sizeof expected);
  expected.DCBlength = 28;
  expected.BaudRate = 9600;
  expected.ByteSize = 8;
  expected.XonChar = 0x11;
  expected.XoffChar = 0x13;
  expected.fBinary = 1;
  expected.fDtrControl = DTR_CONTROL_ENABLE;
  expected.fRtsControl = RTS_CONTROL_ENABLE;
  EXPECT_EQ(std::memcmp(&calls[2].dcb, &expected, sizeof(DCB)), 0);
  // fBinary is bit 0, fDtrControl starts at bit 4 and fRtsControl at bit 12. With each of them set
  // to 1 the word is 0x0001 + 0x0010 + 0x1000 = 0x1011.
  EXPECT_EQ(FlagsWord(calls[2].dcb), 0x1011u);
  EXPECT_EQ(calls[3].service, "SetCommTimeouts");
  // The read interval of -1 arrives as 0xFFFFFFFF, and the other four values arrive as they were
  // stored.
  EXPECT_EQ(calls[3].args, (std::vector<std::uint64_t>{0xFFFFFFFFu, 0, 0, 100, 1000}));
  EXPECT_TRUE(sim.Dtr() && sim.Rts()) << "opening raises DTR and RTS";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(calls[i].handle, port.Handle()) << calls[i].service;
}

// Each row sets all four line settings on a closed port and then opens it, so a single
// SetCommState carries them together. The flags differ in one bit: fParity, bit 1, is set for any
// parity but paNone, which turns 0x1011 into 0x1013.
TEST_F(Settings, LineSettingsReachTheDcb) {
  struct Row {
    const char* name;
    TByteSize size;
    TParity parity;
    TStopBits stop;
    TBaudRate rate;
    BYTE dcbSize, dcbParity, dcbStop;
    DWORD dcbRate, flags;
  } rows[] = {
      {"9600 7E1", bs7, paEven, sb1, br9600, 7, 2, 0, 9600, 0x1013},
      {"110 8N2", bs8, paNone, sb2, br110, 8, 0, 2, 110, 0x1011},
      {"256000 5O1.5", bs5, paOdd, sb1_5, br256000, 5, 1, 1, 256000, 0x1013},
      {"14400 6M1", bs6, paMark, sb1, br14400, 6, 3, 0, 14400, 0x1013},
      {"56000 8S1", bs8, paSpace, sb1, br56000, 8, 4, 0, 56000, 0x1013},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    port.SetByteSize(r.size);
    port.SetParity(r.parity);
    port.SetStopBits(r.stop);
    port.SetBaudRate(r.rate);
    port.Open();
    auto states = sim.CallsTo("SetCommState");
    // The setters ran while the port was closed, so the one call expected here is the one made by
    // Open.
    ASSERT_EQ(states.size(), 1u);
    const DCB& d = states[0].dcb;
    EXPECT_EQ(d.ByteSize, r.dcbSize);
    EXPECT_EQ(d.Parity, r.dcbParity);
    EXPECT_EQ(d.StopBits, r.dcbStop);
    EXPECT_EQ(d.BaudRate, r.dcbRate);
    EXPECT_EQ(FlagsWord(d), r.flags);
    // Closing lets the next row's setters run without touching the device, and clearing the log
    // keeps the count of one valid for that row.
    port.Close();
    sim.ClearCalls();
  }
}

// The setters differ in when they push. The baud rate and the single timeouts skip an unchanged
// value, whereas a queue size is applied even if rounding gives the size already stored.
TEST_F(Settings, SettersWhileOpenPushTheChangeAtOnce) {
  OpenPort();
  port.SetBaudRate(br115200);
  port.SetBaudRate(br115200);  // unchanged: nothing
  port.SetParity(paOdd);
  port.SetInBufSize(2049);  // stores 2048, the same as before, and still applies
  port.SetOutBufSize(1024);
  port.Timeouts()->SetReadTotalConstant(-7);
  port.Timeouts()->SetReadTotalConstant(-7);  // unchanged: nothing
  // Seven setter calls give five device calls, because the repeated baud rate and the repeated
  // timeout are dropped.
  EXPECT_EQ(DeviceCalls(), (std::vector<std::string>{"SetCommState", "SetCommState", "SetupComm",
                                                     "SetupComm", "SetCommTimeouts"}));
  auto states = sim.CallsTo("SetCommState");
  EXPECT_EQ(states[0].dcb.BaudRate, 115200u);
  EXPECT_EQ(states[1].dcb.Parity, 1);
  auto setups = sim.CallsTo("SetupComm");
  EXPECT_EQ(setups[0].args, (std::vector<std::uint64_t>{2048, 2048}));
  // SetupComm takes both sizes at once, so changing the output queue sends the stored input size
  // of 2048 again.
  EXPECT_EQ(setups[1].args, (std::vector<std::uint64_t>{2048, 1024}));
  // The stored -7 is negative, so the device receives its largest value.
  EXPECT_EQ(sim.Timeouts().ReadTotalTimeoutConstant, 0xFFFFFFFFu);
}

TEST_F(Settings, OutOfRangeEnumerationsAreRefusedBeforeAnythingIsStored) {
  // Each type is one byte, so any of 256 values fits; only the members may
  // be stored: the baud rate indexes the rate table, and the others reach
  // the device as codes or steer the monitor.
  struct Row {
    const char* name;
    std::function<void(TZyvarn&)> set;
    const char* message;
  } rows[] = {
      {"BaudRate 15", [](TZyvarn& z) { z.SetBaudRate(static_cast<TBaudRate>(15)); },
       "BaudRate: 15 is out of range"},
      {"BaudRate 255", [](TZyvarn& z) { z.SetBaudRate(static_cast<TBaudRate>(255)); },
       "BaudRate: 255 is out of range"},
      {"ByteSize 4", [](TZyvarn& z) { z.SetByteSize(static_cast<TByteSize>(4)); },
       "ByteSize: 4 is out of range"},
      {"Parity 5", [](TZyvarn& z) { z.SetParity(static_cast<TParity>(5)); },
       "Parity: 5 is out of range"},
      {"StopBits 3", [](TZyvarn& z) { z.SetStopBits(static_cast<TStopBits>(3)); },
       "StopBits: 3 is out of range"},
      {"SyncMethod 3", [](TZyvarn& z) { z.SetSyncMethod(static_cast<TSyncMethod>(3)); },
       "SyncMethod: 3 is out of range"},
  };
  // Collects the five enumeration settings as plain integers, so that one comparison shows whether
  // a refused setter changed its own value or a neighbour's.
  auto settings = [](const TZyvarn& z) {
    return std::vector<int>{z.BaudRate(), z.ByteSize(), z.Parity(), z.StopBits(), z.SyncMethod()};
  };
  // The closed pass has to come first, because the port stays open once OpenPort has run. In both
  // passes the range check must act before anything is stored or sent.
  for (bool open : {false, true}) {
    if (open) OpenPort();
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (open ? ", open" : ", closed"));
      const auto before = settings(port);
      try {
        row.set(port);
        ADD_FAILURE() << "no error";
      } catch (const EPropertyError& e) {
        EXPECT_EQ(e.Message(), row.message);
      }
      EXPECT_EQ(settings(port), before);
      EXPECT_TRUE(DeviceCalls().empty());
      EXPECT_EQ(port.IsOpen(), open);
    }
  }
  // The last member of each is still taken.
  port.SetBaudRate(br256000);
  port.SetStopBits(sb2);
  // The port is still open from the second pass, so the two accepted values make one call each. A
  // refused value that had reached the device would raise this count.
  ASSERT_EQ(sim.CountOf("SetCommState"), 2u);
  EXPECT_EQ(sim.CallsTo("SetCommState").back().dcb.BaudRate, 256000u);
  EXPECT_EQ(sim.CallsTo("SetCommState").back().dcb.StopBits, 2);
}

// ClampTimeout maps any negative number to 0xFFFFFFFF and passes zero and positive numbers
// through. The same mapping is then checked on its way to the device through a real setter.
TEST_F(Settings, TimeoutsAreClamped) {
  struct Row {
    const char* name;
    std::int32_t value;
    DWORD device;
  } rows[] = {{"-1: the device's largest", -1, 0xFFFFFFFFu},
              {"any negative: the device's largest", -12345, 0xFFFFFFFFu},
              {"zero", 0, 0},
              {"one", 1, 1},
              {"the largest value", 0x7FFFFFFF, 0x7FFFFFFFu}};
  OpenPort();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ClampTimeout(r.value), r.device);
    // Neighbouring rows hold different values, which matters because a timeout set to its current
    // value is not sent again.
    port.Timeouts()->SetWriteTotalMultiplier(r.value);
    EXPECT_EQ(sim.Timeouts().WriteTotalTimeoutMultiplier, r.device) << r.value;
  }
}

// Assigning a whole timeouts object copies its values into the one the port owns and sends them
// even if nothing changed. The caller keeps its object, which is why locals can be passed here.
TEST_F(Settings, SetTimeoutsCopiesAndAlwaysReapplies) {
  OpenPort();
  TComTimeouts same;  // the initial values: no value changes
  port.SetTimeouts(&same);
  EXPECT_EQ(sim.CountOf("SetCommTimeouts"), 1u);
  TComTimeouts other;
  other.SetReadInterval(10);
  other.SetWriteTotalConstant(0);
  // A pointer obtained from Timeouts() has to stay usable after an assignment, so the address is
  // remembered and compared afterwards.
  TComTimeouts* before = port.Timeouts();
  port.SetTimeouts(&other);
  EXPECT_EQ(port.Timeouts(), before) << "the owned object stays";
  EXPECT_EQ(port.Timeouts()->ReadInterval(), 10);
  EXPECT_EQ(sim.Timeouts().ReadIntervalTimeout, 10u);
  EXPECT_EQ(sim.Timeouts().WriteTotalTimeoutConstant, 0u);
  // The copy keeps its own owner: changing it applies to the port.
  port.Timeouts()->SetReadInterval(11);
  EXPECT_EQ(sim.Timeouts().ReadIntervalTimeout, 11u);
  sim.ClearCalls();
  try {
    // The refusal must come before any copying or device call, so the log stays empty and the
    // interval stays 11.
    port.SetTimeouts(nullptr);
    FAIL() << "no object must raise the assignment error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TComTimeouts");
  }
  EXPECT_TRUE(sim.Calls().empty());
  EXPECT_EQ(port.Timeouts()->ReadInterval(), 11);
}

TEST(ComTimeouts, AssignmentRules) {
  // Neither object belongs to a port, so this is the copying alone. The five values all differ, so
  // two fields swapped by Assign would be noticed.
  TComTimeouts a, b;
  a.SetReadInterval(1);
  a.SetReadTotalMultiplier(2);
  a.SetReadTotalConstant(3);
  a.SetWriteTotalMultiplier(4);
  a.SetWriteTotalConstant(5);
  b.Assign(&a);
  EXPECT_EQ(b.ReadInterval(), 1);
  EXPECT_EQ(b.ReadTotalMultiplier(), 2);
  EXPECT_EQ(b.ReadTotalConstant(), 3);
  EXPECT_EQ(b.WriteTotalMultiplier(), 4);
  EXPECT_EQ(b.WriteTotalConstant(), 5);
  TStringList list;
  // Assignment between unrelated classes is refused in both directions, and the message names the
  // source class first and the target second.
  EXPECT_THROW(list.Assign(&a), EConvertError);
  try {
    a.Assign(&list);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TComTimeouts");
  }
}

// SetPort raises on an open port even for the name it already has, while SetSyncMethod raises only
// for a different value. In neither case is a device call made or the stored value changed.
TEST_F(Settings, PortAndSyncMethodAreFrozenWhileOpen) {
  OpenPort();
  EXPECT_COM_MESSAGE(port.SetPort("COM2"), 14);
  EXPECT_COM_MESSAGE(port.SetPort("COM3"), 14);
  EXPECT_EQ(port.Port(), "COM2");
  port.SetSyncMethod(smThreadSync);  // the current value: nothing
  EXPECT_COM_MESSAGE(port.SetSyncMethod(smNone), 14);
  EXPECT_EQ(port.SyncMethod(), smThreadSync);
  EXPECT_TRUE(DeviceCalls().empty());
}

// Each row breaks one step of opening and lists the calls expected up to that point. Once a device
// handle exists, a failing step must be followed by CloseHandle. An open error other than a
// missing or busy device surfaces at the SetupComm step, as message 10, with no handle to close.
TEST_F(Settings, OpenFailures) {
  struct Row {
    const char* name;
    std::function<void(SimComm&)> arrange;
    int message;
    std::vector<std::string> calls;
  } rows[] = {
      {"missing device", [](SimComm& s) { s.Unplug(); }, 1, {"CreateFileA"}},
      {"busy device", [](SimComm& s) { s.SetBusy(true); }, 2, {"CreateFileA"}},
      {"other open error",
       [](SimComm& s) { s.FailService("CreateFileA", ERROR_GEN_FAILURE); },
       10,
       {"CreateFileA", "SetupComm"}},
      {"SetupComm",
       [](SimComm& s) { s.FailService("SetupComm"); },
       10,
       {"CreateFileA", "SetupComm", "CloseHandle"}},
      {"SetCommState",
       [](SimComm& s) { s.FailService("SetCommState"); },
       8,
       {"CreateFileA", "SetupComm", "SetCommState", "CloseHandle"}},
      {"SetCommTimeouts",
       [](SimComm& s) { s.FailService("SetCommTimeouts"); },
       9,
       {"CreateFileA", "SetupComm", "SetCommState", "SetCommTimeouts", "CloseHandle"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // This device hides the fixture's own, so the failures arranged for one row are gone in the
    // next.
    SimComm sim;
    r.arrange(sim);
    {
      // The inner block ends the component's life before the device's, which lets the row check
      // what the destructor did.
      TZyvarn p(nullptr, &sim);
      EXPECT_COM_MESSAGE(p.Open(), r.message);
      EXPECT_FALSE(p.IsOpen()) << r.name;
      EXPECT_EQ(p.Handle(), INVALID_HANDLE_VALUE) << r.name;
      EXPECT_EQ(p.Monitor(), nullptr) << r.name;
      std::vector<std::string> names;
      // Lookups of the error code are left out, so the rows list only the calls that act on the
      // device.
      for (const auto& c : sim.Calls())
        if (c.service != "GetLastError") names.push_back(c.service);
      EXPECT_EQ(names, r.calls) << r.name;
      EXPECT_FALSE(sim.IsOpen()) << r.name;
      sim.ClearCalls();
    }
    EXPECT_TRUE(sim.Calls().empty()) << r.name << ": a closed component's destructor calls nothing";
  }
}

TEST_F(Settings, PortNameHoldingAByteZeroNamesNoDevice) {
  // The length of 9 is given because the literal would otherwise end at its zero byte. Handed on
  // as a C string, the name would open COM2, so it must be refused before CreateFileA is called.
  port.SetPort(std::string("COM2\0../x", 9));
  EXPECT_COM_MESSAGE(port.Open(), 1);
  EXPECT_EQ(sim.CountOf("CreateFileA"), 0u);
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(Settings, OpenWhenOpenAndCloseWhenClosedDoNothing) {
  // Closing a port that was never opened must not try to lower its lines or purge it, since it has
  // no handle.
  port.Close();
  EXPECT_TRUE(sim.Calls().empty());
  OpenPort();
  port.Open();
  EXPECT_EQ(sim.CountOf("CreateFileA"), 0u);
  EXPECT_EQ(sim.CountOf("SetupComm"), 0u);
}

// Closing lowers DTR and RTS, aborts both directions of transfer and releases the handle last,
// since the earlier steps need it.
TEST_F(Settings, CloseLowersLinesAbortsAndReleasesInOrder) {
  OpenPort();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.Monitor(), nullptr);
  std::vector<const SimComm::Call*> device;
  // The vector above points into this copy of the log, so the copy has to live until the last
  // check.
  auto calls = sim.Calls();
  for (const auto& c : calls)
    if (c.handle == this->device && (c.service == "EscapeCommFunction" ||
                                     c.service == "PurgeComm" || c.service == "CloseHandle"))
      device.push_back(&c);
  ASSERT_GE(device.size(), 4u);
  EXPECT_EQ(device[0]->service, "EscapeCommFunction");
  EXPECT_EQ(device[0]->args.at(0), CLRDTR);
  EXPECT_EQ(device[1]->service, "EscapeCommFunction");
  EXPECT_EQ(device[1]->args.at(0), CLRRTS);
  EXPECT_EQ(device[2]->service, "PurgeComm");
  EXPECT_EQ(device[2]->args.at(0), PURGE_TXABORT | PURGE_RXABORT);
  // Checked from the end, as further calls on the device may lie between the purge and the
  // release.
  EXPECT_EQ(device.back()->service, "CloseHandle");
  EXPECT_FALSE(sim.IsOpen());
  EXPECT_EQ(sim.LiveHandles(), 0u) << "every device and event handle released";
}

// An error in Close stops it at that step, and the port still counts as open with its handle held.
// The destructor cannot rely on Close succeeding: it has to release the device and the events
// while the same service keeps failing.
TEST_F(Settings, FailedClosingStepLeavesThePortOpenAndTheDestructorReleasesIt) {
  struct Row {
    const char* service;
    int message;
  } rows[] = {{"EscapeCommFunction", 13}, {"PurgeComm", 6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    SimComm sim;
    {
      TZyvarn p(nullptr, &sim);
      p.Open();
      sim.FailService(r.service);
      EXPECT_COM_MESSAGE(p.Close(), r.message);
      EXPECT_TRUE(p.IsOpen()) << r.service;
      EXPECT_TRUE(sim.IsOpen()) << r.service << ": the remaining steps did not run";
    }
    EXPECT_FALSE(sim.IsOpen()) << r.service << ": the destructor released the device";
    EXPECT_EQ(sim.LiveHandles(), 0u) << r.service;
  }
}

TEST_F(Settings, DeviceGoneMakesCloseRaiseAndDestructorStillReleases) {
  OpenPort();
  sim.Unplug();
  // Lowering DTR is the first closing step and an unplugged device refuses it, so message 13 is
  // raised and the later steps are not reached.
  EXPECT_COM_MESSAGE(port.Close(), 13);
  EXPECT_TRUE(port.IsOpen());
}

// Setters store first and apply second. When the device refuses, the caller gets the exception,
// but the property already holds the new value and the port stays open.
TEST_F(Settings, ApplyFailureFromASetterWhileOpenKeepsTheValueAndThePort) {
  OpenPort();
  sim.FailService("SetCommState");
  EXPECT_COM_MESSAGE(port.SetBaudRate(br57600), 8);
  EXPECT_EQ(port.BaudRate(), br57600);
  EXPECT_TRUE(port.IsOpen());
  sim.FailService("SetupComm");
  EXPECT_COM_MESSAGE(port.SetInBufSize(99), 10);
  // The size of 99 was rounded down to 98 before the failing call, and it is the rounded size that
  // stays.
  EXPECT_EQ(port.InBufSize(), 98);
  sim.FailService("SetCommTimeouts");
  EXPECT_COM_MESSAGE(port.Timeouts()->SetReadInterval(3), 9);
  EXPECT_EQ(port.Timeouts()->ReadInterval(), 3);
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(Settings, LineControl) {
  // Never opened: the device refuses and the message is raised.
  EXPECT_COM_MESSAGE(port.SetRtsLine(true), 13);
  EXPECT_COM_MESSAGE(port.SetDtrLine(false), 13);
  EXPECT_COM_MESSAGE(port.CancelTransfers(), 6);
  // The calls are not held back on a closed port: they go out with the invalid handle, and the
  // device's refusal becomes the exception.
  EXPECT_EQ(sim.CallsTo("EscapeCommFunction").at(0).handle, INVALID_HANDLE_VALUE);
  OpenPort();
  struct Row {
    const char* name;
    bool dtr;
    bool state;
    DWORD code;
  } rows[] = {{"DTR on", true, true, SETDTR},
              {"DTR off", true, false, CLRDTR},
              {"RTS on", false, true, SETRTS},
              {"RTS off", false, false, CLRRTS}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sim.ClearCalls();
    // The dtr field selects which line the row drives, and the same field selects the line that is
    // read back below.
    r.dtr ? port.SetDtrLine(r.state) : port.SetRtsLine(r.state);
    auto esc = sim.CallsTo("EscapeCommFunction");
    ASSERT_EQ(esc.size(), 1u);
    EXPECT_EQ(esc[0].args.at(0), r.code);
    EXPECT_EQ(r.dtr ? sim.Dtr() : sim.Rts(), r.state);
  }
  sim.ClearCalls();
  port.CancelTransfers();
  // PURGE_TXABORT is 1 and PURGE_RXABORT is 2, so 3 aborts both directions and leaves the queued
  // bytes alone.
  EXPECT_EQ(sim.CallsTo("PurgeComm").at(0).args.at(0), 3u);
}

TEST(Component, OwnerFreesItsComponentsAndNamesAreUnique) {
  SimComm sim;
  auto* owner = new TComponent(nullptr);
  // Components with an owner are created with new because the owner deletes them, and here only
  // the owner is deleted by hand.
  auto* a = new TZyvarn(owner, &sim);
  a->SetName("Zyvarn1");
  auto* b = new TZyvarn(owner, &sim);
  // Names are compared without regard to case, so this one clashes with Zyvarn1. The next is
  // refused for starting with a digit.
  EXPECT_THROW(b->SetName("zyvarn1"), EComponentError);
  EXPECT_THROW(b->SetName("1bad"), EComponentError);
  b->SetName("Zyvarn2");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->FindComponent("ZYVARN2"), b);
  EXPECT_EQ(a->Owner(), owner);
  a->Open();
  // The device is declared before the components and outlives them, so the open port can still
  // close its handle during this delete.
  delete owner;  // frees both; the open one closes its device
  EXPECT_FALSE(sim.IsOpen());
  EXPECT_EQ(sim.LiveHandles(), 0u);
}
