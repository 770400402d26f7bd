// Opening a port by name as a device node under /dev.
//
// A port name is a path below /dev: "ttyUSB0", "ttyACM0", "pts/3",
// "serial/by-id/usb-...". Only a serial-capable terminal below /dev is ever
// opened, and what that is gets decided before anything is opened:
//   - the name is refused when it is empty, longer than kMaxPortName, holds
//     a control byte, starts with "/", or has an empty, "." or ".." part;
//   - symbolic links are resolved first (realpath), and the result must
//     still lie below /dev (so /dev/serial/by-id links work, and a link that
//     leads out of /dev is refused);
//   - the node the result names is looked at the way it will be opened,
//     relative to /dev without following any link (an O_PATH openat2 with
//     RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, which opens no device), and
//     its stat data must pass SerialCapableNode (serial_devices.h): a pty
//     slave or a tty with a serial driver, never /dev/tty, the console,
//     /dev/ptmx, a virtual console or anything that is not a tty;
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
// Thread safety: free functions without shared state.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <zyvarn/platform/wintypes.h>

constexpr std::size_t kMaxPortName = 255;

// The port name of a CreateFileA path ("\\.\" + name), or false when the
// path lacks the prefix.
bool PortNameFromPath(std::string_view path, std::string* name);

// The path below /dev of a valid port name, or false.
bool DevicePathFor(std::string_view name, std::string* path);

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
