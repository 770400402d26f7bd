// memo_bench: what received text costs the memo, whatever it looks like,
// for sessions of any length: the memo keeps a bounded scrollback, so past
// the bound each MiB costs the same and memory stays flat.
//
// For each shape of text (no line break at all, very long lines, CR only,
// LF only, CR LF, binary data with every byte value) it appends 16 MiB and
// 32 MiB in 1 KiB chunks, as Zyvarn1RxChar does, to the model alone and to
// the model drawn by each view this build has (GTK on Linux, under Xvfb;
// Win32 in the Windows build, under Wine), the view's main loop run after
// every chunk as it runs between deliveries. It prints, per case:
//   memo   <part> <shape> <MiB> ...   time, CPU, text held, memory
//   ratio  <part> <shape> <value>     time for 32 MiB / time for 16 MiB
//                                     (flat past the bound: 2)
//   rss    <part> <shape> <value>     resident memory added / text held
//   mib    <part> <shape> cpu s: ...  with --per-mib: the CPU time of each
//                                     MiB of the large run, in order
//   memory <part> <shape> ...         resident growth after 64 MiB fed and
//                                     after 1 GiB (the loop run once per
//                                     64 KiB, the view pacing its own
//                                     turns): flat when they are close
// and then, per view and shape, the window's answer while a peer floods it
// (flood, 30 s at full speed) and while it streams 25.6 KB/s, the
// terminal's top rate (steady, 30 s): a no-op posted to the main loop every
// 10 ms and how long it waited to run (p50, p95, p99, max), the CPU the process
// used, what was received, and how long after the stream ended the memo
// showed its newest text:
//   flood  <view> <shape> p50 <ms> p95 <ms> p99 <ms> max <ms> ... catch-up <s>
//   steady <view> <shape> ...
// with the CPU per MiB received and, for GTK, the paragraph layouts Pango
// made; and for GTK how long the loop then took to have nothing left to
// do (the toolkit laying out the scrollback in the background), the CPU
// that took, and the CPU per MiB counting it:
//   settle <stream> <view> <shape> <s>, cpu <s>; cpu/MiB with it <s>
//
// Options: --parts=model,gtk,win32  --shapes=no-break,...  --flood=SECONDS
// (0: none)  --steady=SECONDS (0: none)  --small=BYTES --large=BYTES
// --memory=BYTES (0: none)  --quick (2 / 4 / 8 MiB, 2 s)  --once (the small
// size run once, not three times)  --per-mib.
// Figures only: it never fails on them; it fails (exit 1) only when the
// model did not keep the newest of the text exactly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controls.h"
#include "forms.h"
#include "memo_bench.h"

using namespace zyvarn;

