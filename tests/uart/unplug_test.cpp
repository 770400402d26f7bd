// A PCI serial card taken out of the running machine while its port is
// open (QEMU's device_del; the guest's PCI hot-plug lets it go), as a
// user pulls an adapter: nothing spins afterwards, Close fares as it does
// for a pty whose far end is gone (the same pty test runs first, in the
// guest), and once the component is destroyed its threads and
// descriptors are gone.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include <zyvarn/vcl/application.h>
#include "common/cpu_time.h"
#include "common/pty_pair.h"
#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The ttyS whose device is the PCI function at `slot` of bus 0.
std::string TtyAtSlot(int slot) {
  char pci[32];
  std::snprintf(pci, sizeof pci, "0000:00:%02x.0", slot);
  const std::string dir = std::string("/sys/bus/pci/devices/") + pci + "/tty";
  std::string name;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') name = e->d_name;
    closedir(d);
  }
  return name;
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// How a component fares when its device vanishes while it is open.
struct Outcome {
  bool closeRaised = false;
  std::string message;
  bool openAfterClose = false;
};

class Unplug : public UartTest, public ::testing::WithParamInterface<TSyncMethod> {
 protected:
  // Opens `name`, lets `vanish` take the device away, then closes and
  // destroys the component; nothing may spin meanwhile, and every thread
  // and descriptor it had is gone afterwards.
  Outcome OpenVanishAndClose(const std::string& name, const std::function<void()>& opened,
                             const std::function<void()>& vanish) {
    Outcome out;
    const int threads = CountEntries("/proc/self/task");
    auto* component = new TZyvarn(nullptr);
    component->SetPort(name);
    component->SetSyncMethod(GetParam());
    component->OnRxChar = [component](TObject*, int n) {
      std::string s;
      component->ReadText(s, n);
    };
    component->Open();
    EXPECT_TRUE(component->IsOpen());
    EXPECT_EQ(component->WriteText("before"), 6);
    opened();
    vanish();
    const zvtest::CpuMeter meter;
    Settle(500ms);
    EXPECT_LT(meter.Taken().Share(), 0.5) << "something spins after the device went";
    try {
      component->Close();
    } catch (const EComPort& e) {
      out.closeRaised = true;
      out.message = e.Message();
    }
    out.openAfterClose = component->IsOpen();
    delete component;
    Application->ProcessMessages();
    EXPECT_TRUE(
        zvtest::WaitUntil([&] { return CountEntries("/proc/self/task") == threads; }, 5s, 5ms))
        << "threads left: " << CountEntries("/proc/self/task") - threads;
    return out;
  }
};

TEST_P(Unplug, ACardRemovedWhileOpenFaresAsAPtyWhoseFarEndWent) {
  const int fds = CountEntries("/proc/self/fd");
  Outcome pty;
  {
    zvtest::PtyPair pair({.raw = true, .nonBlockingMaster = true});
    ASSERT_TRUE(pair.ok());
    pty = OpenVanishAndClose(
        pair.name, [&] { pair.DropSlave(); }, [&] { pair.CloseMaster(); });
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);

  const int card = static_cast<int>(GetParam());  // one card per mode
  const int slot = 0x10 + card;
  char pci[64];
  std::snprintf(pci, sizeof pci, "/sys/bus/pci/devices/0000:00:%02x.0", slot);
  const std::string name = TtyAtSlot(slot);
  ASSERT_FALSE(name.empty()) << "no serial port on the card at " << pci;
  const Outcome unplugged = OpenVanishAndClose(
      name, [] {},
      [&] {
        ASSERT_TRUE(Far().Do("UNPLUG pciser" + std::to_string(card)));
        EXPECT_TRUE(Await([&] { return !Exists(pci); }, 30s)) << "the guest kept the card";
      });
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(unplugged.closeRaised, pty.closeRaised);
  EXPECT_EQ(unplugged.message, pty.message);
  EXPECT_EQ(unplugged.openAfterClose, pty.openAfterClose);
}

INSTANTIATE_TEST_SUITE_P(Modes, Unplug, ::testing::Values(smThreadSync, smWindowSync, smNone),
                         ModeParamName);

}  // namespace
}  // namespace zvuart
