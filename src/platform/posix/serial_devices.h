// The serial devices of this system, as sysfs shows them, and the names
// ports have.
//
// A tty counts as a serial device when its sysfs entry has a device with a
// driver bound to it (device/driver exists): that leaves out virtual
// consoles, pseudo-terminals and the like. A serial-core port whose "type"
// attribute reads 0 (PORT_UNKNOWN) is a legacy ttyS slot with no UART behind
// it and is left out too; the 8250 driver registers such slots whether or
// not the hardware exists. Nothing under /dev is opened to find out.
//
// A port name is a path below /dev ("ttyUSB0", "ttyACM0", "pts/3",
// "serial/by-id/usb-..."): not empty, at most kMaxPortName bytes, no control
// byte, no leading "/", and no empty, "." or ".." part. The listing gives
// only such names, and only such names are opened (device_node.h).
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zyvarn {

constexpr std::size_t kMaxPortName = 255;

// The path below /dev of a valid port name, or false.
bool DevicePathFor(std::string_view name, std::string* path);

// Port names (the names below /dev), sorted. `sysfsRoot` is "/sys" on a live
// system; tests point it at a tree of their own.
std::vector<std::string> SystemSerialDevices(const std::string& sysfsRoot);

// True when the sysfs entry of a tty (/sys/class/tty/NAME, or the
// /sys/dev/char/MAJ:MIN of one) is a serial device by the rule above.
bool SerialTtyEntry(const std::string& entry);

// True when the character device maj:min is a tty (its
// /sys/dev/char/MAJ:MIN entry belongs to the tty class) and a serial device
// by the rule above.
bool SerialTtyDevice(const std::string& sysfsRoot, unsigned maj, unsigned min);

}  // namespace zyvarn
