// The port list of a Linux system: the platform registry view over sysfs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/fake_sysfs.h"
#include <zyvarn/portlist.h>
#include "posix/serial_devices.h"
#include "posix/sysfs_registry.h"

using namespace zyvarn;

namespace {
using Names = std::vector<std::string>;
using zvtest::FakeSysfs;

Names List(IRegistry& registry) {
  TStringList strings;
  ListSerialPorts(&strings, registry);
  return strings.Items();
}
}  // namespace

// A missing type rules out only the serial8250 slot: the USB drivers have none either and are
// listed. Type "0" rules out a port under both serial8250 and uart-pl011.
TEST(SysfsPortList, DevicesWithADriverAndAUartAreListedWithTheLoopback) {
  FakeSysfs sys;
  ASSERT_FALSE(sys.root().empty());
  sys.Tty("ttyUSB0", "ftdi_sio");
  sys.Tty("ttyACM3", "cdc_acm");
  sys.Tty("ttyS1", "serial8250", "4");       // a 16550A
  sys.Tty("ttyS5", "serial8250", "0");       // an empty legacy slot
  sys.Tty("ttyS6", "serial8250");            // an 8250 slot with no type
  sys.Tty("ttyAMA0", "uart-pl011", "0");     // serial core, no UART behind it
  sys.Tty("tty3", nullptr, nullptr, false);  // a virtual console
  sys.Tty("ttyX0", nullptr);                 // a device with no driver bound
  // The device scan alone does not know the loopback; the registry adds it, and it sorts first
  // because "l" comes before "t".
  EXPECT_EQ(SystemSerialDevices(sys.root()), (Names{"ttyACM3", "ttyS1", "ttyUSB0"}));
  auto registry = NewSysfsRegistry(sys.root());
  EXPECT_EQ(List(*registry), (Names{"loopback", "ttyACM3", "ttyS1", "ttyUSB0"}));
}

// Having no devices is not an error: the key still opens, so nothing is raised, unlike the absent
// key of the in-memory tests.
TEST(SysfsPortList, NoTtyClassLeavesTheLoopback) {
  FakeSysfs sys;
  ASSERT_FALSE(sys.root().empty());
  auto registry = NewSysfsRegistry(sys.root());
  EXPECT_EQ(List(*registry), Names{"loopback"});
}

// Runs on the machine's own devices, which differ from one to the next, so only the loopback and
// the form of the other names can be checked.
TEST(SysfsPortList, TheSystemListHoldsTheLoopback) {
  TStringList strings;
  ListSerialPorts(&strings);
  const Names names = strings.Items();
  EXPECT_NE(std::find(names.begin(), names.end(), "loopback"), names.end());
  for (const auto& n : names) EXPECT_EQ(n.find("tty") == 0 || n == "loopback", true) << n;
}

TEST(SysfsPortList, EnumerationFollowsTheWin32BufferRules) {
  FakeSysfs sys;
  ASSERT_FALSE(sys.root().empty());
  sys.Tty("ttyUSB0", "ftdi_sio");
  auto registry = NewSysfsRegistry(sys.root());
  HKEY key = nullptr;
  EXPECT_EQ(
      registry->RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\OTHER", 0, KEY_READ, &key),
      LONG{ERROR_FILE_NOT_FOUND});
  ASSERT_EQ(registry->RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                    KEY_READ, &key),
            LONG{ERROR_SUCCESS});
  // The device list is a snapshot taken at opening.
  sys.Tty("ttyUSB1", "ftdi_sio");

  // The name length counts room for the NUL on the way in but not on the way out; the data length
  // counts it both ways. "\Device\ttyUSB0" is 15 characters and needs 16, while "ttyUSB0" needs
  // and reports 8. Index 2 is past the end because ttyUSB1 was added after the key was opened.
  struct Row {
    const char* what;
    DWORD index, nameIn, dataIn;
    LONG result;
    DWORD nameOut, dataOut;
    const char* name;
    const char* data;
  } rows[] = {
      {"the loopback, last", 1, 256, 256, ERROR_SUCCESS, 16, 9, "\\Device\\loopback", "loopback"},
      {"the device", 0, 256, 256, ERROR_SUCCESS, 15, 8, "\\Device\\ttyUSB0", "ttyUSB0"},
      {"name and NUL just fit", 0, 16, 256, ERROR_SUCCESS, 15, 8, "\\Device\\ttyUSB0", "ttyUSB0"},
      {"no room for the name's NUL", 0, 15, 256, ERROR_MORE_DATA, 15, 256, nullptr, nullptr},
      {"data needs 8 with its NUL", 0, 256, 7, ERROR_MORE_DATA, 15, 8, nullptr, nullptr},
      {"past the last", 2, 256, 256, ERROR_NO_MORE_ITEMS, 256, 256, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Both buffers really hold 256 bytes whatever length a row claims, so the short rows test the
    // rule without risking an overrun.
    char name[256] = "";
    BYTE data[256] = {};
    // The call writes to both lengths, so each row starts from fresh copies.
    DWORD nameLength = r.nameIn, dataLength = r.dataIn, type = 0;
    EXPECT_EQ(
        registry->RegEnumValueA(key, r.index, name, &nameLength, nullptr, &type, data, &dataLength),
        r.result);
    // Checked on failure too: data that does not fit reports the 8 bytes it needs, while a name
    // that does not fit leaves the 256 as it was.
    EXPECT_EQ(dataLength, r.dataOut);
    if (r.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(nameLength, r.nameOut);
    EXPECT_STREQ(name, r.name);
    EXPECT_STREQ(reinterpret_cast<char*>(data), r.data);
    EXPECT_EQ(type, DWORD{REG_SZ});
  }
  EXPECT_EQ(registry->RegCloseKey(key), LONG{ERROR_SUCCESS});
  // The first close ends the handle, and closing it again is answered with an error code.
  EXPECT_EQ(registry->RegCloseKey(key), LONG{ERROR_INVALID_HANDLE});
}
