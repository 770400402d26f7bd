// A bounded wait on the main thread that serves its queue meanwhile, as the
// event loop does: handed-over calls and sent messages (the monitor's
// deliveries) run while it waits.
#pragma once

#include <chrono>
#include <functional>

#include <zyvarn/vcl/application.h>
#include "common/bounded_wait.h"

using namespace zyvarn;

namespace zvtest {

// Main thread: serves the queue until done() holds (true) or `limit` has
// passed (false).
inline bool ServeUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  return WaitUntil(
      [&] {
        Application->ProcessMessages();
        return done();
      },
      limit);
}

}  // namespace zvtest
