/*
 * Counts threads through /proc; the send probes are fixed answers.
 */
#include <dirent.h>

#include "common/runtime_probes.h"

using namespace zyvarn;

int LiveThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // The entries "." and ".." are not threads.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool MainThreadHasPendingSend() { return false; }
void ForgetMainThreadSends() {}
bool MainThreadHasNewSend() { return false; }
