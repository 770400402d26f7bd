// serial_bench: measures each contender (ours and its peers) on
// pseudo-terminal pairs and prints one table, plus a JSON file.
//
// How it works
//   For every run the harness makes a fresh pty pair (openpty, raw mode on
//   both sides), keeps the master and its own slave descriptor, and starts
//   the contender as a child process with the slave's path; the protocol on
//   the child's stdin/stdout is described in bench_common.h. The harness
//   drives the master and takes every time itself, except the latency time
//   stamp, which the contender's handler takes (CLOCK_MONOTONIC is shared by
//   all processes) and reports.
//
//   Scenarios:
//     rx    N bytes of the pattern into the port; MB/s from the first write
//           until the contender reports it has checked the last byte.
//     tx    N bytes written by the contender in 4 KiB chunks; MB/s from the
//           go signal until the harness has read and checked the last byte.
//     lat   one byte at a time; from the harness's write until the
//           contender's handler runs. Median and 99th percentile.
//     echo  one byte at a time, echoed; from the write on the master until
//           the harness has read the byte back.
//     idle  every contender opens its port and waits; over the window the
//           harness sums, over all of the contender's threads, the CPU time
//           (/proc/PID/task/*/schedstat, nanoseconds) and the voluntary
//           context switches (wake-ups); perf stat counts the same where it
//           works. All contenders idle at once: an idle process costs
//           nothing to the others.
//     callgrind  an rx run of A and of B MiB under valgrind --tool=callgrind;
//           instructions per MiB = (Ir(A) - Ir(B)) / (A - B), which leaves
//           out start-up and shutdown.
//   Throughput runs are repeated (--repeat) with the contenders interleaved,
//   and the median is reported; every run is in the JSON. A warm-up round
//   (--warmup, 8 MiB each way per contender, not counted) goes first, so no
//   contender pays alone for caches and page faults of the first run.
//
//   A run that misbehaves (a wrong byte, a crash, a watchdog timeout) gives
//   no figure and the reason is kept; the table shows "fail".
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

#include "bench_common.h"

using namespace bench;

namespace {

constexpr std::int64_t kSec = 1000000000;

// --- Options ------------------------------------------------------------------

struct Options {
  std::string bindir;
  std::string script;
  std::vector<std::string> contenders;
  std::vector<std::string> scenarios = {"rx", "tx", "lat", "echo", "idle", "callgrind"};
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

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

[[noreturn]] void Usage(int code = 2) {
  std::fprintf(code ? stderr : stdout,
               "usage: serial_bench [options]\n"
               "  --quick                tiny sizes (smoke run, seconds)\n"
               "  --contenders a,b,...   ours-sync,ours-none,raw,libserialport,asio,pyserial\n"
               "  --scenarios a,b,...    rx,tx,lat,echo,idle,callgrind\n"
               "  --rx-mib N (64)  --tx-mib N (64)  --repeat N (5)  --warmup N (1)\n"
               "  --samples N (10000)  --gap-us N (200)\n"
               "  --idle-s N (10)  --settle-ms N (500)  --no-perf\n"
               "  --callgrind-mib N (4)  --callgrind-base-mib N (1)\n"
               "  --bindir DIR  --script FILE  --json FILE  --markdown FILE\n"
               "  --record-command TEXT  the command to write into the results\n"
               "  --keep-callgrind DIR   keep the callgrind files there (for callgrind_annotate)\n"
               "  --strict               exit 1 when a run failed or a contender is missing\n"
               "                         (figures are never judged)\n");
  std::exit(code);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::string self = argv[0];
  o.bindir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
  // --quick first, so explicit sizes given with it still win.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") {
      o.rxMiB = o.txMiB = 1;
      o.samples = 200;
      o.idleS = 1;
      o.settleMs = 200;
      o.cgMiB = 0.5;
      o.cgBaseMiB = 0.25;
      o.repeat = 1;
      o.warmup = 0;
    }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--quick") continue;
    else if (a == "--help" || a == "-h") Usage(0);
    else if (a == "--record-command") o.command = next();
    else if (a == "--strict") o.strict = true;
    else if (a == "--keep-callgrind") o.keepCallgrind = next();
    else if (a == "--contenders") o.contenders = Split(next(), ',');
    else if (a == "--scenarios") o.scenarios = Split(next(), ',');
    else if (a == "--rx-mib") o.rxMiB = std::stod(next());
    else if (a == "--tx-mib") o.txMiB = std::stod(next());
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(next()));
    else if (a == "--warmup") o.warmup = std::max(0, std::stoi(next()));
    else if (a == "--samples") o.samples = std::stoull(next());
    else if (a == "--gap-us") o.gapUs = std::stoi(next());
    else if (a == "--idle-s") o.idleS = std::stod(next());
    else if (a == "--settle-ms") o.settleMs = std::stoi(next());
    else if (a == "--callgrind-mib") o.cgMiB = std::stod(next());
    else if (a == "--callgrind-base-mib") o.cgBaseMiB = std::stod(next());
    else if (a == "--no-perf") o.perf = false;
    else if (a == "--bindir") o.bindir = next();
    else if (a == "--script") o.script = next();
    else if (a == "--json") o.json = next();
    else if (a == "--markdown") o.markdown = next();
    else Usage();
  }
  if (o.script.empty()) o.script = o.bindir + "/contender_pyserial.py";
  return o;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::uint64_t MiBToBytes(double mib) {
  // Whole 4 KiB chunks, so a tx run is made of full WriteText calls.
  auto chunks = std::uint64_t(mib * 1048576.0 / kTxChunk + 0.5);
  return std::max<std::uint64_t>(1, chunks) * kTxChunk;
}

