// The N-port benchmark: what one process pays to receive from many ports at
// once, ours (TZyvarn under smNone and smThreadSync) beside a one-thread
// epoll loop over the same descriptors.
//
// How a run works
//   This program is the far end and the feeder. For one (N, load, mode) it
//   makes N pty pairs and keeps the masters; the measured program
//   (many_ports_ours or many_ports_epoll) is started with the N slaves and a
//   memory file it keeps its counters in (many_ports_shared.h). Once it says
//   "ready", every master is fed its port's stream:
//     steady: 256 bytes per port every 10 ms (25.6 KB/s each, the rate of
//             256000 baud); what a port does not take is carried over
//     flood:  as fast as each port takes it (4 KiB writes while writable)
//   A request byte goes to one port after another (a few hundred in the
//   window); the receiver writes it back, and the time from the write to
//   the answer at the master is the request/response time.
//   After a warm-up the measured process is asked for a snapshot of its own
//   getrusage (CPU and context switches of all its threads) at the start
//   and at the end of the window; then `perf stat -e raw_syscalls:sys_enter`
//   counts its system calls over a short separate window, divided by the
//   deliveries (OnRxChar calls, epoll reads) in it. Then the feed stops, the
//   driver waits until every port has taken every byte sent to it, and the
//   stop byte ends the measured program. Threads (/proc/PID/task) and the
//   address-space growth (VmSize now against before the first Open) are
//   read while it runs.
//   Runs are interleaved (round by round, every load, size and mode in
//   turn) and the table shows medians over the rounds; latency percentiles
//   pool the rounds' samples.
//   The capacity run opens 1,024 ports under smNone in a process held to
//   2 GiB of address space with one malloc arena, and streams through them
//   briefly.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "many_ports_shared.h"
#include "pty_process.h"

using namespace manyports;
using bench::kSec;
using bench::NowNs;

namespace {

constexpr std::int64_t kTickNs = 10000000;  // 10 ms
constexpr std::size_t kTickBytes = 256;     // per port per tick: 25.6 KB/s
// The most one writable event offers a port in a flood. What the port refuses is not carried over,
// because its next event offers a fresh 4 KiB from the new position.
constexpr std::size_t kFloodChunk = 4096;

// The defaults describe a full run. main changes them from the command line, and the capacity run
// works on a copy, so its shorter warm-up and smaller sample count do not reach the other runs.
struct Options {
  std::string bindir;
  std::string json = "bench/results/many-ports-latest.json";
  std::string markdown = "bench/results/many-ports-latest.md";
  std::string command;
  std::string commit;  // the tree measured, as the script names it
  std::vector<int> sizes = {1, 32, 256, 1024};
  std::vector<std::string> modes = {"epoll", "none", "sync"};
  std::vector<std::string> loads = {"steady", "flood"};
  int rounds = 3;
  double warmS = 1.0, steadyS = 3.0, floodS = 2.0, syscallS = 1.0;
  int samples = 300;  // request/response samples per run
  bool capacity = true, perf = true, quick = false;
};

// Empty pieces are dropped: "1,,32" gives two items and an empty string gives an empty vector.
// Callers therefore test the size of the result before they index it.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  for (std::string x; std::getline(ss, x, sep);)
    if (!x.empty()) v.push_back(x);
  return v;
}

// A file that cannot be opened reads as an empty string, which LoadAvg and main turn into "?".
// Reading to the end of the stream, not to a size asked for beforehand, suits /proc, whose files
// report a size of zero.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string LoadAvg() {
  std::string s = ReadFile("/proc/loadavg");
  auto v = Split(s, ' ');
  if (v.size() < 3) return "?";
  return v[0] + " " + v[1] + " " + v[2];
}

std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  // rfind with position 0 is a starts-with test. The first matching line is taken for the whole
  // machine, and c + 2 steps over the colon and the blank after it.
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) {
      auto c = line.find(':');
      return c == std::string::npos ? line : line.substr(c + 2);
    }
  return "?";
}

