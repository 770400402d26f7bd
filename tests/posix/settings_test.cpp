// Line settings reach the terminal: each DCB is read back from the kernel
// with TCGETS2 on the test's own descriptor of the pseudo-terminal. The pty
// driver forces CS8 and clears PARENB whatever it is given, so those two are
// checked on the termios the port builds; everything else on what the
// kernel kept.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "port_fixture.h"
#include "posix/port_engine.h"
#include "posix/tty_settings.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
// Applies DCBs to a port opened on the slave side of a pseudo-terminal and compares them with what
// the kernel then holds. Settings go in through Services() on h_ and come back through pty_.slave,
// a separate descriptor, so the port's own record of them is not what gets checked. SetUp opens
// the handle with OpenPort alone, without the DCB, queue sizes and timeouts that OpenedPort
// applies, so a test calls SetCommState before it expects particular settings.
class LineSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    h_ = OpenPort(pty_.name);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so h_ may still be invalid. The
  // handle closes before pty_ is destroyed.
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) Services().CloseHandle(h_);
  }
  // A failed ioctl is recorded but does not stop the test, as ASSERT_EQ cannot be used in a
  // function that returns a value; the caller then compares zeros.
  termios2 ReadBack() {
    termios2 t{};
    EXPECT_EQ(ioctl(pty_.slave, TCGETS2, &t), 0);
    return t;
  }
  PtyPair pty_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};
}  // namespace

TEST_F(LineSetting, EveryRateOfTheComponentIsSetExactly) {
  const DWORD rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                         19200, 38400, 56000, 57600, 115200, 128000, 256000};
  for (DWORD rate : rates) {
    DCB dcb = LineDcb(rate);
    ASSERT_TRUE(Services().SetCommState(h_, &dcb)) << rate;
    const termios2 t = ReadBack();
    // termios2 holds speeds as plain numbers, so rates without a B constant, such as 14400, can be
    // compared exactly too.
    EXPECT_EQ(t.c_ospeed, rate);
    EXPECT_EQ(t.c_ispeed, rate) << "input follows output";
  }
}

TEST_F(LineSetting, FramingAndRawModeReachTheTerminal) {
  struct Row {
    const char* name;
    BYTE byteSize, parity, stopBits;
    // The termios bits expected for each row. Mark parity is CMSPAR with PARODD, space parity
    // CMSPAR alone; CSTOPB stands for both 1.5 and 2 stop bits.
    tcflag_t size, parityBits, stop;
  } rows[] = {
      {"8N1", 8, NOPARITY, ONESTOPBIT, CS8, 0, 0},
      {"7E1", 7, EVENPARITY, ONESTOPBIT, CS7, PARENB, 0},
      {"7O2", 7, ODDPARITY, TWOSTOPBITS, CS7, PARENB | PARODD, CSTOPB},
      {"6M1", 6, MARKPARITY, ONESTOPBIT, CS6, PARENB | CMSPAR | PARODD, 0},
      {"5S1.5", 5, SPACEPARITY, ONE5STOPBITS, CS5, PARENB | CMSPAR, CSTOPB},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DCB dcb = LineDcb(9600, r.byteSize, r.parity, r.stopBits);
    ::LineSettings settings;
    ASSERT_EQ(SettingsFromDcb(dcb, &settings), 0u);
    // Starts from the terminal's present state, so FillTermios must also clear what the previous
    // row left: 6M1 expects no CSTOPB although 7O2 has just set it.
    termios2 built = ReadBack();
    FillTermios(settings, &built);
    EXPECT_EQ(built.c_cflag & CSIZE, r.size);
    EXPECT_EQ(built.c_cflag & (PARENB | PARODD | CMSPAR), r.parityBits);
    EXPECT_EQ(built.c_cflag & CSTOPB, r.stop);

    ASSERT_TRUE(Services().SetCommState(h_, &dcb));
    const termios2 t = ReadBack();
    // PARENB is masked out on both sides, so 7E1 compares 0 with 0 here and its parity shows only
    // in the built termios.
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), r.parityBits & (PARODD | CMSPAR));
    EXPECT_EQ(t.c_cflag & CSTOPB, r.stop);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw input";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw output";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    // Marked input: breaks are seen, and the line discipline drops the 0 a
    // driver queues for an overrun instead of passing it on as data.
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK), tcflag_t{PARMRK});
  }
}