void SleepNs(std::int64_t ns) {
  timespec ts{time_t(ns / kSec), long(ns % kSec)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// --- Contenders ---------------------------------------------------------------------

struct Contender {
  std::string name;
  std::vector<std::string> cmd;  // program and leading arguments
  std::string variant;
  bool ours = false;
  bool peer = false;  // a library we compare with (not ours, not the raw limit)
};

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

bool Available(const Contender& c, std::string* why) {
  if (c.name == "pyserial") {
    if (!Executable(c.cmd[0])) return *why = "no /usr/bin/python3", false;
    if (::access(c.cmd[1].c_str(), R_OK) != 0) return *why = "no script " + c.cmd[1], false;
    if (std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
      return *why = "python3-serial missing", false;
    return true;
  }
  if (!Executable(c.cmd[0])) return *why = "not built: " + c.cmd[0], false;
  return true;
}

// --- A pty pair -------------------------------------------------------------------------

struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) Die("openpty");
    path = name;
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

// --- A contender process -----------------------------------------------------------------

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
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
      if (auto l = TakeLine()) return l;
      if (eof_) return std::nullopt;
      std::int64_t left = deadline - NowNs();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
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

std::vector<std::string> Argv(const Contender& c, const std::vector<std::string>& prefix,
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
bool ParseDone(const std::string& line, std::uint64_t* bytes, int* ok, std::uint64_t* reads = nullptr) {
  unsigned long long b = 0, r = 0;
  int n = std::sscanf(line.c_str(), "done %llu %d %llu", &b, ok, &r);
  if (n < 2) return false;
  *bytes = b;
  if (reads) *reads = n == 3 ? r : 0;
  return true;
}

// --- Results -------------------------------------------------------------------------------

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
  double cpuMs = 0;         // all threads, from schedstat
  long wakeups = 0;         // voluntary context switches, all threads
  long involuntary = 0;
  int threads = 0;
  long perfSwitches = -1;   // perf stat context-switches, -1 when not measured
  double perfTaskMs = NAN;
};

struct Instructions : Outcome {
  double irBig = 0, irBase = 0;
  std::uint64_t readsBig = 0, readsBase = 0;  // reads (handler calls) in each run
  double perMiB = 0;
};

template <class T>
T Failed(const std::string& why) {
  T t;
  t.ok = false;
  t.error = why;
  return t;
}

// --- Scenarios ---------------------------------------------------------------------------

Throughput RunRx(const Contender& c, const Pattern& pat, std::uint64_t bytes,
                 const std::vector<std::string>& prefix = {}, std::int64_t limit = 120 * kSec) {
  Pty pty;
  Child ch(Argv(c, prefix, "rx", pty.path, bytes));
  auto ready = ch.ReadLine(NowNs() + limit);
  if (!ready || *ready != "ready") return Failed<Throughput>("no ready");
  const std::int64_t deadline = NowNs() + limit;
  const std::int64_t t0 = NowNs();
  std::uint64_t off = 0;
  std::optional<std::string> done;
  while (!done) {
    pollfd p[2] = {{pty.master, short(off < bytes ? POLLOUT : 0), 0}, {ch.Out(), POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (NowNs() > deadline) return Failed<Throughput>("timeout");
    if (r <= 0) continue;
    if (p[0].revents & POLLOUT) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(bytes - off, kPatternPeriod));
      ssize_t w = ::write(pty.master, pat.Slice(off), n);
      if (w > 0) off += std::uint64_t(w);
    }
    if (p[1].revents) {
      ch.Pump();
      while (auto l = ch.TakeLine())
        if (l->rfind("done", 0) == 0) done = l;
      if (!done && ch.Eof()) return Failed<Throughput>("contender ended early");
    }
  }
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
      ch.Pump();
      while (auto l = ch.TakeLine())
        if (l->rfind("done", 0) == 0) done = l;
      if (ch.Eof() && !done) return Failed<Throughput>("contender ended early");
    }
  }
  const std::int64_t t1 = NowNs();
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
  for (auto& s : seats) {
    auto ready = s.ch->ReadLine(NowNs() + 30 * kSec);
    s.alive = ready && *ready == "ready";
    if (!s.alive) s.lat = Failed<Latency>("no ready");
  }
  auto fail = [](Seat& s, const std::string& why) {
    s.lat = Failed<Latency>(why);
    s.alive = false;
    s.ch.reset();  // kills it
  };
  // One sample; false when the contender failed.
  auto sample = [&](Seat& s, std::uint64_t i) {
    const std::int64_t deadline = NowNs() + 10 * kSec;
    const char b = char('A' + i % 26);
    const std::int64_t t0 = NowNs();
    if (::write(s.pty->master, &b, 1) != 1) return fail(s, "master write"), false;
    std::int64_t t1 = 0;
    if (echo) {
      char back = 0;
      while (true) {
        pollfd p[2] = {{s.pty->master, POLLIN, 0}, {s.ch->Out(), POLLIN, 0}};
        ::poll(p, 2, 100);
        if (p[0].revents & POLLIN) {
          if (::read(s.pty->master, &back, 1) == 1) {
            t1 = NowNs();
            break;
          }
        }
        if (p[1].revents) {
          s.ch->Pump();
          if (s.ch->Eof()) return fail(s, "contender ended early"), false;
        }
        if (NowNs() > deadline) return fail(s, "timeout"), false;
      }
      if (back != b) return fail(s, "echoed byte differs"), false;
    } else {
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
      Seat& s = seats[(i + k) % seats.size()];
      if (!s.alive) continue;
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
        std::sort(s.lat.us.begin(), s.lat.us.end());
        s.lat.ok = true;
      }
    }
    out[s.c->name] = std::move(s.lat);
  }
  return out;
}

