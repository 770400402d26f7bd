// The one I/O thread of the process's ports: many ports open at once, each
// with its own timeouts and pending reads, served on its own; a port that
// closes with requests pending and its turns under way leaves the others
// working; the process holds one thread for all its ports and none once
// they have closed, and a port opened after that works; a child forked
// while ports are open has ports of its own.
//
// Every wait on a request here only looks at it (a wait of no time, in a
// bounded poll), so what completes it is the I/O loop, not a waiter
// serving the port in place.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zyvarn/zyvarn.h>
#include "common/runtime_probes.h"
#include "port_fixture.h"
#include "posix/port_engine.h"

using namespace zyvarn;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// The kernel may list a joined thread for a moment longer: the count once
// it has held still for a while.
int SettledThreads() {
  int n = LiveThreadCount();
  WaitUntil([&] {
    const int before = n;
    std::this_thread::sleep_for(20ms);
    n = LiveThreadCount();
    return n == before;
  });
  return n;
}

// Whether the count comes to `want` (a joined thread may linger a moment).
bool ThreadsReach(int want) {
  return WaitUntil([&] { return LiveThreadCount() == want; }, kPatience, 2ms);
}

// Completion seen by looking only (see above).
bool Completes(Request& r) {
  return WaitUntil([&] { return r.Signalled(0); }, kPatience, 1ms);
}

// A read on `h` into its own buffer.
struct PendingRead {
  explicit PendingRead(DWORD size) : buffer(size, '\0') {}
  // True when the read is pending; false when it failed or completed at
  // once (a test here starts only reads that must wait).
  bool Start(HANDLE h) {
    DWORD n = 0;
    if (Services().ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &request))
      return false;
    return Services().GetLastError() == ERROR_IO_PENDING;
  }
  // What it took, once complete (the bytes, or "<failed: error>").
  std::string Taken() {
    DWORD n = 0, error = 0;
    if (!request.Result(&n, &error)) return "<failed: " + std::to_string(error) + ">";
    return buffer.substr(0, n);
  }
  std::string buffer;
  Request request;
};

// A port on a fresh pty, configured as the component opens one.
struct PtyLine {
  PtyLine() : port(std::make_unique<OpenedPort>(pty.name)) {}
  bool ok() const { return pty.ok() && port->ok(); }
  PtyPair pty;
  std::unique_ptr<OpenedPort> port;
};

std::vector<std::unique_ptr<PtyLine>> OpenLines(int n) {
  std::vector<std::unique_ptr<PtyLine>> lines;
  for (int i = 0; i < n; ++i) lines.push_back(std::make_unique<PtyLine>());
  return lines;
}

}  // namespace

// --- Many ports at once ------------------------------------------------------------

