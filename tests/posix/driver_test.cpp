// The device layer against a driver that counts line errors and refuses
// rates, as a UART driver does. A pseudo-terminal has neither, so this
// suite gives one: the process's ioctl is replaced (the suite is its own
// executable), and for the pty slave under test TIOCGICOUNT answers from
// counters the test moves, and TCSETS2 keeps the previous rate for a rate
// above the "UART's" base, writing it back into the settings as the 8250
// driver does. A second driver has modem lines as well: TIOCMGET and
// TIOCMIWAIT answer from lines the test changes, and TIOCMIWAIT, like the
// kernel's, ends only on a change after it started. Every other request
// goes to the kernel.
//
// A driver counts an error before it queues the byte that came with it, so
// a test that moves a counter and then sends bytes plays what a UART does.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/serial.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "port_fixture.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
struct FakeDriver {
  std::atomic<dev_t> device{0};  // the pty slave it answers for; 0: none
  std::mutex mutex;
  serial_icounter_struct counters{};
  unsigned maxRate = 115200;
  int countRequests = 0;
  // Modem lines, when `lines` is set; TIOCMIWAIT sleeps on `wake`.
  bool lines = false;
  int in = 0;
  int out = 0;
  int wake = -1;
  bool waiting = false;
  int waits = 0;             // TIOCMIWAITs started
  pid_t watcher = 0;         // the thread that waits in TIOCMIWAIT
  bool watcherBack = false;  // its wait ended; its next look is due
  int gapChange = 0;         // lines to flip just after that look
  // New settings turn the modem-status interrupt off, as the 8250 driver
  // does; a TIOCMIWAIT that starts turns it on, and changes latched
  // meanwhile are counted then.
  bool interruptOff = false;
  int latched = 0;
  // A far end that changes lines as the port opens: `flipAtOpen` is
  // flipped just after the first look at the lines (the opener's), and a
  // look from any other thread (the watch's) waits while `holdWatch`.
  int flipAtOpen = 0;
  bool holdWatch = false;
  pid_t opener = 0;
  std::condition_variable released;

  bool Owns(int fd) {
    const dev_t d = device.load();
    if (d == 0) return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == d;
  }
  void Count(int serial_icounter_struct::*field) {
    std::lock_guard lock(mutex);
    ++(counters.*field);
  }
  // The far end flips input lines; a wait in TIOCMIWAIT hears of it.
  // A UART counts each change, but a ring only at the end of its pulse.
  void CountLocked(int bits) {
    if (bits & TIOCM_CTS) ++counters.cts;
    if (bits & TIOCM_DSR) ++counters.dsr;
    if (bits & TIOCM_CAR) ++counters.dcd;
    if ((bits & TIOCM_RNG) && !(in & TIOCM_RNG)) ++counters.rng;
  }
  void FlipLocked(int bits) {
    in ^= bits;
    if (interruptOff) {
      latched |= bits;
      return;
    }
    CountLocked(bits);
    if (waiting) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = write(wake, &one, sizeof one);
    }
  }
  void Flip(int bits) {
    std::lock_guard lock(mutex);
    FlipLocked(bits);
  }
  // As the kernel's wait does, it ends on a signal that comes at any time
  // after it starts: the signal is held back until the sleep takes it.
  int WaitForChange() {
    sigset_t urgent, before;
    sigemptyset(&urgent);
    sigaddset(&urgent, SIGURG);
    pthread_sigmask(SIG_BLOCK, &urgent, &before);
    struct Restore {
      sigset_t& mask;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    serial_icounter_struct start;
    {
      std::lock_guard lock(mutex);
      start = counters;
      waiting = true;
      ++waits;
      watcher = gettid();
      interruptOff = false;
      CountLocked(std::exchange(latched, 0));
    }
    for (;;) {
      pollfd p{wake, POLLIN, 0};
      {
        std::lock_guard lock(mutex);
        if (counters.cts != start.cts || counters.dsr != start.dsr || counters.dcd != start.dcd ||
            counters.rng != start.rng) {
          waiting = false;
          watcherBack = true;
          return 0;
        }
      }
      const int n = ppoll(&p, 1, nullptr, &before);
      if (n < 0) {
        std::lock_guard lock(mutex);
        waiting = false;
        return -1;  // errno EINTR: a signal, as for the kernel's wait
      }
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake, &count, sizeof count);
    }
  }
};