struct TaskTotals {
  std::int64_t cpuNs = 0;
  long voluntary = 0, involuntary = 0;
  int threads = 0;
};

TaskTotals ReadTasks(pid_t pid) {
  TaskTotals t;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream ss(task + "/schedstat");
    long long run = 0;
    if (ss >> run) t.cpuNs += run;
    std::ifstream st(task + "/status");
    std::string line;
    while (std::getline(st, line)) {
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
  return std::system("/usr/bin/perf stat -x, -e context-switches -- true >/dev/null 2>&1") == 0;
}

void ParsePerf(const std::string& file, Idle* idle) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Split(line, ',');
    // value,unit,event,...; an event that never ran reads "<not counted>".
    if (f.size() < 3) continue;
    std::string ev = line.find(",context-switches") != std::string::npos ? "cs"
                     : line.find(",task-clock") != std::string::npos ? "tc" : "";
    double v = f[0].rfind("<not", 0) == 0 ? 0 : std::atof(f[0].c_str());
    if (ev == "cs") idle->perfSwitches = long(v);
    if (ev == "tc") idle->perfTaskMs = v;
  }
}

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
  SleepNs(std::int64_t(o.settleMs) * 1000000);
  std::vector<TaskTotals> before(cs.size());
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
        _exit(127);
      }
      perfPids[i] = p;
    }
  }
  const std::int64_t t0 = NowNs();
  SleepNs(std::int64_t(o.idleS * 1e9));
  const double secs = double(NowNs() - t0) / 1e9;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (!up[i]) continue;
    TaskTotals after = ReadTasks(kids[i]->Pid());
    Idle idle;
    idle.ok = true;
    idle.seconds = secs;
    idle.cpuMs = double(after.cpuNs - before[i].cpuNs) / 1e6;
    idle.wakeups = after.voluntary - before[i].voluntary;
    idle.involuntary = after.involuntary - before[i].involuntary;
    idle.threads = after.threads;
    if (after.threads != before[i].threads) idle.error = "thread count changed during the window";
    out[cs[i].name] = idle;
  }
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (perfPids[i] > 0) {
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
    if (::write(ptys[i]->master, &b, 1) != 1) out[cs[i].name] = Failed<Idle>("master write");
    auto d = kids[i]->ReadLine(NowNs() + 30 * kSec);
    if (!d || d->rfind("done", 0) != 0) out[cs[i].name] = Failed<Idle>("did not wake on input");
    else if (!kids[i]->Finish(NowNs() + 30 * kSec))
      out[cs[i].name] = Failed<Idle>("contender did not exit cleanly");
  }
  return out;
}

