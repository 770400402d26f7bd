// What the GUI probes share: a log of checks (to stdout and a file, as a
// program started in a Wine desktop has no console), starting the terminal,
// bounded polling for a window, the child windows of a window, a screenshot
// and the probe's end.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

void OpenProbeLog(const std::string& path);
// The probe's start: its arguments are terminal.exe, the screenshot prefix
// and then its own, `usage` naming them all. With fewer than `count`, the
// usage line and false; else the log opened beside the screenshots
// (<screenshot-prefix>-probe.log) and true.
bool BeginProbe(int argc, char** argv, int count, const char* usage);
void Log(const char* format, ...);
void Check(bool ok, const char* what);
int ProbeFailures();

// Polls (bounded) until found() gives a window.
HWND WaitFor(const std::function<HWND()>& found, DWORD limitMs = 30000);

std::wstring TextOf(HWND h);
std::string ClassOf(HWND h);

struct Child {
  HWND hwnd;
  std::string cls;
  std::wstring text;
};
std::vector<Child> Children(HWND parent);
HWND FindChild(HWND parent, const char* cls, const wchar_t* text);

// The whole screen as a 24-bit BMP file.
bool Screenshot(const std::string& path);

// Starts the terminal (`exe`), waits (bounded) for its window, checked as
// its opening, and then for the program to be idle. False when the program
// did not start (logged as a failure); *form is null then, and when no
// window came.
bool StartTerminal(const char* exe, PROCESS_INFORMATION* pi, HWND* form);

// The probe's end once the program's window was told to close: the program
// ends within limitMs (checked as `what`) with exit code 0, or is ended;
// the handles are closed. Gives the probe's exit code.
int FinishProbe(PROCESS_INFORMATION& pi, DWORD limitMs, const char* what);
