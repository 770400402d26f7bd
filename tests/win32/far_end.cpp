/*
 * Connects a test to the far side of a COM port over a loopback TCP socket and to its modem lines
 * through a file of 32-bit words. Both constructors take their target from the environment and
 * report no error: on failure the handle stays invalid, so callers ask Connected() or Available()
 * first. The data calls bound their waits with select, except Send, which blocks until the bytes
 * are taken. The line calls translate between MS_ and TIOCM_ bits and go through ReadWord and
 * WriteWord.
 */
#include "far_end.h"

#include <ws2tcpip.h>

#include <cstdlib>

#include "common/bounded_wait.h"

std::string TestComName() {
  const char* name = std::getenv("ZV_TEST_COM");
  return name ? name : "";
}

FarEnd::FarEnd() {
  const char* port = std::getenv("ZV_TEST_FAR_PORT");
  if (!port) return;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return;
  }
  sock_ = s;
}

FarEnd::~FarEnd() {
  Close();
  WSACleanup();
}

// Resetting the handle makes a second call harmless, so the destructor can follow an explicit
// Close.
void FarEnd::Close() {
  if (sock_ != INVALID_SOCKET) closesocket(sock_);
  sock_ = INVALID_SOCKET;
}

// True means at least one byte went out, not the whole string; the count is not reported.
bool FarEnd::TrySend(const std::string& bytes, DWORD limitMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock_, &set);
  // Whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
  timeval tv{static_cast<long>(limitMs / 1000), static_cast<long>((limitMs % 1000) * 1000)};
  if (select(0, nullptr, &set, nullptr, &tv) <= 0) return false;
  // Writable: the socket takes at least some bytes without blocking.
  u_long nonBlocking = 1;
  // A blocking send could wait for room for all the bytes even after select reports the socket
  // writable. Blocking mode comes back afterwards because Send relies on it.
  ioctlsocket(sock_, FIONBIO, &nonBlocking);
  const int n = send(sock_, bytes.data(), static_cast<int>(bytes.size()), 0);
  nonBlocking = 0;
  ioctlsocket(sock_, FIONBIO, &nonBlocking);
  return n > 0;
}

bool FarEnd::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = send(sock_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline covers the whole call, not each recv. A timeout, an error or a closed connection
// returns the bytes gathered so far.
std::string FarEnd::Receive(std::size_t n, DWORD deadlineMs) {
  std::string out;
  const DWORD start = GetTickCount();
  while (out.size() < n) {
    // Unsigned subtraction stays right when the tick count wraps to zero.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= deadlineMs) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock_, &set);
    const DWORD left = deadlineMs - elapsed;
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
    char buf[4096];
    int got =
        recv(sock_, buf, static_cast<int>(std::min<std::size_t>(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Ends at the first Receive that brings nothing for quietMs, so a steady stream keeps it going.
std::string FarEnd::Drain(DWORD quietMs) {
  std::string out;
  for (;;) {
    std::string more = Receive(4096, quietMs);
    if (more.empty()) return out;
    out += more;
  }
}

// --- FarLines ------------------------------------------------------------------------------

namespace {
// The control file's words (tests/win32/pty_modem/pty_modem.c) and the
// Linux TIOCM_ bits they hold.
enum { kOutWord = 1, kInWord = 2, kCountWords = 3, kReadsWord = 7 };
constexpr DWORD kTiocmDtr = 0x002, kTiocmRts = 0x004, kTiocmCar = 0x040, kTiocmRng = 0x080,
                kTiocmCts = 0x020, kTiocmDsr = 0x100;
// MS_ bit, TIOCM_ bit, counter word, in the counters' order (CTS, DSR, RNG, CAR).
struct TLineMap {
  DWORD ms, tiocm;
  // Offset from kCountWords: DSR has 1, so its count is word 4.
  int counter;
};
constexpr TLineMap kLines[] = {{MS_CTS_ON, kTiocmCts, 0},
                               {MS_DSR_ON, kTiocmDsr, 1},
                               {MS_RING_ON, kTiocmRng, 2},
                               {MS_RLSD_ON, kTiocmCar, 3}};
}  // namespace

FarLines::FarLines() {
  const char* path = std::getenv("ZV_TEST_MODEM");
  if (!path || !*path) return;
  // A Linux path is reached through drive Z:, the file system's root.
  std::string dos = std::string("Z:") + path;
  for (char& c : dos)
    if (c == '/') c = '\\';
  file_ = CreateFileA(dos.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
}

FarLines::~FarLines() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

// The offset in OVERLAPPED picks the word without depending on the file pointer: index 7 reads at
// byte 28. A short read counts as failure.
bool FarLines::ReadWord(int index, DWORD& value) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(index) * 4;
  DWORD n = 0;
  return ReadFile(file_, &value, sizeof value, &n, &at) && n == sizeof value;
}

bool FarLines::WriteWord(int index, DWORD value) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(index) * 4;
  DWORD n = 0;
  return WriteFile(file_, &value, sizeof value, &n, &at) && n == sizeof value;
}

// On false the levels may already be written with some counts not yet raised.
bool FarLines::SetInputs(DWORD modemStatus) {
  DWORD old = 0;
  if (!ReadWord(kInWord, old)) return false;
  DWORD in = 0;
  for (const TLineMap& line : kLines)
    if (modemStatus & line.ms) in |= line.tiocm;
  if (!WriteWord(kInWord, in)) return false;
  for (const TLineMap& line : kLines) {
    // XOR leaves just the lines that changed: from CTS (0x020) to CTS and DSR (0x120) gives 0x100,
    // so DSR alone is counted.
    if ((old ^ in) & line.tiocm) {
      DWORD count = 0;
      if (!ReadWord(kCountWords + line.counter, count) ||
          !WriteWord(kCountWords + line.counter, count + 1))
        return false;
    }
  }
  return true;
}

// A failed read gives 0, the same as all lines low.
DWORD FarLines::Inputs() {
  DWORD in = 0, status = 0;
  if (!ReadWord(kInWord, in)) return 0;
  for (const TLineMap& line : kLines)
    if (in & line.tiocm) status |= line.ms;
  return status;
}

bool FarLines::Dtr() {
  DWORD out = 0;
  return ReadWord(kOutWord, out) && (out & kTiocmDtr);
}

bool FarLines::Rts() {
  DWORD out = 0;
  return ReadWord(kOutWord, out) && (out & kTiocmRts);
}

bool FarLines::WaitLinesRead(DWORD limitMs) {
  DWORD before = 0, now = 0;
  if (!ReadWord(kReadsWord, before)) return false;
  // A failed read inside the wait means "not yet" and is tried again. With 1000 reads before, it
  // ends at 1030 or more.
  return zvtest::WaitUntil([&] { return ReadWord(kReadsWord, now) && now - before >= kPolls; },
                           std::chrono::milliseconds(limitMs));
}

DWORD FarLines::Reads() {
  DWORD n = 0;
  ReadWord(kReadsWord, n);
  return n;
}
