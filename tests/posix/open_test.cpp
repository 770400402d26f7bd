// Opening ports by name: what opens, what is refused, and exclusivity.
#include <signal.h>
#include <stdio.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "port_fixture.h"
#include "posix/device_node.h"

using namespace zyvarn;

namespace fs = std::filesystem;
using namespace zvtest;

namespace {
DWORD OpenError(const char* path) {
  HANDLE h = Services().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    Services().CloseHandle(h);
    return ERROR_SUCCESS;
  }
  return Services().GetLastError();
}

// A scratch entry under /dev/shm, removed again; empty when /dev/shm is not
// writable here.
struct ShmEntry {
  std::string path;
  explicit ShmEntry(const std::string& leaf) {
    if (access("/dev/shm", W_OK) == 0) path = "/dev/shm/" + leaf + "-" + std::to_string(getpid());
  }
  ~ShmEntry() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string name() const { return path.substr(5); }
};

// Trades two entries of a folder (renameat2 RENAME_EXCHANGE) over and
// over: from a thread of its own, and from a timer on the calling thread's
// processor time. The timer's signal lands between the calling thread's own
// system calls, so trades fall inside its check-then-open windows even when
// both threads share one core.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b) {
    a_ = a;
    b_ = b;
    swaps_ = 0;
    struct sigaction sa {};
    sa.sa_handler = Flip;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &sa, &old_);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGPROF;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    timed_ = timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &timer_) == 0;
    if (timed_) {
      itimerspec every{};
      every.it_interval.tv_nsec = every.it_value.tv_nsec = 50000;
      timer_settime(timer_, 0, &every, nullptr);
    }
    thread_ = std::thread([this] {
      while (!stop_) Flip(0);
    });
  }
  ~Swapper() {
    if (timed_) timer_delete(timer_);
    stop_ = true;
    thread_.join();
    sigaction(SIGPROF, &old_, nullptr);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  long Swaps() const { return swaps_; }

 private:
  static void Flip(int) {
    const int e = errno;
    if (renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    errno = e;
  }
  // The signal handler needs them; one Swapper at a time.
  static inline std::string a_, b_;
  static inline std::atomic<long> swaps_{0};
  struct sigaction old_ {};
  timer_t timer_{};
  bool timed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
}  // namespace

TEST(PortOpen, NamesThatAreNotDevicesBelowDevAreMissing) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string longName(300, 'a');
  struct Row {
    std::string path;
    const char* why;
  } rows[] = {
      {PathOf("ttyZV-no-such-device"), "missing node"},
      {PathOf("pts/999999"), "missing pty"},
      {pty.name, "no \\\\.\\ prefix"},
      {pty.path, "a plain path"},
      {PathOf(""), "empty name"},
      {PathOf(longName), "over-long name"},
      {PathOf("../etc/passwd"), "leaves /dev"},
      {PathOf("/etc/passwd"), "absolute"},
      {PathOf("pts/../../etc/passwd"), "leaves /dev through a folder"},
      {PathOf("./null"), "dot part"},
      {PathOf("pts//" + pty.name.substr(4)), "empty part"},
      {PathOf(pty.name + "/"), "trailing slash"},
      {PathOf("pts/\n"), "control byte"},
      {PathOf("shm"), "a folder"},
      {PathOf("COM1"), "a Windows name"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(OpenError(r.path.c_str()), ERROR_FILE_NOT_FOUND);
  }
}

TEST(PortOpen, LinksAreFollowedOnlyWithinDev) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ShmEntry out("zv-link-out"), in("zv-link-in"), file("zv-file");
  if (out.path.empty()) GTEST_SKIP() << "no writable /dev/shm";
  ASSERT_EQ(symlink("/etc/passwd", out.path.c_str()), 0);
  ASSERT_EQ(symlink(pty.path.c_str(), in.path.c_str()), 0);
  ASSERT_EQ(close(open(file.path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_EQ(OpenError(PathOf(out.name()).c_str()), ERROR_FILE_NOT_FOUND) << "link out of /dev";
  EXPECT_EQ(OpenError(PathOf(file.name()).c_str()), ERROR_FILE_NOT_FOUND) << "regular file";
  // A link that stays inside /dev (as /dev/serial/by-id/... do) opens the
  // device it names.
  HANDLE h = OpenPort(in.name());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenError(PathOf(pty.name).c_str()), ERROR_ACCESS_DENIED) << "the same device";
  EXPECT_TRUE(Services().CloseHandle(h));
}

TEST(PortOpen, DevicesThatAreNotSerialTerminalsAreMissing) {
  // Opening some of these acts at once (ptmx makes a pseudo-terminal, tty
  // is the caller's own terminal), so each must be refused before opening.
  ShmEntry toNull("zv-link-null"), node("zv-node-null");
  const bool shm = !toNull.path.empty();
  if (shm) {
    ASSERT_EQ(symlink("/dev/null", toNull.path.c_str()), 0);
  }
  // A device node outside the usual places; making one takes privilege.
  const bool madeNode = shm && mknod(node.path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct Row {
    std::string name;
    bool present;
  } rows[] = {
      {"null", true},
      {"zero", true},
      {"full", true},
      {"random", true},
      {"urandom", true},
      {"tty", true},
      {"ptmx", true},
      {"pts/ptmx", true},
      {shm ? toNull.name() : "", shm},
      {madeNode ? node.name() : "", madeNode},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.present) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OpenError(PathOf(row.name).c_str()), ERROR_FILE_NOT_FOUND);
  }
}

TEST(PortOpen, TheControllingTerminalIsRefusedAndLeftAsItWas) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // What the user typed ahead, waiting in the terminal.
  ASSERT_TRUE(pty.Send("typed\n"));
  enum Outcome {
    kKept = 0,
    kOpened = 1,
    kWrongError = 2,
    kTypeAheadLost = 3,
    kMadeRaw = 4,
    kNoSetup = 9
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session leader without a terminal gets this pty as its controlling
    // terminal by opening it.
    if (setsid() < 0) _exit(kNoSetup);
    const int ctty = open(pty.path.c_str(), O_RDWR);
    if (ctty < 0) _exit(kNoSetup);
    // The typed-ahead bytes reach the terminal's queue through the kernel's
    // own worker, a moment after they were sent: wait until they are there.
    int queued = -1;
    if (!zvtest::WaitUntil([&] { return ioctl(ctty, FIONREAD, &queued) == 0 && queued == 6; }))
      _exit(kNoSetup);
    int outcome = kKept;
    HANDLE h = OpenPort("tty");
    if (h != INVALID_HANDLE_VALUE) {
      // As the component's Open goes on: settings, then Close.
      DCB dcb = LineDcb();
      Services().SetCommState(h, &dcb);
      Services().CloseHandle(h);
      outcome = kOpened;
    } else if (Services().GetLastError() != ERROR_FILE_NOT_FOUND) {
      outcome = kWrongError;
    }
    termios t{};
    if (outcome == kKept && (ioctl(ctty, FIONREAD, &queued) != 0 || queued != 6))
      outcome = kTypeAheadLost;
    if (outcome == kKept && (tcgetattr(ctty, &t) != 0 || !(t.c_lflag & ICANON))) outcome = kMadeRaw;
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int outcome = WEXITSTATUS(status);
  ASSERT_NE(outcome, kNoSetup)
      << "the child could not take the pty as its terminal with the typed bytes queued";
  EXPECT_EQ(outcome, kKept) << (outcome == kOpened ? "the controlling terminal opened as a port"
                                : outcome == kWrongError    ? "refused, but not as a missing port"
                                : outcome == kTypeAheadLost ? "what was typed ahead was discarded"
                                                            : "the terminal was left raw");
}

TEST(PortOpen, NodesSwappedBetweenCheckAndOpenAreNeverOpened) {
  // In the world-writable /dev/shm two folders trade places over and over:
  // one leads to the pty, the other holds a FIFO under the same name, so
  // the name leads to the pty one moment and to the FIFO the next.
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ShmEntry base("zv-race");
  if (base.path.empty()) GTEST_SKIP() << "no writable /dev/shm";
  ASSERT_EQ(mkdir(base.path.c_str(), 0700), 0);
  struct stat ptySt {};
  ASSERT_EQ(stat(pty.path.c_str(), &ptySt), 0);
  const std::string number = pty.name.substr(4);
  const std::string deep = "a/a/a/a/a/" + number;  // a longer walk, a wider window
  struct Row {
    const char* name;
    bool node;  // the pty side is a device node of its own, not a link
  } rows[] = {
      {"a folder traded for a link to the pty", false},
      {"a folder with a node of the pty traded for one with a FIFO", true},
  };
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = base.path + "/" + std::to_string(row++);
    const std::string d = dir + "/d", other = dir + "/other";
    std::filesystem::create_directories(fs::path(d + "/" + deep).parent_path());
    ASSERT_EQ(mkfifo((d + "/" + deep).c_str(), 0600), 0);
    if (r.node) {
      std::filesystem::create_directories(fs::path(other + "/" + deep).parent_path());
      // Making a device node takes privilege; without it the case cannot arise.
      if (mknod((other + "/" + deep).c_str(), S_IFCHR | 0600, ptySt.st_rdev) != 0) continue;
    } else {
      const std::string real = dir + "/real";
      std::filesystem::create_directories(fs::path(real + "/" + deep).parent_path());
      ASSERT_EQ(symlink(pty.path.c_str(), (real + "/" + deep).c_str()), 0);
      ASSERT_EQ(symlink(real.c_str(), other.c_str()), 0);
    }
    const std::string name = dir.substr(5) + "/d/" + deep;
    long wrong = 0, opened = 0, refused = 0, swaps = 0;
    {
      Swapper swapper(d, other);
      zvtest::RepeatFor(std::chrono::seconds(2), [&] {
        DWORD error = 0;
        const int fd = OpenDeviceNode(name, &error);
        if (fd < 0) {
          ++refused;
          EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
          return true;
        }
        ++opened;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != ptySt.st_rdev) ++wrong;
        ReleaseDeviceNode(fd);
        return true;
      });
      swaps = swapper.Swaps();
    }
    EXPECT_GT(swaps, 0) << "the folders never traded places";
    EXPECT_EQ(wrong, 0) << "opened something that was not the pty, " << wrong << " of " << opened
                        << " times (" << refused << " refused)";
  }
  std::error_code ec;
  std::filesystem::remove_all(base.path, ec);
}

