// The overlapped request engine shared by every port of the POSIX device
// layer (termios devices and the built-in loopback plug).
//
// Principles of operation
//   A port is a KernelObject in the services' handle table. All of its state
//   sits under one mutex: the COMMTIMEOUTS, the queues of pending reads and
//   writes, the one pending WaitCommEvent, the event mask and the history of
//   events that came while no wait was pending. A request is served first in
//   the calling thread (so one that can finish at once returns TRUE) and
//   otherwise left pending for the I/O thread. That is one thread for all
//   the open ports of the process (io_loop.h): the port joins its loop when
//   it opens and leaves when it closes. The loop gives the port a turn when
//   the medium's descriptor reports, a request is started or cancelled
//   (the port is marked due), or the port's nearest timeout falls due; a
//   turn notes what the descriptor reported, serves the requests and tells
//   the loop the next deadline. There is no periodic wake-up: an idle port
//   has no deadline and costs the loop nothing.
//
//   A turn must never block, since every port waits for the one in its
//   turn. It does not: the media move bytes through non-blocking
//   descriptors (or memory) and ask the driver only calls that answer at
//   once (queue counts, error counters, epoll_ctl); the only locks a turn
//   takes besides the port's own are those of the events it signals and,
//   for a moment, the loop's; and every holder of the port's lock keeps to
//   short calls as well (a waiter that serves in place, and Close, let go
//   of it while they sleep).
//
//   What differs between ports is the medium: how bytes are taken and given,
//   how the queues are measured, what the loop watches for it. The medium
//   hooks are called with the mutex held.
//
//   Serving in place: a pending WaitCommEvent that asks for input events,
//   or a pending read, binds its event to the port. A thread that waits on
//   such an event (WaitForSingleObject, WaitForMultipleObjects,
//   GetOverlappedResult with bWait) is put to sleep by the port itself, on
//   the medium's input descriptor and the port's driver wake descriptor
//   together, and when input comes it notes the arrival and serves the
//   requests in its own thread: the request completes where it is awaited,
//   with no hand-over from the I/O thread. One waiter at a time serves a
//   port this way. The loop watches the port's input only while a request
//   needs it and nobody serves the port in place; it keeps the timeouts,
//   the writes, the drain and the hang-up. Input that came while nobody
//   watched is noticed before a WaitCommEvent or SetCommMask looks at the
//   history (except where the WaitCommEvent's own waiter serves the port in
//   place: its poll notices that input at once, and a wait for all lets the
//   port look before it sleeps), so the event rules are those of a port
//   watched all the time.
//
//   Once a wait has been served in place, the next WaitCommEvent does not
//   start the loop's watch: its waiter is expected next, and a watch armed
//   in between would give the port a turn for the very input the waiter
//   takes. The watch is owed until a waiter serves the port, and
//   any other call on the port, a look at the request without waiting
//   (a wait of no time, GetOverlappedResult without bWait) or a waiter that
//   cannot serve the port starts it. A caller that reads the OVERLAPPED's
//   status word itself, and calls nothing, sees the request complete only
//   after its next call.
//
// Timeouts follow the serial driver of Windows exactly:
//   - ReadIntervalTimeout = MAXDWORD, both read totals 0: a read returns at
//     once with what is queued, possibly nothing.
//   - ReadIntervalTimeout = MAXDWORD, multiplier = MAXDWORD, 0 < constant <
//     MAXDWORD: a read returns at once when anything is queued, otherwise
//     with the first bytes that arrive, or with nothing after `constant` ms.
//   - Otherwise a read ends when all bytes are in, when multiplier * n +
//     constant ms have passed since it became the current read (no total
//     when both are 0), or when more than ReadIntervalTimeout ms pass between
//     two arrivals (0 and MAXDWORD mean no interval timeout).
//   - A write ends when the medium has taken every byte or when its total,
//     multiplier * n + constant ms (none when both are 0), runs out. Either
//     way it succeeds with the count taken.
//   Only the current (first) request of each direction runs its timers.
//
// Failure that starts no request (a gone device, a bad argument) resets the
// OVERLAPPED's event and leaves its status words alone, as the NT I/O
// manager does. A caller that ignores the failure then finds the event not
// signalled instead of re-reading a stale completion. The component's event
// monitor does not count on that: its wait's event starts signalled, and it
// ends its loop when WaitCommEvent fails (comthread.h), so a device that
// has gone away cannot make it spin whatever the event's state.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/comm_events.h"
#include "io_loop.h"
#include "tty_settings.h"
#include "common/kernel_objects.h"
#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

