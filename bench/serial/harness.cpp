// The scenarios of the serial benchmark (see serial_bench.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "pty_process.h"

using namespace bench;

namespace bench {

// Empty fields are dropped, so later ones move forward: "12,,context-switches" gives two items,
// not three. Callers can't rely on a fixed column after a field that may be empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The first two entries run the same program and differ only in the variant passed to it.
std::vector<Contender> AllContenders(const Options& o) {
  return {
      {"ours-sync", {o.bindir + "/contender_ours"}, "sync", true, false},
      {"ours-none", {o.bindir + "/contender_ours"}, "none", true, false},
      {"raw", {o.bindir + "/contender_raw"}, "", false, false},
      {"libserialport", {o.bindir + "/contender_libserialport"}, "", false, true},
      {"asio", {o.bindir + "/contender_asio"}, "", false, true},
      {"pyserial", {"/usr/bin/python3", o.script}, "", false, true},
  };
}

// On false, `*why` holds the reason, so `why` must not be null. The comma expressions set it and
// then yield false.
bool Available(const Contender& c, std::string* why) {
  if (c.name == "pyserial") {
    if (!Executable(c.cmd[0])) return *why = "no /usr/bin/python3", false;
    if (::access(c.cmd[1].c_str(), R_OK) != 0) return *why = "no script " + c.cmd[1], false;
    // The script needs the serial module, so a trial import is run; finding the interpreter alone
    // would not show that it is there.
    if (std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
      return *why = "python3-serial missing", false;
    return true;
  }
  if (!Executable(c.cmd[0])) return *why = "not built: " + c.cmd[0], false;
  return true;
}

// --- Scenarios ---------------------------------------------------------------------------

Throughput RunRx(const Contender& c, const Pattern& pat, std::uint64_t bytes,
                 const std::vector<std::string>& prefix, std::int64_t limit) {
  // The pty is declared before the child, so on every return the child is destroyed first, while
  // its terminal still exists.
  Pty pty;
  Child ch(Argv(c, prefix, "rx", pty.path, bytes));
  auto ready = ch.ReadLine(NowNs() + limit);
  if (!ready || *ready != "ready") return Failed<Throughput>("no ready");
  // The limit starts afresh here, so a slow start, as under valgrind, takes nothing from the time
  // allowed for the transfer.
  const std::int64_t deadline = NowNs() + limit;
  const std::int64_t t0 = NowNs();
  std::uint64_t off = 0;
  std::optional<std::string> done;
  while (!done) {
    // POLLOUT is asked for only while bytes remain. Afterwards a writable master would end each
    // poll at once and turn the wait for "done" into a busy loop. The 100 ms timeout lets the
    // deadline be checked even when nothing happens.
    pollfd p[2] = {{pty.master, short(off < bytes ? POLLOUT : 0), 0}, {ch.Out(), POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (NowNs() > deadline) return Failed<Throughput>("timeout");
    if (r <= 0) continue;
    if (p[0].revents & POLLOUT) {
      // One period is the most that Slice can give in one piece. The worst start, 65520, plus
      // 65521 bytes ends at 131041, just inside the 131042 bytes stored.
      std::size_t n = std::size_t(std::min<std::uint64_t>(bytes - off, kPatternPeriod));
      ssize_t w = ::write(pty.master, pat.Slice(off), n);
      // A short write advances by what was taken, and a failed one leaves `off` alone, so the same
      // bytes are offered again in the next round until the deadline.
      if (w > 0) off += std::uint64_t(w);
    }
    // Tests for any event, not just POLLIN, so that a hang-up is noticed too. Lines are taken
    // before Eof is looked at, because a contender's last output and its end can arrive together.
    if (p[1].revents) {
      ch.Pump();
      while (auto l = ch.TakeLine())
        if (l->rfind("done", 0) == 0) done = l;
      if (!done && ch.Eof()) return Failed<Throughput>("contender ended early");
    }
  }
  // The clock stops when "done" has been read, so the time covers the contender's checking of the
  // bytes as well as the transfer.
  const std::int64_t t1 = NowNs();
  std::uint64_t got = 0, reads = 0;
  int ok = 0;
  if (!ParseDone(*done, &got, &ok, &reads)) return Failed<Throughput>("bad reply: " + *done);
  if (!ch.Finish(NowNs() + 30 * kSec)) return Failed<Throughput>("contender did not exit cleanly");
  if (got != bytes || off != bytes) return Failed<Throughput>("byte count differs");
  if (!ok) return Failed<Throughput>("received bytes differ from the pattern");
  Throughput t;
  t.ok = true;
  t.seconds = double(t1 - t0) / 1e9;
  // Decimal megabytes: 64 MiB is 67108864 bytes, so a run of 0.5 s gives about 134.2.
  t.mbps = double(bytes) / 1e6 / t.seconds;
  t.reads = reads;
  return t;
}

Throughput RunTx(const Contender& c, const Pattern& pat, std::uint64_t bytes) {
  Pty pty;
  Child ch(Argv(c, {}, "tx", pty.path, bytes));
  auto ready = ch.ReadLine(NowNs() + 30 * kSec);
  if (!ready || *ready != "ready") return Failed<Throughput>("no ready");
  const std::int64_t deadline = NowNs() + 120 * kSec;
  Checker check(pat);
  static char buf[65536];
  std::optional<std::string> done;
  // Started before the go signal, so the time includes the contender's reaction to it. It ends
  // when the harness has received the last byte, whatever the contender says about being finished.
  const std::int64_t t0 = NowNs();
  ch.Send('g');
  while (check.Bytes() < bytes) {
    pollfd p[2] = {{pty.master, POLLIN, 0}, {ch.Out(), POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (NowNs() > deadline) return Failed<Throughput>("timeout");
    if (r <= 0) continue;
    if (p[0].revents & POLLIN) {
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) check.Add(buf, std::size_t(n));
    }
    if (p[1].revents) {
      // "done" can overtake data still waiting in the pty, so it is kept and the loop goes on
      // until all the bytes are in.
      ch.Pump();
      while (auto l = ch.TakeLine())
        if (l->rfind("done", 0) == 0) done = l;
      if (ch.Eof() && !done) return Failed<Throughput>("contender ended early");
    }
  }
  const std::int64_t t1 = NowNs();
  // The usual other order: all bytes are here but the contender's line has not been read yet.
  if (!done) done = ch.ReadLine(NowNs() + 30 * kSec);
  if (!done) return Failed<Throughput>("no done");
  // Nothing more may follow.
  SleepNs(20000000);
  ssize_t extra = ::read(pty.master, buf, sizeof buf);
  if (!ch.Finish(NowNs() + 30 * kSec)) return Failed<Throughput>("contender did not exit cleanly");
  if (extra > 0 || check.Bytes() != bytes) return Failed<Throughput>("byte count differs");
  if (!check.Ok()) return Failed<Throughput>("sent bytes differ from the pattern");
  Throughput t;
  t.ok = true;
  t.seconds = double(t1 - t0) / 1e9;
  t.mbps = double(bytes) / 1e6 / t.seconds;
  return t;
}

// One byte at a time: lat (the contender reports when its handler ran) or
// echo (the harness reads the byte back). All contenders run at once, each
// on its own pty, and take their samples in turn (the one to go first
// rotates), so a change in the machine's load falls on all of them alike.
std::map<std::string, Latency> RunLatency(const std::vector<const Contender*>& cs, bool echo,
                                          std::uint64_t samples, int gapUs) {
  // One contender with its own pty and child. `pty` comes before `ch`, so the child is destroyed
  // first. Once `alive` is false the seat takes no more samples, and `lat` carries the error.
  struct Seat {
    const Contender* c;
    std::unique_ptr<Pty> pty;
    std::unique_ptr<Child> ch;
    Latency lat;
    bool alive = false;
  };
  std::vector<Seat> seats;
  for (auto* c : cs) {
    Seat s;
    s.c = c;
    s.pty = std::make_unique<Pty>();
    s.ch = std::make_unique<Child>(Argv(*c, {}, echo ? "echo" : "lat", s.pty->path, samples));
    s.lat.us.reserve(samples);
    seats.push_back(std::move(s));
  }
  // All children are already running at this point, so their start-up times overlap instead of
  // adding up.
  for (auto& s : seats) {
    auto ready = s.ch->ReadLine(NowNs() + 30 * kSec);
    s.alive = ready && *ready == "ready";
    if (!s.alive) s.lat = Failed<Latency>("no ready");
  }
  // Replaces the samples gathered so far with the error, so a contender that fails midway yields
  // no partial figures. The other seats carry on.
  auto fail = [](Seat& s, const std::string& why) {
    s.lat = Failed<Latency>(why);
    s.alive = false;
    s.ch.reset();  // kills it
  };
  // One sample; false when the contender failed.
  auto sample = [&](Seat& s, std::uint64_t i) {
    const std::int64_t deadline = NowNs() + 10 * kSec;
    // Runs through A to Z and starts again, so in echo mode a byte left over from the sample
    // before differs from the one expected.
    const char b = char('A' + i % 26);
    const std::int64_t t0 = NowNs();
    if (::write(s.pty->master, &b, 1) != 1) return fail(s, "master write"), false;
    std::int64_t t1 = 0;
    if (echo) {
      char back = 0;
      while (true) {
        pollfd p[2] = {{s.pty->master, POLLIN, 0}, {s.ch->Out(), POLLIN, 0}};
        ::poll(p, 2, 100);
        // The pty is looked at before the child's stdout. After the last sample the echo and the
        // "done" line may both be waiting, and the echo is the one that stops the clock.
        if (p[0].revents & POLLIN) {
          if (::read(s.pty->master, &back, 1) == 1) {
            t1 = NowNs();
            break;
          }
        }
        if (p[1].revents) {
          // Takes in whatever was printed, so the same output doesn't wake the next poll again.
          s.ch->Pump();
          if (s.ch->Eof()) return fail(s, "contender ended early"), false;
        }
        if (NowNs() > deadline) return fail(s, "timeout"), false;
      }
      if (back != b) return fail(s, "echoed byte differs"), false;
    } else {
      // The time stamp was taken in the contender, so the trip of this reply through the pipe is
      // not part of the latency. The subtraction works because both sides read the same monotonic
      // clock.
      auto l = s.ch->ReadLine(deadline);
      long long ns = 0;
      if (!l || std::sscanf(l->c_str(), "t %lld", &ns) != 1)
        return fail(s, l ? "bad reply: " + *l : "no reply"), false;
      t1 = ns;
    }
    s.lat.us.push_back(double(t1 - t0) / 1000.0);
    return true;
  };
  for (std::uint64_t i = 0; i < samples; ++i) {
    for (std::size_t k = 0; k < seats.size(); ++k) {
      // With three seats, round 0 goes 0, 1, 2 and round 1 goes 1, 2, 0.
      Seat& s = seats[(i + k) % seats.size()];
      if (!s.alive) continue;
      // The result can be ignored: on failure `fail` has already marked the seat, and the test
      // above skips it from then on.
      sample(s, i);
      if (gapUs > 0) SleepNs(std::int64_t(gapUs) * 1000);
    }
  }
  std::map<std::string, Latency> out;
  for (auto& s : seats) {
    if (s.alive) {
      auto done = s.ch->ReadLine(NowNs() + 30 * kSec);
      if (!done || done->rfind("done", 0) != 0) fail(s, "no done");
      else if (!s.ch->Finish(NowNs() + 30 * kSec)) fail(s, "contender did not exit cleanly");
      else {
        // Sorts the samples in ascending order, which loses the order they were taken in.
        std::sort(s.lat.us.begin(), s.lat.us.end());
        s.lat.ok = true;
      }
    }
    // Failed seats go in as well, with `ok` unset and their error, so each contender passed in has
    // an entry.
    out[s.c->name] = std::move(s.lat);
  }
  return out;
}

// Sums over the threads of one process. The counters run from each thread's start, so a window is
// measured as the difference of two readings.
struct TaskTotals {
  std::int64_t cpuNs = 0;
  long voluntary = 0, involuntary = 0;
  int threads = 0;
};

// Reads the per-thread files under /proc, because the status file of the process itself gives the
// switches of its main thread only. If the directory can't be opened, all totals stay zero.
static TaskTotals ReadTasks(pid_t pid) {
  TaskTotals t;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream ss(task + "/schedstat");
    long long run = 0;
    // The first field of schedstat is the time spent on the CPU in nanoseconds, much finer than
    // the clock ticks in the stat file.
    if (ss >> run) t.cpuNs += run;
    std::ifstream st(task + "/status");
    std::string line;
    while (std::getline(st, line)) {
      // The match is anchored at the start of the line, so "nonvoluntary_..." is not taken for
      // this one. 24 is the length of the label with its colon, and stol skips the tab after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary += std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.involuntary += std::stol(line.substr(27));
    }
    ++t.threads;
  }
  closedir(d);
  return t;
}

bool PerfWorks() {
  if (!Executable("/usr/bin/perf")) return false;
  // Makes a trial measurement, since perf can be installed while the kernel's settings refuse its
  // use.
  return std::system("/usr/bin/perf stat -x, -e context-switches -- true >/dev/null 2>&1") == 0;
}

static void ParsePerf(const std::string& file, Idle* idle) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Split(line, ',');
    // value,unit,event,...; an event that never ran reads "<not counted>".
    if (f.size() < 3) continue;
    // The event is searched for in the whole line, because Split drops an empty unit and so shifts
    // the event's column.
    std::string ev = line.find(",context-switches") != std::string::npos ? "cs"
                     : line.find(",task-clock") != std::string::npos     ? "tc"
                                                                         : "";
    double v = f[0].rfind("<not", 0) == 0 ? 0 : std::atof(f[0].c_str());
    if (ev == "cs") idle->perfSwitches = long(v);
    if (ev == "tc") idle->perfTaskMs = v;
  }
}

// All contenders sit idle through the same window, so they share the machine's conditions. The
// order matters: settle, first reading, window, second reading, and only then the byte that wakes
// them.
std::map<std::string, Idle> RunIdle(const std::vector<Contender>& cs, const Options& o, bool perf) {
  std::map<std::string, Idle> out;
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<Child>> kids;
  for (auto& c : cs) {
    ptys.push_back(std::make_unique<Pty>());
    kids.push_back(std::make_unique<Child>(Argv(c, {}, "idle", ptys.back()->path, 0)));
  }
  std::vector<bool> up(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    auto r = kids[i]->ReadLine(NowNs() + 30 * kSec);
    up[i] = r && *r == "ready";
    if (!up[i]) out[cs[i].name] = Failed<Idle>("no ready");
  }
  // Lets start-up work die down, so it doesn't count as idle activity.
  SleepNs(std::int64_t(o.settleMs) * 1000000);
  std::vector<TaskTotals> before(cs.size());
  // -1 marks a contender without a perf process, and the collecting loop below skips it.
  std::vector<pid_t> perfPids(cs.size(), -1);
  const std::string perfDir = "/tmp/serial_bench_perf." + std::to_string(getpid());
  if (perf) ::mkdir(perfDir.c_str(), 0700);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (!up[i]) continue;
    before[i] = ReadTasks(kids[i]->Pid());
    if (perf) {
      pid_t p = fork();
      if (p == 0) {
        std::string file = perfDir + "/" + cs[i].name;
        std::string pid = std::to_string(kids[i]->Pid());
        std::string secs = std::to_string(o.idleS);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/usr/bin/perf", "perf", "stat", "-x,", "-e", "context-switches,task-clock", "-o",
              file.c_str(), "-p", pid.c_str(), "--", "/bin/sleep", secs.c_str(), nullptr);
        // Reached only when perf could not be started. _exit leaves the copied parent's buffers
        // and exit handlers alone.
        _exit(127);
      }
      perfPids[i] = p;
    }
  }
  const std::int64_t t0 = NowNs();
  SleepNs(std::int64_t(o.idleS * 1e9));
  // Uses the time that really passed, which can be a little more than `idleS`.
  const double secs = double(NowNs() - t0) / 1e9;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (!up[i]) continue;
    TaskTotals after = ReadTasks(kids[i]->Pid());
    Idle idle;
    idle.ok = true;
    idle.seconds = secs;
    idle.cpuMs = double(after.cpuNs - before[i].cpuNs) / 1e6;
    // An idle thread gives up the CPU each time it goes back to waiting, so voluntary switches
    // stand for wake-ups.
    idle.wakeups = after.voluntary - before[i].voluntary;
    idle.involuntary = after.involuntary - before[i].involuntary;
    idle.threads = after.threads;
    // /proc lists only living threads, so one that ended takes its counts with it and the
    // differences become unreliable. The result stays `ok` and carries this remark.
    if (after.threads != before[i].threads) idle.error = "thread count changed during the window";
    out[cs[i].name] = idle;
  }
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (perfPids[i] > 0) {
      // The output file is complete only once perf has exited. The entry in `out` was stored by
      // the loop above, so ParsePerf adds to it; storing it later would wipe perf's figures.
      waitpid(perfPids[i], nullptr, 0);
      ParsePerf(perfDir + "/" + cs[i].name, &out[cs[i].name]);
      ::unlink((perfDir + "/" + cs[i].name).c_str());
    }
  }
  if (perf) ::rmdir(perfDir.c_str());
  // Wake each one with a byte; it reports and exits.
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (!up[i]) continue;
    const char b = 'x';
    // Any failure from here on replaces the idle figures already stored, so a contender that
    // doesn't react to input is not reported as merely quiet.
    if (::write(ptys[i]->master, &b, 1) != 1) out[cs[i].name] = Failed<Idle>("master write");
    auto d = kids[i]->ReadLine(NowNs() + 30 * kSec);
    if (!d || d->rfind("done", 0) != 0) out[cs[i].name] = Failed<Idle>("did not wake on input");
    else if (!kids[i]->Finish(NowNs() + 30 * kSec))
      out[cs[i].name] = Failed<Idle>("contender did not exit cleanly");
  }
  return out;
}

