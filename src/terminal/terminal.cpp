// Program start of the terminal: what is the same on every platform (terminal.h).
#include "terminal.h"

namespace zyvarn {

int RunTerminal(const TTerminalStart& start) {
  Application->Initialize();
  Application->SetTitle("Terminal");
  try {
    CreateForm(MainForm, start.Services);
  } catch (...) {
    // The stored description could not be read: nothing to show but why.
    Application->HandleException(nullptr);
    Application->DestroyComponents();
    return 1;
  }
  MainForm->Show();
  if (start.BeforeRun) start.BeforeRun(*MainForm);
  Application->Run();
  if (start.AfterRun) start.AfterRun(*MainForm);
  Application->DestroyComponents();
  MainForm = nullptr;
  return 0;
}

}  // namespace zyvarn
