// Peer: libserialport, used the way its documentation suggests for an
// event-driven reader: sp_wait on an event set, then sp_nonblocking_read;
// writes with sp_blocking_write.
//
// sp_get_port_by_name on Linux wants an entry for the device under
// /sys/class/tty, and pseudo-terminals have none, so the lookup of
// /dev/pts/N fails ("not found"). When it does, this program gives the
// library that entry in a private mount namespace of its own (a small tmpfs
// over /sys/class/tty, for the lookup only) and asks again. Nothing else
// changes: the port is then opened, set up and used by the library as usual.
#include <libserialport.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "bench_common.h"

using namespace zyvarn;

using namespace bench;

namespace {

void Check(sp_return r, const char* what) {
  if (r >= 0) return;
  char* msg = sp_last_error_message();
  std::fprintf(stderr, "contender: %s: %d %s\n", what, int(r), msg ? msg : "");
  sp_free_error_message(msg);
  std::exit(2);
}

void WriteFile(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) Die(file);
  ::close(fd);
}

// Makes /sys/class/tty/pts/N exist for this process only.
void GiveSysfsEntry(const std::string& path) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    // Not privileged: a user namespace of our own may mount all the same.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Die("unshare");
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount private");
  if (mount("tmpfs", "/sys/class/tty", "tmpfs", 0, "size=16k,mode=755") != 0) Die("mount tmpfs");
  if (mkdir("/sys/class/tty/pts", 0755) != 0) Die("mkdir");
  const std::string entry = "/sys/class/tty/" + path.substr(5);
  if (symlink("../../devices/virtual/tty/ptmx", entry.c_str()) != 0) Die("symlink");
}

sp_port* LookUp(const std::string& path) {
  sp_port* port = nullptr;
  if (sp_get_port_by_name(path.c_str(), &port) == SP_OK) return port;
  if (path.rfind("/dev/pts/", 0) != 0) Check(SP_ERR_ARG, "sp_get_port_by_name");
  GiveSysfsEntry(path);
  Check(sp_get_port_by_name(path.c_str(), &port), "sp_get_port_by_name");
  umount("/sys/class/tty");
  return port;
}

struct Port {
  sp_port* port = nullptr;
  sp_event_set* rx = nullptr;

  explicit Port(const std::string& path) {
    port = LookUp(path);
    Check(sp_open(port, SP_MODE_READ_WRITE), "sp_open");
    Check(sp_set_baudrate(port, 115200), "sp_set_baudrate");
    Check(sp_set_bits(port, 8), "sp_set_bits");
    Check(sp_set_parity(port, SP_PARITY_NONE), "sp_set_parity");
    Check(sp_set_stopbits(port, 1), "sp_set_stopbits");
    Check(sp_new_event_set(&rx), "sp_new_event_set");
    Check(sp_add_port_events(rx, port, SP_EVENT_RX_READY), "sp_add_port_events");
  }
  ~Port() {
    sp_free_event_set(rx);
    sp_close(port);
    sp_free_port(port);
  }
  void WaitRx() { Check(sp_wait(rx, 0), "sp_wait"); }
  int ReadSome(char* buf, std::size_t size) {
    int r = sp_nonblocking_read(port, buf, size);
    Check(sp_return(r), "sp_nonblocking_read");
    return r;
  }
  void WriteAll(const char* p, std::size_t len) {
    int w = sp_blocking_write(port, p, len, 0);
    Check(sp_return(w), "sp_blocking_write");
    if (std::size_t(w) != len) {
      std::fprintf(stderr, "contender: short blocking write %d of %zu\n", w, len);
      std::exit(2);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  Pattern pattern;
  static char buf[65536];
  {
    Port port(a.path);
    Say("ready");
    switch (a.mode) {
      case Mode::kRx: {
        Checker check(pattern);
        while (check.Bytes() < a.n) {
          port.WaitRx();
          check.Add(buf, std::size_t(port.ReadSome(buf, sizeof buf)));
        }
        SayDone(check.Bytes(), check.Ok(), check.Calls());
        break;
      }
      case Mode::kTx: {
        AwaitGo();
        for (std::uint64_t off = 0; off < a.n; off += kTxChunk)
          port.WriteAll(pattern.Slice(off), kTxChunk);
        SayDone(a.n, true);
        break;
      }
      case Mode::kLat: {
        for (std::uint64_t i = 0; i < a.n;) {
          port.WaitRx();
          std::int64_t t = NowNs();
          int r = port.ReadSome(buf, sizeof buf);
          for (int k = 0; k < r; ++k, ++i) SayTime(t);
        }
        SayDone(a.n, true);
        break;
      }
      case Mode::kEcho: {
        for (std::uint64_t i = 0; i < a.n;) {
          port.WaitRx();
          int r = port.ReadSome(buf, sizeof buf);
          port.WriteAll(buf, std::size_t(r));
          i += std::uint64_t(r);
        }
        SayDone(a.n, true);
        break;
      }
      case Mode::kIdle: {
        port.WaitRx();
        port.ReadSome(buf, sizeof buf);
        SayDone(0, true);
        break;
      }
    }
    AwaitRelease();
  }
  return 0;
}