// Each port has reads of its own kind pending at once, and each ends by its
// own rule with its own bytes: one waits for its count (its bytes come in
// two pieces), one ends at its total timeout with what came before it, one
// with the first bytes that arrive, and one, with nothing coming and no
// timeout, stays pending until it is cancelled. The loopback plug's
// timeout is served by the same loop.
TEST(SharedLoop, ManyPortsWithTheirOwnTimeoutsAndReadsAreEachServedOnTheirOwn) {
  enum class Kind { kCount, kTotal, kFirstBytes, kNever };
  struct Row {
    Kind kind;
    COMMTIMEOUTS timeouts;
    DWORD size;
  };
  const Row kinds[] = {
      {Kind::kCount, Timeouts(0, 0, 0), 8},
      {Kind::kTotal, Timeouts(0, 0, 40), 64},
      {Kind::kFirstBytes, Timeouts(MAXDWORD, MAXDWORD, 600000), 64},
      {Kind::kNever, Timeouts(0, 0, 0), 64},
  };
  constexpr int kPorts = 24;
  auto lines = OpenLines(kPorts);
  std::vector<std::unique_ptr<PendingRead>> reads;
  std::vector<std::string> sent(kPorts);
  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE("port " + std::to_string(i));
    ASSERT_TRUE(lines[i]->ok());
    const Row& row = kinds[i % 4];
    ASSERT_TRUE(lines[i]->port->SetTimeouts(row.timeouts));
    char tag[16];
    std::snprintf(tag, sizeof tag, "%c%02d", "ctfn"[i % 4], i);
    if (row.kind == Kind::kCount) sent[i] = std::string(tag) + "<%%%>";  // 8 bytes
    if (row.kind == Kind::kTotal) sent[i] = std::string(tag) + "..";
    if (row.kind == Kind::kFirstBytes) sent[i] = tag;
    // What comes before its read is what a total timeout ends it with,
    // however late the loop gets to the deadline.
    if (row.kind == Kind::kTotal) {
      ASSERT_TRUE(lines[i]->pty.Send(sent[i]));
      ASSERT_TRUE(lines[i]->port->WaitInQueue(static_cast<DWORD>(sent[i].size())));
    }
    reads.push_back(std::make_unique<PendingRead>(row.size));
    ASSERT_TRUE(reads.back()->Start(lines[i]->port->h()));
  }
  OpenedPort loop("loopback");
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(loop.SetTimeouts(Timeouts(0, 0, 30)));
  PendingRead plugRead(16);
  ASSERT_TRUE(plugRead.Start(loop.h()));

  // The far ends answer in the reverse order of the reads, the counted
  // reads' bytes in two pieces.
  for (int i = kPorts - 1; i >= 0; --i) {
    const Kind kind = kinds[i % 4].kind;
    if (kind == Kind::kCount) {
      ASSERT_TRUE(lines[i]->pty.Send(sent[i].substr(0, 3)));
    } else if (kind == Kind::kFirstBytes) {
      ASSERT_TRUE(lines[i]->pty.Send(sent[i]));
    }
  }
  for (int i = kPorts - 1; i >= 0; --i) {
    if (kinds[i % 4].kind == Kind::kCount) {
      ASSERT_TRUE(lines[i]->pty.Send(sent[i].substr(3)));
    }
  }

  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE("port " + std::to_string(i));
    const Kind kind = kinds[i % 4].kind;
    if (kind == Kind::kNever) continue;
    ASSERT_TRUE(Completes(reads[i]->request));
    const std::string got = reads[i]->Taken();
    if (kind == Kind::kFirstBytes) {
      // The first bytes to arrive: the piece may come in more than one.
      EXPECT_FALSE(got.empty());
      EXPECT_EQ(got, sent[i].substr(0, got.size()));
    } else {
      EXPECT_EQ(got, sent[i]);
    }
  }
  ASSERT_TRUE(Completes(plugRead.request));
  EXPECT_EQ(plugRead.Taken(), "");

  // Nothing came for these and they have no timeout: still pending, until
  // cancelled.
  for (int i = 0; i < kPorts; ++i) {
    if (kinds[i % 4].kind != Kind::kNever) continue;
    SCOPED_TRACE("port " + std::to_string(i));
    EXPECT_FALSE(reads[i]->request.Signalled(0));
    ASSERT_TRUE(Services().PurgeComm(lines[i]->port->h(), PURGE_RXABORT));
    ASSERT_TRUE(Completes(reads[i]->request));
    EXPECT_EQ(reads[i]->Taken(), "<failed: " + std::to_string(ERROR_OPERATION_ABORTED) + ">");
  }
}

// Every port's output goes out through the loop at once: writes that wait
// for room on each port finish as their far ends read.
TEST(SharedLoop, WritesWaitingForRoomOnManyPortsEachFinishWhenTheirFarEndReads) {
  constexpr int kPorts = 8;
  constexpr std::size_t kBytes = 256 * 1024;  // more than a pty holds
  auto lines = OpenLines(kPorts);
  std::vector<std::unique_ptr<Request>> writes;
  std::vector<std::string> data;
  for (int i = 0; i < kPorts; ++i) {
    ASSERT_TRUE(lines[i]->ok());
    // Each port's bytes of its own.
    const std::size_t skip = 61 * static_cast<std::size_t>(i);
    std::string bytes = Pattern(kBytes + skip).substr(skip);
    writes.push_back(std::make_unique<Request>());
    DWORD n = 0;
    ASSERT_FALSE(Services().WriteFile(lines[i]->port->h(), bytes.data(),
                                      static_cast<DWORD>(bytes.size()), &n, writes.back().get()));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    data.push_back(std::move(bytes));
  }
  // The far ends read one after another; each write ends with every byte,
  // in order.
  for (int i = kPorts - 1; i >= 0; --i) {
    SCOPED_TRACE("port " + std::to_string(i));
    EXPECT_EQ(lines[i]->pty.Receive(data[i].size()), data[i]);
    ASSERT_TRUE(Completes(*writes[i]));
    DWORD n = 0;
    EXPECT_TRUE(writes[i]->Result(&n));
    EXPECT_EQ(n, data[i].size());
  }
}

