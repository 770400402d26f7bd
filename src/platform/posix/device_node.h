// Opening a port by name as a device node under /dev.
//
// A port name is a path below /dev (serial_devices.h says which names are
// port names). Only a serial-capable terminal below /dev is ever opened,
// and what that is gets decided before anything is opened:
//   - a name that is no port name (DevicePathFor) is refused;
//   - symbolic links are resolved first (realpath), and the result must
//     still lie below /dev (so /dev/serial/by-id links work, and a link that
//     leads out of /dev is refused);
//   - the node the result names is looked at the way it will be opened,
//     relative to /dev without following any link (an O_PATH openat2 with
//     RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, which opens no device), and
//     its stat data must pass SerialCapableNode (below): a pty slave or a
//     tty with a serial driver, never /dev/tty, the console, /dev/ptmx, a
//     virtual console or anything that is not a tty;
//   - it is then opened the same way. A folder of a world-writable place
//     (/dev/shm) swapped for a link in between would lead elsewhere, so the
//     descriptor itself is checked: the same node, still a terminal. If not,
//     it is closed unused.
// Where the kernel lacks openat2 the node is looked at with fstatat and
// opened with O_NOFOLLOW; the check of the descriptor still holds. A refused
// name reads as a missing device.
//
// The descriptor is opened O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, so
// the port never becomes the controlling terminal and opening never waits
// for a carrier. "No sharing" is an exclusive flock(2) on it, which any
// other program that opens ports the customary way respects, plus TIOCEXCL,
// which keeps out programs that do not lock (except root).
//
// Which device nodes a port name may open is decided from the node's stat
// data alone, before anything is opened (opening some devices already
// acts: /dev/tty discards what the user typed ahead, /dev/ptmx makes a new
// pseudo-terminal). A node may be opened when it is a character device and
// either
//   - a Unix98 pseudo-terminal slave (majors 136-143, /dev/pts/N), which
//     sysfs does not list, or
//   - a tty whose /sys/dev/char/MAJ:MIN entry belongs to the tty class and
//     counts as a serial device by the rule of the listing (SerialTtyEntry,
//     serial_devices.h): ttyUSB, ttyACM, a ttyS with a UART.
// The controlling terminal (/dev/tty), the console, /dev/ptmx and the
// virtual consoles never may, whatever sysfs says.
//
// Thread safety: free functions without shared state.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

// The port name of a CreateFileA path ("\\.\" + name), or false when the
// path lacks the prefix.
bool PortNameFromPath(std::string_view path, std::string* name);

// True when a node with this stat data may be opened as a port; the
// tty's sysfs entry is looked up below `sysfsRoot` ("/sys" on a live
// system).
bool SerialCapableNode(const struct stat& st, const std::string& sysfsRoot);

// What a port name leads to: the path below /dev with every link resolved,
// and the node's stat data.
struct DeviceNode {
  std::string path;
  struct stat st {};
};

// Looks at the node of a port name without opening it: true when it may be
// opened as a port, otherwise false with *error as OpenDeviceNode gives it.
bool ExamineDeviceNode(std::string_view name, DeviceNode* node, DWORD* error);

// Opens and locks the device of a port name: the descriptor of a terminal,
// or -1 with *error = ERROR_FILE_NOT_FOUND (missing or refused),
// ERROR_ACCESS_DENIED (no permission, or held by someone else) or another
// Win32 error.
int OpenDeviceNode(std::string_view name, DWORD* error);

// Undoes the exclusive mode on a terminal before its descriptor is closed.
void ReleaseDeviceNode(int fd);

}  // namespace zyvarn
