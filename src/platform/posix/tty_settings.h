// Line settings of a port: what a DCB asks for, checked (LineSettings), and
// how a terminal device is given them, through the kernel's termios2
// interface.
//
// termios2 (TCGETS2/TCSETS2) carries the speed as a number, so any rate the
// driver can make is set the same way: the standard rates through their
// B-constants, every other rate (14400, 56000, 128000, 256000 ...) as BOTHER
// with the rate in c_ospeed. The input speed follows the output speed.
// <asm/termbits.h>, which defines termios2, clashes with the C library's
// <termios.h>, so this is the only file that includes it.
//
// The mode is raw: no echo, no line editing, no signals, no output
// processing, no character translation. Input is marked (PARMRK), so that
// what a driver flags never passes as data and every break is seen: the
// port takes the marks out. A break gives no byte, an overrun adds none
// (the line discipline drops the driver's 0 for it), and a byte with a
// parity or framing error arrives as it came, like a Windows port without
// an error character; the error counters report each. CLOCAL is always
// set: a port does not hang up on a lost carrier, and opening never waits
// for one.
//
// A rate the driver cannot make is refused: the driver keeps another rate
// and writes it into the settings, so ApplyTerminal reads them back, and
// on a different rate puts back what the device had and returns EINVAL.
//
// Pseudo-terminals keep only part of it: the kernel's pty driver forces CS8
// and clears PARENB whatever is asked.
//
// The terminal functions return 0 or an errno value. Thread safety: they
// touch only the given descriptor; the port serialises them.
#pragma once

#include <cstdint>

#include <zyvarn/platform/wintypes.h>

struct termios2;

namespace zyvarn {

// Line settings taken from a DCB, after validation.
struct LineSettings {
  enum class Line : std::uint8_t { kOff, kOn };
  DWORD rate = 9600;
  int byteSize = 8;       // 5..8
  int parity = NOPARITY;  // NOPARITY .. SPACEPARITY
  int stopBits = 1;       // 1, or 2 (CSTOPB: 1.5 with 5-bit words)
  bool ctsFlow = false;   // CTS/RTS hardware handshake
  bool xonOut = false;    // honour XON/XOFF from the far end
  bool xonIn = false;     // send XON/XOFF to the far end
  char xonChar = 0x11;
  char xoffChar = 0x13;
  Line dtr = Line::kOff;
  Line rts = Line::kOff;  // with ctsFlow the kernel drives RTS
};

// Checks a DCB and turns it into settings: 0, or the Win32 error of a DCB
// that no port of this layer can take (a bad byte size, parity or stop-bit
// code, 1.5 stop bits with words longer than 5 bits or 2 with 5-bit ones, a
// zero rate, DTR/DSR handshaking, RTS toggling, equal XON and XOFF
// characters).
DWORD SettingsFromDcb(const DCB& dcb, LineSettings* out);

// True when fd is a terminal (TCGETS2 works on it).
bool IsTerminal(int fd);
// Sets CLOCAL and raw input timing (VMIN 1, VTIME 0) without changing the
// line settings, so that a non-blocking read of an empty queue reports
// EAGAIN and a read of 0 bytes means the device has hung up.
int PrepareTerminal(int fd);
int ApplyTerminal(int fd, const LineSettings& settings);
// The termios2 that ApplyTerminal sets, made from the one the device had.
void FillTermios(const LineSettings& settings, termios2* t);
int FlushTerminal(int fd, bool input, bool output);
// TCOOFF/TCOON-style flow: suspend (xoff) or resume what we send.
int SuspendOutput(int fd, bool suspend);

}  // namespace zyvarn
