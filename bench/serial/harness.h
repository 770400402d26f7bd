// The serial benchmark's harness: its options, the contenders, the outcome
// of each scenario and the scenarios themselves (harness.cpp). How a run
// works is written at the top of serial_bench.cpp; the pty pair and the
// contender process are in pty_process.h, the table and the JSON in
// report.h.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {

constexpr std::int64_t kSec = 1000000000;

struct Options {
  std::string bindir;
  std::string script;
  std::vector<std::string> contenders;
  std::vector<std::string> scenarios = {"rx", "tx", "lat", "echo", "idle", "callgrind", "delivery"};
  double rxMiB = 64, txMiB = 64;
  std::uint64_t samples = 10000;
  int gapUs = 200;
  double idleS = 10;
  int settleMs = 500;
  double cgMiB = 4, cgBaseMiB = 1;
  int repeat = 5;
  int warmup = 1;
  bool perf = true;
  bool strict = false;
  std::string keepCallgrind;  // a directory to keep the callgrind files in
  std::string json, markdown;
  std::string command;  // how we were started, for the record
};

std::vector<std::string> Split(const std::string& s, char sep);

inline bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

inline std::uint64_t MiBToBytes(double mib) {
  // Whole 4 KiB chunks, so a tx run is made of full WriteText calls.
  auto chunks = std::uint64_t(mib * 1048576.0 / kTxChunk + 0.5);
  return std::max<std::uint64_t>(1, chunks) * kTxChunk;
}

inline void SleepNs(std::int64_t ns) {
  timespec ts{time_t(ns / kSec), long(ns % kSec)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

inline bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

struct Contender {
  std::string name;
  std::vector<std::string> cmd;  // program and leading arguments
  std::string variant;
  bool ours = false;
  bool peer = false;  // a library we compare with (not ours, not the raw limit)
};

std::vector<Contender> AllContenders(const Options& o);
bool Available(const Contender& c, std::string* why);

struct Outcome {
  bool ok = false;
  std::string error;
};

struct Throughput : Outcome {
  double mbps = 0;  // 10^6 bytes per second
  double seconds = 0;
  std::uint64_t reads = 0;  // rx: reads (handler calls) the contender needed
};

struct Latency : Outcome {
  std::vector<double> us;  // sorted
  double Pct(double p) const {
    if (us.empty()) return NAN;
    std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(us.size())));
    return us[std::clamp<std::size_t>(rank, 1, us.size()) - 1];
  }
  double Mean() const {
    double s = 0;
    for (double v : us) s += v;
    return us.empty() ? NAN : s / double(us.size());
  }
};

struct Idle : Outcome {
  double seconds = 0;
  double cpuMs = 0;  // all threads, from schedstat
  long wakeups = 0;  // voluntary context switches, all threads
  long involuntary = 0;
  int threads = 0;
  long perfSwitches = -1;  // perf stat context-switches, -1 when not measured
  double perfTaskMs = NAN;
};

struct Instructions : Outcome {
  double irBig = 0, irBase = 0;
  std::uint64_t readsBig = 0, readsBase = 0;  // reads (handler calls) in each run
  double perMiB = 0;
};

// Per delivery (read) on an rx run: the contender's context switches (all
// threads, perf stat) and futex calls (strace -f -c), each as the
// difference between a run of A and one of B MiB, divided by the
// difference in reads, so start-up and shutdown drop out.
struct PerDelivery : Outcome {
  double switches = NAN;  // NAN: not measured (no perf, no strace)
  double futex = NAN;
  std::string note;
};

template <class T>
T Failed(const std::string& why) {
  T t;
  t.ok = false;
  t.error = why;
  return t;
}

// --- Scenarios (harness.cpp) ---------------------------------------------------

Throughput RunRx(const Contender& c, const Pattern& pat, std::uint64_t bytes,
                 const std::vector<std::string>& prefix = {}, std::int64_t limit = 120 * kSec);
Throughput RunTx(const Contender& c, const Pattern& pat, std::uint64_t bytes);
// One byte at a time, every contender in turn: lat or echo.
std::map<std::string, Latency> RunLatency(const std::vector<const Contender*>& cs, bool echo,
                                          std::uint64_t samples, int gapUs);
bool PerfWorks();
std::map<std::string, Idle> RunIdle(const std::vector<Contender>& cs, const Options& o, bool perf);
Instructions RunCallgrind(const Contender& c, const Pattern& pat, const Options& o);
PerDelivery RunPerDelivery(const Contender& c, const Pattern& pat, const Options& o, bool perf);

}  // namespace bench
