// Line settings of a terminal device, through the kernel's termios2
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
// Every function returns 0 or an errno value. Thread safety: the calls
// touch only the given descriptor; the port serialises them.
#pragma once

#include "port_engine.h"

// True when fd is a terminal (TCGETS2 works on it).
bool IsTerminal(int fd);
// Sets CLOCAL and raw input timing (VMIN 1, VTIME 0) without changing the
// line settings, so that a non-blocking read of an empty queue reports
// EAGAIN and a read of 0 bytes means the device has hung up.
int PrepareTerminal(int fd);
int ApplyTerminal(int fd, const LineSettings& settings);
// The termios2 that ApplyTerminal sets, made from the one the device had.
struct termios2;
void FillTermios(const LineSettings& settings, termios2* t);
int FlushTerminal(int fd, bool input, bool output);
// TCOOFF/TCOON-style flow: suspend (xoff) or resume what we send.
int SuspendOutput(int fd, bool suspend);
