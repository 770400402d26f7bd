// TtyPort: a terminal device as a port, its bytes, errors and modem lines.
#include "tty_port.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "device_node.h"
#include "posix_errors.h"
#include "tty_settings.h"

namespace zyvarn {

namespace {
constexpr int kModemSignal = SIGURG;
// How long after a change of the modem lines they are looked at again.
constexpr long kRelookNs = 20'000'000;
// How often the error counters are looked at while the receive queue is full.
constexpr int kFullLookMs = 200;

bool NoModemControl(int e) { return e == ENOTTY || e == EINVAL; }

void NoOp(int) {}

// The modem thread is stopped by interrupting TIOCMIWAIT with a signal. The
// handler does nothing; it exists so the signal interrupts instead of being
// discarded. A handler the program installed itself is left in place.
void InstallModemSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(kModemSignal, nullptr, &old) != 0) return;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = NoOp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the ioctl must return EINTR
    sigaction(kModemSignal, &sa, nullptr);
  });
}

// EV_ERR (and EV_BREAK) for the line errors counted from `was` to `now`.
DWORD ErrorEvents(const serial_icounter_struct& was, const serial_icounter_struct& now) {
  DWORD ev = 0;
  if (now.frame != was.frame || now.parity != was.parity || now.overrun != was.overrun ||
      now.buf_overrun != was.buf_overrun || now.brk != was.brk)
    ev |= EV_ERR;
  if (now.brk != was.brk) ev |= EV_BREAK;
  return ev;
}

// The input mode marks what is not data (tty_settings.h): 0xFF 0x00 0x00 a
// break, 0xFF 0x00 c a byte c received with an error, and 0xFF 0xFF a 0xFF
// byte. Takes the marks out of data[0, n) in place; *state carries a mark
// that a read cut (1: after 0xFF, 2: after 0xFF 0x00). The new length.
std::size_t TakeMarks(char* data, std::size_t n, int* state) {
  if (*state == 0 && !std::memchr(data, 0xFF, n)) return n;
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    switch (*state) {
      case 0:
        if (c == 0xFF) *state = 1;
        else data[out++] = static_cast<char>(c);
        break;
      case 1:
        // 0xFF followed by anything but 0xFF or 0x00 is not made by the
        // line discipline; the byte after it is kept.
        *state = c == 0x00 ? 2 : 0;
        if (c != 0x00) data[out++] = static_cast<char>(c);
        break;
      default:
        *state = 0;
        if (c != 0x00) data[out++] = static_cast<char>(c);  // a byte with an error, as it came
        break;
    }
  }
  return out;
}

DWORD ModemBits(int tiocm) {
  DWORD ms = 0;
  if (tiocm & TIOCM_CTS) ms |= MS_CTS_ON;
  if (tiocm & TIOCM_DSR) ms |= MS_DSR_ON;
  if (tiocm & TIOCM_RNG) ms |= MS_RING_ON;
  if (tiocm & TIOCM_CAR) ms |= MS_RLSD_ON;
  return ms;
}
}  // namespace

std::shared_ptr<TtyPort> TtyPort::Create(KernelObjects& objects, int fd, DWORD* error) {
  if (int e = PrepareTerminal(fd)) {
    ReleaseDeviceNode(fd);
    *error = NotedOpenPhaseError(e);
    return nullptr;
  }
  // A Windows port opens with empty queues; input left from before is
  // dropped.
  FlushTerminal(fd, true, false);
  // The device's descriptor is watched by the process's I/O loop, for
  // input at first (edge-triggered), until the first round settles it.
  constexpr std::uint32_t kFirstWatch = EPOLLIN | EPOLLET;

  std::shared_ptr<TtyPort> port(new TtyPort(objects, fd));
  {
    std::lock_guard lock(port->mutex_);
    port->epollEvents_ = kFirstWatch;
    int tiocm = 0;
    port->modemLines_ = ioctl(fd, TIOCMGET, &tiocm) == 0;
    // The lines as the port opens: the modem watch starts from them, so a
    // change made as soon as the open returns, before the watch's thread
    // has run, is one.
    port->modemOpened_ = tiocm;
    serial_icounter_struct counters{};
    port->counters_ = ioctl(fd, TIOCGICOUNT, &counters) == 0;
    port->seen_ = port->reported_ = port->taken_ = counters;
    port->modemOpenedCounts_ = counters;
  }
  // A port that cannot join the loop (its thread cannot be made, its
  // descriptor not watched) is closed again (its destructor releases the
  // device) and the open fails.
  if (DWORD e = port->StartIo(fd, kFirstWatch)) {
    *error = e;
    return nullptr;
  }
  if (port->modemLines_) {
    InstallModemSignal();
    if (!port->modem_.Start(PortThread::kModemStack, [p = port.get()] { p->ModemWatch(); })) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }
  return port;
}

