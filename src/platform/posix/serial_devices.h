// The serial devices of this system, as sysfs shows them, and which device
// nodes may be opened as ports.
//
// A tty counts as a serial device when its sysfs entry has a device with a
// driver bound to it (device/driver exists): that leaves out virtual
// consoles, pseudo-terminals and the like. A serial-core port whose "type"
// attribute reads 0 (PORT_UNKNOWN) is a legacy ttyS slot with no UART behind
// it and is left out too; the 8250 driver registers such slots whether or
// not the hardware exists. Nothing under /dev is opened to find out.
//
// The same rule decides which device nodes a port name may open, from the
// node's stat data alone, before anything is opened (opening some devices
// already acts: /dev/tty discards what the user typed ahead, /dev/ptmx
// makes a new pseudo-terminal). A node may be opened when it is a character
// device and either
//   - a Unix98 pseudo-terminal slave (majors 136-143, /dev/pts/N), which
//     sysfs does not list, or
//   - a tty whose /sys/dev/char/MAJ:MIN entry belongs to the tty class and
//     counts as a serial device by the rule above (ttyUSB, ttyACM, a ttyS
//     with a UART).
// The controlling terminal (/dev/tty), the console, /dev/ptmx and the
// virtual consoles never may, whatever sysfs says.
//
// Thread safety: free functions without shared state.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// Port names (the names below /dev), sorted. `sysfsRoot` is "/sys" on a live
// system; tests point it at a tree of their own.
std::vector<std::string> SystemSerialDevices(const std::string& sysfsRoot);

// True when the sysfs entry of a tty (/sys/class/tty/NAME, or the
// /sys/dev/char/MAJ:MIN of one) is a serial device by the rule above.
bool SerialTtyEntry(const std::string& entry);

// True when a node with this stat data may be opened as a port.
bool SerialCapableNode(const struct stat& st, const std::string& sysfsRoot);
