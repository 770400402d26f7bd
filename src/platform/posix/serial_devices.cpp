// The serial devices sysfs lists, and the port-name rule.
#include "serial_devices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>

namespace zyvarn {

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

// The last part of a link's target: the driver of device/driver, the class
// of subsystem.
std::string LinkLeaf(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string to(target, static_cast<std::size_t>(n));
  const auto slash = to.rfind('/');
  return slash == std::string::npos ? to : to.substr(slash + 1);
}

constexpr std::string_view kDevRoot = "/dev/";
}  // namespace

bool DevicePathFor(std::string_view name, std::string* path) {
  if (name.empty() || name.size() > kMaxPortName || name.front() == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  path->assign(kDevRoot);
  path->append(name);
  return true;
}

bool SerialTtyEntry(const std::string& entry) {
  if (!Exists(entry + "/device/driver")) return false;
  long type = 0;
  if (ReadNumber(entry + "/type", &type)) return type != 0;  // 0: no UART in this slot
  // An 8250 slot whose type cannot be read is not trusted.
  return LinkLeaf(entry + "/device/driver") != "serial8250";
}

bool SerialTtyDevice(const std::string& sysfsRoot, unsigned maj, unsigned min) {
  const std::string entry =
      sysfsRoot + "/dev/char/" + std::to_string(maj) + ":" + std::to_string(min);
  return LinkLeaf(entry + "/subsystem") == "tty" && SerialTtyEntry(entry);
}

std::vector<std::string> SystemSerialDevices(const std::string& sysfsRoot) {
  std::vector<std::string> names;
  const std::string classDir = sysfsRoot + "/class/tty";
  std::unique_ptr<DIR, DirCloser> dir(opendir(classDir.c_str()));
  if (!dir) return names;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    std::string path;
    if (name == "." || name == ".." || !DevicePathFor(name, &path)) continue;
    if (SerialTtyEntry(classDir + "/" + name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zyvarn
