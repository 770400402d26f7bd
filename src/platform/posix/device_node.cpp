// Device nodes: a port name examined, opened and locked below /dev.
#include "device_node.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/kernel_objects.h"
#include "posix_errors.h"
#include "serial_devices.h"

namespace zyvarn {

namespace {
constexpr std::string_view kPrefix = "\\\\.\\";
constexpr std::string_view kDevRoot = "/dev/";
constexpr const char* kSysfsRoot = "/sys";
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// Unix98 pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and the seven after).
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;
constexpr unsigned kVirtualConsoleMajor = 4;  // minors 0-63; ttyS from 64
constexpr unsigned kFirstNonConsoleMinor = 64;
constexpr unsigned kTtyAuxMajor = 5;  // tty, console, ptmx, ...

// The kernel lacks openat2, or a sandbox filters it.
bool NoOpenat2(int e) { return e == ENOSYS || e == EPERM || e == E2BIG; }

// Opens `rel` relative to the /dev folder `dir` without following any link
// on the way; -1 with errno on failure.
int OpenBeneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// The stat data of the node OpenBeneath would reach; 0 or an errno value.
// An O_PATH descriptor reaches the node without opening the device.
int StatBeneath(int dir, const std::string& rel, struct stat* st) {
  const int fd = OpenBeneath(dir, rel, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (!NoOpenat2(e)) return e;
    return fstatat(dir, rel.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  const int e = fstat(fd, st) == 0 ? 0 : errno;
  close(fd);
  return e;
}

int OpenExamined(int dir, const std::string& rel) {
  const int fd = OpenBeneath(dir, rel, kOpenFlags);
  if (fd >= 0 || !NoOpenat2(errno)) return fd;
  return openat(dir, rel.c_str(), kOpenFlags | O_NOFOLLOW);
}

bool SameNode(const struct stat& a, const struct stat& b) {
  return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Examine(int dir, std::string_view name, DeviceNode* node, DWORD* error) {
  std::string path;
  if (!DevicePathFor(name, &path)) return Fail(error, ERROR_FILE_NOT_FOUND, false);

  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(error, NotedOpenPhaseError(errno), false);
  std::string resolved(real.get());
  if (resolved.size() <= kDevRoot.size() || resolved.compare(0, kDevRoot.size(), kDevRoot) != 0)
    return Fail(error, ERROR_FILE_NOT_FOUND, false);

  struct stat st {};
  if (int e = StatBeneath(dir, resolved.substr(kDevRoot.size()), &st))
    return Fail(error, NotedOpenPhaseError(e), false);
  if (!SerialCapableNode(st, kSysfsRoot)) return Fail(error, ERROR_FILE_NOT_FOUND, false);
  node->path = std::move(resolved);
  node->st = st;
  return true;
}

int OpenDevFolder() { return open(kDevRoot.data(), O_PATH | O_DIRECTORY | O_CLOEXEC); }
}  // namespace

bool PortNameFromPath(std::string_view path, std::string* name) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  name->assign(path.substr(kPrefix.size()));
  return true;
}

bool SerialCapableNode(const struct stat& st, const std::string& sysfsRoot) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
  if (maj >= kPtySlaveFirstMajor && maj <= kPtySlaveLastMajor) return true;
  // /dev/tty acts on the caller's own terminal, /dev/ptmx makes a pty, and
  // the console and virtual consoles are the machine's screen.
  if (maj == kTtyAuxMajor) return false;
  if (maj == kVirtualConsoleMajor && min < kFirstNonConsoleMinor) return false;
  return SerialTtyDevice(sysfsRoot, maj, min);
}

bool ExamineDeviceNode(std::string_view name, DeviceNode* node, DWORD* error) {
  const int dir = OpenDevFolder();
  if (dir < 0) return Fail(error, NotedOpenPhaseError(errno), false);
  const bool ok = Examine(dir, name, node, error);
  close(dir);
  return ok;
}

int OpenDeviceNode(std::string_view name, DWORD* error) {
  const int dir = OpenDevFolder();
  if (dir < 0) return Fail(error, NotedOpenPhaseError(errno), -1);
  DeviceNode node;
  if (!Examine(dir, name, &node, error)) {
    close(dir);
    return -1;
  }
  const int fd = OpenExamined(dir, node.path.substr(kDevRoot.size()));
  const int e = errno;
  close(dir);
  if (fd < 0) return Fail(error, NotedOpenPhaseError(e), -1);

  // The node may have been swapped since it was examined: only the one that
  // was examined, still a terminal, is kept.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !SameNode(st, node.st) || !isatty(fd)) {
    close(fd);
    return Fail(error, ERROR_FILE_NOT_FOUND, -1);
  }

  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int le = errno;
    close(fd);
    return Fail(error, NotedOpenPhaseError(le), -1);
  }
  ioctl(fd, TIOCEXCL);
  return fd;
}

void ReleaseDeviceNode(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  close(fd);  // the flock goes with the last descriptor
}

}  // namespace zyvarn
