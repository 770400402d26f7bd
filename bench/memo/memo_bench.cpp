// memo_bench: appends 1.6 MiB and 16 MiB of received text to the memo in
// 1 KiB chunks, as Zyvarn1RxChar does, and prints the time and memory of
// each run and the ratio of the two times. Appending costs the chunk, so
// ten times the text should take about ten times as long.
//
// Parts: the model alone (TMemo::AppendText), and, when a display can be
// opened (run it under xvfb-run), the GTK view with the main loop run after
// every chunk as it runs between deliveries.
#include "memo_bench.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "controls.h"
#include "forms.h"

std::string Chunk(std::size_t index) {
  std::string s;
  s.reserve(1024);
  while (s.size() < 1024) {
    char line[96];
    std::snprintf(line, sizeof line, "line %08zu: the quick brown fox jumps over the lazy dog 0123456789\r\n", index++);
    s += line;
  }
  s.resize(1024);
  return s;
}

const std::vector<std::string>& Chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < 64; ++i) v.push_back(Chunk(i * 13));
    return v;
  }();
  return chunks;
}

long ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

namespace {

MemoRun RunModel(std::size_t total) {
  TForm form(nullptr);
  auto* memo = new TMemo(&form);
  memo->SetParent(&form);
  const long before = ResidentBytes();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0, i = 0; done < total; done += 1024, ++i) memo->AppendText(Chunks()[i % Chunks().size()]);
  const auto t1 = std::chrono::steady_clock::now();
  MemoRun r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.textBytes = memo->Text().size();
  r.modelBytes = memo->Capacity();
  r.rssGrowth = ResidentBytes() - before;
  return r;
}

void Print(const char* part, std::size_t total, const MemoRun& r) {
  std::printf("%-6s %8.1f MiB %10.3f s %9.1f MiB/s   text %8.1f MiB   model buffer %8.1f MiB   RSS +%8.1f MiB\n", part,
              total / 1048576.0, r.seconds, total / 1048576.0 / r.seconds, r.textBytes / 1048576.0,
              r.modelBytes / 1048576.0, r.rssGrowth / 1048576.0);
}

}  // namespace

int main() {
  const std::size_t small = 1638400, large = 16777216;  // 1.6 MiB and 16 MiB
  std::printf("Appending in 1 KiB chunks\n");
  Chunks();
  RunModel(small);  // warm-up
  const MemoRun ms = RunModel(small), ml = RunModel(large);
  Print("model", small, ms);
  Print("model", large, ml);
  std::printf("model  time ratio 16 MiB / 1.6 MiB: %.2f (linear: about 10)\n\n", ml.seconds / ms.seconds);
  MemoRun gs, gl;
  if (RunGtk(small, gs) && RunGtk(large, gl)) {
    Print("gtk", small, gs);
    Print("gtk", large, gl);
    std::printf("gtk    time ratio 16 MiB / 1.6 MiB: %.2f (linear: about 10)\n", gl.seconds / gs.seconds);
  } else {
    std::printf("gtk    skipped: no display (run under xvfb-run)\n");
  }
  return 0;
}
