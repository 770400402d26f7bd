/*
 * Keeps the tally and log of a probe's checks, and wraps a run of the terminal from its start to
 * the probe's exit code. BeginProbe opens the log, StartTerminal launches the program and waits
 * for its window, and FinishProbe turns the number of failures into the result. The count and the
 * log are unlocked globals, so checks belong on one thread. FinishProbe waits on and closes the
 * process handles, so it may follow only a StartTerminal that gave true.
 */
#include "gui_probe_support.h"

#include <cstdarg>
#include <cstdio>

#include "common/bounded_wait.h"

namespace {
int g_failures = 0;
// Stays null until a log is opened, and when opening fails; Log then writes to stdout alone.
FILE* g_log = nullptr;
}  // namespace

void OpenProbeLog(const std::string& path) { g_log = std::fopen(path.c_str(), "w"); }

bool BeginProbe(int argc, char** argv, int count, const char* usage) {
  // argc counts the program name as well, so a `count` of 2 needs argc of at least 3. `count` must
  // not be below 2, since argv[2] is read next.
  if (argc < count + 1) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return false;
  }
  OpenProbeLog(std::string(argv[2]) + "-probe.log");
  return true;
}
int ProbeFailures() { return g_failures; }

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (g_log) {
    // vprintf has used up the argument list, so it is started afresh for the file.
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fflush(g_log);
  }
}

void Check(bool ok, const char* what) {
  Log("%s: %s\n", ok ? "ok" : "FAILED", what);
  // A failure is only counted and the probe goes on, so callers must still test a handle before
  // using it.
  if (!ok) ++g_failures;
}

HWND WaitFor(const std::function<HWND()>& found, DWORD limitMs) {
  HWND h = nullptr;
  // The last result of found() is kept, so a timeout gives null. Any non-null window ends the
  // wait, which lets a caller wait for a window to vanish by returning some other handle.
  zvtest::WaitUntil([&] { return (h = found()) != nullptr; }, std::chrono::milliseconds(limitMs),
                    std::chrono::milliseconds(50));
  return h;
}

std::wstring TextOf(HWND h) {
  wchar_t buf[512] = {};
  GetWindowTextW(h, buf, 512);
  return buf;
}

std::string ClassOf(HWND h) {
  char buf[64] = {};
  GetClassNameA(h, buf, sizeof buf);
  return buf;
}

static BOOL CALLBACK AddChild(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<Child>*>(p)->push_back({h, ClassOf(h), TextOf(h)});
  return TRUE;
}

// A snapshot that includes nested children; class and text are as they were during the
// enumeration.
std::vector<Child> Children(HWND parent) {
  std::vector<Child> out;
  EnumChildWindows(parent, &AddChild, reinterpret_cast<LPARAM>(&out));
  return out;
}

// The class is compared without case, the text exactly, and the first match wins. The windows are
// listed anew on each call.
HWND FindChild(HWND parent, const char* cls, const wchar_t* text) {
  for (const Child& c : Children(parent))
    if (_stricmp(c.cls.c_str(), cls) == 0 && c.text == text) return c.hwnd;
  return nullptr;
}

bool Screenshot(const std::string& path) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files are
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (dib) {
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    // GDI may batch drawing calls, so the copy must be flushed before the pixels are read straight
    // from memory.
    GdiFlush();
    // BMP rows are padded to 4 bytes: 1366 pixels take 4098 bytes, stored as 4100.
    const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    const DWORD size = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    // 14 + 40 = 54 bytes of headers, with the pixels directly after, as 24-bit images need no
    // palette.
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + size;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 &&
           std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
           std::fwrite(bits, size, 1, f) == 1;
      std::fclose(f);
    }
    // A bitmap cannot be deleted while selected into a DC. `bits` belongs to it, so the file is
    // written first.
    SelectObject(mem, old);
    DeleteObject(dib);
  }
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return ok;
}

bool StartTerminal(const char* exe, PROCESS_INFORMATION* pi, HWND* form) {
  *form = nullptr;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // Quoted so that a path with spaces stays one argument.
  std::string cmd = std::string("\"") + exe + "\"";
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi)) {
    // Logged without adding to the count, so the caller has to return a failing code itself.
    Log("FAILED: cannot start %s (%lu)\n", exe, GetLastError());
    return false;
  }
  *form = WaitFor([] { return FindWindowA("ZvForm", "Zyvarn Terminal"); });
  Check(*form != nullptr, "window \"Zyvarn Terminal\" opens");
  if (*form) WaitForInputIdle(pi->hProcess, 10000);
  // True even without a window, since the process runs and FinishProbe must still end it and close
  // its handles.
  return true;
}

int FinishProbe(PROCESS_INFORMATION& pi, DWORD limitMs, const char* what) {
  const bool ended = WaitForSingleObject(pi.hProcess, limitMs) == WAIT_OBJECT_0;
  Check(ended, what);
  DWORD code = 0;
  if (ended) {
    GetExitCodeProcess(pi.hProcess, &code);
    Check(code == 0, "exit code 0");
  } else {
    // The missed deadline already counts as a failed check; ending the process keeps it from
    // outliving the probe.
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Log("%d check(s) failed\n", ProbeFailures());
  return ProbeFailures() == 0 ? 0 : 1;
}
