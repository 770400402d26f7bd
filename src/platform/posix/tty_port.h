// A terminal device (a UART, a USB serial adapter, a pseudo-terminal) as a
// port of the POSIX device layer.
//
// Principles of operation
//   The request engine (port_engine.h) keeps the requests; this class moves
//   the bytes. Reads and writes go straight to the non-blocking descriptor,
//   first in the calling thread, then in the port's turns in the process's
//   I/O loop (io_loop.h), whose one epoll set holds the descriptors of all
//   the open ports. The loop gives the port a turn when its descriptor
//   reports, when a request is started or cancelled, or at the nearest
//   request deadline; a turn never blocks, since every byte moved and every
//   look at the driver is a non-blocking call.
//
//   While a thread waits for a pending WaitCommEvent or read, it polls the
//   descriptor itself and notes the arrival in its own thread (see
//   port_engine.h), but only while the kernel holds no input the port has
//   not taken (input beyond the receive queue keeps the descriptor
//   readable), so such a wait is left to the loop's edge-triggered watch
//   instead. So is one whose poll reported input that was not there.
//
//   The loop watches the descriptor edge-triggered for input while a
//   request needs input and nobody polls in place. The kernel reports
//   an edge each time bytes arrive, whether or not earlier bytes were read:
//   the port has a turn once per arrival, takes the input into the port's
//   receive queue (at least 4 KiB, else the SetupComm size; beyond that it
//   stays in the kernel, whose flow control then holds the sender back),
//   and notes EV_RXCHAR (and EV_RX80FULL) for what came. The input is
//   marked (tty_settings.h), and taking it is where the marks come out, so
//   the receive queue holds only data and its length is exact. Output
//   readiness is watched only while a write is pending, and a write that
//   found the output full is tried again only when EPOLLOUT says there is
//   room. Trying in every turn would spin: on a pty whose far end is itself
//   blocked writing into our full input queue, each try makes the kernel
//   retry that far write, which reports EPOLLIN again although nothing
//   arrived.
//
//   EV_TXEMPTY: after bytes were written and no write is pending, the
//   kernel's output queue (TIOCOUTQ) is looked at; while it is not empty a
//   turn looks again when the bytes should have left at the line speed
//   (at most every half second while output is held back by flow control).
//   EV_ERR (and EV_BREAK) and the CE_ bits of ClearCommError come from the
//   driver's error counters (TIOCGICOUNT), read with each look at the
//   input (a turn's, a waiter's, a read's, a receive count's) and on
//   ClearCommError; while the receive queue is full and EV_ERR is asked
//   for, a turn comes every kFullLookMs to look at them, as no input can.
//   Errors found with input are raised together with its EV_RXCHAR, so a
//   wait ends with both. While the event mask holds EV_ERR, ClearCommError
//   reports the errors up to the last EV_ERR a WaitCommEvent ended with;
//   later ones wait for theirs. A caller that reads the receive count
//   between a wait and the next (and drops the error bits) then never
//   takes errors whose event it has not seen yet.
//
//   Received bytes with errors, as data (the input mode of tty_settings.h):
//   a break delivers no byte (its mark makes it seen at once, also when no
//   data follows), an overrun's lost bytes are missing with none added in
//   their place, and a byte with a parity or framing error arrives as it
//   came; each is reported by EV_ERR.
//
//   Modem lines: where the driver has them (TIOCMGET works) a thread of the
//   port waits in TIOCMIWAIT and raises EV_CTS, EV_DSR, EV_RLSD and EV_RING
//   (the loop cannot: no descriptor reports a change of the lines). That
//   ioctl can only be interrupted by a signal, so closing sends the thread
//   SIGURG (a no-op handler is installed when the signal has none). The
//   driver compares its counters with those it finds when the wait starts,
//   so a change between the thread's last look and the next wait would not
//   end it: 20 ms after each change a timer sends the thread the same
//   signal, and it looks at the lines once more.
//
//   Devices without modem control -- pseudo-terminals above all -- fail
//   TIOCMGET/TIOCMBIS with ENOTTY or EINVAL. On them raising or lowering
//   DTR and RTS is accepted and does nothing, GetCommModemStatus reads all
//   input lines as off, and no modem event ever arrives. (Refusing the
//   calls would make such a port impossible to close, since closing lowers
//   DTR and RTS first.) They have no error counters either.
//
//   Device gone: a hang-up (POLLHUP/POLLERR, a read of 0 bytes, EIO) --
//   a USB adapter unplugged, or a pseudo-terminal whose master side closed
//   -- ends every pending request with kStatusDeviceNotConnected, removes the
//   descriptor from the loop's set, and makes every later call fail with
//   ERROR_BAD_COMMAND. CloseHandle still works.
//
// Thread safety: as for every port, any call from any thread.
#pragma once

