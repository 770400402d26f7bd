#include "far_end.h"

#include <ws2tcpip.h>

#include <cstdlib>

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
  if (sock_ != INVALID_SOCKET) closesocket(sock_);
  WSACleanup();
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

std::string FarEnd::Receive(std::size_t n, DWORD deadlineMs) {
  std::string out;
  const DWORD start = GetTickCount();
  while (out.size() < n) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= deadlineMs) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock_, &set);
    const DWORD left = deadlineMs - elapsed;
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
    char buf[4096];
    int got = recv(sock_, buf, static_cast<int>(std::min<std::size_t>(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string FarEnd::Drain(DWORD quietMs) {
  std::string out;
  for (;;) {
    std::string more = Receive(4096, quietMs);
    if (more.empty()) return out;
    out += more;
  }
}