// --- A port that closes -------------------------------------------------------------

// Ports open and close again and again, each with a read and a wait
// pending and its far end flooding it, so the loop is busy with its turns
// as it closes; meanwhile other ports take a stream each. The closed ports'
// requests end as cancelled, and the others take every byte, in order, and
// keep their timeouts.
TEST(SharedLoop, PortsClosingWithRequestsPendingAndTurnsUnderWayLeaveTheOthersWorking) {
  constexpr int kKept = 4;
  constexpr std::size_t kStream = 64 * 1024;
  constexpr int kCycles = 40;
  auto kept = OpenLines(kKept);
  std::vector<std::unique_ptr<PendingRead>> streams;
  std::vector<std::string> expected;
  for (int i = 0; i < kKept; ++i) {
    ASSERT_TRUE(kept[i]->ok());
    ASSERT_TRUE(kept[i]->port->SetTimeouts(Timeouts(0, 0, 0)));  // for the whole stream
    streams.push_back(std::make_unique<PendingRead>(static_cast<DWORD>(kStream)));
    ASSERT_TRUE(streams.back()->Start(kept[i]->port->h()));
    expected.push_back(Pattern(kStream + 7 * static_cast<std::size_t>(i)).substr(7 * i));
  }
  // The kept ports' far ends write their streams in small pieces while the
  // other ports come and go.
  std::atomic<bool> feedFailed{false};
  std::thread feeder([&] {
    for (std::size_t at = 0; at < kStream && !feedFailed; at += 512)
      for (int i = 0; i < kKept; ++i)
        if (!kept[i]->pty.Send(expected[i].substr(at, 512))) feedFailed = true;
  });

  const std::string cancelled = "<failed: " + std::to_string(ERROR_OPERATION_ABORTED) + ">";
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    PtyPair pty({.raw = true, .nonBlockingMaster = true});
    ASSERT_TRUE(pty.ok());
    OpenedPort port(pty.name);
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.SetTimeouts(Timeouts(0, 0, 0)));
    // A wait for events a pty never raises, and a read larger than the
    // flood: both are pending when the port closes.
    ASSERT_TRUE(Services().SetCommMask(port.h(), EV_ERR | EV_BREAK));
    constexpr std::size_t kFlood = 512 * 1024;
    PendingRead read(2 * kFlood);
    ASSERT_TRUE(read.Start(port.h()));
    Request wait;
    DWORD mask = 0;
    ASSERT_FALSE(Services().WaitCommEvent(port.h(), &mask, &wait));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    // The flood keeps the loop in this port's turns; the port closes at a
    // point of the flood that moves on from cycle to cycle.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> flooded{0};
    std::thread flood([&] {
      const std::string chunk = Pattern(4096);
      while (!stop && flooded < kFlood) {
        const ssize_t n = write(pty.master, chunk.data(), chunk.size());
        if (n > 0) {
          flooded += static_cast<std::size_t>(n);
        } else {
          pollfd pfd{pty.master, POLLOUT, 0};
          poll(&pfd, 1, 10);
        }
      }
    });
    const std::size_t closeAt = 4096 + (kFlood / 2) * cycle / kCycles;
    WaitUntil([&] { return flooded >= closeAt; }, kPatience, 0ms);
    EXPECT_TRUE(port.Close());
    stop = true;
    flood.join();
    ASSERT_TRUE(read.request.Signalled(0)) << "Close returned with the read pending";
    ASSERT_TRUE(wait.Signalled(0)) << "Close returned with the wait pending";
    EXPECT_EQ(read.Taken(), cancelled);
    DWORD n = 0, error = 0;
    EXPECT_FALSE(wait.Result(&n, &error));
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  }

  feeder.join();
  ASSERT_FALSE(feedFailed);
  for (int i = 0; i < kKept; ++i) {
    SCOPED_TRACE("kept port " + std::to_string(i));
    ASSERT_TRUE(Completes(streams[i]->request));
    const std::string got = streams[i]->Taken();
    EXPECT_EQ(got.size(), kStream);
    EXPECT_TRUE(got == expected[i]) << "a byte was lost, changed or reordered";
    // The loop still keeps this port's timeouts and takes its input.
    ASSERT_TRUE(kept[i]->port->SetTimeouts(Timeouts(0, 0, 20)));
    PendingRead quiet(16);
    ASSERT_TRUE(quiet.Start(kept[i]->port->h()));
    ASSERT_TRUE(Completes(quiet.request));
    EXPECT_EQ(quiet.Taken(), "");
    ASSERT_TRUE(kept[i]->port->SetTimeouts(Timeouts(0, 0, 0)));
    PendingRead more(5);
    ASSERT_TRUE(more.Start(kept[i]->port->h()));
    ASSERT_TRUE(kept[i]->pty.Send("after"));
    ASSERT_TRUE(Completes(more.request));
    EXPECT_EQ(more.Taken(), "after");
  }
}

