// An in-memory serial-device key with the exact buffer rules of
// RegEnumValueA, recording what it was asked.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <zyvarn/platform/registry.h>

using namespace zyvarn;

class MemoryRegistry : public IRegistry {
 public:
  struct Value {
    std::string name;
    std::string data;  // the stored bytes, NUL included when there is one
    DWORD type = REG_SZ;
  };
  // A REG_SZ value holding `text` and its NUL.
  static Value Text(std::string text, std::string name = {}) {
    if (name.empty()) name = "\\Device\\Serial" + text;
    return Value{std::move(name), text + std::string(1, '\0'), REG_SZ};
  }

  bool keyExists = true;
  std::vector<Value> values;
  // Make enumeration fail with `failWith` at index `failAt`.
  DWORD failAt = MAXDWORD;
  LONG failWith = ERROR_SUCCESS;

  // What was asked.
  int opens = 0;
  std::vector<HKEY> closed;
  struct EnumCall {
    DWORD index, nameLength, dataLength;
  };
  std::vector<EnumCall> enumCalls;
  std::string openedPath;

  HKEY Key() const { return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x4242)); }

  LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, DWORD samDesired,
                     HKEY* phkResult) override {
    openedPath = lpSubKey ? lpSubKey : "";
    if (!keyExists || hKey != HKEY_LOCAL_MACHINE || samDesired != KEY_READ ||
        openedPath != "HARDWARE\\DEVICEMAP\\SERIALCOMM")
      return ERROR_FILE_NOT_FOUND;
    ++opens;
    *phkResult = Key();
    return ERROR_SUCCESS;
  }

  LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName,
                     DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) override {
    enumCalls.push_back(
        {dwIndex, lpcchValueName ? *lpcchValueName : MAXDWORD, lpcbData ? *lpcbData : MAXDWORD});
    if (hKey != Key()) return ERROR_INVALID_HANDLE;
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData))
      return ERROR_INVALID_PARAMETER;
    if (dwIndex == failAt) return failWith;
    if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[dwIndex];
    // The name must fit with its NUL; it is then stored and its length
    // returned without the NUL.
    if (v.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    LONG result = ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(v.data.size());
    if (lpData) {
      if (size > *lpcbData) result = ERROR_MORE_DATA;
      else std::memcpy(lpData, v.data.data(), size);
    }
    if (lpcbData) *lpcbData = size;
    std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    if (lpType) *lpType = v.type;
    return result;
  }

  LONG RegCloseKey(HKEY hKey) override {
    closed.push_back(hKey);
    return hKey == Key() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }
};
