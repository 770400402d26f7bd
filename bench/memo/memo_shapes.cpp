// The shapes of received text the memo benchmark feeds, and the timed
// append loop every part shares.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "controls.h"
#include "memo_bench.h"

using namespace zyvarn;

namespace {

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kCycle = 64;  // different chunks per shape
constexpr std::size_t kMiB = 1 << 20;

// Printable text with spaces, as a device's words would be.
char Printable(std::size_t at) {
  return "the quick brown fox jumps over the lazy dog 0123456789 "[at % 55];
}

// Lines of `width` characters ended by `end`, cut into 1 KiB chunks.
std::string Lines(std::size_t index, std::size_t width, const char* end) {
  const std::size_t endLength = std::strlen(end), period = width + endLength;
  std::string s(kChunk, ' ');
  for (std::size_t i = 0; i < kChunk; ++i) {
    const std::size_t at = index * kChunk + i, col = at % period;
    s[i] = col < width ? Printable(at) : end[col - width];
  }
  return s;
}

std::string NoBreak(std::size_t index) {
  std::string s(kChunk, ' ');
  for (std::size_t i = 0; i < kChunk; ++i) s[i] = Printable(index * kChunk + i);
  return s;
}
// 65534 characters and CR LF: one line per 64 chunks, longer than any
// limit of 32 K characters.
std::string LongLines(std::size_t index) { return Lines(index, 65534, "\r\n"); }
std::string CrOnly(std::size_t index) { return Lines(index, 80, "\r"); }
std::string LfOnly(std::size_t index) { return Lines(index, 80, "\n"); }
std::string CrLf(std::size_t index) {
  std::string s;
  s.reserve(kChunk + 96);
  for (std::size_t line = index * 13; s.size() < kChunk; ++line) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "line %08zu: the quick brown fox jumps over the lazy dog 0123456789\r\n", line);
    s += text;
  }
  s.resize(kChunk);
  return s;
}
// Every byte value: four shuffles of 1..255, three more, and a byte 0 last,
// which the memo drops with whatever would follow it. Most bytes above 0x7F
// do not decode as UTF-8.
std::string Binary(std::size_t index) {
  std::string s;
  s.reserve(kChunk);
  std::uint32_t seed = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (int round = 0; round < 4; ++round) {
    unsigned char v[255];
    for (int i = 0; i < 255; ++i) v[i] = static_cast<unsigned char>(i + 1);
    for (int i = 254; i > 0; --i) {
      seed = seed * 1664525u + 1013904223u;
      std::swap(v[i], v[(seed >> 8) % static_cast<std::uint32_t>(i + 1)]);
    }
    s.append(reinterpret_cast<const char*>(v), 255);
  }
  s += "\x01\x7f\xff";
  s += '\0';
  return s;
}

const std::vector<MemoShape> kShapes = {
    {"no-break", NoBreak}, {"long-lines", LongLines}, {"cr", CrOnly}, {"lf", LfOnly},
    {"crlf", CrLf},        {"binary", Binary},
};

std::size_t Kept(const std::string& chunk) {
  const auto z = chunk.find('\0');
  return z == std::string::npos ? chunk.size() : z;
}

}  // namespace

const std::vector<MemoShape>& MemoShapes() { return kShapes; }

const MemoShape* FindShape(const std::string& name) {
  for (const auto& s : kShapes)
    if (name == s.name) return &s;
  return nullptr;
}

const std::vector<std::string>& ChunksOf(const MemoShape& shape) {
  static std::vector<std::vector<std::string>> made(kShapes.size());
  const std::size_t k = static_cast<std::size_t>(&shape - kShapes.data());
  if (made[k].empty())
    for (std::size_t i = 0; i < kCycle; ++i) made[k].push_back(shape.chunk(i));
  return made[k];
}

std::size_t ExpectedTextBytes(const MemoShape& shape, std::size_t total) {
  const auto& chunks = ChunksOf(shape);
  std::size_t n = 0;
  for (std::size_t done = 0, i = 0; done < total; done += kChunk, ++i)
    n += Kept(chunks[i % chunks.size()]);
  return n;
}

std::size_t g_turnEvery = 1;
std::size_t g_sampleAt = 64u << 20;
bool g_viewPaced = false;

MemoRun AppendShape(TMemo& memo, const MemoShape& shape, std::size_t total, void (*between)(void*),
                    void* arg) {
  const auto& chunks = ChunksOf(shape);
  MemoRun r;
  ReleaseFreeMemory();
  const long rss0 = ResidentBytes();
  const double t0 = NowSeconds(), c0 = CpuSeconds();
  double lastMiB = c0;
  std::size_t i = 0;
  for (std::size_t done = 0; done < total; done += kChunk, ++i) {
    memo.AppendText(chunks[i % chunks.size()]);
    if (between && (i + 1) % g_turnEvery == 0) between(arg);
    if ((done + kChunk) % kMiB == 0) {
      const double c = CpuSeconds();
      r.cpuPerMiB.push_back(c - lastMiB);
      lastMiB = c;
    }
    if (done + kChunk == g_sampleAt) r.rssAtSample = ResidentBytes() - rss0;
  }
  if (between) between(arg);
  r.seconds = NowSeconds() - t0;
  r.cpuSeconds = CpuSeconds() - c0;
  r.rssGrowth = ResidentBytes() - rss0;
  r.textBytes = memo.Text().size();
  // The model holds the newest of what was fed, each chunk up to its first
  // byte 0: compared from the end, chunk by chunk (checked after the
  // figures are taken).
  const std::string& text = memo.Text();
  const std::size_t expected = ExpectedTextBytes(shape, total);
  bool exact =
      r.textBytes <= expected && (r.textBytes == expected || r.textBytes <= memo.ScrollbackMost());
  std::size_t end = text.size();
  for (std::size_t k = i; exact && end > 0 && k-- > 0;) {
    const std::string& c = chunks[k % chunks.size()];
    const std::size_t n = std::min(Kept(c), end);
    exact = text.compare(end - n, n, c, Kept(c) - n, n) == 0;
    end -= n;
  }
  r.exact = exact;
  return r;
}