TEST_F(LineSetting, FlowControlReachesTheTerminal) {
  DCB dcb = LineDcb();
  dcb.fOutxCtsFlow = 1;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(Services().SetCommState(h_, &dcb));
  EXPECT_EQ(ReadBack().c_cflag & CRTSCTS, tcflag_t{CRTSCTS});

  // Starting from a new DCB drops the hardware handshake, which the last check confirms.
  dcb = LineDcb();
  dcb.fOutX = 1;
  dcb.fInX = 1;
  // These differ from the usual 0x11 and 0x13, so a port that left the terminal's defaults in
  // place would fail.
  dcb.XonChar = 0x01;
  dcb.XoffChar = 0x02;
  ASSERT_TRUE(Services().SetCommState(h_, &dcb));
  const termios2 t = ReadBack();
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{IXON | IXOFF});
  EXPECT_EQ(t.c_cc[VSTART], 0x01);
  EXPECT_EQ(t.c_cc[VSTOP], 0x02);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST_F(LineSetting, RefusedSettingsLeaveTheLineAsItWas) {
  // Differs from the refused DCBs in rate, parity and stop bits, so even a partly applied one
  // would show.
  DCB good = LineDcb(19200, 7, ODDPARITY, TWOSTOPBITS);
  ASSERT_TRUE(Services().SetCommState(h_, &good));
  struct Row {
    const char* what;
    // Puts the refused setting into an otherwise acceptable DCB.
    void (*change)(DCB&);
    DWORD error;
  } rows[] = {
      {"1.5 stop bits, 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; },
       ERROR_INVALID_PARAMETER},
      {"1.5 stop bits, 6 data bits",
       [](DCB& d) {
         d.ByteSize = 6;
         d.StopBits = ONE5STOPBITS;
       },
       ERROR_INVALID_PARAMETER},
      {"2 stop bits, 5 data bits",
       [](DCB& d) {
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
       },
       ERROR_INVALID_PARAMETER},
      {"stop-bit code 3", [](DCB& d) { d.StopBits = 3; }, ERROR_INVALID_PARAMETER},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, ERROR_INVALID_PARAMETER},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, ERROR_INVALID_PARAMETER},
      {"parity code 5", [](DCB& d) { d.Parity = 5; }, ERROR_INVALID_PARAMETER},
      {"rate 0", [](DCB& d) { d.BaudRate = 0; }, ERROR_INVALID_PARAMETER},
      {"XON = XOFF",
       [](DCB& d) {
         d.fOutX = 1;
         d.XoffChar = d.XonChar;
       },
       ERROR_INVALID_PARAMETER},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, ERROR_NOT_SUPPORTED},
      {"DSR flow", [](DCB& d) { d.fOutxDsrFlow = 1; }, ERROR_NOT_SUPPORTED},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, ERROR_NOT_SUPPORTED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    DCB dcb = LineDcb(115200);
    r.change(dcb);
    EXPECT_FALSE(Services().SetCommState(h_, &dcb)) << r.what;
    // Read before any other service call can replace the error.
    EXPECT_EQ(Services().GetLastError(), r.error) << r.what;
    const termios2 t = ReadBack();
    EXPECT_EQ(t.c_ospeed, 19200u) << r.what;
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), tcflag_t{PARODD | CSTOPB}) << r.what;
  }
  EXPECT_FALSE(Services().SetCommState(h_, nullptr));
}

TEST_F(LineSetting, PseudoTerminalsAcceptLineChangesAndReadNoModemInputs) {
  // A pty has no modem lines: switching DTR and RTS is accepted (closing a
  // port lowers both), and the input lines read as off.
  for (DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK, SETXOFF, SETXON})
    EXPECT_TRUE(Services().EscapeCommFunction(h_, f)) << f;
  // 7 is none of the codes accepted above, and must be refused rather than ignored.
  EXPECT_FALSE(Services().EscapeCommFunction(h_, 7));
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_PARAMETER);
  // Starts non-zero, so reading 0 proves the call wrote the status.
  DWORD status = 0xFFFF;
  ASSERT_TRUE(Services().GetCommModemStatus(h_, &status));
  EXPECT_EQ(status, 0u);
}
