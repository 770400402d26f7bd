// LoopbackPort: the built-in plug, whose output comes back as its input.
#include "loopback_port.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zyvarn {

namespace {
constexpr std::size_t kMinCapacity = 4096;
// One flag for the whole process: Create takes it and ReleaseMedium gives it back.
std::atomic<bool> g_held{false};
}  // namespace

std::shared_ptr<LoopbackPort> LoopbackPort::Create(KernelObjects& objects, DWORD* error) {
  // The exchange tests and takes the plug in one step, so of two simultaneous opens only one
  // succeeds. It comes before the port is built, because destroying a refused port would release
  // the plug of the one in use.
  if (g_held.exchange(true)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  std::shared_ptr<LoopbackPort> port(new LoopbackPort(objects));
  if (DWORD e = port->StartIo()) {
    *error = e;
    return nullptr;  // closing it lets the plug go
  }
  return port;
}

LoopbackPort::LoopbackPort(KernelObjects& objects) : PortEngine(objects) {}

// Closing must happen here: once the base destructor runs, virtual calls no longer reach this
// class's ReleaseMedium.
LoopbackPort::~LoopbackPort() { Close(); }

std::size_t LoopbackPort::CapacityLocked() const {
  return std::max<std::size_t>(ReceiveSizeLocked(), kMinCapacity);
}

void LoopbackPort::SetLinesLocked(bool rts, bool dtr) {
  DWORD ev = 0;
  // Only a change raises an event; setting a line to the level it already has leaves ev at 0.
  if (rts != rts_) ev |= EV_CTS;
  if (dtr != dtr_) ev |= EV_DSR | EV_RLSD;
  rts_ = rts;
  dtr_ = dtr;
  RaiseEventsLocked(ev);
}

DWORD LoopbackPort::SetupLocked(DWORD, DWORD) { return 0; }

DWORD LoopbackPort::ApplyLocked(const LineSettings& s) {
  // Any setting other than kOn lowers the line.
  SetLinesLocked(s.rts == LineSettings::Line::kOn, s.dtr == LineSettings::Line::kOn);
  return 0;
}

std::size_t LoopbackPort::QueuedLocked() const { return queue_.size() - head_; }

long LoopbackPort::ReadSomeLocked(char* buffer, std::size_t count) {
  const std::size_t n = std::min(count, QueuedLocked());
  std::memcpy(buffer, queue_.data() + head_, n);
  head_ += n;
  // Once everything is read the queue restarts at the front, with no bytes to move.
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return static_cast<long>(n);
}

long LoopbackPort::WriteSomeLocked(const char* buffer, std::size_t count) {
  if (breakOn_ || suspended_) return 0;
  const std::size_t cap = CapacityLocked();
  const std::size_t before = QueuedLocked();
  // Also keeps the unsigned subtraction below from wrapping if the capacity has dropped under what
  // is queued.
  if (before >= cap) return 0;
  // With room for 4096 and 4000 queued, a write of 200 bytes takes 96.
  const std::size_t n = std::min(count, cap - before);
  // The bytes already read go once they outnumber the ones still queued, so
  // moving the rest down costs no more than reading them did.
  if (head_ >= before) {
    queue_.erase(0, head_);
    head_ = 0;
  }
  queue_.append(buffer, n);
  // `before` still holds after the erase, which removed only bytes already read.
  InputArrivedLocked(before, QueuedLocked());
  return static_cast<long>(n);
}

DWORD LoopbackPort::QueuesLocked(DWORD* inQueue, DWORD* outQueue) {
  *inQueue = static_cast<DWORD>(QueuedLocked());
  *outQueue = 0;
  return 0;
}

DWORD LoopbackPort::TakeErrorsLocked(DWORD* ceBits) {
  *ceBits = errors_;
  // Errors are reported once; the next call starts from none.
  errors_ = 0;
  return 0;
}

DWORD LoopbackPort::ModemStatusLocked(DWORD* msBits) {
  *msBits = (rts_ ? MS_CTS_ON : 0) | (dtr_ ? MS_DSR_ON | MS_RLSD_ON : 0);
  return 0;
}

DWORD LoopbackPort::EscapeLocked(DWORD func) {
  switch (func) {
    case SETRTS: SetLinesLocked(true, dtr_); break;
    case CLRRTS: SetLinesLocked(false, dtr_); break;
    case SETDTR: SetLinesLocked(rts_, true); break;
    case CLRDTR: SetLinesLocked(rts_, false); break;
    case SETBREAK:
      // Repeating SETBREAK during a break reports no second error.
      if (!breakOn_) {
        breakOn_ = true;
        errors_ |= CE_BREAK;
        RaiseEventsLocked(EV_BREAK | EV_ERR);
      }
      break;
    case CLRBREAK: breakOn_ = false; break;
    case SETXOFF: suspended_ = true; break;
    case SETXON: suspended_ = false; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  // Held output may move again.
  WakeLocked();
  return 0;
}

// The output flag is ignored, since written bytes go straight into the input queue.
DWORD LoopbackPort::FlushLocked(bool input, bool) {
  if (input) {
    queue_.clear();
    head_ = 0;
  }
  return 0;
}

// Nothing is ever left to send, so no recheck time is set.
bool LoopbackPort::OutputDrainedLocked(Clock::duration*) { return true; }

void LoopbackPort::ReleaseMedium() { g_held = false; }

}  // namespace zyvarn
