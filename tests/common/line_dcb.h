// A device control block for a line setting, as a program fills one for
// SetCommState: binary, the rate and frame given, parity checked when the
// frame has parity, DTR and RTS on, the usual XON/XOFF characters.
#pragma once

#include <zyvarn/platform/wintypes.h>

using namespace zyvarn;

namespace zvtest {

inline DCB LineDcb(DWORD rate = 9600, BYTE byteSize = 8, BYTE parity = NOPARITY,
                   BYTE stopBits = ONESTOPBIT) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = rate;
  dcb.ByteSize = byteSize;
  dcb.Parity = parity;
  dcb.StopBits = stopBits;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.fBinary = 1;
  dcb.fParity = parity != NOPARITY;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  return dcb;
}

}  // namespace zvtest