TtyPort::TtyPort(KernelObjects& objects, int fd) : PortEngine(objects), fd_(fd) {}

TtyPort::~TtyPort() { Close(); }

DWORD TtyPort::MapErrnoMarkingGoneLocked(int e) {
  NoteSystemError(static_cast<DWORD>(e));
  const PortError error = PortPhaseError(e);
  if (error.gone) DeviceGoneLocked();
  return error.code;
}

DWORD TtyPort::SetupLocked(DWORD, DWORD) {
  // The kernel's queues have fixed sizes; the receive size is kept by the
  // engine for EV_RX80FULL. The device must still answer.
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) != 0) return MapErrnoMarkingGoneLocked(errno);
  return 0;
}

DWORD TtyPort::ApplyLocked(const LineSettings& s) {
  if (int e = ApplyTerminal(fd_, s)) return MapErrnoMarkingGoneLocked(e);
  settings_ = s;
  if (modemLines_) {
    // A UART driver turns its modem-status interrupts off with new settings
    // (the 8250's does unless CTS flow is on), and only a TIOCMIWAIT that
    // starts turns them on again: the watch starts its wait anew.
    if (modem_.Running()) pthread_kill(modem_.Handle(), kModemSignal);
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (ioctl(fd_, s.dtr == LineSettings::Line::kOn ? TIOCMBIS : TIOCMBIC, &dtr) != 0 &&
        !NoModemControl(errno))
      return MapErrnoMarkingGoneLocked(errno);
    if (ioctl(fd_, s.rts == LineSettings::Line::kOn ? TIOCMBIS : TIOCMBIC, &rts) != 0 &&
        !NoModemControl(errno))
      return MapErrnoMarkingGoneLocked(errno);
  }
  return 0;
}

long TtyPort::ReadSomeLocked(char* buffer, std::size_t count) {
  if (count == 0) return 0;
  // Input already taken from the device goes first; it has been reported.
  if (const std::size_t held = HeldLocked()) {
    const std::size_t k = std::min(count, held);
    std::memcpy(buffer, held_.data() + heldBegin_, k);
    heldBegin_ += k;
    if (heldBegin_ == heldEnd_) heldBegin_ = heldEnd_ = 0;
    return static_cast<long>(k);
  }
  for (;;) {
    const ssize_t n = read(fd_, buffer, count);
    if (n > 0) {
      const std::size_t k = TakeMarks(buffer, static_cast<std::size_t>(n), &mark_);
      // Marks alone filled the buffer: more may follow.
      if (k == 0 && static_cast<std::size_t>(n) == count) continue;
      if (k > 0) idlePoll_ = false;
      // Bytes nobody has seen yet arrived just now.
      InputArrivedLocked(0, k, LineErrorEventsLocked());
      return static_cast<long>(k);
    }
    if (n == 0) return -1;  // end of file on a terminal: it has hung up
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
  }
}

std::size_t TtyPort::PullLocked() {
  const std::size_t cap = std::max<std::size_t>(ReceiveSizeLocked(), kHeldLeast);
  if (held_.size() < cap) held_.resize(cap);
  if (heldBegin_ > 0) {
    std::memmove(held_.data(), held_.data() + heldBegin_, heldEnd_ - heldBegin_);
    heldEnd_ -= heldBegin_;
    heldBegin_ = 0;
  }
  std::size_t raw = 0;
  bool empty = false;  // a read found nothing more
  while (heldEnd_ < cap) {
    const std::size_t room = cap - heldEnd_;
    const ssize_t n = read(fd_, held_.data() + heldEnd_, room);
    if (n == 0) {
      DeviceGoneLocked();  // end of file on a terminal: it has hung up
      break;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) MapErrnoMarkingGoneLocked(errno);
      empty = errno == EAGAIN;
      break;
    }
    raw += static_cast<std::size_t>(n);
    heldEnd_ += TakeMarks(held_.data() + heldEnd_, static_cast<std::size_t>(n), &mark_);
    if (static_cast<std::size_t>(n) < room) {
      empty = true;  // the device has no more now
      break;
    }
  }
  backlog_ = heldEnd_ >= cap;
  drainedLook_ = empty && !backlog_ && !Gone();
  if (drainedLook_) drainedAt_ = Clock::now();
  return raw;
}

