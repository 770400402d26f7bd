// The built-in loopback port, "loopback" ("\\.\loopback"): a port with a
// loopback plug in it, so that a user can connect, type and watch the lamps
// without hardware.
//
// Principles of operation
//   Every byte written comes back as input. The plug joins RTS to CTS and
//   DTR to DSR and RLSD, so raising or lowering RTS raises EV_CTS, and DTR
//   EV_DSR and EV_RLSD; RING never rings. A break (SETBREAK) holds back
//   output and arrives as a line error: CE_BREAK, with EV_BREAK and EV_ERR.
//   Line settings are checked as for a real port but do not pace the bytes;
//   flow control is not modelled. SETXOFF holds output back until SETXON.
//
//   The receive queue is bounded by the SetupComm receive size, but never
//   below 4096 bytes. A write that finds it full takes what fits and stays
//   pending until reads make room or its write timeout runs out: nothing is
//   dropped. The transmit queue is always empty, so EV_TXEMPTY follows every
//   write that has been taken whole.
//
//   Like a real port it can be open through one handle at a time; a second
//   CreateFileA gets ERROR_ACCESS_DENIED. The plug lives inside the
//   process, so each program has a plug of its own.
//
//   The plug has no descriptor: the process's I/O loop (io_loop.h) gives
//   it a turn only at the nearest deadline of its requests (their
//   timeouts) and when it is marked due (a purge, a larger queue, output
//   let go). A turn moves bytes in memory and never blocks.
//
// Thread safety: as for every port, any call from any thread.
#pragma once

#include <memory>
#include <string>

#include "port_engine.h"

namespace zyvarn {

class LoopbackPort final : public PortEngine {
 public:
  // Null with *error = ERROR_ACCESS_DENIED while the plug is in use.
  static std::shared_ptr<LoopbackPort> Create(KernelObjects& objects, DWORD* error);
  ~LoopbackPort() override;

 private:
  explicit LoopbackPort(KernelObjects& objects);

  DWORD SetupLocked(DWORD inQueue, DWORD outQueue) override;
  DWORD ApplyLocked(const LineSettings& settings) override;
  long ReadSomeLocked(char* buffer, std::size_t count) override;
  long WriteSomeLocked(const char* buffer, std::size_t count) override;
  DWORD QueuesLocked(DWORD* inQueue, DWORD* outQueue) override;
  DWORD TakeErrorsLocked(DWORD* ceBits) override;
  DWORD ModemStatusLocked(DWORD* msBits) override;
  DWORD EscapeLocked(DWORD func) override;
  DWORD FlushLocked(bool input, bool output) override;
  bool OutputDrainedLocked(Clock::duration* recheck) override;
  void ReleaseMedium() override;

  std::size_t CapacityLocked() const;
  std::size_t QueuedLocked() const;
  void SetLinesLocked(bool rts, bool dtr);

  // Bytes on their way back: queue_ from head_ on. A read moves head_ on, so
  // it costs what it takes, not what is queued.
  std::string queue_;
  std::size_t head_ = 0;
  bool rts_ = false;
  bool dtr_ = false;
  bool breakOn_ = false;
  bool suspended_ = false;
  DWORD errors_ = 0;
};

}  // namespace zyvarn