// Gives NAN when there is no summary line, which the caller can tell apart from a real count.
static double CallgrindIr(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("summary:", 0) == 0) return std::atof(line.c_str() + 8);
  return NAN;
}

// Runs the same transfer at two sizes and divides the difference in instructions by the difference
// in size, so start-up and shutdown cancel out. With sizes of 8 and 2 MiB, 700 and 250 million
// instructions give 450 / 6 = 75 million per MiB.
Instructions RunCallgrind(const Contender& c, const Pattern& pat, const Options& o) {
  Instructions r;
  const std::string base = "/tmp/serial_bench_cg." + std::to_string(getpid()) + "." + c.name;
  double ir[2];
  std::uint64_t reads[2];
  double mib[2] = {o.cgMiB, o.cgBaseMiB};
  for (int k = 0; k < 2; ++k) {
    std::string out = base + ".out", log = base + ".log";
    std::vector<std::string> prefix = {"/usr/bin/valgrind", "--tool=callgrind",
                                       "--callgrind-out-file=" + out, "--log-file=" + log};
    Throughput t = RunRx(c, pat, MiBToBytes(mib[k]), prefix, 600 * kSec);
    ir[k] = CallgrindIr(out);
    reads[k] = t.reads;
    // Must come before the unlink, which would otherwise delete the profile that was to be kept.
    if (!o.keepCallgrind.empty())
      std::rename(out.c_str(), (o.keepCallgrind + "/callgrind." + c.name + "." +
                                std::to_string(MiBToBytes(mib[k])) + ".out")
                                   .c_str());
    ::unlink(out.c_str());
    ::unlink(log.c_str());
    // Checked only after the files are dealt with, so a failed run leaves no temporary files
    // behind.
    if (!t.ok) return Failed<Instructions>("under callgrind: " + t.error);
    if (std::isnan(ir[k])) return Failed<Instructions>("no callgrind summary");
  }
  const double dMiB = double(MiBToBytes(o.cgMiB) - MiBToBytes(o.cgBaseMiB)) / 1048576.0;
  // A zero or negative difference in size makes the quotient below meaningless, so the result is
  // marked as failed.
  r.ok = dMiB > 0;
  if (!r.ok) r.error = "callgrind sizes must differ";
  r.irBig = ir[0];
  r.irBase = ir[1];
  r.readsBig = reads[0];
  r.readsBase = reads[1];
  r.perMiB = (ir[0] - ir[1]) / dMiB;
  return r;
}

