// The registry of POSIX systems: a read-only view with one key,
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, whose values are the
// system's serial devices (serial_devices.h) plus the built-in loopback
// port. Each value is named "\Device\" + the port name and holds the port
// name as REG_SZ data, as the Windows key does.
//
// The device list is taken when the key is opened; an open key enumerates
// that snapshot, so devices that come and go meanwhile do not shift the
// indexes under the caller. Buffer lengths follow RegEnumValueA exactly: the
// name length goes in with room for the NUL and comes back without it; the
// data length comes back with the NUL; ERROR_MORE_DATA when either does not
// fit (the needed data length is still reported); ERROR_NO_MORE_ITEMS past
// the last value.
//
// Thread safety: every call may be made from any thread.
#include <strings.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serial_devices.h"
#include "sysfs_registry.h"

namespace zyvarn {

namespace {
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kLoopbackName = "loopback";

struct Value {
  std::string name;
  std::string data;  // without its NUL
};

class PosixRegistry final : public IRegistry {
 public:
  explicit PosixRegistry(std::string sysfsRoot) : sysfsRoot_(std::move(sysfsRoot)) {}

  LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, DWORD, HKEY* phkResult) override {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    // Key names compare without regard to case, as in Windows.
    if (hKey != HKEY_LOCAL_MACHINE || !lpSubKey || strcasecmp(lpSubKey, kSerialCommKey) != 0)
      return ERROR_FILE_NOT_FOUND;
    std::vector<Value> values;
    for (auto& name : SystemSerialDevices(sysfsRoot_))
      values.push_back({"\\Device\\" + name, name});
    values.push_back({std::string("\\Device\\") + kLoopbackName, kLoopbackName});
    std::lock_guard lock(mutex_);
    const ULONG_PTR key = next_;
    next_ += 4;
    keys_.emplace(key, std::move(values));
    *phkResult = reinterpret_cast<HKEY>(key);
    return ERROR_SUCCESS;
  }

  LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName,
                     DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) override {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(reinterpret_cast<ULONG_PTR>(hKey));
    if (it == keys_.end()) return ERROR_INVALID_HANDLE;
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData))
      return ERROR_INVALID_PARAMETER;
    const auto& values = it->second;
    if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[dwIndex];
    if (v.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    const DWORD needed = static_cast<DWORD>(v.data.size() + 1);
    LONG result = ERROR_SUCCESS;
    if (lpData) {
      if (needed > *lpcbData) result = ERROR_MORE_DATA;
      else std::memcpy(lpData, v.data.c_str(), needed);
    }
    if (lpcbData) *lpcbData = needed;
    std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    if (lpType) *lpType = REG_SZ;
    return result;
  }

  LONG RegCloseKey(HKEY hKey) override {
    std::lock_guard lock(mutex_);
    return keys_.erase(reinterpret_cast<ULONG_PTR>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }

 private:
  const std::string sysfsRoot_;
  std::mutex mutex_;
  std::map<ULONG_PTR, std::vector<Value>> keys_;
  ULONG_PTR next_ = 0x1000;
};
}  // namespace

std::unique_ptr<IRegistry> NewSysfsRegistry(std::string sysfsRoot) {
  return std::make_unique<PosixRegistry>(std::move(sysfsRoot));
}

IRegistry& DefaultRegistry() {
  static IRegistry* registry = NewSysfsRegistry("/sys").release();
  return *registry;
}

}  // namespace zyvarn
