// ListSerialPorts on the real advapi32, with the prefix's serial-device key
// holding the values each case writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zyvarn/portlist.h>
#include "serialcomm_key.h"
#include <zyvarn/zyvarn_types.h>

using namespace zyvarn;

namespace {

// Keeps order and duplicates, so one vector comparison checks both.
std::vector<std::string> Items(const TStrings& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.Count(); ++i) out.push_back(s[i]);
  return out;
}

// A value to write to the key. The data goes in byte for byte, so a terminating NUL is there only
// if the row adds Z.
struct Value {
  std::string name;
  DWORD type;
  std::string data;
};

// One NUL byte, built by count because a string made from the literal "\0" would be empty.
const std::string Z(1, '\0');

TEST(Win32PortList, ListsTheKeysNamesSortedAsText) {
  struct Row {
    const char* what;
    std::vector<Value> values;
    std::vector<std::string> expected;
  } rows[] = {
      {"text order, not numeric",
       {{"\\Device\\Serial2", REG_SZ, "COM3" + Z},
        {"\\Device\\Serial0", REG_SZ, "COM1" + Z},
        {"\\Device\\Serial9", REG_SZ, "COM10" + Z}},
       {"COM1", "COM10", "COM3"}},
      {"no values", {}, {}},
      {"the same name twice",
       {{"\\Device\\A", REG_SZ, "COM2" + Z}, {"\\Device\\B", REG_SZ, "COM2" + Z}},
       {"COM2", "COM2"}},
      {"empty data",
       {{"\\Device\\E", REG_SZ, Z}, {"\\Device\\F", REG_SZ, "COM4" + Z}},
       {"", "COM4"}},
      {"any type, with or without its NUL",
       {{"\\Device\\Raw", REG_BINARY, "COM7"}, {"\\Device\\Ex", REG_EXPAND_SZ, "COM5" + Z}},
       {"COM5", "COM7"}},
      {"case does not order",
       {{"\\Device\\x", REG_SZ, "com2" + Z}, {"\\Device\\y", REG_SZ, "COM1" + Z}},
       {"COM1", "com2"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new object for each row: its constructor empties the key, so values of the row before
    // cannot show up in this list.
    SerialCommKey key;
    ASSERT_TRUE(key.ok());
    for (const Value& v : r.values) ASSERT_EQ(key.Set(v.name, v.type, v.data), ERROR_SUCCESS);
    TStringList list;
    // A successful call replaces the old contents; with no values in the key the list must end up
    // empty.
    list.Add("stale entry");
    ASSERT_NO_THROW(ListSerialPorts(&list)) << r.what;
    EXPECT_EQ(Items(list), r.expected) << r.what;
  }
}

// Both long rows are one past 256 with the NUL counted: 256 characters of name need 257, and 256
// 'C' plus Z make 257 bytes of data.
TEST(Win32PortList, RegistryFailuresRaiseMessage15AndKeepTheList) {
  struct Row {
    const char* what;
    bool removeKey;
    Value value;
  } rows[] = {
      {"no serial-device key", true, {}},
      {"a name of 256 characters", false, {std::string(256, 'n'), REG_SZ, "COM1" + Z}},
      {"data of 257 bytes", false, {"\\Device\\Long", REG_SZ, std::string(256, 'C') + Z}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SerialCommKey key;
    if (r.removeKey) {
      ASSERT_EQ(key.RemoveKey(), ERROR_SUCCESS);
    } else {
      ASSERT_EQ(key.Set(r.value.name, r.value.type, r.value.data), ERROR_SUCCESS);
    }
    TStringList list;
    // Put in before the call, so that a list cleared or partly filled ahead of the error would be
    // noticed.
    list.Add("kept");
    try {
      ListSerialPorts(&list);
      ADD_FAILURE() << r.what << ": no exception";
    } catch (const EComPort& e) {
      EXPECT_EQ(e.Message(), ComMessage(msgRegistryError)) << r.what;
    }
    EXPECT_EQ(Items(list), std::vector<std::string>{"kept"}) << r.what;
  }
}

}  // namespace
