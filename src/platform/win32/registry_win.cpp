// Registry services on Windows: advapi32 itself.
//
// A pass-through with advapi32's own results; it holds no state and may be
// used from any thread.
#include <zyvarn/platform/registry.h>

namespace zyvarn {

namespace {

class Win32Registry final : public IRegistry {
 public:
  LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, DWORD samDesired,
                     HKEY* phkResult) override {
    return ::RegOpenKeyExA(hKey, lpSubKey, ulOptions, samDesired, phkResult);
  }
  LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName,
                     DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) override {
    return ::RegEnumValueA(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData,
                           lpcbData);
  }
  LONG RegCloseKey(HKEY hKey) override { return ::RegCloseKey(hKey); }
};

}  // namespace

IRegistry& DefaultRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace zyvarn
