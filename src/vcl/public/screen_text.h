// Bytes to screen text, for views whose toolkit speaks UTF-8.
//
// The model holds bytes and converts nothing. A view that draws with a
// UTF-8 toolkit turns them into UTF-8 at the screen:
//   - Received bytes and control texts are taken as UTF-8 (the locale's
//     encoding). A byte that is not part of a valid sequence is still shown:
//     as its Windows-1252 character (Latin-1 for 0xA0..0xFF), or U+FFFD for
//     the five codes Windows-1252 leaves undefined. Nothing is dropped.
//   - A memo receives its text in chunks, and a multi-byte character may be
//     split between two of them: TUtf8StreamDecoder keeps the unfinished
//     tail of one chunk and joins it with the next. Until the next chunk
//     comes the tail can be shown provisionally (PendingShown) and replaced.
//   - Error box texts are the component's Windows-1251 messages (or plain
//     ASCII, or UTF-8 from elsewhere): valid UTF-8 is shown as it is, other
//     text is taken as Windows-1251. Cyrillic Windows-1251 text is never
//     valid UTF-8 in practice: its letters (0xC0..0xFF) would each have to
//     be followed by continuation bytes (0x80..0xBF).
//
// Thread safety: plain functions and a value type; no shared state.
#pragma once

#include <string>
#include <string_view>

namespace zyvarn {

// Appends code point cp as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);
// The screen character of a byte that is not valid UTF-8 (Windows-1252).
char32_t FallbackChar(unsigned char b);
// Whole bytes to UTF-8; invalid bytes as FallbackChar, an unfinished
// sequence at the end too.
std::string BytesToUtf8(std::string_view bytes);
// How many characters BytesToUtf8(bytes) holds, without making it.
std::size_t ScreenCharCount(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);
std::string Cp1251ToUtf8(std::string_view bytes);
// Valid UTF-8 unchanged; anything else taken as Windows-1251.
std::string MessageToUtf8(std::string_view bytes);

class TUtf8StreamDecoder {
 public:
  // The UTF-8 for bytes, after what came before; an unfinished sequence at
  // the end is held back for the next call (at most 3 bytes).
  std::string Decode(std::string_view bytes);
  // The bytes held back.
  const std::string& Pending() const { return pending_; }
  // How the held-back bytes look if nothing completes them.
  std::string PendingShown() const;
  void Reset() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace zyvarn