#include <linux/serial.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "port_engine.h"
#include "port_thread.h"

namespace zyvarn {

class TtyPort final : public PortEngine {
 public:
  // Takes ownership of fd, an open, locked terminal. Null on failure, with
  // *error set; fd is released then too.
  static std::shared_ptr<TtyPort> Create(KernelObjects& objects, int fd, DWORD* error);
  ~TtyPort() override;

 private:
  TtyPort(KernelObjects& objects, int fd);

  DWORD SetupLocked(DWORD inQueue, DWORD outQueue) override;
  DWORD ApplyLocked(const LineSettings& settings) override;
  long ReadSomeLocked(char* buffer, std::size_t count) override;
  long WriteSomeLocked(const char* buffer, std::size_t count) override;
  DWORD TakeInputLocked() override;
  DWORD QueuesLocked(DWORD* inQueue, DWORD* outQueue) override;
  DWORD TakeErrorsLocked(DWORD* ceBits) override;
  DWORD ModemStatusLocked(DWORD* msBits) override;
  DWORD EscapeLocked(DWORD func) override;
  DWORD FlushLocked(bool input, bool output) override;
  bool OutputDrainedLocked(Clock::duration* recheck) override;
  void SawLocked(std::uint32_t device) override;
  Deadline NextTurnLocked(Deadline next) override;
  void AfterServeLocked() override;
  void GoneLocked() override;
  int InputFdLocked() override;
  void InputSignalledLocked(short revents) override;
  void WatchInputLocked(bool on) override;
  void CatchUpLocked() override;
  void ReleaseMedium() override;

  // Maps a failed call's errno to a Win32 error, and marks the port gone
  // when the errno is a hang-up.
  DWORD MapErrnoMarkingGoneLocked(int e);
  // Where input arrives: takes what the device holds into held_ and reports
  // it, with the line errors the driver's counters show since the last
  // look; the raw bytes read. Every look at the input comes through it (the
  // loop's watch, a waiter's poll, a catch-up, a receive count),
  // except a read that finds held_ empty: that takes the bytes straight
  // into its buffer and reports them the same way (ReadSomeLocked).
  std::size_t ObserveInputLocked();
  // Moves input from the device into held_ (marks taken out), up to its
  // size; the raw bytes read. Only ObserveInputLocked calls it, and reports
  // what came.
  std::size_t PullLocked();
  std::size_t HeldLocked() const { return heldEnd_ - heldBegin_; }
  // EV_ERR and EV_BREAK for the line errors counted since the last look.
  DWORD LineErrorEventsLocked();
  bool WatchesErrorsLocked() const;
  void ErrorEventTakenLocked() override;
  // Gives the loop's set what the port watches now.
  void ApplyWatchLocked();
  void ModemWatch();
  void StopModemWatch();

  const int fd_;
  bool modemLines_ = false;
  int modemOpened_ = 0;                         // TIOCMGET as the port opened
  serial_icounter_struct modemOpenedCounts_{};  // ... and TIOCGICOUNT
  bool counters_ = false;
  serial_icounter_struct seen_{};      // counters behind the last EV_ERR check
  serial_icounter_struct taken_{};     // ... behind the last EV_ERR a wait ended with
  serial_icounter_struct reported_{};  // counters behind the last ClearCommError
  // Input taken from the device and reported, not yet read: the receive
  // queue. At least kHeldLeast, else the SetupComm receive size.
  static constexpr std::size_t kHeldLeast = 4096;
  std::vector<char> held_;
  std::size_t heldBegin_ = 0, heldEnd_ = 0;
  int mark_ = 0;                   // a mark cut by the last read (see TakeMarks)
  bool backlog_ = false;           // held_ is full: the device may hold more
  bool watching_ = true;           // the descriptor is in the loop's set
  bool inputArmed_ = true;         // the loop watches input
  bool outputWanted_ = false;      // ... and output readiness
  std::uint32_t epollEvents_ = 0;  // what the set has now
  bool lookFull_ = false;          // the next turn looks at the error counters
  bool idlePoll_ = false;          // a poll in place found no input
  bool outputFull_ = false;        // a write found no room; wait for EPOLLOUT
  bool outputQueued_ = true;       // written bytes may still be in the output queue
  LineSettings settings_;
  PortThread modem_;
  std::atomic<bool> modemStop_{false};
  std::atomic<bool> modemDone_{false};
  // The last look at the input (PullLocked) found the device empty, at
  // drainedAt_; one receive count within kDrainedLookHolds of it takes
  // that look as current instead of reading again (TakeInputLocked).
  static constexpr std::chrono::milliseconds kDrainedLookHolds{5};
  bool drainedLook_ = false;
  Clock::time_point drainedAt_{};
};

}  // namespace zyvarn
