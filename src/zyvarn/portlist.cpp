// ListSerialPorts: the port names from the system's SERIALCOMM key, sorted.
#include <zyvarn/portlist.h>

#include <zyvarn/zyvarn_types.h>

namespace zyvarn {

namespace {
constexpr DWORD kBufferSize = 256;

// Closes the key however the listing ends.
class OpenKey {
 public:
  OpenKey(IRegistry& registry, HKEY key) : registry_(registry), key_(key) {}
  ~OpenKey() { registry_.RegCloseKey(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return key_; }

 private:
  IRegistry& registry_;
  HKEY key_;
};
}  // namespace

void ListSerialPorts(TStrings* Strings) { ListSerialPorts(Strings, DefaultRegistry()); }

void ListSerialPorts(TStrings* Strings, IRegistry& Registry) {
  HKEY handle = nullptr;
  const LONG opened = Registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM",
                                             0, KEY_READ, &handle);
  if (opened != ERROR_SUCCESS) EComPort::Raise(msgRegistryError, static_cast<DWORD>(opened));
  OpenKey key(Registry, handle);
  TStringList names;
  for (DWORD index = 0;; ++index) {
    char valueName[kBufferSize];
    BYTE data[kBufferSize];
    DWORD nameLength = kBufferSize;
    DWORD dataLength = kBufferSize;
    DWORD type = 0;
    const LONG result = Registry.RegEnumValueA(key.get(), index, valueName, &nameLength, nullptr,
                                               &type, data, &dataLength);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) EComPort::Raise(msgRegistryError, static_cast<DWORD>(result));
    // Whatever the value's type, its data is the name; a terminating NUL is
    // not part of it.
    DWORD length = dataLength > kBufferSize ? kBufferSize : dataLength;
    if (length > 0 && data[length - 1] == 0) --length;
    names.Add(std::string(reinterpret_cast<const char*>(data), length));
  }
  names.Sort();
  Strings->Assign(&names);
}

}  // namespace zyvarn