// Counts the entries of the process's task directory, one per live thread, leaving out "." and
// "..". The result holds for that moment; -1 means the directory could not be opened, for example
// because the process has gone.
int Threads(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Owns both descriptors and closes them when destroyed, so a copy would close them twice; MakePtys
// hands the pairs out through unique_ptr. The slave stays open here for the whole run, since on
// Linux a master reports an error or hang-up once no slave descriptor is open.
struct PtyPair {
  int master = -1, slave = -1;
  std::string path;
  ~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

// N pty pairs; empty with `why` set when the machine gives fewer.
std::vector<std::unique_ptr<PtyPair>> MakePtys(int n, std::string* why) {
  std::vector<std::unique_ptr<PtyPair>> v;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<PtyPair>();
    char name[256];
    // All or nothing: if pair 3 of 32 fails, clearing the vector closes the first two, and the
    // caller sees an empty result with the reason in `why`.
    if (openpty(&p->master, &p->slave, name, nullptr, nullptr) != 0) {
      *why = "openpty failed at pair " + std::to_string(i + 1) + ": " + std::strerror(errno);
      v.clear();
      return v;
    }
    p->path = name;
    // Raw mode turns off echo, line buffering and character translation, any of which would change
    // the byte stream and upset the audit. Close-on-exec keeps these descriptors out of the
    // measured program, which is given the slaves by name.
    for (int fd : {p->master, p->slave}) {
      termios t;
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A full port must give a short or failed write, not block the single thread that feeds all N
    // ports. The latency thread relies on this too: it reads a master until nothing is left.
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
    v.push_back(std::move(p));
  }
  return v;
}

// What one run measured. Fields keep their defaults when a run ends early, so mb == 0 marks a run
// that never got a usable window, and -1 in syscallsPerDelivery means not measured.
struct RunResult {
  int n = 0;
  std::string load, mode;
  int round = 0;
  bool ok = false;
  std::string error;  // why the run failed or was skipped
  double openS = 0;
  double mb = 0, windowS = 0, mbPerS = 0;
  double cpuMsPerMB = 0, cpuShare = 0, csPerMB = 0;
  double syscallsPerDelivery = -1;
  double bytesPerDelivery = 0;
  int threads = 0;
  double vmGrowthMiB = 0;
  // In order of arrival, in microseconds. The samples of several rounds are pooled first and
  // sorted later, in Percentile.
  std::vector<double> latUs;
  std::uint64_t sent = 0, received = 0, bad = 0;
  std::uint64_t reqSent = 0, reqAnswered = 0, reqUnanswered = 0;
  std::string loadStart, loadEnd;
};

// perf stat on a process for `seconds`, in the background.
struct PerfCount {
  pid_t pid = -1;
  std::string out;
  bool Start(pid_t target, double seconds) {
    // The name depends on the driver's pid alone, so one PerfCount may be in use at a time. The
    // destructor removes the file, hence Count has to be called while the object lives.
    out = "/tmp/many_ports_perf." + std::to_string(getpid()) + ".txt";
    // Built before the fork: the child of a threaded process may not allocate.
    const std::string p = std::to_string(target), s = std::to_string(seconds);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // perf attaches to the target with -p, while the `sleep` it starts sets how long it counts.
      // -x, asks for comma-separated fields and -o puts them in the file that Count reads, since
      // the standard streams go to /dev/null.
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", p.c_str(), "-o",
             out.c_str(), "--", "sleep", s.c_str(), (char*)nullptr);
      // Reached only if perf could not be started. _exit leaves out the exit handlers and the
      // flushing of stdio buffers the child inherited, which would otherwise print the parent's
      // pending output a second time.
      _exit(127);
    }
    return true;
  }
  // Does not block, so Feed can keep the load going between calls. Once perf has been reaped pid
  // returns to -1, which keeps the destructor from signalling a pid that may by then belong to
  // another process.
  bool Done() {
    int st = 0;
    if (pid < 0) return true;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
  // The count, or -1.
  double Count() {
    // Looks for the line that names the event and takes its first field:
    // "51200,,raw_syscalls:sys_enter,..." gives 51200.
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      auto v = Split(line, ',');
      if (!v.empty()) {
        char* end = nullptr;
        double c = std::strtod(v[0].c_str(), &end);
        // strtod leaves `end` at the start when the field is not a number, such as perf's "<not
        // counted>". This tells a real count of 0 from no count at all.
        if (end != v[0].c_str()) return c;
      }
    }
    return -1;
  }
  ~PerfCount() {
    // Still positive when the caller leaves before Done has returned true. The kill is followed by
    // a wait so that no zombie is left behind.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!out.empty()) unlink(out.c_str());
  }
};

// One measured run of one (N, load, mode), used once. The calling thread feeds the ports and owns
// sent_, backlog_ and stream_; a second thread sends the requests and reads the answers. Both
// write r_, but different fields of it, and the latency thread's fields are read only after the
// join. The two threads signal each other through sampling_, latStop_ and outstanding_.
class Run {
 public:
  Run(const Options& o, int n, std::string load, std::string mode, bool asLimit)
      : o_(o), n_(n), asLimit_(asLimit) {
    r_.n = n;
    r_.load = std::move(load);
    r_.mode = std::move(mode);
  }

  RunResult Go(double windowS) {
    r_.loadStart = LoadAvg();
    Execute(windowS);
    r_.loadEnd = LoadAvg();
    return r_;
  }