namespace {
// perf stat -x, writes "<count>,,<event>,..." lines.
double PerfCount(const std::string& file, const std::string& event) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(event) == std::string::npos) continue;
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    // If no number could be read, as with "<not counted>", `end` still points at the start and the
    // search goes on. With no usable line the result is NAN.
    if (end != line.c_str()) return v;
  }
  return NAN;
}

// strace -c: the "calls" column of the futex row.
double StraceCalls(const std::string& file, const std::string& call) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // The errors column can be blank, so a row has five or six fields. The name is therefore taken
    // from the end, while the calls are fourth in both cases.
    if (f.size() >= 5 && f.back() == call) return std::strtod(f[3].c_str(), nullptr);
  }
  return 0;  // no row: no such call
}
}  // namespace

// Works out context switches and futex calls for each extra read the contender reports, again from
// two sizes so that fixed costs cancel. For example, 9500 and 3500 switches over 4000 and 1000
// reads give 6000 / 3000 = 2 per read.
PerDelivery RunPerDelivery(const Contender& c, const Pattern& pat, const Options& o, bool perf) {
  PerDelivery r;
  const std::string file = "/tmp/serial_bench_pd." + std::to_string(getpid()) + "." + c.name;
  const double mib[2] = {o.cgMiB, o.cgBaseMiB};
  auto measure = [&](const std::vector<std::string>& prefix, auto&& count,
                     double* perRead) -> bool {
    double v[2];
    std::uint64_t reads[2];
    for (int k = 0; k < 2; ++k) {
      Throughput t = RunRx(c, pat, MiBToBytes(mib[k]), prefix, 600 * kSec);
      // Read after RunRx has returned, when the tool has written its totals, and before the file
      // is removed for the next run.
      v[k] = count();
      reads[k] = t.reads;
      ::unlink(file.c_str());
      if (!t.ok) {
        r.error = t.error;
        return false;
      }
    }
    // The larger run must have more reads. Otherwise the division would be by zero, or the
    // unsigned subtraction would wrap to a huge number.
    if (reads[0] <= reads[1] || std::isnan(v[0]) || std::isnan(v[1])) {
      r.error = "no count";
      return false;
    }
    *perRead = (v[0] - v[1]) / double(reads[0] - reads[1]);
    return true;
  };
  r.ok = true;
  if (perf) {
    r.ok = measure(
        {"/usr/bin/perf", "stat", "-x,", "-e", "context-switches", "-o", file, "--"},
        [&] { return PerfCount(file, "context-switches"); }, &r.switches);
  } else {
    r.note = "no perf";
  }
  // Counted in separate runs, so strace's slowdown doesn't touch the perf figures. A missing perf
  // doesn't prevent this part, but a failed measurement does.
  if (r.ok && Executable("/usr/bin/strace")) {
    r.ok = measure(
        {"/usr/bin/strace", "-f", "-c", "-e", "trace=futex", "-o", file},
        [&] { return StraceCalls(file, "futex"); }, &r.futex);
  }
  return r;
}

}  // namespace bench
