// PortEngine: the overlapped requests, timeouts and events every POSIX port shares.
#include "port_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zyvarn {

namespace {
constexpr DWORD kAllPurge = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// The events that come from input (or from the line errors noted with it).
constexpr DWORD kInputEvents = EV_RXCHAR | EV_RX80FULL | EV_ERR | EV_BREAK;

// multiplier * n + constant milliseconds from now; none when both are 0.
// Totals beyond a few years (MAXDWORD multipliers) mean "never".
std::chrono::steady_clock::time_point TotalDeadline(std::chrono::steady_clock::time_point now,
                                                    DWORD multiplier, DWORD constant, DWORD count) {
  if (multiplier == 0 && constant == 0) return std::chrono::steady_clock::time_point::max();
  const std::uint64_t ms = std::uint64_t{multiplier} * count + constant;
  if (ms > (std::uint64_t{1} << 40)) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}
}  // namespace

PortEngine::PortEngine(KernelObjects& objects) : objects_(objects) {}

PortEngine::~PortEngine() {
  // The derived destructor has closed the port; this only guards misuse.
  io_.Leave();
  if (driverWake_ >= 0) close(driverWake_);
}

DWORD PortEngine::StartIo(int fd, std::uint32_t events) {
  if (io_.Join(this) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard lock(mutex_);
  if (fd >= 0 && io_.Watch(fd, events) != 0) return ERROR_GEN_FAILURE;
  // The watch settles to what no request needs yet, and the loop learns
  // the port's deadline (none).
  ioDeadline_ = ServeLocked();
  io_.Schedule(ioDeadline_);
  return 0;
}

BOOL PortEngine::FailRequest(OVERLAPPED* ov, DWORD error) {
  if (ov) objects_.ResetEvent(ov->hEvent);
  return Fail(error);
}

DWORD PortEngine::RefusalLocked() const {
  if (closed_) return ERROR_INVALID_HANDLE;
  if (gone_) return ERROR_BAD_COMMAND;
  return 0;
}

// --- Configuration -----------------------------------------------------------

BOOL PortEngine::SetupComm(DWORD inQueue, DWORD outQueue) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  if (DWORD e = SetupLocked(inQueue, outQueue)) return Fail(e);
  inQueue_ = inQueue;
  outQueue_ = outQueue;
  ServeLocked();  // a larger loopback buffer may let a held write go on
  WakeLocked();
  return TRUE;
}

BOOL PortEngine::SetCommState(const DCB& dcb) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  LineSettings settings;
  if (DWORD e = SettingsFromDcb(dcb, &settings)) return Fail(e);
  if (DWORD e = ApplyLocked(settings)) return Fail(e);
  return TRUE;
}

BOOL PortEngine::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  // Requests already started keep the timeouts they started with.
  timeouts_ = timeouts;
  return TRUE;
}

// --- Events ---------------------------------------------------------------------

void PortEngine::EndWaitLocked(DWORD bits, ULONG_PTR status) {
  events_.EndWait(objects_, bits, status);
}

void PortEngine::RaiseEventsLocked(DWORD evBits) {
  if (closed_ || gone_) return;
  const bool ending = events_.WaitPending();
  events_.Raise(objects_, evBits);
  if (ending && (evBits & events_.Mask() & EV_ERR)) ErrorEventTakenLocked();
}

void PortEngine::InputArrivedLocked(std::size_t before, std::size_t after, DWORD with) {
  if (const DWORD ev = CommEvents::InputEvents(before, after, inQueue_) | with)
    RaiseEventsLocked(ev);
}

BOOL PortEngine::SetCommMask(DWORD mask) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  CatchUpLocked();
  // Input that arrived before the mask asked for it would otherwise go
  // unreported until another byte comes, and a sender held back by a full
  // queue (a pty, a flow-controlled line) never sends one: it is reported.
  DWORD in = 0, out = 0;
  if ((mask & EV_RXCHAR) && (TakeInputLocked() != 0 || QueuesLocked(&in, &out) != 0)) in = 0;
  events_.ChangeMask(mask, in);
  // An EV_ERR of the history has gone with it: its errors are no longer
  // held back for a wait.
  ErrorEventTakenLocked();
  EndWaitLocked(0, kStatusSuccess);
  UpdateWatchLocked();
  return TRUE;
}

