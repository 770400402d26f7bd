/*
 * Opens a pseudo-terminal pair and moves bytes through its master end. A constructor step that
 * fails returns early and leaves slave at -1, so ok() is false while the destructor still closes
 * the master. Sending loops over partial writes; the reading methods poll before each read, so an
 * idle line ends them.
 */
#include "common/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/bounded_wait.h"

namespace zvtest {

PtyPair::PtyPair(Options options) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  char buf[64];
  if (ptsname_r(master, buf, sizeof buf) != 0) return;
  path = buf;
  // Drops the five characters of "/dev/": "/dev/pts/3" becomes "pts/3".
  name = path.substr(5);
  slave = open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (options.raw) {
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  if (options.nonBlockingMaster) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  CloseMaster();
  DropSlave();
}

void PtyPair::CloseMaster() {
  if (master >= 0) close(master);
  // The -1 makes a second close, such as the destructor's, do nothing.
  master = -1;
}

void PtyPair::DropSlave() {
  if (slave >= 0) close(slave);
  slave = -1;
}

bool PtyPair::Send(const std::string& bytes) const {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(master, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PtyPair::Receive(std::size_t n) const {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{master, POLLIN, 0};
    // The limit starts afresh for each chunk, so slow but steady data can take longer than it in
    // total.
    if (poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) break;
    ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string PtyPair::Drain() const {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t r = read(master, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace zvtest
