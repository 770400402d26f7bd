/*
 * Adds the process's kernel and user times, counted in 100 ns units, and divides by 10: 25,000
 * units give 2,500 microseconds. A failed query gives 0.
 */
#include <windows.h>

#include "common/cpu_time.h"

namespace zvtest {

std::chrono::microseconds ProcessCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return std::chrono::microseconds(0);
  auto hundredNs = [](const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return v.QuadPart;
  };
  return std::chrono::microseconds((hundredNs(kernel) + hundredNs(user)) / 10);
}

}  // namespace zvtest
