// Line settings: a DCB checked into LineSettings, and termios2 made from them.
#include "tty_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace zyvarn {

namespace {
struct StandardRate {
  DWORD rate;
  unsigned code;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

int Get(int fd, termios2* t) { return ioctl(fd, TCGETS2, t) == 0 ? 0 : errno; }
int Set(int fd, const termios2* t) { return ioctl(fd, TCSETS2, t) == 0 ? 0 : errno; }
}  // namespace

bool IsTerminal(int fd) {
  termios2 t{};
  return Get(fd, &t) == 0;
}

int PrepareTerminal(int fd) {
  termios2 t{};
  if (int e = Get(fd, &t)) return e;
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Set(fd, &t);
}

DWORD SettingsFromDcb(const DCB& dcb, LineSettings* out) {
  LineSettings s;
  if (dcb.BaudRate == 0) return ERROR_INVALID_PARAMETER;
  s.rate = dcb.BaudRate;
  if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return ERROR_INVALID_PARAMETER;
  s.byteSize = dcb.ByteSize;
  if (dcb.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
  s.parity = dcb.Parity;
  // A UART sends one and a half stop bits only with 5-bit words, and then
  // in place of two (CSTOPB): 1.5 with longer words, and 2 with 5-bit ones,
  // are combinations it cannot make.
  switch (dcb.StopBits) {
    case ONESTOPBIT: s.stopBits = 1; break;
    case ONE5STOPBITS:
      if (s.byteSize != 5) return ERROR_INVALID_PARAMETER;
      s.stopBits = 2;
      break;
    case TWOSTOPBITS:
      if (s.byteSize == 5) return ERROR_INVALID_PARAMETER;
      s.stopBits = 2;
      break;
    default: return ERROR_INVALID_PARAMETER;
  }
  // What termios cannot do is refused rather than quietly ignored: a caller
  // that asks for DSR handshaking must not believe it has it.
  if (dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fNull || dcb.fErrorChar || dcb.fAbortOnError)
    return ERROR_NOT_SUPPORTED;
  switch (dcb.fDtrControl) {
    case DTR_CONTROL_DISABLE: s.dtr = LineSettings::Line::kOff; break;
    case DTR_CONTROL_ENABLE: s.dtr = LineSettings::Line::kOn; break;
    default: return ERROR_NOT_SUPPORTED;
  }
  switch (dcb.fRtsControl) {
    case RTS_CONTROL_DISABLE: s.rts = LineSettings::Line::kOff; break;
    case RTS_CONTROL_ENABLE: s.rts = LineSettings::Line::kOn; break;
    case RTS_CONTROL_HANDSHAKE:
      s.rts = LineSettings::Line::kOn;
      s.ctsFlow = true;
      break;
    default: return ERROR_NOT_SUPPORTED;
  }
  if (dcb.fOutxCtsFlow) s.ctsFlow = true;
  s.xonOut = dcb.fOutX != 0;
  s.xonIn = dcb.fInX != 0;
  s.xonChar = dcb.XonChar;
  s.xoffChar = dcb.XoffChar;
  if ((s.xonOut || s.xonIn) && s.xonChar == s.xoffChar) return ERROR_INVALID_PARAMETER;
  *out = s;
  return 0;
}

int ApplyTerminal(int fd, const LineSettings& s) {
  termios2 was{};
  if (int e = Get(fd, &was)) return e;
  termios2 t = was;
  FillTermios(s, &t);
  if (int e = Set(fd, &t)) return e;
  // A driver that cannot make the rate keeps another one (the one before,
  // or its nearest) and writes that into the settings. The rate it runs at
  // is what it reads back.
  termios2 now{};
  if (int e = Get(fd, &now)) return e;
  if (now.c_ospeed != s.rate) {
    Set(fd, &was);
    return EINVAL;
  }
  return 0;
}

void FillTermios(const LineSettings& s, termios2* out) {
  termios2& t = *out;
  // Marked input (PARMRK, no IGNBRK or BRKINT): a break arrives as 0xFF
  // 0x00 0x00 and a 0xFF byte doubled, so that the port sees every break,
  // also one that comes alone, and takes the marks out (tty_port.cpp). The
  // line discipline then handles what the driver flags: it drops the 0 a
  // driver queues for an overrun, which unmarked raw input would pass on
  // as data. Input is not checked (no INPCK): a byte with a parity or
  // framing error arrives as it came.
  t.c_iflag = PARMRK;
  if (s.xonOut) t.c_iflag |= IXON;
  if (s.xonIn) t.c_iflag |= IXOFF;
  t.c_oflag = 0;
  t.c_lflag = 0;

  // HUPCL is kept as the system set it: whether the lines drop on the last
  // close is the administrator's choice.
  t.c_cflag &= HUPCL;
  t.c_cflag |= CREAD | CLOCAL;
  switch (s.byteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (s.parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  if (s.ctsFlow) t.c_cflag |= CRTSCTS;

  unsigned code = BOTHER;
  for (const auto& r : kStandardRates)
    if (r.rate == s.rate) code = r.code;
  t.c_cflag |= code;  // CIBAUD stays 0: input at the output speed
  t.c_ospeed = s.rate;
  t.c_ispeed = s.rate;

  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);
}

int FlushTerminal(int fd, bool input, bool output) {
  if (!input && !output) return 0;
  const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return ioctl(fd, TCFLSH, which) == 0 ? 0 : errno;
}

int SuspendOutput(int fd, bool suspend) {
  // Windows' SETXOFF/SETXON make the port act as if it had received XOFF or
  // XON: transmission stops or resumes.
  return ioctl(fd, TCXONC, suspend ? TCOOFF : TCOON) == 0 ? 0 : errno;
}

}  // namespace zyvarn
