// ListSerialPorts over an in-memory key.
#include <gtest/gtest.h>

#include <vector>

#include "common/memory_registry.h"
#include <zyvarn/portlist.h>
#include <zyvarn/zyvarn_types.h>

using namespace zyvarn;

namespace {
using Names = std::vector<std::string>;

// The default contents are there to be wiped: a ListSerialPorts that only appended would fail even
// the row that has no values and expects an empty list.
Names List(MemoryRegistry& registry, Names before = {"left", "from", "before"}) {
  TStringList strings;
  strings.SetItems(std::move(before));
  ListSerialPorts(&strings, registry);
  return strings.Items();
}

// The message ListSerialPorts raised, and the list as it was left.
std::string Failure(MemoryRegistry& registry, Names* after) {
  TStringList strings;
  strings.SetItems({"old"});
  // Kept when nothing is raised, so the caller's comparison fails with a readable text. An
  // exception other than EComPort is not caught here and fails the test by itself.
  std::string message = "<nothing raised>";
  try {
    ListSerialPorts(&strings, registry);
  } catch (const EComPort& e) {
    message = e.Message();
  }
  *after = strings.Items();
  return message;
}
}  // namespace

TEST(ListSerialPorts, NamesComeSortedAsTextAndReplaceTheList) {
  struct Row {
    const char* what;
    // In enumeration order. Rows that spell out name, data and type fix the exact bytes, and their
    // std::string lengths are explicit because a plain literal would stop at the first NUL:
    // "A\0B\0" is 4 bytes and must come back as the 3 bytes "A\0B".
    std::vector<MemoryRegistry::Value> values;
    Names expect;
  } rows[] = {
      {"text order, not numeric",
       {MemoryRegistry::Text("COM3"), MemoryRegistry::Text("COM1"), MemoryRegistry::Text("COM10")},
       {"COM1", "COM10", "COM3"}},
      {"case does not order",
       {MemoryRegistry::Text("com2"), MemoryRegistry::Text("COM1")},
       {"COM1", "com2"}},
      {"no values", {}, {}},
      {"duplicates kept",
       {MemoryRegistry::Text("COM1"), MemoryRegistry::Text("COM1")},
       {"COM1", "COM1"}},
      {"empty data kept",
       {MemoryRegistry::Text("COM4"), MemoryRegistry::Text("", "\\Device\\Empty")},
       {"", "COM4"}},
      {"data with no NUL", {{"\\Device\\A", "COM7", REG_SZ}}, {"COM7"}},
      {"data of zero bytes", {{"\\Device\\A", "", REG_SZ}}, {""}},
      {"any type", {{"\\Device\\A", std::string("COM8\0", 5), 3 /* REG_BINARY */}}, {"COM8"}},
      {"only the terminating NUL goes",
       {{"\\Device\\A", std::string("A\0B\0", 4), REG_SZ}},
       {std::string("A\0B", 3)}},
      {"255-character name fits", {MemoryRegistry::Text("COM5", std::string(255, 'n'))}, {"COM5"}},
      {"255 bytes of data and the NUL fit",
       {MemoryRegistry::Text(std::string(255, 'd'), "\\Device\\Long")},
       {std::string(255, 'd')}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    MemoryRegistry registry;
    registry.values = r.values;
    Names got;
    EXPECT_NO_THROW(got = List(registry));
    EXPECT_EQ(got, r.expect);
    EXPECT_EQ(registry.opens, 1);
    // An assertion, because the next line indexes closed[0]. The key handed back must be the one
    // that was opened.
    ASSERT_EQ(registry.closed.size(), 1u);
    EXPECT_EQ(registry.closed[0], registry.Key());
    // Every call offers the full buffers again, and the last one reports
    // the end.
    ASSERT_EQ(registry.enumCalls.size(), r.values.size() + 1);
    // RegEnumValueA overwrites both lengths with the actual sizes, so a loop that set them only
    // once would offer less room from index 1 on. Three values make four calls, indexes 0 to 3.
    for (std::size_t i = 0; i < registry.enumCalls.size(); ++i) {
      EXPECT_EQ(registry.enumCalls[i].index, i);
      EXPECT_EQ(registry.enumCalls[i].nameLength, 256u);
      EXPECT_EQ(registry.enumCalls[i].dataLength, 256u);
    }
  }
}

TEST(ListSerialPorts, FailuresRaiseMessage15AndLeaveTheListAsItWas) {
  struct Row {
    const char* what;
    void (*setup)(MemoryRegistry&);
    bool keyOpened;
  } rows[] = {
      {"no key", [](MemoryRegistry& r) { r.keyExists = false; }, false},
      {"256-character name",
       [](MemoryRegistry& r) {
         // The good value comes first, so a list filled during enumeration would already have lost
         // "old" when the second value fails. That name needs 256 characters and a NUL, 257 in a
         // buffer of 256.
         r.values = {MemoryRegistry::Text("COM1"),
                     MemoryRegistry::Text("COM2", std::string(256, 'n'))};
       },
       true},
      {"256 bytes of data and a NUL",
       [](MemoryRegistry& r) {
         // One byte over the limit: 256 and the NUL make 257, where the 255-byte row above fills
         // the buffer exactly.
         r.values = {MemoryRegistry::Text(std::string(256, 'd'), "\\Device\\Long")};
       },
       true},
      {"any other enumeration error",
       [](MemoryRegistry& r) {
         r.values = {MemoryRegistry::Text("COM1"), MemoryRegistry::Text("COM2")};
         r.failAt = 1;
         // Neither the end of the values nor a short buffer. A loop that took any error for the
         // end would return a partial list instead of raising.
         r.failWith = ERROR_ACCESS_DENIED;
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    MemoryRegistry registry;
    r.setup(registry);
    Names after;
    // One message serves every cause, whether the key is absent or a value cannot be read.
    EXPECT_EQ(Failure(registry, &after), ComMessage(msgRegistryError));
    EXPECT_EQ(after, Names{"old"});
    EXPECT_EQ(registry.opens, r.keyOpened ? 1 : 0);
    // Closed exactly when it was opened.
    EXPECT_EQ(registry.closed.size(), r.keyOpened ? 1u : 0u);
  }
}

TEST(ListSerialPorts, OpensTheSerialDeviceKeyForReading) {
  MemoryRegistry registry;
  registry.values = {MemoryRegistry::Text("COM1")};
  EXPECT_EQ(List(registry), Names{"COM1"});
  // The sysfs registry answers to this same path and refuses DEVICEMAP\OTHER, so ListSerialPorts
  // and that registry must agree on it.
  EXPECT_EQ(registry.openedPath, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
}