TEST(PortOpen, APortIsHeldByOneHandle) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  HANDLE first = OpenPort(pty.name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenPort(pty.name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Services().GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Services().CloseHandle(first));
  HANDLE again = OpenPort(pty.name);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "free again after CloseHandle";
  Services().CloseHandle(again);
}

TEST(PortOpen, APortLockedElsewhereIsBusy) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Another descriptor of this process holding the lock.
  const int other = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OpenError(PathOf(pty.name).c_str()), ERROR_ACCESS_DENIED);
  close(other);

  // Another process holding it.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = write(ready[1], &ok, 1);
    char c;
    [[maybe_unused]] ssize_t r = read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(OpenError(PathOf(pty.name).c_str()), ERROR_ACCESS_DENIED);
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  EXPECT_EQ(OpenError(PathOf(pty.name).c_str()), ERROR_SUCCESS) << "free once the holder is gone";
}

// A port the user may not open: a serial node is root's and its group's
// (dialout on Debian), and a user outside the group is refused by the
// kernel. That is the port being denied to this program, as a port another
// program holds is: ERROR_ACCESS_DENIED, not a missing port. Joining the
// group is what lets the same user open it. Root passes every permission
// check, so as root the slave gets a serial node's owner and mode and a
// child process opens it as an unprivileged user; otherwise the node's
// owner (this user) takes its own permission away.
TEST(PortOpen, APortTheUserMayNotOpenIsDeniedLikeABusyOne) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const bool root = geteuid() == 0;
  const group* dialout = getgrnam("dialout");
  const gid_t portGroup = dialout ? dialout->gr_gid : 20;
  const passwd* nobody = getpwnam("nobody");
  const uid_t user = nobody ? nobody->pw_uid : 65534;
  const gid_t userGroup = nobody ? nobody->pw_gid : 65534;
  if (root) {
    ASSERT_EQ(chown(pty.path.c_str(), 0, portGroup), 0) << pty.path;
    ASSERT_EQ(chmod(pty.path.c_str(), 0660), 0);
  }
  enum Outcome { kOpened = 0, kNoSetup = 99 };
  // The error the open fails with in a child process, as the user, in the
  // port's group or not (kOpened when it opens).
  auto openAs = [&](bool inPortGroup) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (root) {
        const gid_t groups[] = {portGroup};
        if (setgroups(inPortGroup ? 1 : 0, groups) != 0 || setgid(userGroup) != 0 ||
            setuid(user) != 0 || geteuid() == 0)
          _exit(kNoSetup);
      } else if (chmod(pty.path.c_str(), inPortGroup ? 0600 : 0000) != 0) {
        _exit(kNoSetup);
      }
      const DWORD e = OpenError(PathOf(pty.name).c_str());
      _exit(e == ERROR_SUCCESS ? kOpened : e < kNoSetup ? static_cast<int>(e) : kNoSetup - 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  const int outside = openAs(false);
  if (!root) chmod(pty.path.c_str(), 0620);
  ASSERT_NE(outside, kNoSetup) << "the child could not become a user outside the port's group";
  EXPECT_EQ(outside, static_cast<int>(ERROR_ACCESS_DENIED))
      << "a port the user may not open is reported as a busy port";
  const int inside = openAs(true);
  if (!root) chmod(pty.path.c_str(), 0620);
  ASSERT_NE(inside, kNoSetup) << "the child could not become a user in the port's group";
  EXPECT_EQ(inside, kOpened) << "in the port's group the same user opens it";
}

