// Shared pieces of the serial benchmark: the byte pattern, the clock, and
// the contender's side of the control protocol.
//
// How a run works
//   The harness (serial_bench) makes a pseudo-terminal pair, keeps the
//   master, and starts one contender process with the slave's path. The
//   contender opens the slave its own way and talks to the harness over its
//   stdin/stdout:
//     contender -> "ready"            port open, waiting for traffic
//     rx   N: harness streams N pattern bytes into the port; the contender
//             checks every byte and prints "done <bytes> <ok> <reads>"
//     tx   N: harness writes "g" on stdin; the contender writes N pattern
//             bytes in 4 KiB chunks and prints "done <bytes> 1"; the harness
//             drains the master and checks them
//     lat  K: K times: harness writes one byte; the contender's handler takes
//             the time first thing and prints "t <ns>"
//     echo K: K times: harness writes one byte; the contender writes it back
//     idle:   the contender waits; the first byte that arrives ends it
//   After "done" the contender waits until its stdin is closed, then closes
//   the port and exits, so closing never flushes bytes the harness has not
//   read yet.
//
//   The pattern is a fixed pseudo-random block of a prime length, repeated,
//   so a lost, doubled or reordered byte shows up as a mismatch or a wrong
//   count. contender_pyserial.py builds the same block.
//
//   Times are CLOCK_MONOTONIC, which every process on the machine shares, so
//   the harness can subtract a contender's time stamp from its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A prime, so no power-of-two chunking lines up with the period.
constexpr std::size_t kPatternPeriod = 65521;
constexpr std::size_t kTxChunk = 4096;

inline std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The pattern, stored twice over so any slice shorter than one period is
// contiguous.
class Pattern {
 public:
  Pattern() : bytes_(2 * kPatternPeriod) {
    std::uint32_t x = 0x2545F491u;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes_[i] = bytes_[i + kPatternPeriod] = char(x >> 24);
    }
  }
  // The byte at stream offset `offset`.
  char At(std::uint64_t offset) const { return bytes_[offset % kPatternPeriod]; }
  // Points at `len` (<= one period) bytes starting at stream offset `offset`.
  const char* Slice(std::uint64_t offset) const { return bytes_.data() + offset % kPatternPeriod; }

 private:
  std::vector<char> bytes_;
};

// Checks a received stream against the pattern, chunk by chunk.
class Checker {
 public:
  explicit Checker(const Pattern& p) : p_(p) {}
  void Add(const char* data, std::size_t len) {
    ++calls_;
    while (len > 0) {
      std::size_t n = len < kPatternPeriod ? len : kPatternPeriod;
      if (std::memcmp(data, p_.Slice(offset_), n) != 0) ok_ = false;
      offset_ += n;
      data += n;
      len -= n;
    }
  }
  std::uint64_t Bytes() const { return offset_; }
  bool Ok() const { return ok_; }
  // How many chunks came in: one per read (per handler call for ours).
  std::uint64_t Calls() const { return calls_; }

 private:
  const Pattern& p_;
  std::uint64_t offset_ = 0;
  std::uint64_t calls_ = 0;
  bool ok_ = true;
};

// --- The contender's side of the protocol ---------------------------------

enum class Mode { kRx, kTx, kLat, kEcho, kIdle };

struct Args {
  Mode mode = Mode::kIdle;
  std::string path;     // the pty slave, /dev/pts/N
  std::uint64_t n = 0;  // bytes (rx, tx) or samples (lat, echo)
  std::string variant;  // contender-specific (ours: "sync" or "none")
};

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "contender: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// argv: mode path [n] [variant]
inline Args ParseArgs(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s rx|tx|lat|echo|idle /dev/pts/N [count] [variant]\n", argv[0]);
    std::exit(2);
  }
  Args a;
  std::string m = argv[1];
  if (m == "rx") a.mode = Mode::kRx;
  else if (m == "tx") a.mode = Mode::kTx;
  else if (m == "lat") a.mode = Mode::kLat;
  else if (m == "echo") a.mode = Mode::kEcho;
  else if (m == "idle") a.mode = Mode::kIdle;
  else {
    std::fprintf(stderr, "unknown mode %s\n", m.c_str());
    std::exit(2);
  }
  a.path = argv[2];
  if (argc > 3) a.n = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) a.variant = argv[4];
  return a;
}

// One line to the harness, in one write so lines from two threads never mix.
inline void Say(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the harness has gone
    }
    p += w;
    left -= std::size_t(w);
  }
}

inline void SayTime(std::int64_t ns) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "t %lld", static_cast<long long>(ns));
  Say(buf);
}

// calls: for rx, the number of reads (handler calls) that brought the bytes.
inline void SayDone(std::uint64_t bytes, bool ok, std::uint64_t calls = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "done %llu %d %llu", static_cast<unsigned long long>(bytes),
                ok ? 1 : 0, static_cast<unsigned long long>(calls));
  Say(buf);
}

// Blocks until the harness writes "g" (tx start).
inline void AwaitGo() {
  char c = 0;
  while (true) {
    ssize_t r = ::read(0, &c, 1);
    if (r == 1 && c == 'g') return;
    if (r == 0) std::exit(3);
    if (r < 0 && errno != EINTR) Die("stdin");
  }
}

// Blocks until the harness closes our stdin.
inline void AwaitRelease() {
  char buf[64];
  while (true) {
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r == 0) return;
    if (r < 0 && errno != EINTR) return;
  }
}

}  // namespace bench