double CallgrindIr(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("summary:", 0) == 0) return std::atof(line.c_str() + 8);
  return NAN;
}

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
    if (!o.keepCallgrind.empty())
      std::rename(out.c_str(), (o.keepCallgrind + "/callgrind." + c.name + "." +
                                std::to_string(MiBToBytes(mib[k])) + ".out").c_str());
    ::unlink(out.c_str());
    ::unlink(log.c_str());
    if (!t.ok) return Failed<Instructions>("under callgrind: " + t.error);
    if (std::isnan(ir[k])) return Failed<Instructions>("no callgrind summary");
  }
  const double dMiB = double(MiBToBytes(o.cgMiB) - MiBToBytes(o.cgBaseMiB)) / 1048576.0;
  r.ok = dMiB > 0;
  if (!r.ok) r.error = "callgrind sizes must differ";
  r.irBig = ir[0];
  r.irBase = ir[1];
  r.readsBig = reads[0];
  r.readsBase = reads[1];
  r.perMiB = (ir[0] - ir[1]) / dMiB;
  return r;
}

// --- Report -------------------------------------------------------------------------------

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

struct Machine {
  std::string date, uname, cpu, load;
  long cores = 0;
};

Machine Describe() {
  Machine m;
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  m.date = buf;
  utsname u;
  if (uname(&u) == 0)
    m.uname = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
  std::ifstream ci("/proc/cpuinfo");
  std::string line;
  while (std::getline(ci, line))
    if (line.rfind("model name", 0) == 0) {
      m.cpu = Trim(line.substr(line.find(':') + 1));
      break;
    }
  m.cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream la("/proc/loadavg");
  std::getline(la, m.load);
  return m;
}

std::string JsonStr(const std::string& s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\', o += char(ch);
    else if (ch < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", ch);
      o += b;
    } else o += char(ch);
  }
  return o + "\"";
}

std::string JsonNum(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  const Contender* c;
  std::vector<Throughput> rx, tx;
  std::optional<Latency> lat, echo;
  std::optional<Idle> idle;
  std::optional<Instructions> ir;

  static double Med(const std::vector<Throughput>& runs) {
    std::vector<double> v;
    for (auto& t : runs)
      if (t.ok) v.push_back(t.mbps);
    // A figure only when every run worked: a failure is not averaged away.
    return v.size() == runs.size() ? Median(v) : NAN;
  }
  static std::string Errors(const std::vector<Throughput>& runs) {
    for (auto& t : runs)
      if (!t.ok) return t.error;
    return "";
  }
  double Rx() const { return Med(rx); }
  double Tx() const { return Med(tx); }
  double LatP50() const { return lat && lat->ok ? lat->Pct(50) : NAN; }
  double LatP99() const { return lat && lat->ok ? lat->Pct(99) : NAN; }
  double EchoP50() const { return echo && echo->ok ? echo->Pct(50) : NAN; }
  double EchoP99() const { return echo && echo->ok ? echo->Pct(99) : NAN; }
  double IdleCpu10() const { return idle && idle->ok ? idle->cpuMs * 10.0 / idle->seconds : NAN; }
  double Ir() const { return ir && ir->ok ? ir->perMiB : NAN; }
};

std::string Fmt(double v, const char* f) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string Cell(double v, const char* f, bool ran) { return ran && std::isnan(v) ? "fail" : Fmt(v, f); }

std::string Ratio(double v, double raw) {
  if (std::isnan(v) || std::isnan(raw) || raw == 0) return "-";
  return Fmt(v / raw, "%.2f");
}

struct Verdicts {
  std::string rx = "-", lat = "-", idle = "-";
};