BOOL PortEngine::WaitCommEvent(DWORD* mask, OVERLAPPED* ov) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return FailRequest(ov, e);
  if (!mask || !ov || events_.Mask() == 0 || events_.WaitPending())
    return FailRequest(ov, ERROR_INVALID_PARAMETER);
  // Input that came while nobody watched is noticed before the history is
  // looked at, except where this wait's own waiter looks next: on a port
  // served in place (its last wait was), whose descriptor that waiter can
  // poll, such input shows as readiness the moment the poll starts, and
  // the waiter notes it and ends the wait at once. A look here would cost
  // a read that nearly always finds nothing. A wait the history ends
  // anyway still looks first, so it ends with everything that came.
  const bool waiterLooks = expectDriver_ && (events_.Mask() & kInputEvents) &&
                           !events_.HistoryPending() && InputFdLocked() >= 0;
  if (!waiterLooks) CatchUpLocked();
  if (gone_) return FailRequest(ov, ERROR_BAD_COMMAND);
  switch (events_.Begin(objects_, mask, ov)) {
    case CommEvents::Start::kDone:
      if (*mask & EV_ERR) ErrorEventTakenLocked();
      return TRUE;
    case CommEvents::Start::kRefused: return FailRequest(ov, ERROR_INVALID_PARAMETER);
    case CommEvents::Start::kPending: break;
  }
  if (events_.Mask() & kInputEvents) BindLocked(events_.PendingWaitEvent());
  // A port whose waits are served in place expects this one's waiter to
  // come next and watch the device itself; arming the I/O thread now would
  // only wake it for the input that waiter takes. The arm is owed until
  // then: any other call, a look without waiting, or a waiter that cannot
  // serve the port settles it.
  if (expectDriver_ && NeedsInputLocked() && !watching_) armOwed_ = true;
  else UpdateWatchLocked();
  return Fail(ERROR_IO_PENDING);
}

// --- Status and control ---------------------------------------------------------

BOOL PortEngine::ClearCommError(DWORD* errors, COMSTAT* stat) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  DWORD ce = 0, in = 0, out = 0;
  if (DWORD e = TakeErrorsLocked(&ce)) return Fail(e);
  // The receive count includes what the device holds now; bytes taken for
  // it have arrived, and their events are due now.
  if (DWORD e = TakeInputLocked()) return Fail(e);
  if (DWORD e = QueuesLocked(&in, &out)) return Fail(e);
  // Bytes of pending writes that the medium has not taken yet are part of
  // the transmit queue, as they are in a Windows driver.
  for (const auto& w : writes_) out += static_cast<DWORD>(w.data.size() - w.done);
  if (errors) *errors = ce;
  if (stat) {
    *stat = COMSTAT{};
    stat->cbInQue = in;
    stat->cbOutQue = out;
  }
  return TRUE;
}

BOOL PortEngine::GetCommModemStatus(DWORD* status) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  DWORD ms = 0;
  if (DWORD e = ModemStatusLocked(&ms)) return Fail(e);
  *status = ms;
  return TRUE;
}

BOOL PortEngine::EscapeCommFunction(DWORD func) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  switch (func) {
    case SETXOFF:
    case SETXON:
    case SETRTS:
    case CLRRTS:
    case SETDTR:
    case CLRDTR:
    case SETBREAK:
    case CLRBREAK: break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  if (DWORD e = EscapeLocked(func)) return Fail(e);
  return TRUE;
}