FakeDriver g_driver;

long Kernel(int fd, unsigned long request, void* arg) {
  return syscall(SYS_ioctl, fd, request, arg);
}
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (g_driver.Owns(fd)) {
    if (request == TIOCGICOUNT) {
      std::lock_guard lock(g_driver.mutex);
      ++g_driver.countRequests;
      std::memcpy(arg, &g_driver.counters, sizeof g_driver.counters);
      // A change just after the watcher's look, before its next wait.
      if (g_driver.watcherBack && gettid() == g_driver.watcher) {
        g_driver.watcherBack = false;
        if (g_driver.gapChange) g_driver.FlipLocked(std::exchange(g_driver.gapChange, 0));
      }
      return 0;
    }
    if (g_driver.lines) {
      if (request == TIOCMIWAIT) return g_driver.WaitForChange();
      std::unique_lock lock(g_driver.mutex);
      switch (request) {
        case TIOCMGET:
          if (gettid() != g_driver.opener)
            g_driver.released.wait(lock, [] { return !g_driver.holdWatch; });
          // Reading the lines takes the changes the UART latched; with its
          // interrupt off they are never counted (the 8250's rule).
          if (g_driver.interruptOff) g_driver.latched = 0;
          *static_cast<int*>(arg) = g_driver.in | g_driver.out;
          if (gettid() == g_driver.opener && g_driver.flipAtOpen)
            g_driver.FlipLocked(std::exchange(g_driver.flipAtOpen, 0));
          return 0;
        case TIOCMBIS: g_driver.out |= *static_cast<int*>(arg) & (TIOCM_DTR | TIOCM_RTS); return 0;
        case TIOCMBIC: g_driver.out &= ~*static_cast<int*>(arg); return 0;
        case TIOCMSET: g_driver.out = *static_cast<int*>(arg) & (TIOCM_DTR | TIOCM_RTS); return 0;
        default: break;
      }
    }
    if (request == TCSETS2) {
      if (g_driver.lines) {
        std::lock_guard lock(g_driver.mutex);
        g_driver.interruptOff = true;
      }
      termios2 t = *static_cast<const termios2*>(arg);
      if (t.c_ospeed > g_driver.maxRate) {
        termios2 old{};
        if (Kernel(fd, TCGETS2, &old) != 0) return -1;
        t.c_cflag = (t.c_cflag & ~CBAUD) | (old.c_cflag & CBAUD);
        t.c_ospeed = old.c_ospeed;
        t.c_ispeed = old.c_ispeed;
      }
      return static_cast<int>(Kernel(fd, request, &t));
    }
  }
  return static_cast<int>(Kernel(fd, request, arg));
}

namespace {
class CountingDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    struct stat st {};
    ASSERT_EQ(fstat(pty_.slave, &st), 0);
    {
      std::lock_guard lock(g_driver.mutex);
      g_driver.counters = {};
    }
    g_driver.device = st.st_rdev;
    port_ = std::make_unique<OpenedPort>(pty_.name);
    ASSERT_TRUE(port_->ok());
  }
  void TearDown() override {
    port_.reset();
    g_driver.device = 0;
  }
  HANDLE h() { return port_->h(); }
  bool Mask(DWORD mask) { return Services().SetCommMask(h(), mask) != FALSE; }
  // The events of the next wait (bounded); 0xDEAD when none came.
  DWORD NextEvents() {
    Request r;
    DWORD mask = 0;
    if (!Services().WaitCommEvent(h(), &mask, &r) && !r.Done()) {
      Services().SetCommMask(h(), 0);
      r.Done();
      return 0xDEAD;
    }
    return mask;
  }
  // Waits (bounded) until the line discipline holds n bytes, so that the
  // port's next look finds the input and the counters together.
  bool Queued(int n) {
    return WaitUntil([&] {
      int q = 0;
      return ioctl(pty_.slave, FIONREAD, &q) == 0 && q >= n;
    });
  }
  DWORD Errors() {
    DWORD errors = 0xDEAD;
    COMSTAT st{};
    if (!Services().ClearCommError(h(), &errors, &st)) return 0xBAD;
    return errors;
  }

  PtyPair pty_;
  std::unique_ptr<OpenedPort> port_;
};