namespace {
// A medium whose turns the test can hold up: a turn that finds the gate
// shut waits in it (with the port's lock held, as a turn runs) until the
// test opens it, and notes whether the port's Close had already returned.
class GatedLine final : public PortEngine {
 public:
  static std::shared_ptr<GatedLine> Create(KernelObjects& objects) {
    std::shared_ptr<GatedLine> line(new GatedLine(objects));
    if (line->StartIo() != 0) return nullptr;
    return line;
  }
  ~GatedLine() override { Close(); }

  void Shut() {
    std::lock_guard lock(gate_);
    shut_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(gate_);
      shut_ = false;
    }
    changed_.notify_all();
  }
  // A turn waits in the gate now.
  bool Held() {
    return WaitUntil([&] {
      std::lock_guard lock(gate_);
      return holding_;
    });
  }
  void CloseReturned() { closeReturned_ = true; }
  bool TurnSawCloseReturned() const { return sawCloseReturned_; }
  // Gives the port a turn (a purge marks it due).
  bool AskForTurn() { return PurgeComm(0) != FALSE; }

 private:
  explicit GatedLine(KernelObjects& objects) : PortEngine(objects) {}

  DWORD SetupLocked(DWORD, DWORD) override { return 0; }
  DWORD ApplyLocked(const LineSettings&) override { return 0; }
  long ReadSomeLocked(char*, std::size_t) override { return 0; }
  long WriteSomeLocked(const char*, std::size_t) override { return 0; }
  DWORD QueuesLocked(DWORD* in, DWORD* out) override {
    *in = *out = 0;
    return 0;
  }
  DWORD TakeErrorsLocked(DWORD* ce) override {
    *ce = 0;
    return 0;
  }
  DWORD ModemStatusLocked(DWORD* ms) override {
    *ms = 0;
    return 0;
  }
  DWORD EscapeLocked(DWORD) override { return 0; }
  DWORD FlushLocked(bool, bool) override { return 0; }
  bool OutputDrainedLocked(Clock::duration*) override { return true; }
  void SawLocked(std::uint32_t) override {
    std::unique_lock lock(gate_);
    holding_ = shut_;
    changed_.wait(lock, [this] { return !shut_; });
    holding_ = false;
    if (closeReturned_) sawCloseReturned_ = true;
  }

  std::mutex gate_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool holding_ = false;
  std::atomic<bool> closeReturned_{false};
  std::atomic<bool> sawCloseReturned_{false};
};
}  // namespace

// Close waits for a turn the loop is in the middle of, and the loop goes
// on serving the other ports once that turn has ended.
TEST(SharedLoop, CloseDoesNotReturnWhileTheLoopIsInThePortsTurn) {
  KernelObjects objects;
  auto line = GatedLine::Create(objects);
  ASSERT_TRUE(line);
  OpenedPort other("loopback");
  ASSERT_TRUE(other.ok());

  line->Shut();
  ASSERT_TRUE(line->AskForTurn());
  ASSERT_TRUE(line->Held()) << "the port got no turn";
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    line->Close();
    line->CloseReturned();
    closed = true;
  });
  // A Close that did not wait would return meanwhile.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  line->Open();
  closer.join();
  EXPECT_FALSE(line->TurnSawCloseReturned()) << "Close returned while the turn ran";
  line.reset();

  ASSERT_TRUE(other.SetTimeouts(Timeouts(0, 0, 20)));
  PendingRead read(16);
  ASSERT_TRUE(read.Start(other.h()));
  ASSERT_TRUE(Completes(read.request));
  EXPECT_EQ(read.Taken(), "");
  ASSERT_TRUE(other.SetTimeouts(Timeouts(MAXDWORD, 0, 0)));
  EXPECT_EQ(other.WriteAll("echo"), 4u);
  EXPECT_EQ(other.ReadNow(), "echo");
}