BOOL PortEngine::PurgeComm(DWORD flags) {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (DWORD e = RefusalLocked()) return Fail(e);
  if (flags & ~kAllPurge) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & PURGE_TXABORT) EndWritesLocked(kStatusCancelled);
  if (flags & PURGE_RXABORT) EndReadsLocked(kStatusCancelled);
  if (flags & (PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    if (DWORD e = FlushLocked((flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0))
      return Fail(e);
  }
  ServeLocked();
  WakeLocked();
  return TRUE;
}

// --- Transfers --------------------------------------------------------------------

bool PortEngine::StillPendingLocked(const OVERLAPPED* ov) const {
  for (const auto& r : reads_)
    if (r.ov == ov) return true;
  for (const auto& w : writes_)
    if (w.ov == ov) return true;
  return false;
}

bool PortEngine::StartTransferLocked(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov,
                                     KernelObjects::RequestEvent* event) {
  SettleArmLocked();
  DWORD refused = RefusalLocked();
  // Only overlapped handles exist in this layer.
  if (!refused && (!ov || (!buffer && count))) refused = ERROR_INVALID_PARAMETER;
  if (refused) {
    FailRequest(ov, refused);
    return false;
  }
  if (done) *done = 0;
  *event = objects_.Begin(ov);
  return true;
}

BOOL PortEngine::EndTransferLocked(OVERLAPPED* ov, DWORD* done, Deadline next, bool read) {
  if (StillPendingLocked(ov)) {
    // A read left pending is the last one queued; a waiter on its event may
    // serve it in place. Output readiness is already watched
    // (AfterServeLocked), so a write needs the I/O thread awake only for a
    // deadline it does not know of.
    if (read) BindLocked(reads_.back().event);
    NudgeLocked(next);
    return Fail(ERROR_IO_PENDING);
  }
  DWORD n = 0;
  if (!objects_.Result(ov, &n)) return Fail(ERROR_IO_PENDING);  // ended early: see the result
  if (done) *done = n;
  return TRUE;
}

BOOL PortEngine::ReadFile(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
  std::lock_guard lock(mutex_);
  KernelObjects::RequestEvent event;
  if (!StartTransferLocked(buffer, count, done, ov, &event)) return FALSE;
  const auto& t = timeouts_;
  ReadMode mode = ReadMode::kCount;
  if (t.ReadIntervalTimeout == MAXDWORD) {
    if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0)
      mode = ReadMode::kAtOnce;
    else if (t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != 0 &&
             t.ReadTotalTimeoutConstant != MAXDWORD)
      mode = ReadMode::kFirstBytes;
  }
  reads_.push_back(Read{static_cast<char*>(buffer), count, 0, ov, t, mode, false,
                        Clock::time_point::max(), Clock::time_point::max(), std::move(event)});
  return EndTransferLocked(ov, done, ServeLocked(), true);
}

BOOL PortEngine::WriteFile(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
  std::lock_guard lock(mutex_);
  KernelObjects::RequestEvent event;
  if (!StartTransferLocked(buffer, count, done, ov, &event)) return FALSE;
  // The bytes are copied, so the caller's buffer is free at once.
  writes_.push_back(Write{std::string(static_cast<const char*>(buffer), count), 0, ov, timeouts_,
                          false, Clock::time_point::max(), std::move(event)});
  return EndTransferLocked(ov, done, ServeLocked(), false);
}

bool PortEngine::ServeReadsLocked(Clock::time_point now) {
  bool progress = false;
  while (!reads_.empty()) {
    Read& r = reads_.front();
    if (!r.armed) {
      r.armed = true;
      if (r.mode == ReadMode::kFirstBytes)
        r.total = now + std::chrono::milliseconds(r.timeouts.ReadTotalTimeoutConstant);
      else if (r.mode == ReadMode::kCount)
        r.total = TotalDeadline(now, r.timeouts.ReadTotalTimeoutMultiplier,
                                r.timeouts.ReadTotalTimeoutConstant, r.want);
    }
    if (r.got < r.want) {
      const long n = ReadSomeLocked(r.buffer + r.got, r.want - r.got);
      if (n < 0 || gone_) {
        if (!gone_) DeviceGoneLocked();
        return true;
      }
      if (n > 0) {
        progress = true;
        r.got += static_cast<DWORD>(n);
        const DWORD ri = r.timeouts.ReadIntervalTimeout;
        if (r.mode == ReadMode::kCount && ri != 0 && ri != MAXDWORD)
          r.interval = now + std::chrono::milliseconds(ri);
      }
    }
    const bool finished = r.got == r.want || r.mode == ReadMode::kAtOnce ||
                          (r.mode == ReadMode::kFirstBytes && r.got > 0) || now >= r.total ||
                          now >= r.interval;
    if (!finished) break;
    objects_.Complete(r.ov, r.event, kStatusSuccess, r.got);
    reads_.pop_front();
    progress = true;
  }
  return progress;
}

