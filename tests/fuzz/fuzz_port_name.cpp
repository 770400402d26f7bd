// Port names from anywhere: whatever the bytes, a name opens a
// serial-capable terminal below /dev or nothing at all, a refused name
// reads as a missing port, and no descriptor is left behind.
//
// The input is the name (up to its first NUL, as CreateFileA sees it). A
// leading '@' stands for a folder in /dev/shm that this target makes at
// start, with links to its own pty, to /dev/null, /dev/tty and /dev/ptmx,
// out of /dev and back up, a FIFO, a regular file and a subfolder, so the
// fuzzer reaches every kind of node through links.
//
// Each name is examined first (which opens nothing), then opened through
// CreateFileA when that is safe whatever the code under test does: when it
// names this target's own pty, or when an independent look says it leads to
// nothing, to a file, FIFO or folder, or to one of a few harmless devices.
// The machine's serial ports, its console, other people's ptys and every
// other device are only ever examined.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <zyvarn/platform/comm.h>
#include "common/pty_pair.h"
#include "posix/device_node.h"
#include "posix/serial_devices.h"

using namespace zyvarn;

namespace {
struct Sandbox {
  std::string dir;       // /dev/shm/zv-fuzz-port-PID
  std::string name;      // the same as a port name: shm/zv-fuzz-port-PID
  zvtest::PtyPair pair;  // its own pty; the slave stays open, for its lock
  struct stat pty {};
};
Sandbox* g_box = nullptr;

[[noreturn]] void Trap(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, name.c_str());
  __builtin_trap();
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

void RemoveSandbox() {
  std::error_code ec;
  if (g_box) std::filesystem::remove_all(g_box->dir, ec);
}

// Opening these does nothing but give a descriptor (ptmx: a pty that goes
// with it), so a broken check could do no harm by opening them. /dev/tty is
// not among them: run from a terminal, opening it would act on that.
bool HarmlessDevice(dev_t rdev) {
  const unsigned maj = major(rdev), min = minor(rdev);
  if (maj == 1)
    return min == 3 || min == 5 || min == 7 || min == 8 ||
           min == 9;  // null zero full random urandom
  return maj == 5 && min == 2;
}

// Whether CreateFileA may be tried on `name` whatever the code under test
// would do with it.
bool SafeToOpen(const std::string& name) {
  std::string path;
  if (!DevicePathFor(name, &path)) return true;  // refused before any look
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  struct stat st {};
  if (!real || stat(real.get(), &st) != 0) return true;
  if (S_ISBLK(st.st_mode)) return false;
  if (!S_ISCHR(st.st_mode)) return true;
  return st.st_rdev == g_box->pty.st_rdev || HarmlessDevice(st.st_rdev);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_box = new Sandbox;
  Sandbox& b = *g_box;
  if (!b.pair.ok()) Trap("no pty", b.pair.path);
  if (stat(b.pair.path.c_str(), &b.pty) != 0) Trap("no pty slave", b.pair.path);

  b.name = "shm/zv-fuzz-port-" + std::to_string(getpid());
  b.dir = "/dev/" + b.name;
  RemoveSandbox();
  bool ok = mkdir(b.dir.c_str(), 0700) == 0 && mkdir((b.dir + "/sub").c_str(), 0700) == 0;
  const std::pair<const char*, std::string> links[] = {
      {"pty", b.pair.path},  {"null", "/dev/null"},  {"tty", "/dev/tty"},
      {"ptmx", "/dev/ptmx"}, {"out", "/etc/passwd"}, {"up", ".."},
      {"loop", "loop"},      {"sub/pty", "../pty"},  {"sub/dev", "/dev"},
  };
  for (const auto& [leaf, to] : links)
    ok = ok && symlink(to.c_str(), (b.dir + "/" + leaf).c_str()) == 0;
  ok = ok && mkfifo((b.dir + "/fifo").c_str(), 0600) == 0;
  const int file = open((b.dir + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ok = ok && file >= 0 && close(file) == 0;
  if (!ok) Trap("cannot make the sandbox", b.dir);
  std::atexit(RemoveSandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
  if (!name.empty() && name[0] == '@') name = g_box->name + name.substr(1);

  DeviceNode node;
  DWORD examined = 0;
  const bool allowed = ExamineDeviceNode(name, &node, &examined);
  if (allowed) {
    if (node.path.compare(0, 5, "/dev/") != 0) Trap("examined outside /dev", name);
    if (!SerialCapableNode(node.st, "/sys"))
      Trap("allowed a node that is not serial-capable", name);
    const unsigned maj = major(node.st.st_rdev), min = minor(node.st.st_rdev);
    if (maj == 1 || maj == 5 || (maj == 4 && min < 64))
      Trap("allowed a console or a memory device", name);
    // A serial port of this machine or another pty: looked at, never opened.
    if (node.st.st_rdev != g_box->pty.st_rdev) return 0;
  } else if (examined != ERROR_FILE_NOT_FOUND && examined != ERROR_ACCESS_DENIED) {
    Trap("refused with an unexpected error", name);
  }
  if (!allowed && !SafeToOpen(name)) return 0;

  ICommServices& services = DefaultCommServices();
  const int fds = OpenFds();
  const std::string path = "\\\\.\\" + name;
  HANDLE h = services.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = services.GetLastError();
    if (allowed) Trap("this target's own pty did not open", name);
    if (name != "loopback" && error != examined) Trap("opening and examining disagree", name);
  } else {
    if (!allowed && name != "loopback") Trap("opened a name that examining refused", name);
    // The port holds the pty it was given: a lock from elsewhere fails.
    if (allowed && flock(g_box->pair.slave, LOCK_EX | LOCK_NB) == 0) {
      flock(g_box->pair.slave, LOCK_UN);
      Trap("opened, but not the pty that was examined", name);
    }
    if (!services.CloseHandle(h)) Trap("the port did not close", name);
  }
  if (OpenFds() != fds) Trap("a descriptor was left open", name);
  return 0;
}