constexpr DWORD kAll = EV_RXCHAR | EV_ERR | EV_BREAK;
}  // namespace

TEST_F(CountingDriver, ErrorsThatCameWithInputEndTheWaitWithIt) {
  struct Row {
    const char* what;
    int serial_icounter_struct::*counter;
    DWORD events, ce;
  } rows[] = {
      {"break", &serial_icounter_struct::brk, EV_RXCHAR | EV_ERR | EV_BREAK, CE_BREAK},
      {"overrun", &serial_icounter_struct::overrun, EV_RXCHAR | EV_ERR, CE_OVERRUN},
      {"framing error", &serial_icounter_struct::frame, EV_RXCHAR | EV_ERR, CE_FRAME},
      {"parity error", &serial_icounter_struct::parity, EV_RXCHAR | EV_ERR, CE_RXPARITY},
  };
  ASSERT_TRUE(Mask(kAll));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The wait is pending when the input comes, as the monitor's is.
    Request wait;
    DWORD events = 0;
    ASSERT_FALSE(Services().WaitCommEvent(h(), &events, &wait));
    ASSERT_EQ(Services().GetLastError(), DWORD{ERROR_IO_PENDING});
    g_driver.Count(r.counter);
    ASSERT_TRUE(pty_.Send("CD"));
    if (!wait.Done()) {
      Services().SetCommMask(h(), 0);
      ASSERT_TRUE(wait.Done());
    }
    // A look between the count and the bytes (the I/O thread waking for an
    // earlier edge, say) ends the wait with the error alone; the input then
    // ends the next one. The error never comes after its input.
    if (!(events & EV_RXCHAR)) events |= NextEvents();
    EXPECT_EQ(events, r.events) << "the error goes with its input, or before it";
    EXPECT_EQ(Errors(), r.ce);
    EXPECT_EQ(port_->ReadNow(), "CD");
  }
}

TEST_F(CountingDriver, AReceiveCountBetweenWaitsLeavesNewErrorsToTheirEvent) {
  // What the component's monitor does: a wait ends with EV_RXCHAR, the
  // receive handler asks for the queue length through ClearCommError and
  // drops its error bits, and only EV_ERR's handler reports errors. An
  // error counted in between must not go with the dropped bits.
  ASSERT_TRUE(Mask(kAll));
  ASSERT_TRUE(pty_.Send("AB"));
  ASSERT_EQ(NextEvents(), DWORD{EV_RXCHAR});
  g_driver.Count(&serial_icounter_struct::brk);
  ASSERT_TRUE(pty_.Send("CD"));
  ASSERT_TRUE(port_->WaitInQueue(4));
  EXPECT_EQ(Errors(), 0u) << "its EV_ERR has not been waited for";
  EXPECT_EQ(NextEvents(), kAll);
  EXPECT_EQ(Errors(), DWORD{CE_BREAK});
  EXPECT_EQ(Errors(), 0u) << "cleared by the previous call";
  EXPECT_EQ(port_->ReadNow(), "ABCD");
}

TEST_F(CountingDriver, WithoutEvErrInTheMaskClearCommErrorReportsAtOnce) {
  ASSERT_TRUE(Mask(EV_RXCHAR));
  g_driver.Count(&serial_icounter_struct::overrun);
  EXPECT_EQ(Errors(), DWORD{CE_OVERRUN});
  EXPECT_EQ(Errors(), 0u);
  // An error counted before the mask asked for EV_ERR has no event to wait
  // for; one counted after it waits for its event.
  g_driver.Count(&serial_icounter_struct::frame);
  ASSERT_TRUE(Mask(EV_ERR));
  EXPECT_EQ(Errors(), DWORD{CE_FRAME});
  g_driver.Count(&serial_icounter_struct::parity);
  EXPECT_EQ(Errors(), 0u) << "its EV_ERR is raised now and waits for a wait";
  EXPECT_EQ(NextEvents(), DWORD{EV_ERR});
  EXPECT_EQ(Errors(), DWORD{CE_RXPARITY});
}

