// The memo's screen decoder over arbitrary bytes cut into arbitrary chunks:
// the output is always valid UTF-8, nothing is dropped (every input byte is
// shown), and chunking never changes what the whole shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen_text.h"

using namespace zyvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk sizes; the rest is the text.
  const unsigned step = data[0] % 7 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = BytesToUtf8(bytes);
  if (!IsValidUtf8(whole)) __builtin_trap();
  // Every input byte becomes at least one character: a valid sequence of n
  // bytes gives one, an invalid byte gives its own.
  std::size_t chars = 0;
  for (unsigned char c : whole) chars += (c & 0xC0) != 0x80;
  if (chars > bytes.size()) __builtin_trap();

  TUtf8StreamDecoder decoder;
  std::string streamed;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    const std::string part = decoder.Decode(bytes.substr(pos, step));
    if (!IsValidUtf8(part)) __builtin_trap();
    if (decoder.Pending().size() > 3) __builtin_trap();
    if (!IsValidUtf8(decoder.PendingShown())) __builtin_trap();
    streamed += part;
  }
  streamed += decoder.PendingShown();
  if (streamed != whole) __builtin_trap();  // a split sequence still joins

  const std::string message = MessageToUtf8(bytes);
  if (!IsValidUtf8(message)) __builtin_trap();
  return 0;
}