long TtyPort::WriteSomeLocked(const char* buffer, std::size_t count) {
  // A full output queue stays full until the device reports room; trying
  // again meanwhile only stirs the far side of a pty (see the header).
  if (count == 0 || outputFull_) return 0;
  const ssize_t n = write(fd_, buffer, count);
  if (n > 0) outputQueued_ = true;
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN) outputFull_ = true;
  if (errno == EAGAIN || errno == EINTR) return 0;
  return -1;
}

DWORD TtyPort::TakeInputLocked() {
  // The receive count that follows the look which found the device empty
  // -- a handler counting what the wait that woke it brought -- takes that
  // look as current: read again so soon, the device nearly always has
  // nothing, and a byte that did come meanwhile is no later to the caller
  // than one a UART still holds in its FIFO. It is counted, with its
  // EV_RXCHAR, by the next look (the next count, or the next wait's
  // waiter, whose poll finds it at once). Only held bytes are trusted so:
  // once they are gone, a read may have taken from the device itself.
  if (drainedLook_ && HeldLocked() > 0 && Clock::now() - drainedAt_ < kDrainedLookHolds) {
    drainedLook_ = false;
    return 0;
  }
  // Bytes taken here have arrived: their EV_RXCHAR is due now, not when
  // the I/O thread gets round to the edge.
  ObserveInputLocked();
  return Gone() ? ERROR_BAD_COMMAND : 0;
}

DWORD TtyPort::QueuesLocked(DWORD* inQueue, DWORD* outQueue) {
  int out = 0;
  // What the device still holds beyond the held bytes is counted as it
  // stands (marks included).
  int more = 0;
  if (backlog_ && ioctl(fd_, FIONREAD, &more) != 0) more = 0;
  // Only our own writes fill the output queue (the port is opened
  // exclusively, without echo), so once it was seen empty it stays empty
  // until the next write, and is not asked again.
  if (outputQueued_) {
    if (ioctl(fd_, TIOCOUTQ, &out) != 0) out = 0;
    if (out <= 0) outputQueued_ = false;
  }
  *inQueue = static_cast<DWORD>(HeldLocked() + static_cast<std::size_t>(std::max(more, 0)));
  *outQueue = static_cast<DWORD>(std::max(out, 0));
  return 0;
}

DWORD TtyPort::TakeErrorsLocked(DWORD* ceBits) {
  *ceBits = 0;
  if (!counters_) return 0;
  serial_icounter_struct now{};
  if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return MapErrnoMarkingGoneLocked(errno);
  // Errors whose EV_ERR a caller is still to hear of wait for it. Those
  // counted since the last look are raised now, and left to whoever hears
  // of them: the wait their event ends, or a later call.
  if (WatchesErrorsLocked()) {
    const serial_icounter_struct heard = taken_;
    const DWORD ev = ErrorEvents(seen_, now);
    seen_ = now;
    RaiseEventsLocked(ev);
    now = heard;
  }
  // The counters only grow; a field behind the last report (taken_ lags
  // what a call without EV_ERR in the mask read) holds nothing new.
  auto grew = [](int was, int is) { return is > was; };
  if (grew(reported_.frame, now.frame)) *ceBits |= CE_FRAME;
  if (grew(reported_.parity, now.parity)) *ceBits |= CE_RXPARITY;
  if (grew(reported_.overrun, now.overrun)) *ceBits |= CE_OVERRUN;
  if (grew(reported_.brk, now.brk)) *ceBits |= CE_BREAK;
  if (grew(reported_.buf_overrun, now.buf_overrun)) *ceBits |= CE_RXOVER;
  auto later = [](int& was, int is) { was = std::max(was, is); };
  later(reported_.frame, now.frame);
  later(reported_.parity, now.parity);
  later(reported_.overrun, now.overrun);
  later(reported_.brk, now.brk);
  later(reported_.buf_overrun, now.buf_overrun);
  return 0;
}

DWORD TtyPort::ModemStatusLocked(DWORD* msBits) {
  *msBits = 0;
  if (!modemLines_) return 0;
  int tiocm = 0;
  if (ioctl(fd_, TIOCMGET, &tiocm) != 0)
    return NoModemControl(errno) ? 0 : MapErrnoMarkingGoneLocked(errno);
  *msBits = ModemBits(tiocm);
  return 0;
}

