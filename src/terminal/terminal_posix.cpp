// The terminal on Linux: the window is drawn with GTK 3.
#include <cstdio>

#include "gtk_backend.h"
#include "terminal.h"

int main() {
  using namespace zyvarn;
  // No command line: GTK is given none of the program's arguments.
  if (!TGtkBackend::InitToolkit()) {
    std::fprintf(stderr, "terminal: cannot open the display\n");
    return 1;
  }
  Application->Initialize();
  TGtkBackend backend;
  backend.InstallEventLoop();
  SetViewBackend(&backend);
  const int rc = RunTerminal();
  SetViewBackend(nullptr);
  return rc;
}
