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
// (false, done() having been asked once more at the end). A zero step only
// yields between polls, for a moment that a sleep would miss.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kPatience,
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step.count() > 0) std::this_thread::sleep_for(step);
    else std::this_thread::yield();
  }
}

// Runs body() again and again, without a pause, until `limit` has passed
// or body() returns false (to stop early).
template <class Body>
void RepeatFor(std::chrono::milliseconds limit, Body&& body) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end)
    if (!body()) return;
}

}  // namespace zvtest