DWORD TtyPort::EscapeLocked(DWORD func) {
  int r = 0;
  switch (func) {
    case SETRTS:
    case CLRRTS:
    case SETDTR:
    case CLRDTR: {
      if (!modemLines_) return 0;
      int bit = (func == SETRTS || func == CLRRTS) ? TIOCM_RTS : TIOCM_DTR;
      r = ioctl(fd_, (func == SETRTS || func == SETDTR) ? TIOCMBIS : TIOCMBIC, &bit);
      if (r != 0 && NoModemControl(errno)) return 0;
      break;
    }
    case SETBREAK: r = ioctl(fd_, TIOCSBRK); break;
    case CLRBREAK: r = ioctl(fd_, TIOCCBRK); break;
    case SETXOFF:
    case SETXON:
      if (int e = SuspendOutput(fd_, func == SETXOFF)) {
        errno = e;
        r = -1;
      }
      if (func == SETXON) {
        // Held output may move again.
        outputFull_ = false;
        WakeLocked();
      }
      break;
    default: return ERROR_INVALID_PARAMETER;
  }
  return r == 0 ? 0 : MapErrnoMarkingGoneLocked(errno);
}

DWORD TtyPort::FlushLocked(bool input, bool output) {
  if (int e = FlushTerminal(fd_, input, output)) return MapErrnoMarkingGoneLocked(e);
  if (input) {
    heldBegin_ = heldEnd_ = 0;
    mark_ = 0;
    backlog_ = false;
  }
  // Not every driver reports the room a flush makes.
  if (output) outputFull_ = false;
  return 0;
}

bool TtyPort::OutputDrainedLocked(Clock::duration* recheck) {
  int out = 0;
  if (ioctl(fd_, TIOCOUTQ, &out) != 0 || out <= 0) {
    outputQueued_ = false;
    return true;
  }
  // Look again when the queued bytes should be on the line.
  const int bits = 1 + settings_.byteSize + (settings_.parity != NOPARITY) + settings_.stopBits;
  const auto us = std::uint64_t{static_cast<unsigned>(out)} * bits * 1000000u /
                  std::max<DWORD>(settings_.rate, 1);
  *recheck =
      std::clamp<Clock::duration>(std::chrono::microseconds(us) + std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1), std::chrono::milliseconds(500));
  return false;
}

DWORD TtyPort::LineErrorEventsLocked() {
  if (!counters_) return 0;
  serial_icounter_struct now{};
  if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
  const DWORD ev = ErrorEvents(seen_, now);
  seen_ = now;
  return ev;
}

bool TtyPort::WatchesErrorsLocked() const { return (EventMaskLocked() & EV_ERR) != 0; }

void TtyPort::ErrorEventTakenLocked() { taken_ = seen_; }

std::size_t TtyPort::ObserveInputLocked() {
  const std::size_t before = HeldLocked();
  const std::size_t raw = PullLocked();
  if (Gone()) return raw;
  const std::size_t after = HeldLocked();
  if (after > before) idlePoll_ = false;
  // The driver counts a line error before it queues the byte that came
  // with it, so the counters read after the input hold the errors of every
  // byte taken, and one batch carries both. A break alone leaves only its
  // mark, and its EV_ERR goes alone.
  InputArrivedLocked(before, after, LineErrorEventsLocked());
  return raw;
}

PortEngine::Deadline TtyPort::NextTurnLocked(Deadline next) {
  // While the receive queue is full and nobody reads, no input can come to
  // give the port a turn, but the driver goes on counting what it drops:
  // its counters are looked at every so often, so the overflow is reported.
  lookFull_ = backlog_ && counters_ && watching_ && WatchesErrorsLocked();
  if (!lookFull_) return next;
  const auto look = Clock::now() + std::chrono::milliseconds(kFullLookMs);
  return next && *next < look ? next : Deadline(look);
}

void TtyPort::SawLocked(std::uint32_t device) {
  // Every turn after one that found the queue full looks at the counters,
  // whatever it came for.
  if (lookFull_ && !Gone()) RaiseEventsLocked(LineErrorEventsLocked());
  if (!watching_ || device == 0) return;
  if (device & (EPOLLHUP | EPOLLERR)) {
    DeviceGoneLocked();
    return;
  }
  if (device & EPOLLOUT) outputFull_ = false;
  if (device & EPOLLIN) ObserveInputLocked();
}

void TtyPort::AfterServeLocked() {
  outputWanted_ = PendingWritesLocked();
  // With no write left the next one tries the device at once.
  if (!outputWanted_) outputFull_ = false;
  ApplyWatchLocked();
}

void TtyPort::ApplyWatchLocked() {
  if (!watching_) return;
  // Hang-ups are reported whatever the set asks for.
  const std::uint32_t events = EPOLLET | (inputArmed_ ? std::uint32_t{EPOLLIN} : 0u) |
                               (outputWanted_ ? std::uint32_t{EPOLLOUT} : 0u);
  if (events == epollEvents_) return;
  if (RewatchLocked(events) == 0) epollEvents_ = events;
}

