// The serial-device key of the Wine prefix's registry, for a test to fill.
//
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM is volatile: the system makes it anew
// each session (in our prefix, with its mount manager off, nobody does). A
// SerialCommKey saves what the key holds, empties it, lets the test write
// values, and on destruction puts the saved state back, the key's absence
// included. Tests that use it share one key: CTest runs them one at a time
// (RESOURCE_LOCK serialcomm).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class SerialCommKey {
 public:
  static constexpr const char* kPath = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

  SerialCommKey();  // the key exists and is empty
  ~SerialCommKey();
  SerialCommKey(const SerialCommKey&) = delete;
  SerialCommKey& operator=(const SerialCommKey&) = delete;

  bool ok() const { return key_ != nullptr; }
  LONG Set(const std::string& name, DWORD type, const std::string& data);
  LONG SetSz(const std::string& name, const std::string& text);  // with its NUL
  // Removes the key itself (a system with no serial devices has none).
  LONG RemoveKey();

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  bool existed_ = false;
  std::vector<Value> saved_;
  HKEY key_ = nullptr;
};
