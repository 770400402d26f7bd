// ListSerialPorts: the names of the system's serial devices, sorted.
//
// How it works: the names come from the registry key
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, one value per device,
// whose data is the port name. On Windows that is the system registry; on
// other systems the platform's registry view of its serial devices plus the
// built-in loopback port (registry.h). The values are gathered in a list of
// our own and sorted in the platform's string-list order (case-insensitive,
// the user's locale); the caller's list is replaced only when all went
// well, so on failure it keeps what it held. The key is closed on every
// path.
//
// Failures raise EComPort with message 15: a missing key, and any
// enumeration result other than success or the end of the values, among
// them a value whose name (256 characters or more) or data (more than 256
// bytes with its NUL) does not fit the 256-byte buffers.
//
// Thread: any thread; the caller's list must not be used elsewhere meanwhile.
#pragma once

#include <zyvarn/vcl/classes.h>
#include <zyvarn/platform/registry.h>

namespace zyvarn {

// The platform's registry (DefaultRegistry()).
void ListSerialPorts(TStrings* Strings);
// The same over a given registry, for tests.
void ListSerialPorts(TStrings* Strings, IRegistry& Registry);

}  // namespace zyvarn
