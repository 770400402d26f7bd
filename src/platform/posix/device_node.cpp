#include "device_node.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {
constexpr std::string_view kPrefix = "\\\\.\\";
constexpr std::string_view kDevRoot = "/dev/";
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

DWORD OpenError(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ENXIO: case ENODEV: case ELOOP: case EXDEV: case EIO:
    case ENAMETOOLONG:
      return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: case EBUSY: case EWOULDBLOCK: case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

int Fail(DWORD* error, DWORD code) {
  *error = code;
  return -1;
}

// Opens `rel` (relative to /dev) without following any link on the way.
int OpenBeneathDev(const std::string& rel, const struct stat& checked, DWORD* error) {
  const int dir = open(kDevRoot.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(error, OpenError(errno));
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  int e = errno;
  if (fd < 0 && (e == ENOSYS || e == EPERM || e == E2BIG)) {
    // No openat2 (old kernel, or filtered by a sandbox): open the last part
    // without following it and check it is the node that was examined.
    fd = openat(dir, rel.c_str(), kOpenFlags | O_NOFOLLOW);
    e = errno;
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
        close(fd);
        close(dir);
        return Fail(error, ERROR_FILE_NOT_FOUND);
      }
    }
  }
  close(dir);
  if (fd < 0) return Fail(error, OpenError(e));
  return fd;
}
}  // namespace

bool PortNameFromPath(std::string_view path, std::string* name) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  name->assign(path.substr(kPrefix.size()));
  return true;
}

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

int OpenDeviceNode(std::string_view name, DWORD* error) {
  std::string path;
  if (!DevicePathFor(name, &path)) return Fail(error, ERROR_FILE_NOT_FOUND);

  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(error, errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  const std::string resolved(real.get());
  if (resolved.size() <= kDevRoot.size() ||
      resolved.compare(0, kDevRoot.size(), kDevRoot) != 0)
    return Fail(error, ERROR_FILE_NOT_FOUND);

  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) return Fail(error, OpenError(errno));
  if (!S_ISCHR(st.st_mode)) return Fail(error, ERROR_FILE_NOT_FOUND);

  const int fd = OpenBeneathDev(resolved.substr(kDevRoot.size()), st, error);
  if (fd < 0) return -1;

  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    return Fail(error, e == EWOULDBLOCK ? ERROR_ACCESS_DENIED : OpenError(e));
  }
  // Only terminals know TIOCEXCL; for anything else this fails harmlessly.
  ioctl(fd, TIOCEXCL);
  return fd;
}

void ReleaseDeviceNode(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  close(fd);  // the flock goes with the last descriptor
}
