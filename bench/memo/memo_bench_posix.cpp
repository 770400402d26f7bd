// The memo benchmark's clocks and memory on Linux.
#include <malloc.h>

#include <ctime>
#include <fstream>
#include <unistd.h>

#include "memo_bench.h"

long ResidentBytes() {
  // The second statm field counts resident pages, so it is scaled by the page size; an unreadable
  // file gives 0.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Sums all threads, so a flood's peer and prober count too.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double NowSeconds() {
  timespec t{};
  // Unaffected by clock changes; only differences mean anything.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void ReleaseFreeMemory() { malloc_trim(0); }
