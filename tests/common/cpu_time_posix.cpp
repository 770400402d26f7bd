/*
 * Reads the process-wide CPU clock, which sums all threads, and cuts its nanoseconds down to whole
 * microseconds.
 */
#include <time.h>

#include "common/cpu_time.h"

namespace zvtest {

std::chrono::microseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace zvtest
