// Shared by the memo benchmark's parts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct MemoRun {
  double seconds = 0;
  std::size_t textBytes = 0;    // bytes the memo holds at the end
  std::size_t modelBytes = 0;   // the model's text buffer
  long rssGrowth = 0;           // resident memory the run added, bytes
};

// 1 KiB chunks of printable lines, as a device would send them.
std::string Chunk(std::size_t index);
// 64 different chunks, made once, so that making them is not timed.
const std::vector<std::string>& Chunks();
long ResidentBytes();

// The GTK half: true and a result when a display could be opened.
bool RunGtk(std::size_t total, MemoRun& out);
