// The serial devices of this system, as sysfs shows them.
//
// A device counts when its /sys/class/tty entry has a device with a driver
// bound to it (device/driver exists): that leaves out virtual consoles,
// pseudo-terminals and the like. A serial-core port whose "type" attribute
// reads 0 (PORT_UNKNOWN) is a legacy ttyS slot with no UART behind it and is
// left out too; the 8250 driver registers such slots whether or not the
// hardware exists. Nothing under /dev is opened to find out.
//
// Thread safety: a free function without shared state.
#pragma once

#include <string>
#include <vector>

// Port names (the names below /dev), sorted. `sysfsRoot` is "/sys" on a live
// system; tests point it at a tree of their own.
std::vector<std::string> SystemSerialDevices(const std::string& sysfsRoot);