TEST(PortOpen, CallsOnAStaleHandleFail) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  HANDLE h = OpenPort(pty.name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Services().CloseHandle(h));
  EXPECT_FALSE(Services().CloseHandle(h)) << "a handle closes once";
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_HANDLE);
  DWORD status = 0;
  EXPECT_FALSE(Services().GetCommModemStatus(h, &status));
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Services().EscapeCommFunction(h, SETDTR));
  EXPECT_FALSE(Services().SetupComm(h, 2048, 2048));
}

// What a refused open leaves beside its Win32 error: the errno behind it, so
// that a caller can tell a port denied to this user (EACCES) from one that
// another holder has (EWOULDBLOCK from the lock), and 0 where no system call
// failed.
TEST(PortOpen, TheSystemsCodeOfARefusalSaysWhy) {
  struct Refusal {
    DWORD error;
    DWORD system;
  };
  auto refusal = [](const std::string& path) {
    HANDLE h = Services().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) Services().CloseHandle(h);
    return h != INVALID_HANDLE_VALUE
               ? Refusal{ERROR_SUCCESS, 0}
               : Refusal{Services().GetLastError(), Services().GetLastSystemError()};
  };
  PtyPair pty;
  ASSERT_TRUE(pty.ok());

  Refusal r = refusal(PathOf("zv-no-such-node"));
  EXPECT_EQ(r.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.system, static_cast<DWORD>(ENOENT));

  r = refusal("COM1");  // not a device path: refused before any system call
  EXPECT_EQ(r.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.system, 0u);

  const int other = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  r = refusal(PathOf(pty.name));
  EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(r.system, static_cast<DWORD>(EWOULDBLOCK)) << "held by another descriptor";
  close(other);

  // As a user the node's mode refuses (as root: nobody, outside the group).
  const bool root = geteuid() == 0;
  const passwd* nobody = getpwnam("nobody");
  if (root) {
    ASSERT_EQ(chown(pty.path.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.path.c_str(), 0660), 0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody ? nobody->pw_gid : 65534) != 0 ||
          setuid(nobody ? nobody->pw_uid : 65534) != 0 || geteuid() == 0)
        _exit(99);
    } else if (chmod(pty.path.c_str(), 0000) != 0) {
      _exit(99);
    }
    const Refusal denied = refusal(PathOf(pty.name));
    _exit(denied.error != ERROR_ACCESS_DENIED ? 98 : denied.system < 98 ? denied.system : 97);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!root) chmod(pty.path.c_str(), 0620);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 99) << "the child could not become a user the node refuses";
  EXPECT_NE(WEXITSTATUS(status), 98) << "the refusal was not ERROR_ACCESS_DENIED";
  EXPECT_EQ(WEXITSTATUS(status), EACCES) << "the system's code of a port denied to this user";
}