// The device side of a handle. The services call these after finding the
// handle; each returns a Win32 flag and sets the last error on failure.
class PortDevice : public KernelObject {
 public:
  static constexpr Kind kKind = Kind::kDevice;
  PortDevice() : KernelObject(kKind) {}
  virtual BOOL SetupComm(DWORD inQueue, DWORD outQueue) = 0;
  virtual BOOL SetCommState(const DCB& dcb) = 0;
  virtual BOOL SetCommTimeouts(const COMMTIMEOUTS& timeouts) = 0;
  virtual BOOL SetCommMask(DWORD mask) = 0;
  virtual BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) = 0;
  virtual BOOL ClearCommError(DWORD* errors, COMSTAT* stat) = 0;
  virtual BOOL GetCommModemStatus(DWORD* status) = 0;
  virtual BOOL EscapeCommFunction(DWORD func) = 0;
  virtual BOOL PurgeComm(DWORD flags) = 0;
  virtual BOOL ReadFile(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) = 0;
  virtual BOOL WriteFile(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) = 0;
  // Ends pending requests as cancelled, takes the port out of the I/O loop,
  // stops its own threads and releases the medium. Called once the handle
  // has left the table; safe to call again.
  virtual void Close() = 0;
};

// The pending requests of one direction, first come first served. Its
// storage stays once grown, so a request that is added and completed costs
// no allocation (a std::deque frees and takes a block every few requests).
template <class T>
class RequestQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }
  void push_back(T&& item) {
    if (head_ > 0 && items_.size() == items_.capacity()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  void pop_front() {
    items_[head_] = T{};  // what it holds goes now
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

class PortEngine : public PortDevice,
                   public WaitDriver,
                   private WakeTarget,
                   private IoClient,
                   public std::enable_shared_from_this<PortEngine> {
 public:
  ~PortEngine() override;

  BOOL SetupComm(DWORD inQueue, DWORD outQueue) override;
  BOOL SetCommState(const DCB& dcb) override;
  BOOL SetCommTimeouts(const COMMTIMEOUTS& timeouts) override;
  BOOL SetCommMask(DWORD mask) override;
  BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) override;
  BOOL ClearCommError(DWORD* errors, COMSTAT* stat) override;
  BOOL GetCommModemStatus(DWORD* status) override;
  BOOL EscapeCommFunction(DWORD func) override;
  BOOL PurgeComm(DWORD flags) override;
  BOOL ReadFile(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
  BOOL WriteFile(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
  void Close() override;

  bool DriveWait(KernelWaiter& waiter,
                 std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void Poll() override;

 protected:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit PortEngine(KernelObjects& objects);
  // Joins the process's I/O loop, with the medium's descriptor (if it has
  // one, else -1) watched for `events` (epoll's); the medium's Create
  // calls it last, without the lock. 0, or the Win32 error the open fails
  // with: ERROR_NOT_ENOUGH_MEMORY when the loop (its thread) could not be
  // made, ERROR_GEN_FAILURE when the descriptor could not be watched.
  DWORD StartIo(int fd = -1, std::uint32_t events = 0);

  // --- Medium hooks, all with mutex_ held ---------------------------------
  // Each returning DWORD gives 0 or a Win32 error. A medium that finds its
  // device gone calls DeviceGoneLocked() and returns ERROR_BAD_COMMAND (or
  // -1 from the byte movers).
  virtual DWORD SetupLocked(DWORD inQueue, DWORD outQueue) = 0;
  virtual DWORD ApplyLocked(const LineSettings& settings) = 0;
  // Bytes moved now (0 when none can move), or -1 when the device is gone.
  virtual long ReadSomeLocked(char* buffer, std::size_t count) = 0;
  virtual long WriteSomeLocked(const char* buffer, std::size_t count) = 0;
  // Takes the input the medium holds now into the port's receive queue and
  // reports what came (InputArrivedLocked), as a watch that wakes for it
  // would; asked before the receive queue is counted. 0, or the error of a
  // gone device.
  virtual DWORD TakeInputLocked() { return 0; }
  // The bytes in the receive and transmit queues; counts only.
  virtual DWORD QueuesLocked(DWORD* inQueue, DWORD* outQueue) = 0;
  // CE_ bits that occurred since the last call.
  virtual DWORD TakeErrorsLocked(DWORD* ceBits) = 0;
  virtual DWORD ModemStatusLocked(DWORD* msBits) = 0;
  virtual DWORD EscapeLocked(DWORD func) = 0;
  virtual DWORD FlushLocked(bool input, bool output) = 0;
  // True when everything written has left; otherwise when to look again.
  virtual bool OutputDrainedLocked(Clock::duration* recheck) = 0;
  // The port's turn in the I/O loop begins: what the loop saw for the
  // medium's descriptor since the last one (epoll events; 0 when the turn
  // came for a mark or a deadline). Must not block.
  virtual void SawLocked(std::uint32_t /*events*/) {}
  // The turn ends: when the medium wants the next one, given `next`, the
  // requests' own deadline.
  virtual Deadline NextTurnLocked(Deadline next) { return next; }
  // After every round of serving: the medium may adjust what it waits for.
  virtual void AfterServeLocked() {}
  // The device has gone away: stop watching it.
  virtual void GoneLocked() {}
  // Serving in place. The descriptor a waiting thread may poll for input,
  // or -1 when the port cannot be served that way now.
  virtual int InputFdLocked() { return -1; }
  // What that poll reported for it.
  virtual void InputSignalledLocked(short /*revents*/) {}
  // Whether the loop must watch for input (it starts watching).
  virtual void WatchInputLocked(bool /*on*/) {}
  // Notes input that came while nobody watched.
  virtual void CatchUpLocked() {}
  // Once the port has left the I/O loop (no turn comes any more), without
  // the lock.
  virtual void ReleaseMedium() {}
  // A WaitCommEvent has ended with EV_ERR, or a new mask dropped the one
  // the history held: the errors raised so far are the caller's to read.
  virtual void ErrorEventTakenLocked() {}

  // --- For the media -------------------------------------------------------
  // Asks the I/O loop for a turn of this port soon: a port already waiting
  // for one asks nothing more.
  void WakeLocked();
  // The medium's descriptor in the loop's set (see IoRegistration): what it
  // is watched for now, and out of the set. 0 or an errno.
  int RewatchLocked(std::uint32_t events) { return io_.Rewatch(events); }
  void UnwatchLocked() { io_.Unwatch(); }
  void RaiseEventsLocked(DWORD evBits);
  // Input rose from `before` to `after` bytes: EV_RXCHAR, and EV_RX80FULL on
  // crossing 80 % of the SetupComm receive size, raised in one go with the
  // events `with` (the line errors that came with the input).
  void InputArrivedLocked(std::size_t before, std::size_t after, DWORD with = 0);
  void DeviceGoneLocked();
  bool PendingReadsLocked() const { return !reads_.empty(); }
  bool PendingWritesLocked() const { return !writes_.empty(); }
  DWORD ReceiveSizeLocked() const { return inQueue_; }
  DWORD EventMaskLocked() const { return events_.Mask(); }
  bool Gone() const { return gone_; }

  std::mutex mutex_;

 private:
  enum class ReadMode : std::uint8_t { kAtOnce, kFirstBytes, kCount };
  struct Read {
    char* buffer;
    DWORD want;
    DWORD got;
    OVERLAPPED* ov;
    COMMTIMEOUTS timeouts;
    ReadMode mode;
    bool armed;
    Clock::time_point total;     // time_point::max(): none
    Clock::time_point interval;  // time_point::max(): none (yet)
    KernelObjects::RequestEvent event;
  };
  struct Write {
    std::string data;
    DWORD done;
    OVERLAPPED* ov;
    COMMTIMEOUTS timeouts;
    bool armed;
    Clock::time_point total;
    KernelObjects::RequestEvent event;
  };

  // Fails a call that starts no request: its event is reset (see above).
  BOOL FailRequest(OVERLAPPED* ov, DWORD error);
  // The error that refuses every call now (the handle closed, the device
  // gone), or 0 when the port can take one.
  DWORD RefusalLocked() const;
  // The loop's turn (IoClient): what the medium saw, serving, the next
  // deadline.
  void IoTurn(std::uint32_t events) override;
  Deadline ServeLocked();
  bool ServeReadsLocked(Clock::time_point now);
  bool ServeWritesLocked(Clock::time_point now);
  void EndReadsLocked(ULONG_PTR status);
  void EndWritesLocked(ULONG_PTR status);
  void EndWaitLocked(DWORD bits, ULONG_PTR status);
  bool StillPendingLocked(const OVERLAPPED* ov) const;
  // What ReadFile and WriteFile share. The start: the checks, and the
  // request marked as started (its event in *event); false when the call
  // has failed, with the last error set. The end, once the request is
  // queued and has been served, `next` being what ServeLocked returned:
  // TRUE when it has completed, else ERROR_IO_PENDING, with the loop told
  // of `next` and, for a read, its event bound for serving in place.
  bool StartTransferLocked(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov,
                           KernelObjects::RequestEvent* event);
  BOOL EndTransferLocked(OVERLAPPED* ov, DWORD* done, Deadline next, bool read);
  // A request pending now needs to hear of input.
  bool NeedsInputLocked() const;
  // Lets the loop watch input exactly while that is needed.
  void UpdateWatchLocked();
  // Moves the port's next turn to `next` when that falls before the one
  // the loop has.
  void NudgeLocked(Deadline next);
  // Lets a waiter on the request's event serve the port in place.
  void BindLocked(const KernelObjects::RequestEvent& event);
  void WakeWaiter() override;
  // Arms the loop's watch if WaitCommEvent left that owed (see there).
  void SettleArmLocked();

  KernelObjects& objects_;
  IoRegistration io_;
  bool turnAsked_ = false;  // marked due in the loop; cleared by the turn
  bool closed_ = false;
  bool gone_ = false;
  COMMTIMEOUTS timeouts_{};
  DWORD inQueue_ = 4096;
  DWORD outQueue_ = 4096;
  CommEvents events_;  // mask, history, the pending WaitCommEvent
  RequestQueue<Read> reads_;
  RequestQueue<Write> writes_;
  bool drainPending_ = false;
  Deadline drainCheck_;
  Deadline ioDeadline_;        // the port's next turn in the loop
  bool watching_ = true;       // the loop watches input
  bool driving_ = false;       // a waiter serves the port in place
  bool expectDriver_ = false;  // the last wait was served in place
  bool armOwed_ = false;       // the loop should watch input, once nobody comes
  int driverWake_ = -1;        // eventfd that ends that waiter's sleep
  std::condition_variable driverLeft_;
};

}  // namespace zyvarn