 private:
  void Execute(double windowS) {
    std::string why;
    // The steps below depend on their order: the ptys and the shared memory must exist before the
    // child starts, the child must say "ready" before it is fed, and its counters are added up
    // once it has ended.
    ptys_ = MakePtys(n_, &why);
    if (ptys_.empty()) {
      r_.error = "skipped: " + why;
      return;
    }
    // Flags of 0 leave close-on-exec unset, so the descriptor survives into the measured program,
    // which gets its number as an argument.
    int memfd = memfd_create("many_ports", 0);
    if (memfd < 0 || ftruncate(memfd, off_t(SharedSize(n_))) != 0) {
      r_.error = "memfd";
      return;
    }
    sh_ = MapShared(memfd, n_);
    // Constructs the header and the counters in the raw mapping before the child is started. Done
    // any later, this would wipe values the child had already stored.
    new (sh_) Shared();
    sh_->ports = std::uint32_t(n_);
    for (int i = 0; i < n_; ++i) new (&sh_->port[i]) PortCounters();

    std::vector<std::string> argv;
    if (r_.mode == "epoll") {
      argv = {o_.bindir + "/many_ports_epoll", std::to_string(memfd)};
      for (auto& p : ptys_) argv.push_back(p->path);
    } else {
      argv = {o_.bindir + "/many_ports_ours", r_.mode};
      if (asLimit_) argv.push_back("--as-limit");
      argv.push_back(std::to_string(memfd));
      // substr(5) cuts off "/dev/": "/dev/pts/7" becomes "pts/7". The epoll program above gets the
      // full path.
      for (auto& p : ptys_) argv.push_back(p->path.substr(5));  // "pts/N"
    }
    std::int64_t t0 = NowNs();
    bench::Child child(argv);
    // The mapping stays valid without the descriptor, and the child holds its own copy of it.
    close(memfd);
    auto line = child.ReadLine(NowNs() + 180 * kSec);
    // A first line other than "ready" is kept as the error text, so the measured program can say
    // why it failed. No line within 180 seconds counts as a failure as well.
    if (!line || *line != "ready") {
      r_.error = line ? *line : "no ready from the measured program";
      child.Finish(NowNs() + 30 * kSec);
      munmap(sh_, SharedSize(n_));
      return;
    }
    // Covers starting the process as well as opening its N ports.
    r_.openS = double(NowNs() - t0) / 1e9;
    pid_ = child.Pid();
    r_.threads = Threads(pid_);
    std::int64_t vm = VmSizeKb(("/proc/" + std::to_string(pid_) + "/status").c_str());
    r_.vmGrowthMiB = double(vm - sh_->vmBeforeKb) / 1024.0;

    sent_.assign(n_, 0);
    backlog_.assign(n_, 0);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    flood_ = r_.load == "flood";
    // The events are level-triggered: a master is reported again as long as it has room. Under a
    // steady load the set stays empty, and epoll_wait on it merely serves as Step's timer.
    if (flood_)
      for (int i = 0; i < n_; ++i) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = std::uint64_t(i);
        epoll_ctl(ep_, EPOLL_CTL_ADD, ptys_[i]->master, &ev);
      }
    // Started before the feed but sends nothing until Feed sets sampling_. It has to outlive
    // Drain, which waits for outstanding_ to reach 0, and this thread is the one that lowers it;
    // so latStop_ is set after Drain returns.
    std::thread latency([this] { Latency(); });
    Feed(windowS);
    bool drained = Drain();
    latStop_.store(true);
    latency.join();
    // The stop byte.
    sh_->stop.store(1, std::memory_order_release);
    const unsigned char stop = kStop;
    // The master does not block and may be full for a moment, so the byte is tried up to 100
    // times, 10 ms apart, about a second in all. The flag in shared memory is stored before the
    // byte, so a receiver woken by the byte can already see it.
    for (int k = 0; k < 100; ++k) {
      if (write(ptys_[0]->master, &stop, 1) == 1) break;
      bench::SleepNs(10000000);
    }
    // Wait for the child's end before reading the counters, so that the sums below are final.
    bool clean = child.Finish(NowNs() + 60 * kSec);
    close(ep_);
    for (int i = 0; i < n_; ++i) {
      r_.sent += sent_[i];
      r_.received += sh_->port[i].bytes.load();
      r_.bad += sh_->port[i].bad.load();
      r_.reqAnswered += sh_->port[i].requests.load();
    }
    munmap(sh_, SharedSize(n_));
    // A run passes if the ports drained, the child ended cleanly, both snapshots came and the
    // bytes agree in number and content. Unanswered requests are reported but do not fail it.
    r_.ok = drained && clean && r_.bad == 0 && r_.sent == r_.received && snapsOk_;
    if (!drained) r_.error += "not every byte arrived; ";
    if (!clean) r_.error += "the measured program did not end cleanly; ";
    if (r_.bad) r_.error += "mismatched bytes; ";
    if (!snapsOk_) r_.error += "no snapshot; ";
  }

  // Offers port i up to `want` bytes from position sent_[i] of its stream. As the position moves
  // by what was taken, the next call resumes at the first refused byte. Steady example: of 256
  // bytes the port takes 100, so sent_ grows by 100 and backlog_ becomes 156; the next tick offers
  // 156 + 256 = 412.
  void WriteSome(int i, std::size_t want) {
    while (want > 0) {
      std::size_t chunk = std::min(want, bench::kPatternPeriod);
      ssize_t w = write(ptys_[i]->master, stream_.Slice(std::size_t(i), sent_[i]), chunk);
      // With a non-blocking master a failed write normally means no room. It is not an error of
      // the run: the bytes were not counted as sent and are offered again later.
      if (w <= 0) break;
      sent_[i] += std::uint64_t(w);
      want -= std::size_t(w);
      // A short write means the port is full, so another attempt now would just cost a system
      // call.
      if (std::size_t(w) < chunk) break;
    }
    if (!flood_) backlog_[i] = want;
  }

  // --- Request/response, in a thread of its own -------------------------
  // It has its own epoll set over the masters (for the answers), so the
  // feeder's turns (1,024 writes a tick) do not add to the times. It sends a
  // request every reqGap_ while `sampling`, to the next port that owes no
  // answer; several may be outstanding, so a slow answer does not thin the
  // samples. A request the master has no room for is tried again every
  // millisecond; one unanswered after 5 s is counted and dropped. The
  // request byte goes between two of the feeder's writes (a tty write is
  // not split by another), and the receiver skips it in the pattern.
  void Latency() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n_; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = std::uint64_t(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, ptys_[i]->master, &ev);
    }
    // Also serves as the flag for "owes an answer": a port with a time here gets no second
    // request, and clearing it frees the port.
    std::vector<std::int64_t> at(n_, 0);  // when port i's request went, or 0
    std::vector<unsigned char> byte(n_, 0);
    int waiting = -1;  // a port whose request found no room yet
    int outstanding = 0;
    std::uint64_t index = 0;
    std::int64_t next = NowNs(), sweep = 0;
    epoll_event evs[64];
    unsigned char buf[256];
    while (true) {
      // Read once per turn, so the decisions to send, to give up a waiting request and to leave
      // the loop agree with each other.
      const bool sampling = sampling_.load(std::memory_order_acquire);
      if (!sampling && outstanding == 0 && latStop_.load(std::memory_order_acquire)) break;
      std::int64_t now = NowNs();
      if (sampling && waiting < 0 && now >= next) {
        // Steps through the ports 97 apart, so neighbours are not asked in a row: for N = 256 the
        // order is 0, 97, 194, 35. As 97 is prime, each port comes up once in N steps unless N is
        // a multiple of 97.
        int port = int((index * 97) % std::uint64_t(n_));
        if (!at[port]) {
          // index % 0x7F is 0 to 126, so the byte lies between 0x80 and 0xFE and has its top bit
          // set. The value moves on with the index, which helps to tell a late answer to a dropped
          // request from the answer to a newer one.
          byte[port] = static_cast<unsigned char>(0x80 | (index % 0x7F));
          waiting = port;
        }
        // Moves on even when the port still owed an answer; that turn is passed over, so one slow
        // port does not hold up the others.
        ++index;
        next = now + reqGap_;
      }
      if (waiting >= 0) {
        if (write(ptys_[waiting]->master, &byte[waiting], 1) == 1) {
          // The clock starts once the byte has been accepted, so time spent waiting for room in
          // the master is not part of the latency.
          at[waiting] = NowNs();
          ++outstanding;
          ++r_.reqSent;
          waiting = -1;
        } else if (!sampling) {
          // The window is over: the request is given up before it was sent, and so is not in
          // reqSent either.
          waiting = -1;
        }
      }
      // Looking for overdue answers touches all N ports, so it is done ten times a second and not
      // in each turn of about a millisecond.
      if (outstanding > 0 && now >= sweep) {
        sweep = now + kSec / 10;
        for (int i = 0; i < n_; ++i)
          if (at[i] && now - at[i] > 5 * kSec) {
            ++r_.reqUnanswered;
            at[i] = 0;
            --outstanding;
          }
      }
      outstanding_.store(outstanding, std::memory_order_release);
      // The 1 ms limit is what makes the loop retry a waiting request and notice changes of
      // sampling_ and latStop_ when no answer arrives.
      int k = epoll_wait(ep, evs, 64, 1);
      // Taken again after the wait, since the earlier value may be a millisecond old. The answers
      // of one batch share this time.
      now = NowNs();
      for (int e = 0; e < k; ++e) {
        int i = int(evs[e].data.u64);
        ssize_t r;
        // Empties the master until read finds nothing. Bytes that do not match the port's open
        // request are ignored.
        while ((r = read(ptys_[i]->master, buf, sizeof buf)) > 0)
          for (ssize_t b = 0; b < r; ++b)
            if (at[i] && buf[b] == byte[i]) {
              r_.latUs.push_back(double(now - at[i]) / 1000.0);
              at[i] = 0;
              --outstanding;
            }
      }
      outstanding_.store(outstanding, std::memory_order_release);
    }
    close(ep);
  }

  // One turn of the feeder: waits for room (flood) or the next tick
  // (steady), at most until `until`, and writes what is due.
  void Step(std::int64_t until, bool feeding) {
    epoll_event evs[256];
    std::int64_t now = NowNs();
    std::int64_t wake = until;
    if (!flood_ && feeding) wake = std::min(wake, nextTick_);
    // Rounds up to whole milliseconds, so that a wait does not end early and turn into a busy
    // loop: 1.2 ms becomes 2. A time already past gives 0, and the cap of 5 ms brings the caller
    // back regularly to check its own condition.
    int timeout = int(std::clamp<std::int64_t>((wake - now + 999999) / 1000000, 0, 5));
    // One turn takes at most 256 ready masters. With more ports than that, the others stay ready
    // and are picked up by later waits.
    int k = epoll_wait(ep_, evs, 256, timeout);
    if (flood_ && feeding)
      for (int e = 0; e < k; ++e) WriteSome(int(evs[e].data.u64), kFloodChunk);
    now = NowNs();
    if (!flood_ && feeding) {
      // Makes up for missed ticks one by one, which holds the offered rate when the feeder runs
      // late. If ticks at 0, 10 and 20 ms are due together, each port is offered 3 × 256 = 768
      // bytes. Adding kTickNs to the planned time, not to `now`, keeps delays from adding up.
      while (nextTick_ <= now) {
        for (int i = 0; i < n_; ++i) WriteSome(i, backlog_[i] + kTickBytes);
        nextTick_ += kTickNs;
      }
    }
  }

  // Writes a request number and waits until the measured process has answered with the same
  // number. Consecutive calls need different numbers, or the earlier answer would pass for the new
  // one; Feed uses 1 and 2. The acquire load makes the snapshot's fields visible before they are
  // copied.
  bool AwaitSnapshot(std::uint32_t req, Snapshot* s) {
    sh_->snapReq.store(req, std::memory_order_release);
    std::int64_t limit = NowNs() + 5 * kSec;
    while (sh_->snapDone.load(std::memory_order_acquire) != req) {
      if (NowNs() > limit) return false;
      // The feed goes on while waiting; a pause here would change the load just at the edge of the
      // window.
      Step(NowNs() + 1000000, true);
    }
    *s = sh_->snap;
    return true;
  }

  // Adds up counters that keep moving, so the sum belongs to no exact instant. That is enough for
  // a ratio over many deliveries, and relaxed loads will do.
  std::uint64_t Deliveries() const {
    std::uint64_t d = 0;
    for (int i = 0; i < n_; ++i) d += sh_->port[i].deliveries.load(std::memory_order_relaxed);
    return d;
  }

  void Feed(double windowS) {
    std::int64_t start = NowNs();
    nextTick_ = start;
    // Spreads the samples over the window: 3 s and 300 samples give one request every 10 ms. The
    // floor of 2 ms means a 1 s window yields at most about 500, however many are asked for. It
    // must be set before sampling_, whose store makes it visible to the latency thread.
    reqGap_ = std::max<std::int64_t>(2000000, std::int64_t(windowS * 1e9) / o_.samples);
    std::int64_t warmEnd = start + std::int64_t(o_.warmS * 1e9);
    while (NowNs() < warmEnd) Step(warmEnd, true);
    Snapshot a, b;
    // Without a first snapshot the window is skipped and the second one is not asked for; the run
    // then fails with "no snapshot".
    snapsOk_ = AwaitSnapshot(1, &a);
    sampling_.store(true);
    std::int64_t winEnd = NowNs() + std::int64_t(windowS * 1e9);
    while (snapsOk_ && NowNs() < winEnd) Step(winEnd, true);
    // Ends sampling before the closing snapshot. Answers still on their way are collected later,
    // while the latency thread runs on.
    sampling_.store(false);
    snapsOk_ = snapsOk_ && AwaitSnapshot(2, &b);
    if (snapsOk_) {
      double mb = double(b.bytes - a.bytes) / 1e6;
      // The time between the child's own snapshots, not the nominal window, because bytes and CPU
      // time were counted over exactly that span.
      double dt = double(b.tNs - a.tNs) / 1e9;
      double cpuS = double((b.userUs + b.sysUs) - (a.userUs + a.sysUs)) / 1e6;
      double cs = double((b.nvcsw + b.nivcsw) - (a.nvcsw + a.nivcsw));
      r_.mb = mb;
      r_.windowS = dt;
      r_.mbPerS = dt > 0 ? mb / dt : 0;
      r_.cpuShare = dt > 0 ? cpuS / dt : 0;
      // Example: 256 steady ports take about 19.7 MB in 3 s; 0.2 s of CPU time for them gives 200
      // / 19.7, about 10.2 ms per MB.
      r_.cpuMsPerMB = mb > 0 ? cpuS * 1000 / mb : 0;
      r_.csPerMB = mb > 0 ? cs / mb : 0;
      std::uint64_t del = b.deliveries - a.deliveries;
      r_.bytesPerDelivery = del ? double(b.bytes - a.bytes) / double(del) : 0;
    }
    // The system calls, over a window of their own (no requests in it).
    if (o_.perf) {
      PerfCount perf;
      std::uint64_t d0 = Deliveries();
      if (perf.Start(pid_, o_.syscallS)) {
        while (!perf.Done()) Step(NowNs() + 2000000, true);
        std::uint64_t d1 = Deliveries();
        double c = perf.Count();
        // With no count from perf, or no deliveries to divide by, the field keeps its -1 and the
        // table shows a dash.
        if (c >= 0 && d1 > d0) r_.syscallsPerDelivery = c / double(d1 - d0);
      }
    }
  }

  // The feed has stopped: writes what steady ports still owe, then waits
  // until every port has counted what was sent to it, and for the answers.
  bool Drain() {
    // Nothing more is to be offered in a flood, so its masters leave the feeder's set. Their
    // backlog_ is 0, which makes the loop below a pure wait for them.
    if (flood_)
      for (int i = 0; i < n_; ++i) epoll_ctl(ep_, EPOLL_CTL_DEL, ptys_[i]->master, nullptr);
    std::int64_t limit = NowNs() + 30 * kSec;
    while (NowNs() < limit) {
      // Set whenever a port had bytes left at the start of this pass, even if they have just been
      // written. The check for completion then falls to a later pass, which gives the receiver
      // time to count them.
      bool carry = false;
      for (int i = 0; i < n_; ++i)
        if (backlog_[i]) {
          WriteSome(i, backlog_[i]);
          carry = true;
        }
      bool all = !carry;
      for (int i = 0; i < n_ && all; ++i)
        all = sh_->port[i].bytes.load(std::memory_order_relaxed) == sent_[i];
      // The latency thread gives up on a request after 5 s, so a lost answer cannot use up the 30
      // s allowed here.
      if (all && outstanding_.load() == 0) return true;
      bench::SleepNs(2000000);
    }
    return false;
  }

  // A reference, so the Options must outlive the Run.
  const Options& o_;
  int n_;
  bool asLimit_;
  RunResult r_;
  std::vector<std::unique_ptr<PtyPair>> ptys_;
  Shared* sh_ = nullptr;
  Stream stream_;
  pid_t pid_ = -1;
  int ep_ = -1;
  bool flood_ = false, snapsOk_ = false;
  // Per port, the bytes accepted so far, which is also the position in the port's stream. Request
  // bytes are not included.
  std::vector<std::uint64_t> sent_;
  // Per port, bytes that are due but were not taken; used under the steady load alone.
  std::vector<std::size_t> backlog_;
  std::int64_t nextTick_ = 0, reqGap_ = 0;
  std::atomic<bool> sampling_{false}, latStop_{false};
  std::atomic<int> outstanding_{0};
};

