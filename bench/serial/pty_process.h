// The pty pair and the contender process of one benchmark run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// Owns both ends of one pseudo-terminal pair from construction to destruction; copying is disabled
// so that each descriptor is closed once. Keeping the slave open here as well means the master
// sees no hang-up when a contender closes its own descriptor.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) Die("openpty");
    path = name;
    // Raw mode turns off echo, line editing and newline translation, so the bytes arrive as
    // written. Close-on-exec keeps both descriptors out of the contender, which opens the slave by
    // path.
    for (int fd : {master, slave}) {
      termios t;
      if (tcgetattr(fd, &t) != 0) Die("tcgetattr");
      cfmakeraw(&t);
      if (tcsetattr(fd, TCSANOW, &t) != 0) Die("tcsetattr");
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Runs one contender with pipes on its stdin and stdout; stderr is inherited. Finish is the
// orderly end, and the destructor kills and reaps a child that Finish has not reaped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec matters beyond this child: a later contender that inherited the write end of
    // stdin would keep it open, and CloseStdin would no longer give end of file. The dup2 copies
    // at 0 and 1 do not carry the flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
      // There is no PATH search, so the first argument must be a usable path. On failure _exit
      // leaves without flushing the stdio buffers copied from the parent, and status 127 makes
      // Finish return false.
      execv(args[0], args.data());
      std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~Child() {
    CloseStdin();
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  int Out() const { return out_; }
  bool Eof() const { return eof_; }

  // A failed write counts as end of file, so ReadLine stops waiting once its buffered lines are
  // used up. This needs SIGPIPE ignored, as main does; otherwise writing to a dead child would end
  // the harness.
  void Send(char c) {
    if (::write(in_, &c, 1) != 1) eof_ = true;
  }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Takes what the child has written, without blocking; false at EOF.
  bool Pump() {
    char buf[4096];
    while (true) {
      ssize_t r = ::read(out_, buf, sizeof buf);
      if (r > 0) {
        buf_.append(buf, std::size_t(r));
        continue;
      }
      if (r == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      return true;
    }
  }
  // A complete line already received, if any.
  std::optional<std::string> TakeLine() {
    auto nl = buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  // Waits for the next line until deadline; nullopt on EOF or timeout.
  std::optional<std::string> ReadLine(std::int64_t deadline) {
    while (true) {
      // The buffer is checked before eof_, so lines the child wrote just before exiting are still
      // delivered.
      if (auto l = TakeLine()) return l;
      if (eof_) return std::nullopt;
      std::int64_t left = deadline - NowNs();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Adding 1 avoids a busy loop of zero timeouts: 400000 ns left gives 0 + 1 = 1 ms. The cap
      // of 1000 ms keeps the value within int, and the loop then looks at the deadline again.
      int r = ::poll(&p, 1, int(std::min<std::int64_t>(left / 1000000 + 1, 1000)));
      if (r > 0) Pump();
    }
  }

  // Lets the child close its port and waits for it; kills it at the
  // deadline. True when it exited with status 0.
  bool Finish(std::int64_t deadline) {
    CloseStdin();
    int status = 0;
    while (true) {
      // Polling with WNOHANG, with 2 ms sleeps between, lets the deadline be checked while the
      // child is still running.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (NowNs() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return false;
      }
      SleepNs(2000000);
    }
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool eof_ = false, reaped_ = false;
  std::string buf_;
};

// The prefix comes first because the first element is what gets executed, so a tool can wrap the
// contender. With no prefix, mode rx and n 4096 the tail reads "rx <path> 4096", then the variant
// if there is one.
inline std::vector<std::string> Argv(const Contender& c, const std::vector<std::string>& prefix,
                                     const char* mode, const std::string& path, std::uint64_t n) {
  std::vector<std::string> v = prefix;
  v.insert(v.end(), c.cmd.begin(), c.cmd.end());
  v.push_back(mode);
  v.push_back(path);
  v.push_back(std::to_string(n));
  if (!c.variant.empty()) v.push_back(c.variant);
  return v;
}

// Parses "done <bytes> <ok> [<reads>]".
inline bool ParseDone(const std::string& line, std::uint64_t* bytes, int* ok,
                      std::uint64_t* reads = nullptr) {
  unsigned long long b = 0, r = 0;
  // The count of conversions tells the two forms apart: "done 4096 1" gives 2 and reads becomes 0,
  // "done 4096 1 12" gives 3 and reads becomes 12.
  int n = std::sscanf(line.c_str(), "done %llu %d %llu", &b, ok, &r);
  if (n < 2) return false;
  *bytes = b;
  if (reads) *reads = n == 3 ? r : 0;
  return true;
}

}  // namespace bench
