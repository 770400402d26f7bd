// Bytes to screen text: the UTF-8 decoders and the Windows-1252 table (screen_text.h).
#include "screen_text.h"

namespace zyvarn {

namespace {

// Windows-1252 0x80..0x9F; 0 marks the five undefined codes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Windows-1251 0x80..0xFF.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Length of the sequence a lead byte starts (0: not a lead byte).
int SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether byte c may stand at position i (1..3) of a sequence led by lead:
// the second byte's range also rules out overlong forms, surrogates and
// code points above U+10FFFF.
bool ContinuationFits(unsigned char lead, int i, unsigned char c) {
  if (i == 1) {
    if (lead == 0xE0) return c >= 0xA0 && c <= 0xBF;
    if (lead == 0xED) return c >= 0x80 && c <= 0x9F;
    if (lead == 0xF0) return c >= 0x90 && c <= 0xBF;
    if (lead == 0xF4) return c >= 0x80 && c <= 0x8F;
  }
  return c >= 0x80 && c <= 0xBF;
}

// Counts the characters of what DecodeInto hands it instead of keeping
// them: a piece of valid UTF-8 holds one per byte that does not continue a
// sequence.
struct TCharCounter {
  std::size_t chars = 0;
  void append(std::string_view valid) {
    for (char c : valid) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
};
void Put(TCharCounter& out, char32_t) { ++out.chars; }
void Put(std::string& out, char32_t cp) { AppendUtf8(out, cp); }

// Decodes from pos: appends what is complete, returns the offset where an
// unfinished sequence at the very end begins (bytes.size() when none).
template <class Out>
std::size_t DecodeInto(std::string_view bytes, Out& out) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int len = SequenceLength(lead);
    if (len == 1) {
      // A run of ASCII goes over as it is, in one step.
      std::size_t run = i + 1;
      while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    if (len == 0) {
      Put(out, FallbackChar(lead));
      ++i;
      continue;
    }
    int k = 1;
    while (k < len && i + static_cast<std::size_t>(k) < n &&
           ContinuationFits(lead, k,
                            static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)])))
      ++k;
    if (k == len) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else if (i + static_cast<std::size_t>(k) == n) {
      return i;  // valid so far, cut by the end of the bytes
    } else {
      // Broken by a byte that cannot continue it: the lead alone is shown as
      // itself, and decoding goes on with the next byte.
      Put(out, FallbackChar(lead));
      ++i;
    }
  }
  return n;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t FallbackChar(unsigned char b) {
  if (b < 0x80 || b >= 0xA0) return b;
  const char16_t c = kCp1252High[b - 0x80];
  return c ? c : 0xFFFD;
}

std::size_t ScreenCharCount(std::string_view bytes) {
  TCharCounter count;
  const std::size_t tail = DecodeInto(bytes, count);
  return count.chars + (bytes.size() - tail);
}

std::string BytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t tail = DecodeInto(bytes, out);
  for (std::size_t i = tail; i < bytes.size(); ++i)
    AppendUtf8(out, FallbackChar(static_cast<unsigned char>(bytes[i])));
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  std::string out;
  return DecodeInto(bytes, out) == bytes.size() && out.size() == bytes.size();
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    AppendUtf8(out, b < 0x80 ? char32_t(b) : char32_t(kCp1251High[b - 0x80]));
  }
  return out;
}

std::string MessageToUtf8(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Cp1251ToUtf8(bytes);
}

std::string TUtf8StreamDecoder::Decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 4);
  std::size_t used = 0;
  while (!pending_.empty() && used < bytes.size()) {
    // Complete the held-back sequence one byte at a time: it either
    // finishes, stays unfinished, or breaks.
    pending_ += bytes[used++];
    std::string part;
    const std::size_t tail = DecodeInto(pending_, part);
    out += part;
    pending_.erase(0, tail);
  }
  const std::size_t tail = DecodeInto(bytes.substr(used), out);
  pending_ += bytes.substr(used + tail);
  return out;
}

std::string TUtf8StreamDecoder::PendingShown() const {
  std::string out;
  for (char c : pending_) AppendUtf8(out, FallbackChar(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace zyvarn
