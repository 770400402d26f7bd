// Processor time of the whole test process: every thread, user plus
// system. Tests use it to show that something sleeps (an idle port, a
// write waiting for room) instead of spinning; platform halves in
// cpu_time_posix.cpp and cpu_time_win.cpp.
#pragma once

#include <chrono>

namespace zvtest {

std::chrono::microseconds ProcessCpuTime();

inline double ProcessCpuSeconds() {
  return std::chrono::duration<double>(ProcessCpuTime()).count();
}

}  // namespace zvtest
