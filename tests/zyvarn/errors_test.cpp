// What a caller that catches EComPort learns: the message's number, the
// system's code for the failure behind it, and the table's bytes unchanged.
#include <cctype>
#include <functional>
#include <string>

#include "common/memory_registry.h"
#include "common/sim_fixture.h"
#include <zyvarn/portlist.h>

using namespace zyvarn;

namespace {

// One failure to provoke. The arrange step may be empty, while act has to raise. systemError is 0
// in the rows where the component itself refuses the request, such as a negative count or a frozen
// property, because no system call failed there.
struct RaiseCase {
  const char* name;
  std::function<void(SimComm&)> arrange;  // before the port is opened
  std::function<void(TZyvarn&)> act;
  int number;
  DWORD systemError;
};

void Open(TZyvarn& port) { port.Open(); }

}  // namespace

// The framework builds a new fixture for each row, so a device that one row unplugs or makes fail
// does not affect the next.
class Raised : public SimFixture, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(Raised, CarriesItsNumberAndTheSystemError) {
  const RaiseCase& c = GetParam();
  // This has to come before act opens the port, since changing the synchronisation method of an
  // open port raises an error of its own.
  port.SetSyncMethod(smNone);
  // A std::function made from nullptr is empty and throws std::bad_function_call when called, so
  // rows that need no preparation are skipped here.
  if (c.arrange) c.arrange(sim);
  try {
    c.act(port);
    FAIL() << c.name << ": nothing raised";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Number(), c.number) << c.name;
    EXPECT_EQ(e.SystemError(), c.systemError) << c.name;
    EXPECT_EQ(e.Message(), ComMessage(c.number)) << c.name;
    EXPECT_STREQ(e.what(), ComMessage(c.number).c_str()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Raised,
    ::testing::Values(
        RaiseCase{"no such port", nullptr, [](TZyvarn& p) { p.SetPort("COM9"), p.Open(); },
                  msgNoSuchPort, ERROR_FILE_NOT_FOUND},
        RaiseCase{"a name with a byte 0 reaches no device", nullptr,
                  [](TZyvarn& p) { p.SetPort(std::string("COM2\0x", 6)), p.Open(); }, msgNoSuchPort,
                  0},
        RaiseCase{"busy", [](SimComm& s) { s.SetBusy(true); }, Open, msgPortBusy,
                  ERROR_ACCESS_DENIED},
        RaiseCase{"queue sizes refused",
                  [](SimComm& s) { s.FailService("SetupComm", ERROR_NOT_ENOUGH_MEMORY); }, Open,
                  msgSetupCommFailed, ERROR_NOT_ENOUGH_MEMORY},
        RaiseCase{"line settings refused",
                  [](SimComm& s) { s.FailService("SetCommState", ERROR_INVALID_PARAMETER); }, Open,
                  msgSetCommStateFailed, ERROR_INVALID_PARAMETER},
        RaiseCase{"timeouts refused",
                  [](SimComm& s) { s.FailService("SetCommTimeouts", ERROR_GEN_FAILURE); }, Open,
                  msgSetCommTimeoutsFailed, ERROR_GEN_FAILURE},
        RaiseCase{"DTR refused",
                  [](SimComm& s) { s.FailService("EscapeCommFunction", ERROR_BAD_COMMAND); },
                  [](TZyvarn& p) { p.Open(), p.SetDtrLine(false); }, msgEscapeFailed,
                  ERROR_BAD_COMMAND},
        RaiseCase{"the device gone under a write", nullptr,
                  [](TZyvarn& p) {
                    p.Open();
                    // The device goes away only after Open has succeeded. Unplugging it in arrange
                    // would make Open fail, and the write would never be reached.
                    static_cast<SimComm&>(p.Services()).Unplug();
                    p.WriteText("x");
                  },
                  msgWriteError, ERROR_BAD_COMMAND},
        RaiseCase{"a read refused",
                  [](SimComm& s) { s.FailService("ReadFile", ERROR_GEN_FAILURE); },
                  [](TZyvarn& p) {
                    std::string text;
                    // The comma operator finishes Open before ReadText starts, so the refused
                    // ReadFile is met by this read.
                    p.Open(), p.ReadText(text, 4);
                  },
                  msgReadError, ERROR_GEN_FAILURE},
        RaiseCase{"modem lines unreadable",
                  [](SimComm& s) { s.FailService("GetCommModemStatus", ERROR_NOT_SUPPORTED); },
                  [](TZyvarn& p) { p.Open(), (void)p.ReadLineSignals(); }, msgModemStatusFailed,
                  ERROR_NOT_SUPPORTED},
        RaiseCase{"a negative count is no system failure", nullptr,
                  [](TZyvarn& p) {
                    PPortRequest req = nullptr;
                    p.Open(), p.NewRequest(req);
                    // StartWrite raises before the lambda can end normally, so the request is
                    // disposed of in the handler. The bare throw then passes on the same EComPort,
                    // with its number and system error intact, to the test body.
                    try {
                      p.StartWrite("x", -1, req);
                    } catch (...) {
                      p.DisposeRequest(req);
                      throw;
                    }
                  },
                  msgWriteError, 0},
        RaiseCase{"a property frozen while open", nullptr,
                  [](TZyvarn& p) { p.Open(), p.SetPort("COM3"); }, msgFrozenWhileOpen, 0}),
    [](const ::testing::TestParamInfo<RaiseCase>& info) {
      // Test names may not hold spaces or punctuation, so only letters and digits are kept: "DTR
      // refused" becomes DTRrefused. Two rows whose names differ only in dropped characters would
      // clash.
      std::string name;
      for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST(RaisedByThePortList, CarriesTheRegistrysResult) {
  MemoryRegistry registry;
  // With the key absent, the registry's result is ERROR_FILE_NOT_FOUND, and that is the code the
  // exception has to carry.
  registry.keyExists = false;
  TStringList names;
  try {
    ListSerialPorts(&names, registry);
    FAIL() << "nothing raised";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Number(), msgRegistryError);
    EXPECT_EQ(e.SystemError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.Message(), ComMessage(msgRegistryError));
  }
}
