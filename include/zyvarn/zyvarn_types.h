// The serial component's vocabulary: setting types, event and signal sets,
// handler signatures, the exception class and the message table.
//
// Every enumeration and every set is one byte; member n of a set is bit n.
// The message table holds the component's messages as Windows-1251 bytes,
// exactly as the user sees them; EComPort carries them unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <zyvarn/vcl/classes.h>
#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

enum TBaudRate : std::uint8_t {
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
enum TByteSize : std::uint8_t { bs5, bs6, bs7, bs8 };
enum TParity : std::uint8_t { paNone, paOdd, paEven, paMark, paSpace };
enum TStopBits : std::uint8_t { sb1, sb1_5, sb2 };
enum TSyncMethod : std::uint8_t { smThreadSync, smWindowSync, smNone };

enum TPortEvent : std::uint8_t {
  peRxChar,
  peTxEmpty,
  peRing,
  peCTS,
  peDSR,
  peRLSD,
  peError,
  peRx80Full
};
using TPortEvents = TSet<TPortEvent>;

enum TComError : std::uint8_t {
  ceFrame,
  ceRxParity,
  ceOverrun,
  ceBreak,
  ceIO,
  ceMode,
  ceRxOver,
  ceTxFull
};
using TComErrors = TSet<TComError>;

enum TLineSignal : std::uint8_t { lsCTS, lsDSR, lsRing, lsRLSD };
using TLineSignals = TSet<TLineSignal>;

enum TRequestDirection : std::uint8_t { rdWrite, rdRead };

static_assert(sizeof(TBaudRate) == 1 && sizeof(TByteSize) == 1 && sizeof(TParity) == 1 &&
              sizeof(TStopBits) == 1 && sizeof(TSyncMethod) == 1 && sizeof(TRequestDirection) == 1);
static_assert(sizeof(TPortEvents) == 1 && sizeof(TComErrors) == 1 && sizeof(TLineSignals) == 1);

// Bits per second of each TBaudRate, by ordinal.
inline constexpr std::array<DWORD, 15> kBaudRates = {110,   300,   600,    1200,   2400,
                                                     4800,  9600,  14400,  19200,  38400,
                                                     56000, 57600, 115200, 128000, 256000};

// The EV_ code of each TPortEvent, by ordinal.
inline constexpr std::array<DWORD, 8> kEventCodes = {
    0x0001 /*EV_RXCHAR*/, 0x0004 /*EV_TXEMPTY*/, 0x0100 /*EV_RING*/, 0x0008 /*EV_CTS*/,
    0x0010 /*EV_DSR*/,    0x0020 /*EV_RLSD*/,    0x0080 /*EV_ERR*/,  0x0400 /*EV_RX80FULL*/};

DWORD EventsToMask(TPortEvents events);
TPortEvents MaskToEvents(DWORD mask);

// Handlers: TComSignalEvent(Sender, State), TComErrorEvent(Sender, Errors),
// TRxCharEvent(Sender, Count); plain notifications are TNotifyEvent(Sender).
using TComSignalEvent = TEvent<bool>;
using TComErrorEvent = TEvent<TComErrors>;
using TRxCharEvent = TEvent<int>;

// The message table, entries 1..15; entry 0 is unused.
inline constexpr int kMessageCount = 15;
const std::string& ComMessage(int number);

// A failure of the component: its message is the table's entry, byte for
// byte; Number() says which entry, and SystemError() the system's own code
// for the failure that caused it (GetLastError's on Windows, the errno on
// Linux, a registry call's result for the port list), 0 where no system
// call failed (a property set while open, a bad request).
class EComPort : public Exception {
 public:
  explicit EComPort(int number, DWORD systemError = 0);
  // Raises the exception carrying message number 1..15.
  [[noreturn]] static void Raise(int number, DWORD systemError = 0);
  const char* ClassName() const noexcept override { return "EComPort"; }
  int Number() const noexcept { return number_; }
  DWORD SystemError() const noexcept { return systemError_; }

 private:
  int number_;
  DWORD systemError_;
};

// Message numbers, for reading code: the table is the authority.
enum TComMessage : int {
  msgNoSuchPort = 1,
  msgPortBusy = 2,
  msgWriteError = 3,
  msgReadError = 4,
  msgBadRequest = 5,
  msgPurgeFailed = 6,
  msgOverlappedStatus = 7,
  msgSetCommStateFailed = 8,
  msgSetCommTimeoutsFailed = 9,
  msgSetupCommFailed = 10,
  msgClearCommErrorFailed = 11,
  msgModemStatusFailed = 12,
  msgEscapeFailed = 13,
  msgFrozenWhileOpen = 14,
  msgRegistryError = 15,
};

}  // namespace zyvarn
