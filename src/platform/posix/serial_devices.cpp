#include "serial_devices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>

#include "device_node.h"

namespace {
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The attribute as a number; false when it is missing or not a number.
bool ReadNumber(const std::string& path, long* value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *value);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string DriverName(const std::string& entry) {
  char target[PATH_MAX];
  const ssize_t n = readlink((entry + "/device/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string link(target, static_cast<std::size_t>(n));
  const auto slash = link.rfind('/');
  return slash == std::string::npos ? link : link.substr(slash + 1);
}
}  // namespace

std::vector<std::string> SystemSerialDevices(const std::string& sysfsRoot) {
  std::vector<std::string> names;
  const std::string classDir = sysfsRoot + "/class/tty";
  std::unique_ptr<DIR, DirCloser> dir(opendir(classDir.c_str()));
  if (!dir) return names;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    std::string path;
    if (name == "." || name == ".." || !DevicePathFor(name, &path)) continue;
    const std::string entry = classDir + "/" + name;
    if (!Exists(entry + "/device/driver")) continue;
    long type = 0;
    if (ReadNumber(entry + "/type", &type)) {
      if (type == 0) continue;  // PORT_UNKNOWN: no UART in this slot
    } else if (DriverName(entry) == "serial8250") {
      continue;  // an 8250 slot whose type cannot be read is not trusted
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}