// Targets for our rows: RX >= 0.8 x raw and >= every peer; latency median
// <= 1.5 x raw and <= every peer; idle under 1 ms CPU per 10 s with no
// wake-up at all in the window.
Verdicts Judge(const Row& r, const std::vector<Row>& rows) {
  Verdicts v;
  if (!r.c->ours) return v;
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  auto judge = [&](double mine, double rawv, double factor, bool higherBetter,
                   double (Row::*get)() const, bool ran) -> std::string {
    if (!ran) return "-";
    if (std::isnan(mine) || !raw || std::isnan(rawv)) return "n/a";
    bool pass = higherBetter ? mine >= factor * rawv : mine <= factor * rawv;
    for (auto& x : rows) {
      if (!x.c->peer) continue;
      double pv = (x.*get)();
      if (std::isnan(pv)) continue;
      pass = pass && (higherBetter ? mine >= pv : mine <= pv);
    }
    return pass ? "PASS" : "MISS";
  };
  v.rx = judge(r.Rx(), raw ? raw->Rx() : NAN, 0.8, true, &Row::Rx, !r.rx.empty());
  v.lat = judge(r.LatP50(), raw ? raw->LatP50() : NAN, 1.5, false, &Row::LatP50, r.lat.has_value());
  if (r.idle) {
    double cpu = r.IdleCpu10();
    if (std::isnan(cpu)) v.idle = "n/a";
    else {
      double perTen = double(r.idle->wakeups) * 10.0 / r.idle->seconds;
      v.idle = cpu < 1.0 && perTen == 0 ? "PASS" : "MISS";
    }
  }
  return v;
}

std::string Table(const std::vector<Row>& rows, const Options& o) {
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  auto rv = [&](double (Row::*get)() const) { return raw ? (raw->*get)() : NAN; };
  std::ostringstream t;
  t << "| contender | RX MB/s | ×raw | TX MB/s | ×raw | latency p50 µs | ×raw | p99 µs | "
       "echo RTT p50 µs | ×raw | p99 µs | idle CPU ms/10 s | wake-ups/10 s (perf) | "
       "instr/MiB RX | ×raw | RX target | latency target | idle target |\n";
  t << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|:-:|:-:|:-:|\n";
  for (auto& r : rows) {
    Verdicts v = Judge(r, rows);
    std::string wake = "-";
    if (r.idle) {
      if (!r.idle->ok) wake = "fail";
      else {
        wake = Fmt(double(r.idle->wakeups) * 10.0 / r.idle->seconds, "%.0f");
        if (r.idle->perfSwitches >= 0)
          wake += " (" + Fmt(double(r.idle->perfSwitches) * 10.0 / r.idle->seconds, "%.0f") + ")";
      }
    }
    t << "| " << r.c->name << " | " << Cell(r.Rx(), "%.1f", !r.rx.empty()) << " | "
      << Ratio(r.Rx(), rv(&Row::Rx)) << " | " << Cell(r.Tx(), "%.1f", !r.tx.empty()) << " | "
      << Ratio(r.Tx(), rv(&Row::Tx)) << " | " << Cell(r.LatP50(), "%.1f", r.lat.has_value())
      << " | " << Ratio(r.LatP50(), rv(&Row::LatP50)) << " | "
      << Cell(r.LatP99(), "%.1f", r.lat.has_value()) << " | "
      << Cell(r.EchoP50(), "%.1f", r.echo.has_value()) << " | "
      << Ratio(r.EchoP50(), rv(&Row::EchoP50)) << " | "
      << Cell(r.EchoP99(), "%.1f", r.echo.has_value()) << " | "
      << Cell(r.IdleCpu10(), "%.3f", r.idle.has_value()) << " | " << wake << " | "
      << Cell(r.Ir(), "%.0f", r.ir.has_value()) << " | " << Ratio(r.Ir(), rv(&Row::Ir)) << " | "
      << v.rx << " | " << v.lat << " | " << v.idle << " |\n";
  }
  std::vector<std::string> sizes;
  if (Has(o.scenarios, "rx") || Has(o.scenarios, "tx"))
    sizes.push_back("RX " + Fmt(o.rxMiB, "%g") + " MiB, TX " + Fmt(o.txMiB, "%g") +
                    " MiB in 4 KiB writes, median of " + std::to_string(o.repeat) + " run(s)" +
                    (o.warmup ? " after " + std::to_string(o.warmup) + " warm-up round(s)" : ""));
  if (Has(o.scenarios, "lat") || Has(o.scenarios, "echo"))
    sizes.push_back("latency and echo " + std::to_string(o.samples) + " samples each, " +
                    std::to_string(o.gapUs) + " µs apart");
  if (Has(o.scenarios, "idle")) sizes.push_back("idle window " + Fmt(o.idleS, "%g") + " s");
  if (Has(o.scenarios, "callgrind"))
    sizes.push_back("instructions = (Ir(" + Fmt(o.cgMiB, "%g") + " MiB) − Ir(" +
                    Fmt(o.cgBaseMiB, "%g") + " MiB)) / difference, under callgrind");
  t << "\n×raw: the figure divided by the raw descriptor's (for MB/s higher is better; for µs and "
       "instructions lower is better). Targets, for our rows only: RX ≥ 0.8 × raw and ≥ every "
       "peer; latency median ≤ 1.5 × raw and ≤ every peer; idle under 1 ms CPU per 10 s with no "
       "wake-up in the window. Wake-ups are the contender's voluntary context switches (all "
       "threads, /proc), with perf's count in brackets.\n";
  t << "\nSizes: ";
  for (std::size_t i = 0; i < sizes.size(); ++i) t << (i ? "; " : "") << sizes[i];
  t << ".\n";
  bool anyFail = false;
  for (auto& r : rows) {
    std::vector<std::pair<const char*, std::string>> errs = {
        {"rx", Row::Errors(r.rx)}, {"tx", Row::Errors(r.tx)},
        {"lat", r.lat && !r.lat->ok ? r.lat->error : ""},
        {"echo", r.echo && !r.echo->ok ? r.echo->error : ""},
        {"idle", r.idle ? r.idle->error : ""},
        {"callgrind", r.ir && !r.ir->ok ? r.ir->error : ""}};
    for (auto& [what, e] : errs) {
      if (e.empty()) continue;
      if (!anyFail) t << "\nProblems:\n";
      anyFail = true;
      t << "- " << r.c->name << " " << what << ": " << e << "\n";
    }
  }
  return t.str();
}

