// The far end of a test COM port under Wine.
//
// scripts/win/with-pty-com.sh gives each run a pseudo-terminal linked as
// dosdevices/comN and has socat serve the pty's master side on a local TCP
// port: what the program writes to the port comes out of that socket, and
// what the test sends into the socket arrives at the port. The port name is
// in ZV_TEST_COM, the TCP port in ZV_TEST_FAR_PORT.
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
  // Receives exactly n bytes, or what came within the deadline (ms).
  std::string Receive(std::size_t n, DWORD deadlineMs = 10000);
  // Whatever arrives within the quiet time (ms), without waiting for more.
  std::string Drain(DWORD quietMs);

 private:
  SOCKET sock_ = INVALID_SOCKET;
};