bool PortEngine::ServeWritesLocked(Clock::time_point now) {
  bool progress = false;
  while (!writes_.empty()) {
    Write& w = writes_.front();
    const DWORD size = static_cast<DWORD>(w.data.size());
    if (!w.armed) {
      w.armed = true;
      w.total = TotalDeadline(now, w.timeouts.WriteTotalTimeoutMultiplier,
                              w.timeouts.WriteTotalTimeoutConstant, size);
    }
    if (w.done < size) {
      const long n = WriteSomeLocked(w.data.data() + w.done, size - w.done);
      if (n < 0 || gone_) {
        if (!gone_) DeviceGoneLocked();
        return true;
      }
      if (n > 0) {
        progress = true;
        w.done += static_cast<DWORD>(n);
        drainPending_ = true;
      }
    }
    if (w.done < size && now < w.total) break;
    objects_.Complete(w.ov, w.event, kStatusSuccess, w.done);
    writes_.pop_front();
    progress = true;
  }
  return progress;
}

void PortEngine::EndReadsLocked(ULONG_PTR status) {
  for (auto& r : reads_) objects_.Complete(r.ov, r.event, status, r.got);
  reads_.clear();
}

void PortEngine::EndWritesLocked(ULONG_PTR status) {
  for (auto& w : writes_) objects_.Complete(w.ov, w.event, status, w.done);
  writes_.clear();
}

void PortEngine::DeviceGoneLocked() {
  if (gone_) return;
  EndReadsLocked(kStatusDeviceNotConnected);
  EndWritesLocked(kStatusDeviceNotConnected);
  EndWaitLocked(0, kStatusDeviceNotConnected);
  gone_ = true;
  drainPending_ = false;
  drainCheck_.reset();
  GoneLocked();
}

PortEngine::Deadline PortEngine::ServeLocked() {
  if (closed_ || gone_) return std::nullopt;
  // Nothing pending and no drain to look at (a wait served in place, say):
  // only the watch may change, and there is no deadline.
  if (reads_.empty() && writes_.empty() && !drainPending_) {
    AfterServeLocked();
    UpdateWatchLocked();
    return std::nullopt;
  }
  const auto now = Clock::now();
  // A write may make room for a read and a read for a write (the loopback
  // plug), so go round until nothing moves.
  for (;;) {
    bool progress = ServeWritesLocked(now);
    if (gone_) return std::nullopt;
    progress |= ServeReadsLocked(now);
    if (gone_) return std::nullopt;
    if (!progress || (reads_.empty() && writes_.empty())) break;
  }
  if (drainPending_ && writes_.empty() && (!drainCheck_ || now >= *drainCheck_)) {
    Clock::duration recheck{};
    if (OutputDrainedLocked(&recheck)) {
      drainPending_ = false;
      drainCheck_.reset();
      RaiseEventsLocked(EV_TXEMPTY);
    } else {
      drainCheck_ = now + recheck;
    }
  }
  if (gone_) return std::nullopt;
  AfterServeLocked();
  UpdateWatchLocked();

  Deadline next;
  auto consider = [&next](Clock::time_point t) {
    if (t != Clock::time_point::max() && (!next || t < *next)) next = t;
  };
  if (!reads_.empty()) {
    consider(reads_.front().total);
    consider(reads_.front().interval);
  }
  if (!writes_.empty()) consider(writes_.front().total);
  // The drain is looked at only once no write is left; a check that fell
  // due while one still waits must not become a deadline that has passed.
  if (drainPending_ && drainCheck_ && writes_.empty()) consider(*drainCheck_);
  return next;
}

