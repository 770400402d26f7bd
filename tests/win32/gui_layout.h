// What a window of the terminal is checked against at a DPI: the stored
// places of its form (read from the form's description), the scale the
// form's rule gives there (the form font's text height at that DPI over 13),
// and, for each control, whether its window is at its stored place times
// the scale, inside the form's client area, with its font at that DPI, and
// whether its text fits (measured with the control's own font).
// Shared by the in-process DPI tests and the GUI probe of a DPI prefix.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct StoredControl {
  std::string name, type;  // "Label1", "TLabel"
  std::string caption;     // empty when it has none
  int left = 0, top = 0, width = 0, height = 0;
  std::string fontName;  // its own or its parent's
  int fontHeight = 0;
  int depth = 0;  // 1: on the form, 2: on a panel of the form
};

// The controls of a stored form description (the form itself left out),
// or an empty list when the text is not one.
std::vector<StoredControl> ReadStoredForm(const std::string& text);
std::string ReadFileText(const std::string& path);

// The text height of a font of the stored height (pixels at 96 DPI) at dpi.
int TextHeightAt(const std::string& fontName, int storedHeight, int dpi);

// A design unit at the scale, as the views round it.
int ScaledPlace(int v, double scale);

// The process is DPI aware (per monitor where it can be), so that it sees
// another program's windows in real pixels. False when the system has no
// such setting (it sees real pixels then anyway).
bool BeDpiAware();
// The DPI of the screen (as this process sees it).
int ScreenDpi();

// Checks the windows of `form` against `stored` at `dpi` and `scale`; gives
// one line per failed check (none when all held), and adds what it measured
// to `notes`.
std::vector<std::string> CheckLayout(HWND form, const std::vector<StoredControl>& stored, int dpi,
                                     double scale, std::vector<std::string>* notes);
