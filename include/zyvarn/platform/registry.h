// Registry services: the three advapi32 calls the port list makes.
//
// Implementations
//   - DefaultRegistry(): advapi32 on Windows (registry_win.cpp). On other
//     systems (registry_posix.cpp) a read-only view in which the key
//     HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM holds one value per
//     serial device of the system, plus the built-in loopback port.
//   - Tests use an in-memory key.
//
// Results are Win32 error codes: ERROR_SUCCESS (0), ERROR_NO_MORE_ITEMS,
// ERROR_MORE_DATA when a name or the data does not fit its buffer, and so on.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

class IRegistry {
 public:
  virtual ~IRegistry() = default;
  virtual LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, DWORD samDesired,
                             HKEY* phkResult) = 0;
  virtual LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName,
                             DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) = 0;
  virtual LONG RegCloseKey(HKEY hKey) = 0;
};

// The platform's own registry; lives for the whole program.
IRegistry& DefaultRegistry();

}  // namespace zyvarn