// Takes a copy, since it sorts. An even count gives the mean of the middle two: 1, 2, 4, 8 gives
// 3. An empty input gives NAN, which the formatters show as a dash or null.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest rank, with p a fraction above 0 and up to 1: of 10 values, p = 0.5 picks the 5th
// smallest and p = 0.99 the 10th. The result is a measured sample, not an interpolated one.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = std::size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// One row of the table: a combination of size, load and mode with its runs from the different
// rounds.
struct Cell {
  int n;
  std::string load, mode;
  std::vector<RunResult> runs;
  std::string error;  // the first failure, if any
  // The member pointer lets one function serve every double field. A failed run still counts if
  // its window produced data; one that failed earlier is left out, as its zeros would pull the
  // median down.
  double Med(double RunResult::*f) const {
    std::vector<double> v;
    for (auto& r : runs)
      if (r.ok || r.mb > 0) v.push_back(r.*f);
    return Median(v);
  }
  std::vector<double> Lat() const {
    std::vector<double> v;
    for (auto& r : runs) v.insert(v.end(), r.latUs.begin(), r.latUs.end());
    return v;
  }
  // The 1-minute load average over its runs (at their starts and ends).
  std::string LoadRange() const {
    double lo = 1e9, hi = -1;
    for (auto& r : runs)
      for (const std::string* l : {&r.loadStart, &r.loadEnd}) {
        // atof stops at the first blank, so "0.52 0.61 0.70" gives 0.52, the 1-minute figure.
        double v = std::atof(l->c_str());
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    if (hi < 0) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f–%.1f", lo, hi);
    return buf;
  }
  // The highest count over the rounds, not the median, because it is held against an upper limit.
  int Threads() const {
    int t = 0;
    for (auto& r : runs) t = std::max(t, r.threads);
    return t;
  }
  std::uint64_t Sum(std::uint64_t RunResult::*f) const {
    std::uint64_t s = 0;
    for (auto& r : runs) s += r.*f;
    return s;
  }
};

std::string Fmt(double v, int prec = 1) {
  if (std::isnan(v)) return "–";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string Thousands(double v) {
  if (std::isnan(v)) return "–";
  long long x = std::llround(v);
  std::string s = std::to_string(x);
  // Works from the right so that an inserted comma does not shift the places still to come:
  // 1234567 becomes 1234,567 and then 1,234,567.
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(std::size_t(i), ",");
  return s;
}

std::string FmtCpu(double ms) { return ms < 10 ? Fmt(ms, 2) : Fmt(ms, 1); }

std::string ModeName(const std::string& m) {
  if (m == "epoll") return "epoll reference";
  if (m == "none") return "`smNone`";
  return "`smThreadSync`";
}

std::string JsonStr(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    // Control characters are left out, not escaped, so an error text cannot break the JSON. The
    // cast matters: with a signed char, the bytes of UTF-8 text would be negative and would be
    // dropped too.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    o += c;
  }
  return o + "\"";
}

// JSON has no NaN, so a missing value is written as null.
std::string JsonNum(double v) { return std::isnan(v) ? "null" : Fmt(v, 4); }

struct Capacity {
  bool tried = false, ok = false;
  std::string detail, loadStart, loadEnd;
  RunResult run;
};

struct Report {
  std::string start, end, loadStart, loadEnd, cpu, kernel;
  int nproc = 0;
  std::vector<Cell> cells;
  Capacity cap;
  std::vector<std::string> skipped;
};

// The pointer leads into rep.cells and holds only while that vector is left alone. It is null when
// the combination was not run, which callers must check.
const Cell* Find(const Report& rep, int n, const std::string& load, const std::string& mode) {
  for (auto& c : rep.cells)
    if (c.n == n && c.load == load && c.mode == mode) return &c;
  return nullptr;
}

// Builds the Markdown and the JSON in memory from the same cells, then writes both files and
// prints the Markdown. The table shows figures over the rounds; the JSON adds some of the values
// of the single rounds.
void WriteReport(const Options& o, const Report& rep) {
  std::ostringstream md;
  md << "# The component at many ports\n\n";
  md << "Machine: " << rep.nproc << " CPUs, " << rep.cpu << ", " << rep.kernel << ".  \n";
  md << "Run " << rep.start << " – " << rep.end << "; load average (1, 5, 15 min) " << rep.loadStart
     << " at the start, " << rep.loadEnd << " at the end.  \n";
  if (!o.commit.empty()) md << "Tree measured: " << o.commit << ".  \n";
  md << "Command: `" << o.command << "`; " << o.rounds
     << (o.rounds == 1 ? " round" : " interleaved rounds, medians") << "; window " << o.steadyS
     << " s steady, " << o.floodS << " s flood; system calls over " << o.syscallS
     << " s apart.\n\n";
  for (const std::string& load : o.loads) {
    md << "## "
       << (load == "steady" ? "Steady: 25.6 KB/s into every port, 256 bytes per 10 ms"
                            : "Flood: every port as fast as it takes bytes")
       << "\n\n";
    md << "| N | mode | " << (load == "steady" ? "MB/s taken of offered" : "MB/s taken")
       << " | CPU per MB | CPU (share of a core) | context switches per MB "
          "| "
          "system calls per delivery | bytes per delivery | threads | address space | "
          "request/response p50 / p99 | audit | load (1 min) |\n";
    md << "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|--:|\n";
    for (int n : o.sizes)
      for (const std::string& mode : o.modes) {
        const Cell* c = Find(rep, n, load, mode);
        if (!c) continue;
        md << "| " << Thousands(n) << " | " << ModeName(mode) << " | ";
        // No run got as far as a window, so the row consists of dashes, with the reason in the
        // audit column.
        if (c->runs.empty() || std::isnan(c->Med(&RunResult::mb))) {
          md << "– | – | – | – | – | – | – | – | – | " << c->error << " | – |\n";
          continue;
        }
        auto lat = c->Lat();
        double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
        std::uint64_t sent = c->Sum(&RunResult::sent), bad = c->Sum(&RunResult::bad),
                      got = c->Sum(&RunResult::received);
        // Covers the whole of each run, warm-up and draining included, summed over the rounds, so
        // it is larger than the MB of the window.
        std::string audit = Fmt(double(got) / 1e6, 1) + " MB, " +
                            (sent == got && bad == 0 ? "0 lost, 0 wrong"
                                                     : std::to_string(sent - got) + " lost, " +
                                                           std::to_string(bad) + " wrong");
        if (!c->error.empty()) audit += "; " + c->error;
        double sys = c->Med(&RunResult::syscallsPerDelivery);
        md << Fmt(c->Med(&RunResult::mbPerS), 2)
           << (load == "steady" ? " of " + Fmt(double(n) * kTickBytes * 100 / 1e6, 2) : "") << " | "
           << FmtCpu(c->Med(&RunResult::cpuMsPerMB)) << " ms | "
           << Fmt(100 * c->Med(&RunResult::cpuShare), 1) << " % | "
           << Thousands(c->Med(&RunResult::csPerMB)) << " | " << (sys < 0 ? "–" : Fmt(sys, 2))
           << " | " << Fmt(c->Med(&RunResult::bytesPerDelivery), 0) << " | " << c->Threads()
           << " | +" << Fmt(c->Med(&RunResult::vmGrowthMiB) / 1024.0, 2) << " GiB | "
           << Thousands(p50) << " / " << Thousands(p99) << " µs (" << lat.size() << ") | " << audit
           << " | " << c->LoadRange() << " |\n";
      }
    md << "\n";
  }
  for (auto& s : rep.skipped) md << "- " << s << "\n";
  if (!rep.skipped.empty()) md << "\n";

  md << "## Targets (N = 256, 25.6 KB/s each)\n\n";
  md << "| target | measured | met |\n|---|---|---|\n";
  // The targets are defined for 256 steady ports. If the chosen sizes, loads or modes leave that
  // out, the CPU rows read "not run" and the thread rows are missing.
  const Cell* ep = Find(rep, 256, "steady", "epoll");
  const Cell* none = Find(rep, 256, "steady", "none");
  const Cell* sync = Find(rep, 256, "steady", "sync");
  auto ratioRow = [&](const Cell* c, const char* name, double limit) {
    if (!ep || !c) {
      md << "| " << name << " CPU per MB ≤ " << limit
         << "× the epoll reference's | not run | – |\n";
      return;
    }
    double e = ep->Med(&RunResult::cpuMsPerMB), x = c->Med(&RunResult::cpuMsPerMB);
    // Example with a limit of 3: 7 ms against 2 ms is a ratio of 3.5, reported as "no, by 1.2×",
    // which is 3.5 / 3.
    double ratio = x / e;
    md << "| " << name << " CPU per MB ≤ " << limit << "× the epoll reference's | " << FmtCpu(x)
       << " ms against " << FmtCpu(e) << " ms: " << Fmt(ratio, 1) << "× | "
       << (ratio <= limit ? "yes" : "no, by " + Fmt(ratio / limit, 1) + "×") << " |\n";
  };
  ratioRow(none, "`smNone`", 3);
  ratioRow(sync, "`smThreadSync`", 6);
  for (const Cell* c : {none, sync}) {
    if (!c) continue;
    int t = c->Threads();
    md << "| at most N + 2 = 258 threads (" << ModeName(c->mode) << ") | " << t << " | "
       << (t <= 258 ? "yes" : "no, " + std::to_string(t - 258) + " over") << " |\n";
  }
  md << "| 1,024 ports open within 2 GiB of address space | "
     << (rep.cap.tried ? rep.cap.detail : "not run") << " | "
     << (rep.cap.tried ? (rep.cap.ok ? "yes" : "no") : "–") << " |\n\n";
  md << "CPU is the measured process's user + system time (getrusage, all its threads) over the "
        "window, per MB (10^6 bytes) taken; the feeder is another process. A delivery is one "
        "OnRxChar call (ours) or one read after epoll_wait (the reference). Threads are "
        "/proc/PID/task; address space is VmSize once every port is open against VmSize before "
        "the first. Request/response: one byte written to a master, answered by the port's "
        "handler with one byte, timed at the master (the count of samples in brackets). Audit: "
        "every pattern byte sent was taken and matched.\n";

  std::ostringstream js;
  js << "{\n  \"benchmark\": \"many-ports\",\n  \"command\": " << JsonStr(o.command)
     << ",\n  \"commit\": " << JsonStr(o.commit) << ",\n  \"machine\": {\"nproc\": " << rep.nproc
     << ", \"cpu\": " << JsonStr(rep.cpu) << ", \"kernel\": " << JsonStr(rep.kernel)
     << "},\n  \"start\": " << JsonStr(rep.start) << ", \"end\": " << JsonStr(rep.end)
     << ",\n  \"load_start\": " << JsonStr(rep.loadStart)
     << ", \"load_end\": " << JsonStr(rep.loadEnd) << ",\n  \"rounds\": " << o.rounds
     << ", \"window_steady_s\": " << o.steadyS << ", \"window_flood_s\": " << o.floodS
     << ",\n  \"cells\": [\n";
  bool first = true;
  for (auto& c : rep.cells) {
    auto lat = c.Lat();
    js << (first ? "" : ",\n") << "    {\"n\": " << c.n << ", \"load\": " << JsonStr(c.load)
       << ", \"mode\": " << JsonStr(c.mode) << ", \"error\": " << JsonStr(c.error)
       << ", \"mb_per_s\": " << JsonNum(c.Med(&RunResult::mbPerS))
       << ", \"cpu_ms_per_mb\": " << JsonNum(c.Med(&RunResult::cpuMsPerMB))
       << ", \"cpu_share\": " << JsonNum(c.Med(&RunResult::cpuShare))
       << ", \"context_switches_per_mb\": " << JsonNum(c.Med(&RunResult::csPerMB))
       << ", \"syscalls_per_delivery\": " << JsonNum(c.Med(&RunResult::syscallsPerDelivery))
       << ", \"bytes_per_delivery\": " << JsonNum(c.Med(&RunResult::bytesPerDelivery))
       << ", \"load_1min_range\": " << JsonStr(c.LoadRange()) << ", \"threads\": " << c.Threads()
       << ", \"vm_growth_mib\": " << JsonNum(c.Med(&RunResult::vmGrowthMiB))
       << ", \"open_s\": " << JsonNum(c.Med(&RunResult::openS))
       << ", \"rr_p50_us\": " << JsonNum(Percentile(lat, 0.5))
       << ", \"rr_p99_us\": " << JsonNum(Percentile(lat, 0.99))
       << ", \"rr_samples\": " << lat.size() << ", \"bytes_sent\": " << c.Sum(&RunResult::sent)
       << ", \"bytes_received\": " << c.Sum(&RunResult::received)
       << ", \"bytes_wrong\": " << c.Sum(&RunResult::bad)
       << ", \"requests_unanswered\": " << c.Sum(&RunResult::reqUnanswered) << ", \"rounds\": [";
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      auto& r = c.runs[i];
      js << (i ? ", " : "") << "{\"ok\": " << (r.ok ? "true" : "false")
         << ", \"cpu_ms_per_mb\": " << JsonNum(r.cpuMsPerMB)
         << ", \"context_switches_per_mb\": " << JsonNum(r.csPerMB)
         << ", \"syscalls_per_delivery\": " << JsonNum(r.syscallsPerDelivery)
         << ", \"mb\": " << JsonNum(r.mb) << ", \"window_s\": " << JsonNum(r.windowS)
         << ", \"threads\": " << r.threads << ", \"answers\": " << r.latUs.size()
         << ", \"load_start\": " << JsonStr(r.loadStart) << ", \"load_end\": " << JsonStr(r.loadEnd)
         << "}";
    }
    js << "]}";
    first = false;
  }
  js << "\n  ],\n  \"capacity_2gib\": {\"tried\": " << (rep.cap.tried ? "true" : "false")
     << ", \"ok\": " << (rep.cap.ok ? "true" : "false")
     << ", \"detail\": " << JsonStr(rep.cap.detail)
     << ", \"load_start\": " << JsonStr(rep.cap.loadStart)
     << ", \"load_end\": " << JsonStr(rep.cap.loadEnd) << "},\n  \"skipped\": [";
  for (std::size_t i = 0; i < rep.skipped.size(); ++i)
    js << (i ? ", " : "") << JsonStr(rep.skipped[i]);
  js << "]\n}\n";

