// The guest's end of the control channel to the far end (the host's
// scripts/uart/far_end.py): one request line out, one answer line back,
// over a UART of its own. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zvuart {

class FarEndLink {
 public:
  // Opens the control UART (raw, 115200) and says hello.
  explicit FarEndLink(const std::string& device);
  ~FarEndLink();
  FarEndLink(const FarEndLink&) = delete;
  FarEndLink& operator=(const FarEndLink&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The whole answer ("OK ...", "ERR ..."), or "" when none came in time.
  std::string Ask(const std::string& request,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Ask, and true only for an answer starting with OK; a failure is added
  // to the running test with the request and the answer.
  bool Do(const std::string& request, std::string* answer = nullptr,
          std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  int fd_ = -1;
  std::string pending_;
};

// The stream both ends compute: byte i = ((i * 0x9E3779B1 + seed) mod 2^32) >> 24.
inline char PatternByte(std::uint64_t i, std::uint32_t seed) {
  return static_cast<char>(
      static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 0x9E3779B1u + seed) >> 24));
}

std::string Hex(const std::string& bytes);

}  // namespace zvuart
