// Opening ports by name: what opens, what is refused, and exclusivity.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "port_fixture.h"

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
}  // namespace

TEST(PortOpen, NamesThatAreNotDevicesBelowDevAreMissing) {
  Pty pty;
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
  for (const auto& r : rows) EXPECT_EQ(OpenError(r.path.c_str()), ERROR_FILE_NOT_FOUND) << r.why;
}

TEST(PortOpen, LinksAreFollowedOnlyWithinDev) {
  Pty pty;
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

TEST(PortOpen, NonTerminalOpensButRefusesEverySetting) {
  HANDLE h = OpenPort("null");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb = LineDcb();
  COMMTIMEOUTS t = Timeouts(MAXDWORD, 0, 0);
  EXPECT_FALSE(Services().SetupComm(h, 2048, 2048));
  EXPECT_FALSE(Services().SetCommState(h, &dcb));
  EXPECT_FALSE(Services().SetCommTimeouts(h, &t));
  EXPECT_FALSE(Services().EscapeCommFunction(h, SETDTR));
  EXPECT_TRUE(Services().CloseHandle(h));
  EXPECT_FALSE(Services().CloseHandle(h)) << "a handle closes once";
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PortOpen, APortIsHeldByOneHandle) {
  Pty pty;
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
  Pty pty;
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

TEST(PortOpen, CallsOnAStaleHandleFail) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  HANDLE h = OpenPort(pty.name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Services().CloseHandle(h));
  DWORD status = 0;
  EXPECT_FALSE(Services().GetCommModemStatus(h, &status));
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Services().EscapeCommFunction(h, SETDTR));
  EXPECT_FALSE(Services().SetupComm(h, 2048, 2048));
}