void PortEngine::IoTurn(std::uint32_t events) {
  std::lock_guard lock(mutex_);
  turnAsked_ = false;
  if (closed_) return;
  SawLocked(events);
  ioDeadline_ = NextTurnLocked(ServeLocked());
  // Set here, under the lock, not by the loop after the turn: a request
  // started as soon as the lock is free may already want an earlier one.
  io_.Schedule(ioDeadline_);
}

void PortEngine::WakeLocked() {
  if (turnAsked_ || closed_) return;
  turnAsked_ = true;
  io_.Due();
}

bool PortEngine::NeedsInputLocked() const {
  return (events_.WaitPending() && (events_.Mask() & kInputEvents)) || !reads_.empty();
}

void PortEngine::UpdateWatchLocked() {
  if (closed_ || gone_) return;
  const bool want = NeedsInputLocked() && !driving_;
  if (want == watching_) return;
  watching_ = want;
  WatchInputLocked(want);
}

void PortEngine::SettleArmLocked() {
  if (!armOwed_) return;
  armOwed_ = false;
  expectDriver_ = false;
  UpdateWatchLocked();
}

void PortEngine::Poll() {
  std::lock_guard lock(mutex_);
  SettleArmLocked();
  if (closed_ || gone_) return;
  CatchUpLocked();
}

void PortEngine::NudgeLocked(Deadline next) {
  // The turn at `next` works the rest out again, the later deadlines too.
  if (!next || (ioDeadline_ && *ioDeadline_ <= *next)) return;
  ioDeadline_ = next;
  io_.Schedule(next);
}

void PortEngine::BindLocked(const KernelObjects::RequestEvent& event) {
  if (!event) return;
  std::shared_ptr<PortEngine> self = weak_from_this().lock();
  if (self)
    objects_.Bind(event,
                  std::shared_ptr<WaitDriver>(std::move(self), static_cast<WaitDriver*>(this)));
}

void PortEngine::WakeWaiter() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(driverWake_, &one, sizeof one);
}

bool PortEngine::DriveWait(KernelWaiter& waiter, std::optional<Clock::time_point> deadline) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || gone_ || driving_ || !NeedsInputLocked()) {
      SettleArmLocked();
      return false;
    }
    fd = InputFdLocked();
    if (fd >= 0 && driverWake_ < 0) driverWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0 || driverWake_ < 0) {
      SettleArmLocked();
      return false;
    }
    driving_ = true;
    armOwed_ = false;
    expectDriver_ = true;
    UpdateWatchLocked();  // the I/O thread stops watching input
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {driverWake_, POLLIN, 0}};
  int n = 0;
  // Input that came before the poll (or while the I/O thread still
  // watched) shows as readiness at once, so nothing slips between.
  if (waiter.Hold(this)) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so the poll never ends before the deadline.
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    n = poll(fds, 2, timeout);
    waiter.Release();
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = read(driverWake_, &count, sizeof count);
    }
  }
  std::lock_guard lock(mutex_);
  driving_ = false;
  if (n > 0 && fds[0].revents != 0 && !closed_ && !gone_) {
    InputSignalledLocked(fds[0].revents);
    NudgeLocked(ServeLocked());
  }
  UpdateWatchLocked();
  if (closed_) driverLeft_.notify_all();
  return true;
}

void PortEngine::Close() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    EndReadsLocked(kStatusCancelled);
    EndWritesLocked(kStatusCancelled);
    EndWaitLocked(0, kStatusCancelled);
    closed_ = true;
    // A waiter serving the port in place still polls its descriptor.
    if (driving_) {
      WakeWaiter();
      driverLeft_.wait(lock, [this] { return !driving_; });
    }
  }
  // Out of the loop's set before the medium closes the descriptor, and
  // not while the loop is in the port's turn.
  io_.Leave();
  ReleaseMedium();
}

}  // namespace zyvarn
