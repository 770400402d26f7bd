// A component's handlers, for suites that watch a port: the line handlers
// recording each change as a short entry, and every handler let go.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace zvtest {

// The line handlers hand `record` one entry a call: "cts:1" or "cts:0",
// "dsr:…", "rlsd:…" as the line rose or fell, and "ring".
inline void RecordLineEvents(TZyvarn& port, std::function<void(std::string)> record) {
  port.OnCTSChange = [record](TObject*, bool on) { record(on ? "cts:1" : "cts:0"); };
  port.OnDSRChange = [record](TObject*, bool on) { record(on ? "dsr:1" : "dsr:0"); };
  port.OnRLSDChange = [record](TObject*, bool on) { record(on ? "rlsd:1" : "rlsd:0"); };
  port.OnRing = [record = std::move(record)](TObject*) { record("ring"); };
}

// Lets every handler go. Handlers of a test capture its locals; a delivery
// still pending when the port closes must not reach them.
inline void DropHandlers(TZyvarn& port) {
  port.OnCTSChange = nullptr;
  port.OnDSRChange = nullptr;
  port.OnError = nullptr;
  port.OnRing = nullptr;
  port.OnRLSDChange = nullptr;
  port.OnRx80Full = nullptr;
  port.OnRxChar = nullptr;
  port.OnTxEmpty = nullptr;
}

}  // namespace zvtest