void TtyPort::WatchInputLocked(bool on) {
  inputArmed_ = on;
  ApplyWatchLocked();
}

void TtyPort::CatchUpLocked() {
  if (watching_ && !inputArmed_) ObserveInputLocked();
}

int TtyPort::InputFdLocked() {
  // Input the device still holds past the held bytes keeps it readable.
  if (!watching_ || backlog_ || idlePoll_) return -1;
  return fd_;
}

void TtyPort::InputSignalledLocked(short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    DeviceGoneLocked();
    return;
  }
  if (!(revents & POLLIN)) return;
  // Readable with nothing to read: polling again would spin.
  if (ObserveInputLocked() == 0 && !Gone()) idlePoll_ = true;
}

void TtyPort::GoneLocked() {
  if (!watching_) return;
  UnwatchLocked();
  watching_ = false;
}

void TtyPort::ModemWatch() {
  constexpr int kLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG;
  int last = 0;
  serial_icounter_struct prev{};
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    last = modemOpened_;
    counted = counters_;
    prev = modemOpenedCounts_;
  }
  // TIOCMIWAIT compares the driver's counters with those it finds when it
  // starts, so a change that falls between our last look and its start
  // does not end it; and a UART driver counts changes only while its
  // modem interrupt is on, which only a TIOCMIWAIT that starts turns on.
  // So after each change the thread looks once more a little later (the
  // timer's signal interrupts the wait), and as it starts it looks every
  // 20 ms until a look has come from inside a wait.
  timer_t relook{};
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = kModemSignal;
  sev._sigev_un._tid = static_cast<int>(gettid());
  const bool timer = timer_create(CLOCK_MONOTONIC, &sev, &relook) == 0;
  bool starting = timer;
  if (starting) {
    itimerspec every{};
    every.it_value.tv_nsec = kRelookNs;
    every.it_interval.tv_nsec = kRelookNs;
    timer_settime(relook, 0, &every, nullptr);
  }
  bool first = true;
  while (!modemStop_) {
    // The first round looks before it waits: the lines may have changed
    // since the port opened.
    if (!first && ioctl(fd_, TIOCMIWAIT, kLines) != 0) {
      if (errno != EINTR) break;  // not supported by this driver, or the device has gone
      if (starting) {
        starting = false;
        const itimerspec off{};
        timer_settime(relook, 0, &off, nullptr);
      }
    }
    first = false;
    if (modemStop_) break;
    int now = 0;
    if (ioctl(fd_, TIOCMGET, &now) != 0) break;
    DWORD ev = 0;
    const int changed = last ^ now;
    if (changed & TIOCM_CTS) ev |= EV_CTS;
    if (changed & TIOCM_DSR) ev |= EV_DSR;
    if (changed & TIOCM_CAR) ev |= EV_RLSD;
    // A pulse shorter than the round trip shows only in the counters. Where
    // there are counters, a ring is what they count (a UART counts the end
    // of each ring pulse); the line seen high in a look made for another
    // reason is not one more.
    serial_icounter_struct cur{};
    if (!counted && (changed & TIOCM_RNG) && (now & TIOCM_RNG)) ev |= EV_RING;
    if (counted && ioctl(fd_, TIOCGICOUNT, &cur) == 0) {
      if (cur.cts != prev.cts) ev |= EV_CTS;
      if (cur.dsr != prev.dsr) ev |= EV_DSR;
      if (cur.dcd != prev.dcd) ev |= EV_RLSD;
      if (cur.rng != prev.rng) ev |= EV_RING;
      prev = cur;
    }
    last = now;
    if (ev && timer) {
      itimerspec later{};
      later.it_value.tv_nsec = kRelookNs;
      timer_settime(relook, 0, &later, nullptr);
    }
    std::lock_guard lock(mutex_);
    RaiseEventsLocked(ev);
  }
  if (timer) timer_delete(relook);
  modemDone_ = true;
}

void TtyPort::StopModemWatch() {
  if (!modem_.Running()) return;
  modemStop_ = true;
  // The signal may land just before the thread enters the ioctl; then the
  // next one, a few milliseconds later, interrupts it. This runs only while
  // closing.
  while (!modemDone_) {
    pthread_kill(modem_.Handle(), kModemSignal);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  modem_.Join();
}

void TtyPort::ReleaseMedium() {
  StopModemWatch();
  ReleaseDeviceNode(fd_);
}

}  // namespace zyvarn
