// The far end of a test COM port under Wine.
//
// scripts/win/with-pty-com.sh gives each run a pseudo-terminal linked as
// dosdevices/comN and has socat serve the pty's master side on a local TCP
// port: what the program writes to the port comes out of that socket, and
// what the test sends into the socket arrives at the port. The port name is
// in ZV_TEST_COM, the TCP port in ZV_TEST_FAR_PORT.
//
// The modem lines: a pty has none, so the test stage loads a library into
// Wine that answers the modem requests on the pty from a control file
// (tests/win32/pty_modem). FarLines is the far end's side of that file,
// named in ZV_TEST_MODEM: it sets what the port reads as CTS, DSR, RING and
// RLSD, and reads what the program set on DTR and RTS.
//
// Thread safety: one thread per object.
#pragma once

#include <winsock2.h>

#include <string>

// The port name given by the driver script ("" when run without it).
std::string TestComName();

class FarEnd {
 public:
  FarEnd();
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool Connected() const { return sock_ != INVALID_SOCKET; }
  bool Send(const std::string& bytes);
  // Sends what the line takes within the time (ms); never blocks longer.
  bool TrySend(const std::string& bytes, DWORD limitMs);
  // The far end goes away: socat ends and closes the pty's master side, so
  // the port's device hangs up.
  void Close();
  // Receives exactly n bytes, or what came within the deadline (ms).
  std::string Receive(std::size_t n, DWORD deadlineMs = 10000);
  // Whatever arrives within the quiet time (ms), without waiting for more.
  std::string Drain(DWORD quietMs);

 private:
  SOCKET sock_ = INVALID_SOCKET;
};

class FarLines {
 public:
  FarLines();
  ~FarLines();
  FarLines(const FarLines&) = delete;
  FarLines& operator=(const FarLines&) = delete;

  bool Available() const { return file_ != INVALID_HANDLE_VALUE; }
  // The input lines the port reads, as MS_ bits (MS_CTS_ON, MS_DSR_ON,
  // MS_RING_ON, MS_RLSD_ON); every line that changes counts one change.
  bool SetInputs(DWORD modemStatus);
  DWORD Inputs();
  // The output lines as the program last set them.
  bool Dtr();
  bool Rts();
  // Wine sees a line change only while a WaitCommEvent is pending, against
  // the lines read when it began; a change between two waits is never
  // reported. A pending wait reads the lines once a millisecond, so this
  // returns once the port has read them kPolls more times after the call
  // starts: a wait is pending, one that has gone on for that many polls (a
  // wait about to end with a stale event, EV_TXEMPTY after a write, ends at
  // its first). False when that takes longer than the limit (ms).
  // A caller whose own thread must go on serving the port's deliveries
  // meanwhile polls Reads() itself.
  static constexpr DWORD kPolls = 30;
  bool WaitLinesRead(DWORD limitMs = 20000);
  DWORD Reads();

 private:
  bool ReadWord(int index, DWORD& value);
  bool WriteWord(int index, DWORD value);
  HANDLE file_ = INVALID_HANDLE_VALUE;
};
