// A sysfs tree in a temporary folder, removed afterwards, for the Linux
// port list and the device-node checks: tty class entries and
// /sys/dev/char entries, each with the driver its device is bound to, the
// way sysfs links them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zvtest {

class FakeSysfs {
 public:
  FakeSysfs() {
    char tmpl[] = "/tmp/zv-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~FakeSysfs() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // Empty when the folder could not be made.
  const std::string& root() const { return root_; }

  // A tty class entry; with a driver, its device links to it. `type` is the
  // serial core's "type" attribute, when given.
  void Tty(const std::string& name, const char* driver, const char* type = nullptr,
           bool device = true) {
    const std::filesystem::path entry = std::filesystem::path(root_) / "class/tty" / name;
    std::filesystem::create_directories(entry);
    if (device) std::filesystem::create_directories(entry / "device");
    Bind(entry, driver, type);
  }

  // The /sys/dev/char entry of device maj:min in class `cls`, with `driver`
  // bound to its device (none when null) and a "type" attribute when given.
  void Char(unsigned maj, unsigned min, const char* cls, const char* driver,
            const char* type = nullptr) {
    const std::filesystem::path entry = std::filesystem::path(root_) / "dev/char" /
                                        (std::to_string(maj) + ":" + std::to_string(min));
    std::filesystem::create_directories(entry / "device");
    const std::filesystem::path classDir = std::filesystem::path(root_) / "class" / cls;
    std::filesystem::create_directories(classDir);
    std::filesystem::create_directory_symlink(classDir, entry / "subsystem");
    Bind(entry, driver, type);
  }

 private:
  void Bind(const std::filesystem::path& entry, const char* driver, const char* type) {
    if (driver) {
      const std::filesystem::path drv = std::filesystem::path(root_) / "bus/drivers" / driver;
      std::filesystem::create_directories(drv);
      std::filesystem::create_directory_symlink(drv, entry / "device/driver");
    }
    if (type) std::ofstream(entry / "type") << type << "\n";
  }

  std::string root_;
};

}  // namespace zvtest
