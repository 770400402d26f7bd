// The port list over an arbitrary registry key: values of any name and data
// length, any type. ListSerialPorts must either give every value's data in
// sorted order, or raise message 15 and leave the list as it was; the key is
// closed on every path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zyvarn/portlist.h>
#include <zyvarn/zyvarn_types.h>

using namespace zyvarn;

namespace {
struct Value {
  std::string name, data;
  DWORD type;
};

// An in-memory key with the Win32 buffer rules of RegEnumValueA.
class FuzzKey : public IRegistry {
 public:
  std::vector<Value> values;
  bool present = true;
  int open = 0;

  LONG RegOpenKeyExA(HKEY, LPCSTR, DWORD, DWORD, HKEY* result) override {
    if (!present) return ERROR_FILE_NOT_FOUND;
    ++open;
    *result = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    return ERROR_SUCCESS;
  }
  LONG RegEnumValueA(HKEY, DWORD index, LPSTR name, DWORD* nameLen, DWORD*, DWORD* type, BYTE* data,
                     DWORD* dataLen) override {
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[index];
    if (v.name.size() + 1 > *nameLen || v.data.size() > *dataLen) return ERROR_MORE_DATA;
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    *nameLen = static_cast<DWORD>(v.name.size());
    std::memcpy(data, v.data.data(), v.data.size());
    *dataLen = static_cast<DWORD>(v.data.size());
    if (type) *type = v.type;
    return ERROR_SUCCESS;
  }
  LONG RegCloseKey(HKEY) override {
    --open;
    return ERROR_SUCCESS;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzKey key;
  std::size_t pos = 0;
  auto take = [&](std::size_t n) {
    n = std::min(n, size - pos);
    std::string s(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return s;
  };
  if (size > 0) key.present = data[pos++] != 0xFF;
  while (pos + 3 <= size) {
    Value v;
    const std::size_t nameLen = data[pos] | ((data[pos + 1] & 1) << 8);
    const std::size_t dataLen = data[pos + 2] | ((data[pos + 1] & 2) << 7);
    v.type = data[pos + 1] >> 2;
    pos += 3;
    v.name = take(nameLen);
    v.data = take(dataLen);
    key.values.push_back(std::move(v));
  }
  TStringList list;
  list.Add("before");
  bool fits = key.present;
  for (const auto& v : key.values) fits = fits && v.name.size() < 256 && v.data.size() <= 256;
  try {
    ListSerialPorts(&list, key);
    if (!fits) __builtin_trap();  // an oversized value must be refused
    if (list.Count() != static_cast<int>(key.values.size())) __builtin_trap();
    for (int i = 1; i < list.Count(); ++i)
      if (AnsiCompareText(list[i - 1], list[i]) > 0) __builtin_trap();
  } catch (const EComPort& e) {
    if (fits || e.Message() != ComMessage(15)) __builtin_trap();
    if (list.Count() != 1 || list[0] != "before") __builtin_trap();  // left as it was
  }
  if (key.open != 0) __builtin_trap();  // closed on every path
  return 0;
}
