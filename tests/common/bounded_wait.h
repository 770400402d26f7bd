// Bounded waits for tests: a wait that ends when its condition holds, or
// fails after a limit, so a lost event fails the test instead of hanging
// the run. Limits are generous (a busy machine must never fail them); they
// bound hangs and measure nothing.
#pragma once

#include <chrono>
#include <thread>

namespace zvtest {

// The bound for anything that must happen.
inline constexpr std::chrono::milliseconds kPatience{10000};

// Polls done() every `step` until it holds (true) or `limit` has passed
// (false, done() having been asked once more at the end).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kPatience,
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace zvtest
