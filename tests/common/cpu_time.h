// Processor time of the whole test process: every thread, user plus
// system. Tests use it to show that something sleeps (an idle port, a
// write waiting for room) instead of spinning; platform halves in
// cpu_time_posix.cpp and cpu_time_win.cpp.
#pragma once

#include <chrono>

namespace zvtest {

std::chrono::microseconds ProcessCpuTime();

// The processor time the process takes over a stretch of wall time, from
// the meter's making: something that sleeps takes a small share of one
// processor, a spin all of it.
class CpuMeter {
 public:
  CpuMeter() : cpu0_(ProcessCpuTime()), wall0_(std::chrono::steady_clock::now()) {}

  struct Use {
    double cpuSeconds, wallSeconds;
    // Processor time per wall time (1: one processor busy throughout).
    double Share() const { return cpuSeconds / wallSeconds; }
  };
  // So far; the processor time is read first, so the wall time is the
  // longer of the two stretches.
  Use Taken() const {
    const auto cpu = ProcessCpuTime() - cpu0_;
    const auto wall = std::chrono::steady_clock::now() - wall0_;
    return Use{std::chrono::duration<double>(cpu).count(),
               std::chrono::duration<double>(wall).count()};
  }

 private:
  std::chrono::microseconds cpu0_;
  std::chrono::steady_clock::time_point wall0_;
};

}  // namespace zvtest
