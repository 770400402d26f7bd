// Shared by the memo benchmark's parts.
//
// A shape is a kind of received text: its chunks are what Zyvarn1RxChar
// hands to TMemo::AppendText, 1 KiB each. A part appends a total of them to
// one memo (the model alone, or the model drawn by a view) and reports the
// time and memory; a flood part drives the whole window from a peer at full
// speed and reports how long the main loop takes to answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zyvarn {
class TMemo;
}  // namespace zyvarn
using zyvarn::TMemo;

struct MemoShape {
  const char* name;
  std::string (*chunk)(std::size_t index);  // the index-th 1 KiB chunk
};

// no-break, long-lines, cr, lf, crlf, binary.
const std::vector<MemoShape>& MemoShapes();
const MemoShape* FindShape(const std::string& name);
// 64 different chunks of a shape, made once, so that making them is not
// timed.
const std::vector<std::string>& ChunksOf(const MemoShape& shape);
// The text the model holds after the chunks for `total` fed bytes: each
// chunk up to its first byte 0.
std::size_t ExpectedTextBytes(const MemoShape& shape, std::size_t total);

struct MemoRun {
  double seconds = 0;             // wall time of the appends (and the loop runs between them)
  double cpuSeconds = 0;          // process CPU time over the same span
  std::size_t textBytes = 0;      // bytes the model holds at the end
  bool exact = false;             // the model holds exactly the fed text
  std::size_t shownBytes = 0;     // what the view shows (its own measure), 0 for the model
  long rssGrowth = 0;             // resident memory the run added, bytes
  long rssAtSample = 0;           // ... once g_sampleAt bytes were fed
  std::vector<double> cpuPerMiB;  // CPU time of each whole MiB fed, in order
};

// AppendShape runs `between` after every g_turnEvery chunks (and once at
// the end), and takes the memory sample after g_sampleAt bytes.
extern std::size_t g_turnEvery;
extern std::size_t g_sampleAt;
// A view's run lets the view pace its turns itself (the main loop only
// runs between chunks) instead of handing it every chunk before the next:
// the memory run's way, as in a long session.
extern bool g_viewPaced;

// One timed run through a view: appends `total` bytes of `shape` to a memo
// on a shown form, running the view's main loop after every chunk, as it
// runs between deliveries.
struct MemoView {
  const char* name;
  bool (*available)();  // false: no display (or no such view here)
  MemoRun (*run)(const MemoShape& shape, std::size_t total);
};

// Main-loop answer under a stream of one shape: a flood at full speed, or a
// steady stream of `rate` bytes a second.
struct FloodResult {
  double seconds = 0;            // how long the stream ran
  std::size_t received = 0;      // bytes the far end sent (or the feeder delivered)
  std::vector<double> answerMs;  // each no-op's wait, posted every 10 ms
  double cpuSeconds = 0;         // process CPU time over the flood
  long rssGrowth = 0;
  // How long after the stream's end the memo showed the newest text (the
  // view's control holds the model's whole text and nothing waits), and
  // whether it did within 10 s.
  double catchUpSeconds = 0;
  bool caughtUp = false;
  std::string how;  // what fed the window
  // Paragraph layouts the toolkit made over the stream (0: not counted).
  unsigned long layouts = 0;
  // After catching up, how long until the main loop had nothing left to
  // do (the toolkit's layout of the scrollback in the background) and the
  // CPU that took; negative: not measured.
  double settleSeconds = -1, settleCpuSeconds = 0;
};
struct FloodView {
  const char* name;
  bool (*available)();
  // rate: bytes a second, 0 for full speed.
  FloodResult (*run)(const MemoShape& shape, double seconds, double rate);
};

// The platform half (memo_bench_posix.cpp / memo_bench_win.cpp).
long ResidentBytes();
// Hands memory freed by earlier runs back, so that a run's growth is its own.
void ReleaseFreeMemory();
double CpuSeconds();
double NowSeconds();

// The views this build has (memo_bench_gtk.cpp, memo_bench_win.cpp,
// memo_bench_nogtk.cpp).
const std::vector<MemoView>& MemoViews();
const std::vector<FloodView>& FloodViews();

// Appends `total` bytes of a shape to memo, calling between() after every
// g_turnEvery chunks; fills seconds, cpuSeconds, textBytes, exact (the
// model holds the newest of the fed text), rssGrowth, rssAtSample and
// cpuPerMiB.
MemoRun AppendShape(TMemo& memo, const MemoShape& shape, std::size_t total, void (*between)(void*),
                    void* arg);
