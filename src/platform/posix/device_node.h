// Opening a port by name as a device node under /dev.
//
// A port name is a path below /dev: "ttyUSB0", "ttyACM0", "pts/3",
// "serial/by-id/usb-...". Nothing outside /dev is ever opened:
//   - the name is refused when it is empty, longer than kMaxPortName, holds
//     a control byte, starts with "/", or has an empty, "." or ".." part;
//   - symbolic links are resolved first (realpath), and the result must
//     still lie below /dev (so /dev/serial/by-id links work, and a link that
//     leads out of /dev is refused);
//   - the resolved node must be a character device;
//   - it is opened relative to /dev with RESOLVE_BENEATH and
//     RESOLVE_NO_SYMLINKS (openat2), so a link swapped in after the check
//     cannot lead elsewhere; where the kernel lacks openat2 the node is
//     opened with O_NOFOLLOW and must be the same inode that was checked.
// A refused name reads as a missing device.
//
// The descriptor is opened O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, so
// the port never becomes the controlling terminal and opening never waits
// for a carrier. "No sharing" is an exclusive flock(2) on it, which any
// other program that opens ports the customary way respects, plus TIOCEXCL
// on terminals, which keeps out programs that do not lock (except root).
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "wintypes.h"

constexpr std::size_t kMaxPortName = 255;

// The port name of a CreateFileA path ("\\.\" + name), or false when the
// path lacks the prefix.
bool PortNameFromPath(std::string_view path, std::string* name);

// The path below /dev of a valid port name, or false.
bool DevicePathFor(std::string_view name, std::string* path);

// Opens and locks the device of a port name: the descriptor, or -1 with
// *error = ERROR_FILE_NOT_FOUND (missing or refused), ERROR_ACCESS_DENIED
// (no permission, or held by someone else) or another Win32 error.
int OpenDeviceNode(std::string_view name, DWORD* error);

// Undoes the exclusive mode on a terminal before its descriptor is closed.
void ReleaseDeviceNode(int fd);
