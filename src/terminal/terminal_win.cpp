// The terminal on Windows: the window is drawn with user32's own controls.
#include "terminal.h"
#include "win32_backend.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application->Initialize();
  TWin32Backend backend;
  SetViewBackend(&backend);
  const int rc = RunTerminal();
  SetViewBackend(nullptr);
  return rc;
}
