// Program start of the terminal.
//
// RunTerminal initialises the application object, titles it "Terminal"
// (the caption of the error boxes too), creates MainForm (which runs
// FormCreate), shows it and runs the message loop until the window is
// closed; then it destroys the form, and with it Zyvarn1, whose destructor
// closes an open port. The view backend must be chosen before
// (SetViewBackend): the platform's main does that, then calls RunTerminal.
//
// Thread safety: the main thread, once.
#pragma once

#include <functional>

#include "main_form.h"

namespace zyvarn {

struct TTerminalStart {
  TMainFormServices Services;                 // the platform's own devices and registry by default
  std::function<void(TMainForm&)> BeforeRun;  // after the window is shown (probes)
  std::function<void(TMainForm&)> AfterRun;   // after the loop, before the form goes (probes)
};

// Returns the program's exit code: 0, or 1 when the window could not be made.
int RunTerminal(const TTerminalStart& start = {});

}  // namespace zyvarn