  // The temporary streams are flushed and closed at the end of their statements. Progress goes to
  // stderr, so stdout carries nothing but the report.
  std::ofstream(o.markdown) << md.str();
  std::ofstream(o.json) << js.str();
  std::fputs(md.str().c_str(), stdout);
}

std::string UtcNow() {
  time_t t = time(nullptr);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", gmtime(&t));
  return buf;
}

void Usage() {
  std::puts(
      "many_ports [--quick] [--rounds R] [--sizes 1,32,256,1024] [--modes epoll,none,sync]\n"
      "           [--loads steady,flood] [--window S] [--flood-window S] [--samples K]\n"
      "           [--no-capacity] [--no-perf] [--bindir DIR] [--json F] [--markdown F]");
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has died then returns an error instead of ending the driver.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  std::string self = argv[0];
  // The measured programs are looked for beside this one: "build/many_ports" gives "build". A name
  // without a slash gives the current directory.
  o.bindir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  o.command = "many_ports";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Fetches the value of an option and moves i past it. A missing value prints the usage and
    // exits with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // Options take effect from left to right, so --quick belongs first: "--quick --rounds 3" runs
    // three rounds, whereas "--rounds 3 --quick" runs one.
    if (a == "--quick") {
      o.quick = true;
      o.rounds = 1;
      o.sizes = {1, 32, 256};
      o.warmS = 0.5;
      o.steadyS = 1.0;
      o.floodS = 0.5;
      o.syscallS = 0.5;
      o.samples = 100;
      o.json = "bench/results/many-ports-quick.json";
      o.markdown = "bench/results/many-ports-quick.md";
    } else if (a == "--rounds") o.rounds = std::atoi(next().c_str());
    else if (a == "--sizes") {
      o.sizes.clear();
      for (auto& s : Split(next(), ',')) o.sizes.push_back(std::atoi(s.c_str()));
    } else if (a == "--modes") o.modes = Split(next(), ',');
    else if (a == "--loads") o.loads = Split(next(), ',');
    else if (a == "--window") o.steadyS = std::atof(next().c_str());
    else if (a == "--flood-window") o.floodS = std::atof(next().c_str());
    else if (a == "--samples") o.samples = std::atoi(next().c_str());
    else if (a == "--no-capacity") o.capacity = false;
    else if (a == "--no-perf") o.perf = false;
    else if (a == "--bindir") o.bindir = next();
    else if (a == "--json") o.json = next();
    else if (a == "--markdown") o.markdown = next();
    else if (a == "--record-command") o.command = next();
    else if (a == "--record-commit") o.commit = next();
    else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  // 1,024 ports need their descriptors: the masters here, the slaves and
  // the component's own descriptors in the measured process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, which needs no privilege. Child processes inherit the
  // new limit.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Report rep;
  rep.start = UtcNow();
  rep.loadStart = LoadAvg();
  rep.nproc = int(sysconf(_SC_NPROCESSORS_ONLN));
  rep.cpu = CpuModel();
  rep.kernel = Split(ReadFile("/proc/sys/kernel/osrelease"), '\n').empty()
                   ? "?"
                   : "Linux " + Split(ReadFile("/proc/sys/kernel/osrelease"), '\n')[0];
  if (o.perf) {
    // Tries the very event the runs will use, as perf may be missing or not permitted. On failure
    // counting is switched off for the whole session and the report says so.
    int st = system("perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1");
    if (st != 0) {
      o.perf = false;
      rep.skipped.push_back(
          "system calls not counted: perf stat -e raw_syscalls:sys_enter does "
          "not work here");
    }
  }
  std::vector<int> sizes;
  // For 1,024 ports the estimate is 6 × 1024 + 64 = 6,208 descriptors. A size above the limit gets
  // a note in the report instead of a cell.
  for (int n : o.sizes) {
    // The measured process holds N slaves plus the component's descriptors
    // (a few per port); this one N masters and N slaves.
    if (rlim_t(6 * n + 64) > files.rlim_cur) {
      rep.skipped.push_back("N = " + std::to_string(n) + " skipped: RLIMIT_NOFILE hard limit " +
                            std::to_string(files.rlim_cur) + " is below the " +
                            std::to_string(6 * n + 64) + " descriptors it needs");
      continue;
    }
    sizes.push_back(n);
  }
  // Modes vary fastest, so those to be compared at the same load and size run right after one
  // another.
  for (const auto& load : o.loads)
    for (int n : sizes)
      for (const auto& mode : o.modes) rep.cells.push_back(Cell{n, load, mode, {}, {}});

  // The rounds form the outer loop, so a busy spell on the machine is spread over different cells
  // instead of hitting all the runs of one.
  for (int round = 0; round < o.rounds; ++round)
    for (auto& c : rep.cells) {
      // MakePtys failures begin with "skipped": the machine did not give enough ptys, and such a
      // cell is not tried again. Other failures are, in the next round.
      if (!c.error.empty() && c.error.rfind("skipped", 0) == 0) continue;
      std::fprintf(stderr, "round %d: N=%d %s %s ... ", round + 1, c.n, c.load.c_str(),
                   c.mode.c_str());
      Run run(o, c.n, c.load, c.mode, false);
      RunResult r = run.Go(c.load == "flood" ? o.floodS : o.steadyS);
      r.round = round;
      std::fprintf(stderr,
                   "%s: window %.2f s, %.2f MB/s, cpu %.2f ms/MB, %zu answers (%llu sent, %llu "
                   "unanswered), load %s\n",
                   r.ok ? "ok" : r.error.c_str(), r.windowS, r.mbPerS, r.cpuMsPerMB, r.latUs.size(),
                   (unsigned long long)r.reqSent, (unsigned long long)r.reqUnanswered,
                   r.loadEnd.c_str());
      // Keeps the first failure, even if later rounds succeed. It must come before the push_back,
      // which moves r away.
      if (!r.ok && c.error.empty()) c.error = r.error;
      c.runs.push_back(std::move(r));
    }

  if (o.capacity) {
    rep.cap.tried = true;
    rep.cap.loadStart = LoadAvg();
    std::fprintf(stderr, "capacity: 1024 ports under smNone within 2 GiB ... ");
    // A copy, so that perf and the warm-up are changed for this run alone. It is declared before
    // `run`, which refers to it.
    Options co = o;
    co.perf = false;
    co.warmS = 0.5;
    co.samples = 50;
    // The last argument passes --as-limit to the measured program. Success here means the full
    // audit of a normal run, not just that the ports opened.
    Run run(co, 1024, "steady", "none", true);
    RunResult r = run.Go(1.0);
    rep.cap.loadEnd = LoadAvg();
    rep.cap.run = r;
    rep.cap.ok = r.ok;
    if (r.ok)
      rep.cap.detail = "1,024 ports open (VmSize +" + Fmt(r.vmGrowthMiB, 0) + " MiB, " +
                       std::to_string(r.threads) + " threads) and took " +
                       Fmt(double(r.received) / 1e6, 1) + " MB at 25.6 KB/s each, 0 lost";
    else rep.cap.detail = r.error;
    std::fprintf(stderr, "%s\n", rep.cap.detail.c_str());
  }
  rep.end = UtcNow();
  rep.loadEnd = LoadAvg();
  WriteReport(o, rep);
  std::fprintf(stderr, "Wrote %s and %s\n", o.json.c_str(), o.markdown.c_str());
  return 0;
}
