// The limit: poll() plus read() and write() straight on the descriptor,
// with nothing in between. Every other contender is measured against it.
#include <termios.h>

#include "bench_common.h"

using namespace bench;

namespace {

int OpenRaw(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. O_NONBLOCK
  // makes read() and write() return EAGAIN instead of blocking, which leaves all waiting to
  // WaitFor.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("open");
  termios t;
  if (tcgetattr(fd, &t) != 0) Die("tcgetattr");
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &t) != 0) Die("tcsetattr");
  return fd;
}

// Waits without a time limit, and a signal only restarts the wait. Error and hang-up conditions
// also end it, so the read() or write() that follows has to sort them out.
void WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) Die("poll");
}

// Returns only when all `len` bytes are accepted. A short write moves `p` on and the rest is tried
// again: if 4096 bytes are asked for and 1000 are taken, the next call offers 3096. A full buffer
// waits for POLLOUT instead of spinning.
void WriteAll(int fd, const char* p, std::size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EAGAIN) {
        WaitFor(fd, POLLOUT);
        continue;
      }
      if (errno == EINTR) continue;
      Die("write");
    }
    p += w;
    len -= std::size_t(w);
  }
}

// Reads what is there after poll() said so; 0 when a wake-up found nothing.
ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  ssize_t r = ::read(fd, buf, size);
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    Die("read");
  }
  if (r == 0) Die("read: end of file");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  Pattern pattern;
  int fd = OpenRaw(a.path);
  static char buf[65536];
  Say("ready");
  switch (a.mode) {
    case Mode::kRx: {
      Checker check(pattern);
      while (check.Bytes() < a.n) {
        WaitFor(fd, POLLIN);
        // An empty wake-up adds no bytes, but Add still counts it as a call, so the reported reads
        // include it.
        check.Add(buf, std::size_t(ReadSome(fd, buf, sizeof buf)));
      }
      SayDone(check.Bytes(), check.Ok(), check.Calls());
      break;
    }
    case Mode::kTx: {
      AwaitGo();
      for (std::uint64_t off = 0; off < a.n; off += kTxChunk)
        WriteAll(fd, pattern.Slice(off), kTxChunk);
      SayDone(a.n, true);
      break;
    }
    case Mode::kLat: {
      for (std::uint64_t i = 0; i < a.n;) {
        WaitFor(fd, POLLIN);
        // Taken between the wake-up and the read, so the sample leaves out the cost of read()
        // itself.
        std::int64_t t = NowNs();
        ssize_t r = ReadSome(fd, buf, sizeof buf);
        for (ssize_t k = 0; k < r; ++k, ++i) SayTime(t);
      }
      SayDone(a.n, true);
      break;
    }
    case Mode::kEcho: {
      for (std::uint64_t i = 0; i < a.n;) {
        WaitFor(fd, POLLIN);
        ssize_t r = ReadSome(fd, buf, sizeof buf);
        // With r = 0 this writes nothing and `i` stays put, so the loop simply waits again.
        WriteAll(fd, buf, std::size_t(r));
        i += std::uint64_t(r);
      }
      SayDone(a.n, true);
      break;
    }
    case Mode::kIdle: {
      WaitFor(fd, POLLIN);
      ReadSome(fd, buf, sizeof buf);
      SayDone(0, true);
      break;
    }
  }
  AwaitRelease();
  ::close(fd);
  return 0;
}
