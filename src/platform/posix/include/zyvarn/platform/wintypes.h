// Win32 types and constants for builds without the Windows headers.
//
// The component speaks to its device in the vocabulary of kernel32: handles,
// DCB, COMMTIMEOUTS, COMSTAT and OVERLAPPED. On Windows these come from
// <windows.h> (see ../../win32/include/wintypes.h); here they are written
// from the documented layouts, so the packed DCB flags word and every field
// offset are the same on both platforms. Only what the system uses is here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvarn::win32 {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HANDLE = void*;
using HKEY = struct HKEY__*;
using HWND = struct HWND__*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSECURITY_ATTRIBUTES = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Failure is all bits set, not null, so a null test does not catch it. The cast from an integer is
// no constant expression, hence inline const and not constexpr.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Same bits as INFINITE and WAIT_FAILED, so only the place where the value is used tells them
// apart.
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// CreateFileA
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
// The same bit as GENERIC_WRITE. The two belong to different CreateFileA arguments (flags and
// access), so they must never be tested on one merged word.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MORE_DATA = 234;
// 259 is also STATUS_PENDING (0x103) below; that one is a state kept in OVERLAPPED.Internal, not
// an error code.
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// Reported through the error channel although the request has started and is still running, so
// callers must tell it from a real failure.
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// Wait results
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// OVERLAPPED.Internal status values
constexpr ULONG_PTR STATUS_PENDING = 0x00000103u;

// Event mask (SetCommMask / WaitCommEvent)
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
// Says only that a line error occurred; the CE_ bits say which one.
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;
constexpr DWORD EV_PERR = 0x0200;
constexpr DWORD EV_RX80FULL = 0x0400;

// Line errors (ClearCommError)
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
// CE_ bits do not line up with EV_ bits: a break is 0x0010 here but 0x0040 in the event mask.
constexpr DWORD CE_BREAK = 0x0010;
constexpr DWORD CE_TXFULL = 0x0100;
constexpr DWORD CE_IOE = 0x0400;
constexpr DWORD CE_MODE = 0x8000;

// Modem status (GetCommModemStatus)
constexpr DWORD MS_CTS_ON = 0x0010;
constexpr DWORD MS_DSR_ON = 0x0020;
// Ring comes before RLSD here, unlike in the event mask, so shifting does not convert one to the
// other: EV_CTS 0x08 doubled is MS_CTS_ON, but EV_RLSD 0x20 doubled is MS_RING_ON.
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;

// EscapeCommFunction
constexpr DWORD SETXOFF = 1;
constexpr DWORD SETXON = 2;
// These are codes to compare, not bits to combine: SETXOFF | SETXON would read as SETRTS.
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD SETBREAK = 8;
constexpr DWORD CLRBREAK = 9;

// PurgeComm
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// DCB values
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
// The largest value that the two-bit fRtsControl field can hold.
constexpr DWORD RTS_CONTROL_TOGGLE = 3;
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
// A code, not a count: 1 means one and a half stop bits. A zeroed DCB therefore asks for one stop
// bit and no parity.
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// Window messages
constexpr UINT WM_USER = 0x0400;

// Registry
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u));
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD REG_SZ = 1;

// Thread priorities
constexpr int THREAD_PRIORITY_NORMAL = 0;

// The caller owns this block and must keep it alive and in place until its request has completed.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// 28 bytes. The flags word at offset 8 packs the bit fields from bit 0 up.
struct DCB {
  // By Win32 convention the caller stores sizeof(DCB), 28, here.
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  // Takes bits 4 and 5, as fRtsControl takes 12 and 13. With fBinary set and both controls at
  // ENABLE, the flags word is 0x1 + 0x10 + 0x1000 = 0x1011.
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  // Fills the word: 15 bits are used above, and 15 + 17 = 32. A bit added above must be taken from
  // here.
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  // Counts free space, while XonLim counts queued bytes. With a 4096-byte queue and both at 512,
  // XOFF is due at 3584 queued bytes and XON once they fall to 512.
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
using LPDCB = DCB*;

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  // The total limit is multiplier times bytes asked for, plus the constant: 10 and 500 give a
  // 20-byte read 10 * 20 + 500 = 700 ms.
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  // Pads the seven flags to one 32-bit word, so cbInQue starts at offset 4.
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;

static_assert(sizeof(DCB) == 28, "DCB must keep its documented 28-byte layout");
static_assert(sizeof(COMMTIMEOUTS) == 20);
static_assert(sizeof(COMSTAT) == 12);
// The size alone would not reveal swapped fields. The offset is three DWORDs and three WORDs, 12 +
// 6 = 18; XonChar follows three single bytes later, at 21.
static_assert(offsetof(DCB, ByteSize) == 18);
static_assert(offsetof(DCB, XonChar) == 21);

}  // namespace zyvarn::win32

namespace zyvarn {
using namespace win32;
}  // namespace zyvarn
