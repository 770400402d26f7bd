// Which device nodes a port name may open, decided before anything is
// opened. The machine's own serial ports and console are only ever looked
// at through their stat data, never opened.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "common/fake_sysfs.h"
#include "port_fixture.h"
#include "posix/device_node.h"
#include "posix/serial_devices.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
struct stat Node(mode_t type, unsigned maj, unsigned min) {
  struct stat st {};
  st.st_mode = type | 0600;
  st.st_rdev = makedev(maj, min);
  return st;
}
}  // namespace

TEST(DeviceNode, OnlySerialTerminalsMayBeOpened) {
  FakeSysfs sys;
  ASSERT_FALSE(sys.root().empty());
  sys.Char(188, 0, "tty", "ftdi_sio");        // ttyUSB0
  sys.Char(166, 0, "tty", "cdc_acm");         // ttyACM0
  sys.Char(4, 64, "tty", "serial8250", "4");  // ttyS0, a 16550A
  sys.Char(4, 65, "tty", "serial8250", "0");  // ttyS1, an empty legacy slot
  sys.Char(4, 66, "tty", "serial8250");       // ttyS2, no type to read
  sys.Char(188, 1, "tty", nullptr);           // a tty with no driver bound
  // Even where sysfs claims a driver, these are never ports.
  sys.Char(5, 0, "tty", "tty");      // the controlling terminal
  sys.Char(5, 1, "tty", "tty");      // the console
  sys.Char(5, 2, "tty", "tty");      // ptmx
  sys.Char(4, 1, "tty", "vt");       // a virtual console
  sys.Char(4, 63, "tty", "vt");      // the last virtual console
  sys.Char(1, 3, "mem", "mem");      // /dev/null
  sys.Char(10, 200, "misc", "tun");  // /dev/net/tun
  struct Row {
    const char* name;
    struct stat st;
    bool allowed;
  } rows[] = {
      {"pty slave", Node(S_IFCHR, 136, 3), true},
      {"pty slave of the last major", Node(S_IFCHR, 143, 255), true},
      {"ttyUSB with its driver", Node(S_IFCHR, 188, 0), true},
      {"ttyACM with its driver", Node(S_IFCHR, 166, 0), true},
      {"ttyS with a UART", Node(S_IFCHR, 4, 64), true},
      {"ttyS slot without a UART", Node(S_IFCHR, 4, 65), false},
      {"8250 slot of unknown type", Node(S_IFCHR, 4, 66), false},
      {"tty without a driver", Node(S_IFCHR, 188, 1), false},
      {"controlling terminal", Node(S_IFCHR, 5, 0), false},
      {"console", Node(S_IFCHR, 5, 1), false},
      {"ptmx", Node(S_IFCHR, 5, 2), false},
      {"virtual console", Node(S_IFCHR, 4, 1), false},
      {"last virtual console", Node(S_IFCHR, 4, 63), false},
      {"memory device", Node(S_IFCHR, 1, 3), false},
      {"misc device", Node(S_IFCHR, 10, 200), false},
      {"device sysfs does not know", Node(S_IFCHR, 250, 0), false},
      {"pty numbers on a block device", Node(S_IFBLK, 136, 0), false},
      {"FIFO", Node(S_IFIFO, 0, 0), false},
      {"regular file", Node(S_IFREG, 0, 0), false},
      {"folder", Node(S_IFDIR, 0, 0), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SerialCapableNode(row.st, sys.root()), row.allowed);
  }
}

TEST(DeviceNode, TheMachinesOwnTerminalsAndDevicesAreRefused) {
  // stat only: none of these is opened.
  const char* refused[] = {"/dev/tty",  "/dev/console", "/dev/ptmx", "/dev/tty0",
                           "/dev/tty1", "/dev/null",    "/dev/zero", "/dev/random"};
  int seen = 0;
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    struct stat st {};
    if (stat(path, &st) != 0) continue;
    ++seen;
    EXPECT_FALSE(SerialCapableNode(st, "/sys"));
  }
  EXPECT_GT(seen, 0) << "no node to look at";
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct stat st {};
  ASSERT_EQ(stat(pty.path.c_str(), &st), 0);
  EXPECT_TRUE(SerialCapableNode(st, "/sys")) << "a pty slave";
}

TEST(DeviceNode, ExaminingANameResolvesItWithoutOpeningIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string link = "/dev/shm/zv-examine-" + std::to_string(getpid());
  const bool shm = symlink(pty.path.c_str(), link.c_str()) == 0;
  struct Row {
    std::string name;
    bool allowed;
  } rows[] = {
      {pty.name, true},
      {shm ? link.substr(5) : pty.name, true},
      {"tty", false},
      {"ptmx", false},
      {"pts/ptmx", false},
      {"null", false},
      {"shm", false},
      {"../etc/passwd", false},
      {"ttyZV-no-such-device", false},
  };
  struct stat ptySt {};
  ASSERT_EQ(stat(pty.path.c_str(), &ptySt), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceNode node;
    DWORD error = 0;
    const bool allowed = ExamineDeviceNode(row.name, &node, &error);
    EXPECT_EQ(allowed, row.allowed);
    if (allowed) {
      EXPECT_EQ(node.path, pty.path) << "links resolved";
      EXPECT_EQ(node.st.st_rdev, ptySt.st_rdev);
    } else {
      EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    }
  }
  if (shm) unlink(link.c_str());
}