// --- Threads ------------------------------------------------------------------------

// One I/O thread for all the ports of the process, started with the first
// and ended with the last: N ports through the services add one thread, N
// components N monitors and that one thread. Once all have closed the
// count is back where it was, and a port opened then works, its timeouts
// and input served by a new loop.
TEST(SharedLoop, TheProcessHoldsOneIoThreadForAllItsPortsAndNoneOnceTheyHaveClosed) {
  constexpr int kPorts = 12;
  const int baseline = SettledThreads();
  {
    auto lines = OpenLines(kPorts);
    for (auto& line : lines) ASSERT_TRUE(line->ok());
    EXPECT_TRUE(ThreadsReach(baseline + 1))
        << LiveThreadCount() - baseline << " threads for the ports";
  }
  EXPECT_TRUE(ThreadsReach(baseline)) << LiveThreadCount() - baseline << " threads left";
  {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<TZyvarn>> components;
    for (int i = 0; i < kPorts; ++i) {
      ptys.push_back(std::make_unique<PtyPair>());
      ASSERT_TRUE(ptys.back()->ok());
      components.push_back(std::make_unique<TZyvarn>(nullptr));
      components.back()->SetPort(ptys.back()->name);
      components.back()->SetSyncMethod(smNone);
      components.back()->Open();
      ASSERT_TRUE(components.back()->IsOpen());
    }
    EXPECT_TRUE(ThreadsReach(baseline + kPorts + 1))
        << LiveThreadCount() - baseline << " threads for " << kPorts << " components";
    components.clear();
  }
  EXPECT_TRUE(ThreadsReach(baseline)) << LiveThreadCount() - baseline << " threads left";

  PtyLine line;
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(ThreadsReach(baseline + 1));
  ASSERT_TRUE(line.port->SetTimeouts(Timeouts(0, 0, 20)));
  PendingRead quiet(16);
  ASSERT_TRUE(quiet.Start(line.port->h()));
  ASSERT_TRUE(Completes(quiet.request));
  EXPECT_EQ(quiet.Taken(), "");
  ASSERT_TRUE(line.port->SetTimeouts(Timeouts(0, 0, 0)));
  PendingRead read(5);
  ASSERT_TRUE(read.Start(line.port->h()));
  ASSERT_TRUE(line.pty.Send("again"));
  ASSERT_TRUE(Completes(read.request));
  EXPECT_EQ(read.Taken(), "again");
  EXPECT_EQ(line.port->WriteAll("back"), 4u);
  EXPECT_EQ(line.pty.Receive(4), "back");
}

// A child forked while the parent has ports open has no thread of the
// parent's loop: its own ports start a loop of their own, and the
// parent's ports are not disturbed by the child.
TEST(SharedLoop, AChildForkedWithPortsOpenServesPortsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#elif defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps its locks across a fork: a child forked
  // while another thread (the parent's loop) allocates or starts can find
  // one held for good.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads run";
#endif
  PtyLine parent;
  ASSERT_TRUE(parent.ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 served, 1 could not open, 2 a timeout not served, 3
    // input not served.
    int code = 0;
    {
      PtyLine own;
      if (!own.ok()) _exit(1);
      own.port->SetTimeouts(Timeouts(0, 0, 20));
      PendingRead quiet(16);
      if (!quiet.Start(own.port->h()) || !Completes(quiet.request) || quiet.Taken() != "") code = 2;
      own.port->SetTimeouts(Timeouts(0, 0, 0));
      PendingRead read(5);
      if (code == 0 && (!read.Start(own.port->h()) || !own.pty.Send("child") ||
                        !Completes(read.request) || read.Taken() != "child"))
        code = 3;
      if (code != 0) Services().PurgeComm(own.port->h(), PURGE_RXABORT);
      Completes(read.request);
    }
    _exit(code);
  }
  // The child's own waits are bounded by kPatience each.
  int status = 0;
  const bool ended =
      WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 4 * kPatience, 5ms);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 open failed, 2 timeout not served, 3 input not served";

  ASSERT_TRUE(parent.port->SetTimeouts(Timeouts(0, 0, 0)));
  PendingRead read(6);
  ASSERT_TRUE(read.Start(parent.port->h()));
  ASSERT_TRUE(parent.pty.Send("parent"));
  ASSERT_TRUE(Completes(read.request));
  EXPECT_EQ(read.Taken(), "parent");
}
