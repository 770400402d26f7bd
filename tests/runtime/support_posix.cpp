/*
 * Reads the process's CPU time from the system clock and its thread count from Linux's /proc.
 */
#include <dirent.h>
#include <time.h>

#include "runtime_support.h"

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int LiveThreadCount() {
  int n = 0;
  // Entries ".", "..", "71" and "72" give 2; a directory that cannot be opened gives 0.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool MainThreadHasPendingSend() { return false; }
void ForgetMainThreadSends() {}
bool MainThreadHasNewSend() { return false; }
