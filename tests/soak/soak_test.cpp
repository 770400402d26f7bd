// Soak and fault tests of the whole component on real ptys, the loopback
// port and the simulated device.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zyvarn/vcl/application.h>
#include "common/bounded_wait.h"
#include "common/cpu_time.h"
#include "common/pty_pair.h"
#include "common/serve_until.h"
#include "common/watchdog.h"
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace {
using namespace std::chrono_literals;

std::size_t SoakBytes() {
  const char* env = std::getenv("ZV_SOAK_MIB");
  const long mib = env ? std::atol(env) : 256;
  return static_cast<std::size_t>(mib > 0 ? mib : 1) << 20;
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
int OpenFds() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

// The kernel may list a joined thread for a moment longer: a count that
// comes back to its baseline within a few seconds has come back.
int ThreadsSettledAt(int baseline) {
  int n = Threads();
  zvtest::WaitUntil([&] { return (n = Threads()) == baseline; }, std::chrono::seconds(5),
                    std::chrono::milliseconds(5));
  return n;
}

// The same pseudo-random stream on both sides: any byte lost, changed or
// reordered is seen at once, with its position.
class Pattern {
 public:
  char Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<char>(state_ >> 24);
  }
  void Fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = Next();
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

class Checker {
 public:
  // Main or monitor thread; returns false at the first mismatch.
  bool Take(const std::string& chunk) {
    for (char c : chunk) {
      if (c != expected_.Next()) {
        bad_ = true;
        return false;
      }
      ++count_;
    }
    return true;
  }
  std::size_t Count() const { return count_; }
  bool Bad() const { return bad_; }

 private:
  Pattern expected_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> bad_{false};
};

// The far end: raw from the start, and a master that never blocks, so a
// flood with nobody reading stops. The test keeps the slave open only until
// the port has it (DropSlave), so that the far end can vanish for real.
const zvtest::PtyPair::Options kFarEnd{.raw = true, .nonBlockingMaster = true};

// Writes `total` pattern bytes into fd from its own thread.
class Flood {
 public:
  Flood(int fd, std::size_t total) : thread_([this, fd, total] { Run(fd, total); }) {}
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Written() const { return written_; }

 private:
  void Run(int fd, std::size_t total) {
    Pattern p;
    std::string buf(64 * 1024, '\0');
    std::size_t off = 0, len = 0;
    while (!stop_ && written_ < total) {
      if (off == len) {
        len = std::min(buf.size(), total - written_);
        p.Fill(buf.data(), len);
        off = 0;
      }
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      ssize_t n = write(fd, buf.data() + off, len - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        written_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// Fails the test and ends Application->Run when the time is up.
class Watchdog : public zvtest::Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : zvtest::Watchdog(limit, [] { Application->Terminate(); }) {}
};

}  // namespace

// --- Integrity at volume -----------------------------------------------------------

class Volume : public ::testing::TestWithParam<TSyncMethod> {};

TEST_P(Volume, EveryByteFromAPtyArrivesInOrderThroughOnRxChar) {
  Application->Initialize();
  zvtest::PtyPair pty(kFarEnd);
  ASSERT_GE(pty.master, 0);
  const std::size_t total = SoakBytes();
  Checker check;
  std::atomic<bool> done{false};
  const bool mainLoop = GetParam() == smThreadSync;
  {
    TZyvarn port(nullptr);
    port.SetPort(pty.name);
    port.SetSyncMethod(GetParam());
    port.SetInBufSize(64 * 1024);
    port.OnRxChar = [&](TObject*, int count) {
      std::string s;
      port.ReadText(s, count);
      if (!check.Take(s) || check.Count() >= total) {
        done = true;
        if (mainLoop) Application->Terminate();
      }
    };
    port.Open();
    pty.DropSlave();
    Watchdog dog(300s);
    Flood flood(pty.master, total);
    if (mainLoop) {
      // The only test of this program that runs the main loop: a terminated
      // application stays terminated, and ctest runs each test on its own.
      Application->Run();
    } else {
      zvtest::WaitUntil([&] { return done || dog.Fired(); }, 300s, 5ms);
    }
    EXPECT_FALSE(dog.Fired()) << "received " << check.Count() << " of " << total;
    flood.Stop();
    port.Close();
  }
  EXPECT_FALSE(check.Bad()) << "a byte was lost, changed or reordered near " << check.Count();
  EXPECT_EQ(check.Count(), total);
}

INSTANTIATE_TEST_SUITE_P(SyncMethods, Volume, ::testing::Values(smThreadSync, smNone),
                         [](const auto& info) {
                           return info.param == smThreadSync ? "ThreadSync" : "None";
                         });

TEST(Volume, EveryByteThroughTheLoopbackPortComesBackInOrder) {
  const std::size_t total = SoakBytes();
  Checker check;
  TZyvarn port(nullptr);
  port.SetPort("loopback");
  port.SetSyncMethod(smNone);
  port.SetInBufSize(64 * 1024);
  std::atomic<bool> done{false};
  port.OnRxChar = [&](TObject*, int count) {
    std::string s;
    port.ReadText(s, count);
    if (!check.Take(s) || check.Count() >= total) done = true;
  };
  port.Open();
  Pattern p;
  std::string chunk(4096, '\0');
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (std::size_t sent = 0; sent < total && !check.Bad();) {
    const std::size_t n = std::min(chunk.size(), total - sent);
    chunk.resize(n);
    p.Fill(chunk.data(), n);
    ASSERT_EQ(port.WriteText(chunk), static_cast<std::int32_t>(n))
        << "the write timed out at " << sent;
    sent += n;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  zvtest::WaitUntil([&] { return done.load(); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    2ms);
  port.Close();
  EXPECT_FALSE(check.Bad()) << "near byte " << check.Count();
  EXPECT_EQ(check.Count(), total);
}

// --- Churn -----------------------------------------------------------------------------

TEST(Churn, AThousandOpenCloseCyclesUnderFloodComeBackToBaseline) {
  Application->Initialize();
  Watchdog dog(300s);
  zvtest::PtyPair pty(kFarEnd);
  ASSERT_GE(pty.master, 0);
  const int fds = OpenFds(), threads = Threads();
  std::atomic<long> received{0};
  {
    // The far end floods the port and drains whatever comes back.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      while (!stop) {
        pollfd pfd{pty.master, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
          char buf[4096];
          if (read(pty.master, buf, sizeof buf) < 0 && errno != EAGAIN) break;
        }
      }
    });
    Flood flood(pty.master, ~std::size_t{0} >> 1);
    for (int i = 0; i < 1000 && !dog.Fired(); ++i) {
      TZyvarn port(nullptr);
      port.SetPort(pty.name);
      port.SetSyncMethod(i % 3 == 0 ? smNone : i % 3 == 1 ? smThreadSync : smWindowSync);
      port.OnRxChar = [&](TObject*, int count) {
        std::string s;
        received += port.ReadText(s, count);
      };
      port.Open();
      if (i % 10 == 0) {
        // Now and then, stay open until the flood has been delivered.
        const long before = received;
        zvtest::ServeUntil([&] { return received != before; }, 10s);
        EXPECT_GT(received.load(), before) << "cycle " << i;
      } else if (i % 2) {
        Application->ProcessMessages();
      }
      port.Close();
    }
    flood.Stop();
    stop = true;
    drain.join();
  }
  EXPECT_FALSE(dog.Fired()) << "open/close churn hung";
  Application->ProcessMessages();
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(ThreadsSettledAt(threads), threads);
}

// --- The far end vanishes ----------------------------------------------------------------

class Vanish : public ::testing::TestWithParam<TSyncMethod> {};

TEST_P(Vanish, MidStreamRepeatedlyWithoutCrashSpinOrLeak) {
  Application->Initialize();
  // Under smWindowSync a failed delivery is shown; here it is only counted.
  std::atomic<int> shown{0};
  Application->SetShowExceptionHook([&](const Exception&) { ++shown; });
  const int fds = OpenFds(), threads = Threads();
  for (int round = 0; round < 20; ++round) {
    zvtest::PtyPair pty(kFarEnd);
    ASSERT_GE(pty.master, 0);
    std::atomic<long> received{0};
    auto* port = new TZyvarn(nullptr);
    port->SetPort(pty.name);
    port->SetSyncMethod(GetParam());
    port->OnRxChar = [&, port](TObject*, int count) {
      std::string s;
      received += port->ReadText(s, count);
    };
    port->Open();
    pty.DropSlave();
    {
      Flood flood(pty.master, 1 << 20);
      zvtest::ServeUntil([&] { return received >= 1000; }, 2s);
      flood.Stop();
    }
    pty.CloseMaster();  // the far end goes away in the middle of the stream
    const zvtest::CpuMeter meter;
    for (int i = 0; i < 20; ++i) {
      Application->ProcessMessages();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(meter.Taken().Share(), 0.5) << "something spins after the far end vanished";
    // Closing either raises (the lines cannot be lowered any more) or not;
    // either way the destructor releases everything.
    try {
      port->Close();
    } catch (const EComPort&) {
    }
    delete port;
  }
  Application->ProcessMessages();
  Application->SetShowExceptionHook(nullptr);
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(ThreadsSettledAt(threads), threads);
  if (GetParam() != smWindowSync) {
    EXPECT_EQ(shown.load(), 0) << "only window delivery shows errors";
  }
}

INSTANTIATE_TEST_SUITE_P(SyncMethods, Vanish, ::testing::Values(smThreadSync, smWindowSync, smNone),
                         [](const auto& info) {
                           return info.param == smThreadSync   ? "ThreadSync"
                                  : info.param == smWindowSync ? "WindowSync"
                                                               : "None";
                         });

// --- Close while a delivery is pending -------------------------------------------------------

TEST(PendingDelivery, CloseCompletesAThousandTimes) {
  Application->Initialize();
  SimComm sim;
  Watchdog dog(300s);
  const int threads = Threads();
  int delivered = 0;
  for (int i = 0; i < 1000 && !dog.Fired(); ++i) {
    TZyvarn port(nullptr, &sim);
    port.SetSyncMethod(i % 2 ? smThreadSync : smWindowSync);
    port.OnRxChar = [&](TObject*, int count) {
      std::string s;
      port.ReadText(s, count);
      ++delivered;
    };
    port.Open();
    const std::size_t before = sim.CountOf("GetOverlappedResult");
    sim.Feed("x");
    // Wait until the monitor has taken the event and is handing it over.
    zvtest::WaitUntil([&] { return sim.CountOf("GetOverlappedResult") != before; }, 10s, 0ms);
    port.Close();
    EXPECT_EQ(port.Monitor(), nullptr);
    sim.ClearCalls();
  }
  EXPECT_FALSE(dog.Fired()) << "Close hung with a delivery pending";
  EXPECT_EQ(ThreadsSettledAt(threads), threads) << "every monitor thread has ended";
  EXPECT_EQ(sim.LiveHandles(), 0u);
  EXPECT_GT(delivered, 0);
}

// --- A write waiting on a blocked far end ---------------------------------------------------

// The terminal's own situation: the far end floods the port and reads
// nothing, while the main thread sends with a 100 ms write timeout. The
// main thread is held in WriteText, so the deliveries wait and nothing
// reads; the receive queue fills and the far end blocks. Nothing can move
// until the write times out, so the port must sleep.
class BlockedFarEnd : public ::testing::TestWithParam<TSyncMethod> {};

TEST_P(BlockedFarEnd, WritesThatWaitCostNoProcessorTime) {
  Application->Initialize();
  zvtest::PtyPair pty(kFarEnd);
  ASSERT_GE(pty.master, 0);
  std::atomic<long> received{0};
  {
    TZyvarn port(nullptr);
    port.SetPort(pty.name);
    port.SetSyncMethod(GetParam());
    port.Timeouts()->SetWriteTotalMultiplier(0);
    port.Timeouts()->SetWriteTotalConstant(100);
    port.OnRxChar = [&](TObject*, int count) {
      std::string s;
      received += port.ReadText(s, count);
    };
    port.Open();
    pty.DropSlave();
    Watchdog dog(120s);
    Flood flood(pty.master, ~std::size_t{0} >> 1);
    const std::string chunk(64 * 1024, 'w');
    int writes = 0, waited = 0;
    const zvtest::CpuMeter meter;
    zvtest::RepeatFor(5s, [&] {
      if (dog.Fired()) return false;
      ++writes;
      if (port.WriteText(chunk) < static_cast<std::int32_t>(chunk.size())) ++waited;
      return true;
    });
    const auto use = meter.Taken();
    EXPECT_GT(waited, 0) << "no write ever waited: the scenario did not arise";
    EXPECT_LT(use.Share(), 0.1) << use.cpuSeconds << " s of processor time in " << use.wallSeconds
                                << " s, " << writes << " writes of which " << waited
                                << " timed out";
    flood.Stop();
    for (int i = 0; i < 10; ++i) {
      Application->ProcessMessages();
      std::this_thread::sleep_for(5ms);
    }
    port.Close();
    EXPECT_FALSE(dog.Fired());
  }
}

INSTANTIATE_TEST_SUITE_P(SyncMethods, BlockedFarEnd, ::testing::Values(smThreadSync, smWindowSync),
                         [](const auto& info) {
                           return info.param == smThreadSync ? "ThreadSync" : "WindowSync";
                         });

// --- Bad input ----------------------------------------------------------------------------------

TEST(BadInput, PortNamesThatLeaveTheDeviceFolderNameNoDevice) {
  const std::string names[] = {"",
                               "../etc/passwd",
                               "/etc/passwd",
                               "pts/../../etc/passwd",
                               "./../tmp",
                               std::string(5000, 'a'),
                               std::string("null\0", 5),
                               std::string("pts/0\0/../../etc", 16),
                               "loopback/../../etc/passwd"};
  const int fds = OpenFds();
  for (const auto& name : names) {
    TZyvarn port(nullptr);
    port.SetPort(name);
    try {
      port.Open();
      ADD_FAILURE() << "opened " << name.substr(0, 40);
    } catch (const EComPort& e) {
      EXPECT_EQ(e.Message(), ComMessage(1)) << name.substr(0, 40);
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(OpenFds(), fds) << name.substr(0, 40);
  }
}

TEST(BadInput, DevicesThatAreNotSerialTerminalsNameNoPort) {
  // The caller's own terminal, the pty multiplexer and plain character
  // devices: none is a port, so each reads as a missing one.
  const char* names[] = {"null", "zero", "full", "random", "tty", "ptmx", "pts/ptmx"};
  const int fds = OpenFds();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TZyvarn port(nullptr);
    port.SetPort(name);
    try {
      port.Open();
      ADD_FAILURE() << "opened as a serial port";
    } catch (const EComPort& e) {
      EXPECT_EQ(e.Message(), ComMessage(1));
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(OpenFds(), fds);
  }
}

// Capacity: a thousand ports in the address space of a 32-bit process. A
// child process is held to 2 GiB of address space and opens 1,024 ports on
// ptys, each with its monitor (and the process with its one I/O thread). Thread stacks of the
// system's default size (8 MiB on most Linux systems) would use the space up
// after some 120 ports. glibc reserves 64 MiB for each malloc arena in a
// 64-bit process (1 MiB in a 32-bit one), so the child keeps to one arena:
// what is counted is what the ports themselves reserve.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Capacity, AThousandPortsOpenInTheAddressSpaceOfA32BitProcess) {
  constexpr int kPorts = 1024;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mallopt(M_ARENA_MAX, 1);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 8 * kPorts) _exit(2);  // cannot be tried here
    const rlimit space{rlim_t{2} << 30, rlim_t{2} << 30};
    if (setrlimit(RLIMIT_AS, &space) != 0) _exit(3);
    std::vector<std::unique_ptr<zvtest::PtyPair>> ptys;
    std::vector<std::unique_ptr<TZyvarn>> ports;
    for (int i = 0; i < kPorts; ++i) {
      auto pty = std::make_unique<zvtest::PtyPair>();
      if (!pty->ok()) _exit(4);
      auto port = std::make_unique<TZyvarn>(nullptr);
      port->SetPort(pty->name);
      port->SetSyncMethod(smNone);
      try {
        port->Open();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "port %d: %s\n", i + 1, e.what());
        _exit(1);
      }
      ptys.push_back(std::move(pty));
      ports.push_back(std::move(port));
    }
    ports.clear();  // every port closes again
    _exit(0);
  }
  int status = 0;
  const bool ended = zvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                       std::chrono::minutes(3));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 4)
    GTEST_SKIP() << "this machine gives too few descriptors or ptys";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 = an Open failed (see its message above)";
}
#endif
