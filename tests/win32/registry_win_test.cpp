// advapi32 under Wine, reached through DefaultRegistry, on the serial-device
// key with values the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zyvarn/platform/registry.h>
#include "serialcomm_key.h"

using namespace zyvarn;

namespace {

// One value that RegEnumValueA returned. A call that fails adds no entry; its code goes to *last
// instead.
struct Entry {
  LONG result;
  std::string data;  // as many bytes as the data length says
};

// Enumerates the way the port list does: 256-byte buffers, lengths reset
// before every call, until anything but ERROR_SUCCESS.
std::vector<Entry> Enumerate(IRegistry& reg, LONG* last) {
  std::vector<Entry> out;
  HKEY key = nullptr;
  *last = reg.RegOpenKeyExA(HKEY_LOCAL_MACHINE, SerialCommKey::kPath, 0, KEY_READ, &key);
  if (*last != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[256];
    // The call overwrites both lengths: after "COM1" and its NUL dataLen is 5, and a next call
    // starting from that would refuse "COM10" and its NUL, 6 bytes, with ERROR_MORE_DATA.
    DWORD nameLen = 256, dataLen = 256, type = 0;
    *last = reg.RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (*last != ERROR_SUCCESS) break;
    // Built from the length, not as a C string, so a stored NUL stays: "COM3" written by SetSz
    // gives 5 bytes, the binary "COM7" 4.
    out.push_back({*last, std::string(reinterpret_cast<char*>(data), dataLen)});
  }
  // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(reg.RegCloseKey(key), ERROR_SUCCESS);
  return out;
}

// Sorted because the registry promises no enumeration order. Duplicates stay, so two values with
// the same data must both be there.
std::vector<std::string> Datas(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.data);
  std::sort(out.begin(), out.end());
  return out;
}

const std::string Z(1, '\0');

TEST(Win32Registry, EnumeratesTheValuesWrittenWithTheirData) {
  SerialCommKey key;
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key.SetSz("\\Device\\Serial2", "COM3"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetSz("\\Device\\Serial0", "COM1"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetSz("\\Device\\Serial9", "COM10"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetSz("\\Device\\Empty", ""), ERROR_SUCCESS);
  ASSERT_EQ(key.Set("\\Device\\Raw", REG_BINARY, "COM7"), ERROR_SUCCESS);  // no NUL
  ASSERT_EQ(key.SetSz("\\Device\\Twin", "COM3"), ERROR_SUCCESS);

  LONG last = 0;
  std::vector<Entry> entries = Enumerate(DefaultRegistry(), &last);
  EXPECT_EQ(last, ERROR_NO_MORE_ITEMS);
  std::vector<std::string> expected = {"COM3" + Z, "COM1" + Z, "COM10" + Z, Z, "COM7", "COM3" + Z};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Datas(entries), expected);
}

// The constructor has removed any values, so the call for index 0 already fails and Enumerate
// returns no entries.
TEST(Win32Registry, EmptyKeyEndsAtOnce) {
  SerialCommKey key;
  ASSERT_TRUE(key.ok());
  LONG last = 0;
  EXPECT_TRUE(Enumerate(DefaultRegistry(), &last).empty());
  EXPECT_EQ(last, ERROR_NO_MORE_ITEMS);
}

TEST(Win32Registry, ValuesThatDoNotFitTheBuffersAreMoreData) {
  struct Row {
    const char* what;
    std::string name, data;
    LONG expected;  // the end of the enumeration
  } rows[] = {
      {"a name that fits with its NUL", std::string(255, 'n'), "COM1" + Z, ERROR_NO_MORE_ITEMS},
      {"a name of 257 with its NUL", std::string(256, 'n'), "COM1" + Z, ERROR_MORE_DATA},
      {"data of 256 bytes: fits", "\\Device\\Long", std::string(255, 'C') + Z, ERROR_NO_MORE_ITEMS},
      {"data of 257 bytes", "\\Device\\Long", std::string(256, 'C') + Z, ERROR_MORE_DATA},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SerialCommKey key;
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.Set(r.name, REG_SZ, r.data), ERROR_SUCCESS);
    LONG last = 0;
    std::vector<Entry> entries = Enumerate(DefaultRegistry(), &last);
    EXPECT_EQ(last, r.expected);
    // ERROR_MORE_DATA stops the loop before the push, so the one value written is missing; where
    // it fits, index 0 gives it and index 1 ends the loop.
    EXPECT_EQ(entries.size(), r.expected == ERROR_MORE_DATA ? 0u : 1u);
  }
}

TEST(Win32Registry, MissingKeyIsFileNotFound) {
  // Needed even though the key is to be missing: its destructor brings back a key that was there
  // before the test.
  SerialCommKey key;
  ASSERT_EQ(key.RemoveKey(), ERROR_SUCCESS);
  HKEY h = nullptr;
  EXPECT_EQ(
      DefaultRegistry().RegOpenKeyExA(HKEY_LOCAL_MACHINE, SerialCommKey::kPath, 0, KEY_READ, &h),
      ERROR_FILE_NOT_FOUND);
}

}  // namespace