namespace {

struct Options {
  std::vector<std::string> parts, shapes;
  std::size_t small = 16u << 20, large = 32u << 20;  // both well past the scrollback
  std::size_t memory = 1u << 30;                     // the memory run: 1 GiB
  double flood = 30;
  double steady = 30;   // seconds of the 25.6 KB/s stream
  bool perMiB = false;  // --per-mib: the large run's CPU time per MiB fed
  int smallRuns = 3;    // --once: the small size once (its median of three otherwise)
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    const auto comma = s.find(',', from);
    const std::string item =
        s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

bool Wanted(const std::vector<std::string>& list, const std::string& name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

MemoRun RunModel(const MemoShape& shape, std::size_t total) {
  TForm form(nullptr);
  auto* memo = new TMemo(&form);
  memo->SetParent(&form);
  return AppendShape(*memo, shape, total, nullptr, nullptr);
}

double MiB(double bytes) { return bytes / 1048576.0; }

void PrintRun(const char* part, const MemoShape& shape, std::size_t total, const MemoRun& r) {
  std::printf("memo  %-6s %-10s %6.1f MiB %9.3f s %8.2f MiB/s  cpu %8.3f s  text %6.1f MiB %s",
              part, shape.name, MiB(total), r.seconds, MiB(total) / r.seconds, r.cpuSeconds,
              MiB(r.textBytes), r.exact ? "exact" : "NOT EXACT");
  if (r.shownBytes) std::printf("  shown %6.1f MiB", MiB(r.shownBytes));
  std::printf("  RSS +%7.1f MiB (%.2f x text)\n", MiB(r.rssGrowth),
              r.textBytes ? static_cast<double>(r.rssGrowth) / r.textBytes : 0.0);
  std::fflush(stdout);
}

// The median of three runs of the small size (one is too noisy for a
// tenth of the large run's time), one run of the large.
bool Measure(const char* part, const MemoShape& shape, const Options& o,
             MemoRun (*run)(const MemoShape&, std::size_t)) {
  std::vector<MemoRun> smalls;
  for (int i = 0; i < o.smallRuns; ++i) smalls.push_back(run(shape, o.small));
  std::sort(smalls.begin(), smalls.end(),
            [](const MemoRun& a, const MemoRun& b) { return a.seconds < b.seconds; });
  const MemoRun s = smalls[smalls.size() / 2], l = run(shape, o.large);
  PrintRun(part, shape, o.small, s);
  PrintRun(part, shape, o.large, l);
  std::printf("ratio %s %s %.2f (cpu %.2f)\n", part, shape.name, l.seconds / s.seconds,
              s.cpuSeconds > 0 ? l.cpuSeconds / s.cpuSeconds : 0.0);
  std::printf("rss %s %s %.2f\n", part, shape.name,
              l.textBytes ? static_cast<double>(l.rssGrowth) / l.textBytes : 0.0);
  if (o.perMiB) {
    std::printf("mib %s %s cpu s:", part, shape.name);
    for (double c : l.cpuPerMiB) std::printf(" %.3f", c);
    std::printf("\n");
  }
  std::fflush(stdout);
  return s.exact && l.exact;
}

// Memory over a long session: the run's resident growth once 64 MiB were
// fed and at the end (1 GiB), the view's loop run once per 64 KiB.
bool MeasureMemory(const char* part, const MemoShape& shape, const Options& o,
                   MemoRun (*run)(const MemoShape&, std::size_t)) {
  g_turnEvery = 64;
  g_viewPaced = true;
  g_sampleAt = std::min<std::size_t>(64u << 20, o.memory / 2);
  const MemoRun r = run(shape, o.memory);
  g_turnEvery = 1;
  g_viewPaced = false;
  std::printf(
      "memory %-6s %-10s +%6.1f MiB after %.0f MiB, +%6.1f MiB after %.0f MiB: %+.1f MiB, "
      "text %.2f MiB %s, %.1f s\n",
      part, shape.name, MiB(r.rssAtSample), MiB(g_sampleAt), MiB(r.rssGrowth), MiB(o.memory),
      MiB(r.rssGrowth - r.rssAtSample), MiB(r.textBytes), r.exact ? "exact" : "NOT EXACT",
      r.seconds);
  std::fflush(stdout);
  return r.exact;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--parts=")) {
      o.parts = Split(v);
    } else if (const char* v = value("--shapes=")) {
      o.shapes = Split(v);
    } else if (const char* v = value("--flood=")) {
      o.flood = std::atof(v);
    } else if (const char* v = value("--small=")) {
      o.small = std::strtoul(v, nullptr, 10);
    } else if (const char* v = value("--large=")) {
      o.large = std::strtoul(v, nullptr, 10);
    } else if (const char* v = value("--steady=")) {
      o.steady = std::atof(v);
    } else if (const char* v = value("--memory=")) {
      o.memory = std::strtoull(v, nullptr, 10);
    } else if (a == "--once") {
      o.smallRuns = 1;
    } else if (a == "--per-mib") {
      o.perMiB = true;
    } else if (a == "--quick") {
      o.small = 2u << 20;
      o.large = 4u << 20;
      o.memory = 8u << 20;
      o.flood = 2;
      o.steady = 2;
    } else {
      std::fprintf(stderr,
                   "usage: memo_bench [--parts=model,gtk,win32] [--shapes=%s] [--flood=SECONDS] "
                   "[--small=BYTES] "
                   "[--large=BYTES] [--memory=BYTES] [--quick] [--once] [--per-mib]\n",
                   "no-break,long-lines,cr,lf,crlf,binary");
      return 2;
    }
  }
  for (const auto& name : o.shapes)
    if (!FindShape(name)) {
      std::fprintf(stderr, "memo_bench: no shape %s\n", name.c_str());
      return 2;
    }
  std::printf(
      "# memo benchmark: 1 KiB chunks, %.1f MiB and %.1f MiB per shape; flood %.0f s per shape\n",
      MiB(o.small), MiB(o.large), o.flood);
  bool exact = true;
  if (Wanted(o.parts, "model")) {
    RunModel(MemoShapes()[0], o.small);  // warm-up
    for (const auto& shape : MemoShapes())
      if (Wanted(o.shapes, shape.name)) exact &= Measure("model", shape, o, RunModel);
  }
  for (const auto& view : MemoViews()) {
    if (!Wanted(o.parts, view.name)) continue;
    if (!view.available()) {
      std::printf("# %s skipped: no display\n", view.name);
      continue;
    }
    for (const auto& shape : MemoShapes())
      if (Wanted(o.shapes, shape.name)) exact &= Measure(view.name, shape, o, view.run);
  }
  if (o.memory > 0) {
    if (Wanted(o.parts, "model"))
      for (const auto& shape : MemoShapes())
        if (Wanted(o.shapes, shape.name)) exact &= MeasureMemory("model", shape, o, RunModel);
    for (const auto& view : MemoViews())
      if (Wanted(o.parts, view.name) && view.available())
        for (const auto& shape : MemoShapes())
          if (Wanted(o.shapes, shape.name)) exact &= MeasureMemory(view.name, shape, o, view.run);
  }
  // The terminal's top rate, 256000 baud: 25.6 KB/s.
  const struct {
    const char* what;
    double seconds, rate;
  } streams[] = {{"flood", o.flood, 0}, {"steady", o.steady, 25600}};
  for (const auto& stream : streams) {
    if (stream.seconds <= 0) continue;
    for (const auto& view : FloodViews()) {
      if (!Wanted(o.parts, view.name) || !view.available()) continue;
      for (const auto& shape : MemoShapes()) {
        if (!Wanted(o.shapes, shape.name)) continue;
        const FloodResult f = view.run(shape, stream.seconds, stream.rate);
        std::printf(
            "%-6s %-6s %-10s p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms  max %7.2f ms  answers %5zu  "
            "received "
            "%7.1f MiB  cpu %5.1f %%  cpu/MiB %6.3f s  RSS +%6.1f MiB  catch-up %s %.2f s  %s%s\n",
            stream.what, view.name, shape.name, Percentile(f.answerMs, 50),
            Percentile(f.answerMs, 95), Percentile(f.answerMs, 99),
            f.answerMs.empty() ? 0.0 : *std::max_element(f.answerMs.begin(), f.answerMs.end()),
            f.answerMs.size(), MiB(f.received),
            f.seconds > 0 ? 100.0 * f.cpuSeconds / f.seconds : 0.0,
            f.received ? f.cpuSeconds / MiB(f.received) : 0.0, MiB(f.rssGrowth),
            f.caughtUp ? "in" : "NOT within", f.caughtUp ? f.catchUpSeconds : 10.0, f.how.c_str(),
            f.layouts ? ("  layouts " + std::to_string(f.layouts)).c_str() : "");
        if (f.settleSeconds >= 0)
          std::printf("settle %-6s %-6s %-10s %.2f s, cpu %.2f s; cpu/MiB with it %.3f s\n",
                      stream.what, view.name, shape.name, f.settleSeconds, f.settleCpuSeconds,
                      f.received ? (f.cpuSeconds + f.settleCpuSeconds) / MiB(f.received) : 0.0);
        std::fflush(stdout);
      }
    }
  }
  if (!exact) std::printf("# the model did not keep the newest of the text exactly\n");
  return exact ? 0 : 1;
}
