// The terminal on Windows: the window is drawn with user32's own controls,
// those of Common Controls 6 where the program's manifest asks for them.
#include <windows.h>

#include <commctrl.h>

#include "terminal.h"
#include "win32_backend.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace zyvarn;
  // The manifest names Common Controls 6: loaded and registered here, the
  // standard controls the backend makes are that version's.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  Application->Initialize();
  TWin32Backend backend;
  SetViewBackend(&backend);
  const int rc = RunTerminal();
  SetViewBackend(nullptr);
  return rc;
}
