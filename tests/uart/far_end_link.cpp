/*
 * Carries the suite's control dialogue over a serial descriptor, one request line against one
 * answer line. The constructor keeps the descriptor only if HELLO is answered with OK, and Do adds
 * test failures on top of Ask. Bytes read beyond one newline stay in pending_ for the next Ask.
 */
#include "far_end_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace zvuart {

FarEndLink::FarEndLink(const std::string& device) {
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetspeed(&t, B115200);
  tcsetattr(fd_, TCSANOW, &t);
  // Drops bytes left from before the open, which could otherwise be taken for the answer to HELLO.
  tcflush(fd_, TCIOFLUSH);
  if (Ask("HELLO", std::chrono::seconds(20)) != "OK") {
    close(fd_);
    fd_ = -1;
  }
}

FarEndLink::~FarEndLink() {
  if (fd_ >= 0) close(fd_);
}

std::string FarEndLink::Ask(const std::string& request, std::chrono::milliseconds limit) {
  if (fd_ < 0) return "";
  const std::string line = request + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    off += static_cast<std::size_t>(n);
  }
  // One deadline covers the whole answer, so interrupted polls and answers arriving in pieces do
  // not restart the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      // With "OK 3\nOK" pending, this call returns "OK 3" and leaves "OK" behind.
      pending_.erase(0, nl + 1);
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[512];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool FarEndLink::Do(const std::string& request, std::string* answer,
                    std::chrono::milliseconds limit) {
  const std::string got = Ask(request, limit);
  if (answer) *answer = got;
  if (got.rfind("OK", 0) == 0) return true;
  ADD_FAILURE() << "far end: " << request << " -> " << (got.empty() ? "(no answer)" : got);
  return false;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before digits; 0xA5 gives "a5".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace zvuart