std::string Json(const std::vector<Row>& rows, const Options& o, const Machine& m,
                 const Machine& end, const std::vector<std::string>& skipped) {
  std::ostringstream j;
  j << "{\n  \"date\": " << JsonStr(m.date) << ",\n  \"command\": " << JsonStr(o.command)
    << ",\n  \"machine\": {\"uname\": " << JsonStr(m.uname) << ", \"cpu\": " << JsonStr(m.cpu)
    << ", \"cores\": " << m.cores << ", \"loadavg_start\": " << JsonStr(m.load)
    << ", \"loadavg_end\": " << JsonStr(end.load) << "},\n";
  j << "  \"settings\": {\"rx_bytes\": " << MiBToBytes(o.rxMiB) << ", \"tx_bytes\": "
    << MiBToBytes(o.txMiB) << ", \"tx_chunk\": " << kTxChunk << ", \"repeat\": " << o.repeat
    << ", \"warmup_rounds\": " << o.warmup
    << ", \"samples\": " << o.samples << ", \"gap_us\": " << o.gapUs << ", \"idle_s\": "
    << JsonNum(o.idleS) << ", \"settle_ms\": " << o.settleMs << ", \"callgrind_bytes\": ["
    << MiBToBytes(o.cgMiB) << ", " << MiBToBytes(o.cgBaseMiB) << "]},\n";
  j << "  \"skipped\": [";
  for (std::size_t i = 0; i < skipped.size(); ++i) j << (i ? ", " : "") << JsonStr(skipped[i]);
  j << "],\n  \"contenders\": {\n";
  auto runs = [&](const std::vector<Throughput>& v, double med) {
    std::ostringstream s;
    s << "{\"median_mb_s\": " << JsonNum(med) << ", \"runs\": [";
    for (std::size_t i = 0; i < v.size(); ++i)
      s << (i ? ", " : "") << "{\"ok\": " << (v[i].ok ? "true" : "false") << ", \"mb_s\": "
        << (v[i].ok ? JsonNum(v[i].mbps) : "null") << ", \"seconds\": " << JsonNum(v[i].seconds)
        << (v[i].reads ? ", \"reads\": " + std::to_string(v[i].reads) : std::string())
        << ", \"error\": " << JsonStr(v[i].error) << "}";
    s << "]}";
    return s.str();
  };
  auto latj = [&](const std::optional<Latency>& l) {
    if (!l) return std::string("null");
    std::ostringstream s;
    s << "{\"ok\": " << (l->ok ? "true" : "false") << ", \"error\": " << JsonStr(l->error)
      << ", \"samples\": " << l->us.size() << ", \"median_us\": " << JsonNum(l->Pct(50))
      << ", \"p90_us\": " << JsonNum(l->Pct(90)) << ", \"p99_us\": " << JsonNum(l->Pct(99))
      << ", \"max_us\": " << JsonNum(l->us.empty() ? NAN : l->us.back())
      << ", \"min_us\": " << JsonNum(l->us.empty() ? NAN : l->us.front())
      << ", \"mean_us\": " << JsonNum(l->Mean()) << "}";
    return s.str();
  };
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  auto ratio = [&](double v, double (Row::*get)() const) {
    return raw ? JsonNum(v / (raw->*get)()) : std::string("null");
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Verdicts v = Judge(r, rows);
    j << "    " << JsonStr(r.c->name) << ": {\n";
    j << "      \"rx\": " << (r.rx.empty() ? "null" : runs(r.rx, r.Rx())) << ",\n";
    j << "      \"rx_ratio_to_raw\": " << ratio(r.Rx(), &Row::Rx) << ",\n";
    j << "      \"tx\": " << (r.tx.empty() ? "null" : runs(r.tx, r.Tx())) << ",\n";
    j << "      \"tx_ratio_to_raw\": " << ratio(r.Tx(), &Row::Tx) << ",\n";
    j << "      \"latency\": " << latj(r.lat) << ",\n";
    j << "      \"latency_median_ratio_to_raw\": " << ratio(r.LatP50(), &Row::LatP50) << ",\n";
    j << "      \"echo\": " << latj(r.echo) << ",\n";
    j << "      \"echo_median_ratio_to_raw\": " << ratio(r.EchoP50(), &Row::EchoP50) << ",\n";
    if (r.idle) {
      const Idle& d = *r.idle;
      j << "      \"idle\": {\"ok\": " << (d.ok ? "true" : "false") << ", \"error\": "
        << JsonStr(d.error) << ", \"seconds\": " << JsonNum(d.seconds) << ", \"cpu_ms\": "
        << JsonNum(d.cpuMs) << ", \"cpu_ms_per_10s\": " << JsonNum(r.IdleCpu10())
        << ", \"voluntary_switches\": " << d.wakeups << ", \"involuntary_switches\": "
        << d.involuntary << ", \"threads\": " << d.threads << ", \"perf_context_switches\": "
        << (d.perfSwitches >= 0 ? std::to_string(d.perfSwitches) : "null")
        << ", \"perf_task_clock_ms\": " << JsonNum(d.perfTaskMs) << "},\n";
    } else {
      j << "      \"idle\": null,\n";
    }
    if (r.ir) {
      j << "      \"callgrind\": {\"ok\": " << (r.ir->ok ? "true" : "false") << ", \"error\": "
        << JsonStr(r.ir->error) << ", \"ir_big\": " << JsonNum(r.ir->irBig) << ", \"ir_base\": "
        << JsonNum(r.ir->irBase) << ", \"reads_big\": " << r.ir->readsBig
        << ", \"reads_base\": " << r.ir->readsBase << ", \"instructions_per_mib\": " << JsonNum(r.Ir())
        << ", \"ratio_to_raw\": " << ratio(r.Ir(), &Row::Ir) << "},\n";
    } else {
      j << "      \"callgrind\": null,\n";
    }
    j << "      \"targets\": {\"rx\": " << JsonStr(v.rx) << ", \"latency\": " << JsonStr(v.lat)
      << ", \"idle\": " << JsonStr(v.idle) << "}\n";
    j << "    }" << (i + 1 < rows.size() ? "," : "") << "\n";
  }
  j << "  }\n}\n";
  return j.str();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = ParseOptions(argc, argv);
  const Machine start = Describe();
  Pattern pattern;

  std::vector<Contender> all = AllContenders(o);
  std::vector<Contender> chosen;
  std::vector<std::string> skipped;
  for (auto& c : all) {
    if (!o.contenders.empty() && !Has(o.contenders, c.name)) continue;
    std::string why;
    if (Available(c, &why)) chosen.push_back(c);
    else skipped.push_back(c.name + ": " + why);
  }
  for (auto& s : skipped) std::fprintf(stderr, "skipped %s\n", s.c_str());
  std::vector<Row> rows;
  for (auto& c : chosen) rows.push_back(Row{&c, {}, {}, {}, {}, {}, {}});

  auto progress = [](const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
  };
  if (Has(o.scenarios, "rx") || Has(o.scenarios, "tx")) {
    for (int w = 0; w < o.warmup; ++w) {
      for (auto& r : rows) {
        if (Has(o.scenarios, "rx")) RunRx(*r.c, pattern, MiBToBytes(std::min(8.0, o.rxMiB)));
        if (Has(o.scenarios, "tx")) RunTx(*r.c, pattern, MiBToBytes(std::min(8.0, o.txMiB)));
      }
      progress("warm-up round done");
    }
    for (int rep = 0; rep < o.repeat; ++rep) {
      for (auto& r : rows) {
        if (Has(o.scenarios, "rx")) {
          r.rx.push_back(RunRx(*r.c, pattern, MiBToBytes(o.rxMiB)));
          const Throughput& t = r.rx.back();
          progress("rx   " + r.c->name + ": " +
                   (t.ok ? Fmt(t.mbps, "%.1f MB/s") + ", " + std::to_string(t.reads) + " reads" +
                               Fmt(double(MiBToBytes(o.rxMiB)) / double(t.reads ? t.reads : 1),
                                   ", %.0f bytes each")
                         : t.error));
        }
        if (Has(o.scenarios, "tx")) {
          r.tx.push_back(RunTx(*r.c, pattern, MiBToBytes(o.txMiB)));
          progress("tx   " + r.c->name + ": " +
                   (r.tx.back().ok ? Fmt(r.tx.back().mbps, "%.1f MB/s") : r.tx.back().error));
        }
      }
    }
  }
  for (const char* sc : {"lat", "echo"}) {
    if (!Has(o.scenarios, sc) || rows.empty()) continue;
    bool echo = std::string(sc) == "echo";
    std::vector<const Contender*> cs;
    for (auto& r : rows) cs.push_back(r.c);
    progress(std::string(sc) + ": all contenders at once, samples in turn");
    auto res = RunLatency(cs, echo, o.samples, o.gapUs);
    for (auto& r : rows) {
      Latency& l = res[r.c->name];
      progress(std::string(sc) + " " + r.c->name + ": " +
               (l.ok ? Fmt(l.Pct(50), "p50 %.1f us") + Fmt(l.Pct(99), ", p99 %.1f us") : l.error));
      (echo ? r.echo : r.lat) = std::move(l);
    }
  }
  if (Has(o.scenarios, "idle") && !chosen.empty()) {
    bool perf = o.perf && PerfWorks();
    progress("idle: all contenders at once, " + Fmt(o.idleS, "%g s") + (perf ? ", with perf" : ""));
    auto idle = RunIdle(chosen, o, perf);
    for (auto& r : rows) r.idle = idle[r.c->name];
  }
  if (Has(o.scenarios, "callgrind")) {
    if (!Executable("/usr/bin/valgrind")) {
      skipped.push_back("callgrind: no /usr/bin/valgrind");
    } else {
      for (auto& r : rows) {
        r.ir = RunCallgrind(*r.c, pattern, o);
        progress("callgrind " + r.c->name + ": " +
                 (r.ir->ok ? Fmt(r.ir->perMiB, "%.0f instr/MiB") + ", reads " +
                                 std::to_string(r.ir->readsBig) + " and " +
                                 std::to_string(r.ir->readsBase)
                           : r.ir->error));
      }
    }
  }

  const Machine end = Describe();
  std::string table = Table(rows, o);
  std::string header = "Date: " + start.date + "  \nMachine: " + start.uname + "; " + start.cpu +
                       ", " + std::to_string(start.cores) + " cores; load average at start " +
                       start.load + "  \nCommand: `" + o.command + "`\n\n";
  std::printf("%s%s", header.c_str(), table.c_str());
  for (auto& s : skipped) std::printf("Skipped: %s\n", s.c_str());
  if (!o.markdown.empty()) {
    std::ofstream md(o.markdown);
    md << header << table;
    for (auto& s : skipped) md << "Skipped: " << s << "\n";
  }
  if (!o.json.empty()) {
    std::ofstream js(o.json);
    js << Json(rows, o, start, end, skipped);
  }
  if (o.strict) {
    bool failed = !skipped.empty();
    for (auto& r : rows) {
      for (auto* runs : {&r.rx, &r.tx})
        for (auto& t : *runs) failed |= !t.ok;
      failed |= (r.lat && !r.lat->ok) || (r.echo && !r.echo->ok) || (r.idle && !r.idle->ok) ||
                (r.ir && !r.ir->ok);
    }
    if (failed) {
      std::fprintf(stderr, "serial_bench: a run failed or a contender is missing\n");
      return 1;
    }
  }
  return 0;
}