TEST_F(CountingDriver, AnOverflowWhileNobodyReadsIsReported) {
  // The receive queue and the line discipline fill up and nobody reads: no
  // input can come any more, and the driver counts the bytes it drops.
  ASSERT_TRUE(Mask(kAll));
  const int flags = fcntl(pty_.master, F_GETFL);
  ASSERT_EQ(fcntl(pty_.master, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  std::size_t sent = 0;
  for (int round = 0; round < 4; ++round) {
    // What the kernel takes, then what the port's queue takes from it.
    for (ssize_t n; (n = write(pty_.master, block.data(), block.size())) > 0;)
      sent += static_cast<std::size_t>(n);
    port_->InQueue();
  }
  fcntl(pty_.master, F_SETFL, flags);
  ASSERT_GT(sent, 4096u);
  ASSERT_TRUE(port_->WaitInQueue(4096));
  ASSERT_NE(NextEvents() & EV_RXCHAR, 0u);  // what came so far
  // The wait is pending when the driver drops bytes.
  Request wait;
  DWORD events = 0;
  ASSERT_FALSE(Services().WaitCommEvent(h(), &events, &wait));
  ASSERT_EQ(Services().GetLastError(), DWORD{ERROR_IO_PENDING});
  // Whatever the start of the wait stirred has settled by then.
  EXPECT_FALSE(wait.Signalled(100));
  g_driver.Count(&serial_icounter_struct::buf_overrun);
  if (!wait.Done()) {
    Services().SetCommMask(h(), 0);
    ASSERT_TRUE(wait.Done());
  }
  EXPECT_EQ(events, DWORD{EV_ERR});
  EXPECT_EQ(Errors(), DWORD{CE_RXOVER});
}

TEST_F(CountingDriver, RatesTheDriverCannotMakeAreRefusedAndLeaveTheLine) {
  DCB dcb = LineDcb(14400, 7, EVENPARITY, ONESTOPBIT);
  ASSERT_TRUE(Services().SetCommState(h(), &dcb));
  for (DWORD rate : {128000u, 256000u}) {
    SCOPED_TRACE(rate);
    DCB fast = LineDcb(rate, 8, NOPARITY, TWOSTOPBITS);
    EXPECT_FALSE(Services().SetCommState(h(), &fast));
    EXPECT_EQ(Services().GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    termios2 t{};
    ASSERT_EQ(ioctl(pty_.slave, TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 14400u);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << "the settings before the refusal stay whole";
  }
  DCB top = LineDcb(115200);
  EXPECT_TRUE(Services().SetCommState(h(), &top));
}

namespace {
class ModemDriver : public CountingDriver {
 protected:
  void SetUp() override {
    wake_ = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake_, 0);
    {
      std::lock_guard lock(g_driver.mutex);
      g_driver.lines = true;
      g_driver.in = g_driver.out = 0;
      g_driver.wake = wake_;
      g_driver.waiting = g_driver.watcherBack = false;
      g_driver.gapChange = 0;
      g_driver.interruptOff = false;
      g_driver.latched = 0;
      g_driver.opener = gettid();
    }
    CountingDriver::SetUp();
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_driver.mutex);
      g_driver.holdWatch = false;
      g_driver.flipAtOpen = 0;
    }
    g_driver.released.notify_all();
    CountingDriver::TearDown();  // closing ends the watcher's wait
    std::lock_guard lock(g_driver.mutex);
    g_driver.lines = false;
    g_driver.wake = -1;
    close(wake_);
  }
  // The watcher waits, and has taken the signal that new settings send it
  // (the fixture's own, say): it waits in the same TIOCMIWAIT for a while.
  bool WatcherWaits() {
    auto now = [] {
      std::lock_guard lock(g_driver.mutex);
      return g_driver.waiting ? g_driver.waits : -1;
    };
    return WaitUntil([&] {
      const int before = now();
      if (before < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return now() == before;
    });
  }
  int wake_ = -1;
};
}  // namespace

TEST_F(ModemDriver, AChangeJustBeforeTheNextWaitIsReported) {
  ASSERT_TRUE(Mask(EV_CTS | EV_DSR));
  ASSERT_TRUE(WatcherWaits());
  {
    std::lock_guard lock(g_driver.mutex);
    g_driver.gapChange = TIOCM_DSR;  // comes while the watcher looks at CTS
  }
  g_driver.Flip(TIOCM_CTS);
  DWORD events = NextEvents();
  EXPECT_TRUE(events & EV_CTS) << events;
  if (!(events & EV_DSR)) events |= NextEvents();
  EXPECT_EQ(events, DWORD{EV_CTS | EV_DSR}) << "DSR changed after the last look";
  DWORD status = 0;
  ASSERT_TRUE(Services().GetCommModemStatus(h(), &status));
  EXPECT_EQ(status, DWORD{MS_CTS_ON | MS_DSR_ON});
}

TEST_F(ModemDriver, ChangesAfterNewSettingsAreReported) {
  ASSERT_TRUE(Mask(EV_DSR));
  ASSERT_TRUE(WatcherWaits());
  DCB dcb = LineDcb(19200);
  ASSERT_TRUE(Services().SetCommState(h(), &dcb));  // the interrupt goes off
  g_driver.Flip(TIOCM_DSR);
  EXPECT_EQ(NextEvents(), DWORD{EV_DSR});
  g_driver.Flip(TIOCM_DSR);
  EXPECT_EQ(NextEvents(), DWORD{EV_DSR});
}

TEST_F(ModemDriver, ARingPulseIsOneRing) {
  // The ring line rises with a CTS change, so the watch sees it high; the
  // UART counts the ring when the pulse ends.
  ASSERT_TRUE(Mask(EV_CTS | EV_RING));
  ASSERT_TRUE(WatcherWaits());
  g_driver.Flip(TIOCM_RNG | TIOCM_CTS);
  EXPECT_EQ(NextEvents(), DWORD{EV_CTS});
  g_driver.Flip(TIOCM_RNG);
  EXPECT_EQ(NextEvents(), DWORD{EV_RING});
  // Nothing more: the look 20 ms after the change finds no new ring.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Request r;
  DWORD mask = 0;
  EXPECT_FALSE(Services().WaitCommEvent(h(), &mask, &r));
  EXPECT_EQ(Services().GetLastError(), DWORD{ERROR_IO_PENDING});
  EXPECT_FALSE(r.Signalled(100)) << "events " << mask;
  Services().SetCommMask(h(), 0);
  EXPECT_TRUE(r.Done());
}

namespace {
// CTS rises as soon as the port has looked at its lines while opening,
// before its modem watch has run; the UART's modem interrupt is still off,
// so the driver counts nothing.
class ModemDriverAtOpen : public ModemDriver {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_driver.mutex);
      g_driver.flipAtOpen = TIOCM_CTS;
      g_driver.holdWatch = true;
    }
    ModemDriver::SetUp();
    {
      std::lock_guard lock(g_driver.mutex);
      g_driver.interruptOff = true;
    }
  }
};
}  // namespace

TEST_F(ModemDriverAtOpen, AChangeAsThePortOpensIsReported) {
  ASSERT_TRUE(Mask(EV_CTS));
  {
    std::lock_guard lock(g_driver.mutex);
    g_driver.holdWatch = false;  // the watch runs now
  }
  g_driver.released.notify_all();
  EXPECT_EQ(NextEvents(), DWORD{EV_CTS});
  DWORD status = 0;
  ASSERT_TRUE(Services().GetCommModemStatus(h(), &status));
  EXPECT_EQ(status, DWORD{MS_CTS_ON});
}
