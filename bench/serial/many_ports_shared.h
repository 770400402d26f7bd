// The N-port benchmark's shared pieces: the stream every port carries, the
// counters the measured process keeps in memory shared with the driver, and
// the receive check both measured programs (many_ports_ours,
// many_ports_epoll) run on what arrives.
//
// The stream
//   Every port carries its own copy of the benchmark's pattern, each byte
//   masked to 7 bits and started at an offset of its own. A byte with the
//   top bit set is not pattern: 0x80..0xFE is a request, which the receiver
//   writes straight back (the driver times it at the master); 0xFF ends the
//   run once the driver has raised `stop`. So a lost, doubled or altered
//   pattern byte shows up as a mismatch, and the driver compares the bytes
//   counted with the bytes it sent.
//
// Snapshots
//   The driver asks for a snapshot by raising `snapReq`; the next delivery
//   (in whichever thread it runs) takes getrusage(RUSAGE_SELF) (every
//   thread of the process, CPU and context switches) together with the
//   bytes and deliveries counted so far, and publishes it in `snapDone`.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace manyports {

constexpr unsigned char kStop = 0xFF;

struct alignas(64) PortCounters {
  std::atomic<std::uint64_t> bytes{0};       // pattern bytes taken
  std::atomic<std::uint64_t> deliveries{0};  // OnRxChar calls / reads
  std::atomic<std::uint64_t> requests{0};    // request bytes answered
  std::atomic<std::uint64_t> bad{0};         // pattern bytes that did not match
};

struct Snapshot {
  std::int64_t tNs = 0;
  std::int64_t userUs = 0, sysUs = 0;
  std::int64_t nvcsw = 0, nivcsw = 0;
  std::uint64_t bytes = 0, deliveries = 0;
};

struct Shared {
  std::atomic<std::uint32_t> stop{0};
  std::atomic<std::uint32_t> snapReq{0}, snapClaim{0}, snapDone{0};
  Snapshot snap;
  std::int64_t vmBeforeKb = 0;  // VmSize before the first port opened
  std::uint32_t ports = 0;
  PortCounters port[1];  // `ports` of them
};

inline std::size_t SharedSize(std::size_t ports) {
  return sizeof(Shared) + ports * sizeof(PortCounters);
}

// Maps the driver's memory file (its descriptor number is passed on).
inline Shared* MapShared(int fd, std::size_t ports) {
  void* p = mmap(nullptr, SharedSize(ports), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<Shared*>(p);
}

// The 7-bit pattern of every port, the port's start offset folded in.
class Stream {
 public:
  Stream() : bytes_(2 * bench::kPatternPeriod) {
    bench::Pattern p;
    for (std::size_t i = 0; i < 2 * bench::kPatternPeriod; ++i) bytes_[i] = char(p.At(i) & 0x7F);
  }
  static std::uint64_t Start(std::size_t port) { return std::uint64_t(port) * 331; }
  // Points at up to one period of port `port`'s stream from `offset`.
  const char* Slice(std::size_t port, std::uint64_t offset) const {
    return bytes_.data() + (Start(port) + offset) % bench::kPatternPeriod;
  }

 private:
  std::vector<char> bytes_;
};

inline std::int64_t VmSizeKb(const char* statusPath = "/proc/self/status") {
  FILE* f = std::fopen(statusPath, "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %lld", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

inline void MaybeSnapshot(Shared* sh) {
  std::uint32_t req = sh->snapReq.load(std::memory_order_acquire);
  std::uint32_t claim = sh->snapClaim.load(std::memory_order_relaxed);
  if (req == claim || !sh->snapClaim.compare_exchange_strong(claim, req)) return;
  Snapshot s;
  s.tNs = bench::NowNs();
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  s.userUs = std::int64_t(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
  s.sysUs = std::int64_t(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
  s.nvcsw = ru.ru_nvcsw;
  s.nivcsw = ru.ru_nivcsw;
  for (std::uint32_t i = 0; i < sh->ports; ++i) {
    s.bytes += sh->port[i].bytes.load(std::memory_order_relaxed);
    s.deliveries += sh->port[i].deliveries.load(std::memory_order_relaxed);
  }
  sh->snap = s;
  sh->snapDone.store(req, std::memory_order_release);
}

// Checks one delivery of port `index`; calls reply(byte) for each request
// and returns true when the run is to end.
template <class Reply>
bool Take(Shared* sh, const Stream& stream, std::size_t index, const char* data, std::size_t len,
          Reply&& reply) {
  PortCounters& c = sh->port[index];
  std::uint64_t off = c.bytes.load(std::memory_order_relaxed);
  std::uint64_t bad = 0, requests = 0;
  bool end = false;
  // The slice is contiguous for one period; it is taken again after that.
  const char* expect = stream.Slice(index, off);
  std::size_t left = bench::kPatternPeriod;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      if (char(b) != *expect++) ++bad;
      ++off;
      if (--left == 0) {
        expect = stream.Slice(index, off);
        left = bench::kPatternPeriod;
      }
    } else if (b == kStop) {
      end = sh->stop.load(std::memory_order_acquire) != 0;
    } else {
      reply(b);
      ++requests;
    }
  }
  c.bytes.store(off, std::memory_order_relaxed);
  c.deliveries.fetch_add(1, std::memory_order_relaxed);
  if (requests) c.requests.fetch_add(requests, std::memory_order_relaxed);
  if (bad) c.bad.fetch_add(bad, std::memory_order_relaxed);
  MaybeSnapshot(sh);
  return end;
}

}  // namespace manyports
