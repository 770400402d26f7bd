/*
 * Gives a test the serial-device key without values and puts the earlier ones back afterwards. The
 * constructor saves and deletes the values it finds, or creates the key if it cannot open it. Set,
 * SetSz and RemoveKey then change the live registry, and the destructor deletes the key and, if it
 * existed, rebuilds it from saved_.
 */
#include "serialcomm_key.h"

namespace {

HKEY CreateVolatile() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, SerialCommKey::kPath, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace

SerialCommKey::SerialCommKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    existed_ = true;
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD nameLen = sizeof name, type = 0, dataLen = 0;
      if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, nullptr, &dataLen) != ERROR_SUCCESS)
        break;
      std::string data(dataLen, '\0');
      // The first call set nameLen to the length without the NUL, so the second needs the full
      // size again.
      DWORD nameLen2 = sizeof name;
      RegEnumValueA(key, i, name, &nameLen2, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                    &dataLen);
      saved_.push_back({std::string(name, nameLen2), type, data.substr(0, dataLen)});
    }
    // Deleted only after the loop: a deletion inside it would shift the indices and skip values.
    for (const Value& v : saved_) RegDeleteValueA(key, v.name.c_str());
    key_ = key;
  } else {
    key_ = CreateVolatile();
  }
}

SerialCommKey::~SerialCommKey() {
  if (key_) RegCloseKey(key_);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
  if (!existed_) return;
  HKEY key = CreateVolatile();
  if (!key) return;
  for (const Value& v : saved_)
    RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                   static_cast<DWORD>(v.data.size()));
  RegCloseKey(key);
}

LONG SerialCommKey::Set(const std::string& name, DWORD type, const std::string& data) {
  return RegSetValueExA(key_, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

LONG SerialCommKey::SetSz(const std::string& name, const std::string& text) {
  return Set(name, REG_SZ, text + std::string(1, '\0'));
}

LONG SerialCommKey::RemoveKey() {
  if (key_) RegCloseKey(key_);
  // Null keeps the destructor from closing the handle twice.
  key_ = nullptr;
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
}
