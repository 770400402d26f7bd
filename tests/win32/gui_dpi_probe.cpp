// Drives terminal.exe in a Wine prefix whose screen is set to a DPI
// (scripts/win/gui-smoke.sh --dpi=N), connected to a pty COM port with a
// far end and modem lines (with-pty-com.sh): the program runs with Common
// Controls 6 (the comctl32 it loaded); its window opens scaled by the
// form's rule at that DPI, every control at its stored place times the
// scale, inside the client area, with fonts at that DPI and text that fits
// (read against the stored form, main_form.form); connected, with text
// received and the lamps lit, the lamps show their pictures scaled, and a
// screenshot is taken.
//   win32_gui_dpi_probe.exe <terminal.exe> <screenshot-prefix> <dpi> <main_form.form>
// Exit code 0 when every check held; each check goes to
// <screenshot-prefix>-probe.log as well.
#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/bounded_wait.h"
#include "gui_layout.h"
#include "gui_probe_port.h"
#include "gui_probe_support.h"

namespace {

constexpr COLORREF kLampOn = RGB(0, 255, 0);
constexpr COLORREF kLampOff = RGB(192, 192, 192);

// The colour at the middle of a lamp's window: fill in both pictures, at
// any scale.
COLORREF LampColour(HWND lamp) {
  RECT r{};
  GetWindowRect(lamp, &r);
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  ReleaseDC(nullptr, screen);
  return c;
}

bool LampsAre(const std::vector<HWND>& lamps, COLORREF c) {
  return std::all_of(lamps.begin(), lamps.end(), [&](HWND h) { return LampColour(h) == c; });
}

bool Until(const std::function<bool()>& pred, DWORD limitMs = 20000) {
  return zvtest::WaitUntil(pred, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(20));
}

std::string TextA(HWND h) {
  const LRESULT n = SendMessageA(h, WM_GETTEXTLENGTH, 0, 0);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  const LRESULT got = SendMessageA(h, WM_GETTEXT, static_cast<WPARAM>(s.size()),
                                   reinterpret_cast<LPARAM>(s.data()));
  s.resize(static_cast<std::size_t>(got));
  return s;
}

// The major version of the comctl32.dll the process loaded: its file's
// version, or the version of the side-by-side assembly it was loaded from
// (Wine's comctl32 says 5.81 in both its builds); 0 when none is loaded.
int LoadedComctlMajor(DWORD pid, std::string* path) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  MODULEENTRY32 me{};
  me.dwSize = sizeof me;
  int major = 0;
  for (BOOL ok = Module32First(snap, &me); ok; ok = Module32Next(snap, &me)) {
    if (_stricmp(me.szModule, "comctl32.dll") != 0) continue;
    *path = me.szExePath;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(me.szExePath, &handle);
    std::vector<char> info(size ? size : 1);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (size && GetFileVersionInfoA(me.szExePath, 0, size, info.data()) &&
        VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
      major = std::max(major, static_cast<int>(HIWORD(fixed->dwFileVersionMS)));
    std::string lower = me.szExePath;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("\\winsxs\\") != std::string::npos &&
        lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6.") != std::string::npos)
      major = std::max(major, 6);
  }
  CloseHandle(snap);
  return major;
}

}  // namespace

int main(int argc, char** argv) {
  if (!BeginProbe(argc, argv, 4, "terminal.exe screenshot-prefix dpi main_form.form")) return 2;
  const std::string shots = argv[2];
  const int dpi = std::atoi(argv[3]);
  Check(BeDpiAware(), "the probe sees real pixels (DPI aware)");
  Log("screen at %d DPI\n", ScreenDpi());
  Check(ScreenDpi() == dpi, "the prefix's screen is at the DPI asked");
  const std::vector<StoredControl> stored = ReadStoredForm(ReadFileText(argv[4]));
  Check(stored.size() > 20, "the stored form is read");

  ProbePort port;
  FarEnd& far_end = port.far_end;
  FarLines& lines = port.lines;

  PROCESS_INFORMATION pi{};
  HWND form = nullptr;
  if (!StartTerminal(argv[1], &pi, &form)) return 1;
  if (form) {
    std::string comctl;
    const int major = LoadedComctlMajor(pi.dwProcessId, &comctl);
    Log("terminal.exe loaded %s (version %d)\n", comctl.c_str(), major);
    Check(major == 6, "terminal.exe runs with Common Controls 6");

    const int th = TextHeightAt("MS Sans Serif", -11, dpi);
    const double scale = th / 13.0;
    RECT client{};
    GetClientRect(form, &client);
    Log("form text height %d at %d DPI: scale %.3f; client %ldx%ld\n", th, dpi, scale, client.right,
        client.bottom);
    Check(client.right == ScaledPlace(388, scale) && client.bottom == ScaledPlace(257, scale),
          "client area is 388x257 scaled");
    std::vector<std::string> notes;
    const std::vector<std::string> failed = CheckLayout(form, stored, dpi, scale, &notes);
    for (const std::string& n : notes) Log("  %s\n", n.c_str());
    for (const std::string& f : failed) Log("  FAILED: %s\n", f.c_str());
    Check(failed.empty(),
          "every control at its stored place scaled, inside the client area, with its font at "
          "the DPI and its text unclipped");

    HWND connect = FindChild(form, "Button", L"Connect");
    HWND disconnect = FindChild(form, "Button", L"Disconnect");
    HWND crlf = FindChild(form, "Button", L"CR+LF");
    HWND memo = nullptr;
    std::vector<HWND> lamps;
    for (const Child& c : Children(form)) {
      if (_stricmp(c.cls.c_str(), "Edit") == 0 &&
          (GetWindowLongPtrA(c.hwnd, GWL_STYLE) & ES_MULTILINE))
        memo = c.hwnd;
      if (c.cls == "ZvImage") lamps.push_back(c.hwnd);
    }
    Check(connect && disconnect && crlf && memo && lamps.size() == 3, "the controls are there");
    if (connect && disconnect && crlf && memo && lamps.size() == 3) {
      PostMessageA(connect, BM_CLICK, 0, 0);
      Check(Until([&] { return IsWindowEnabled(disconnect) && !IsWindowEnabled(connect); }),
            "Connect: Disconnect enabled, Connect disabled");
      if (SendMessageA(crlf, BM_GETCHECK, 0, 0) != BST_CHECKED) PostMessageA(crlf, BM_CLICK, 0, 0);
      Check(Until([&] { return SendMessageA(crlf, BM_GETCHECK, 0, 0) == BST_CHECKED; }),
            "CR+LF checked");
      const std::string line = "Zyvarn Terminal at " + std::to_string(dpi) + " DPI";
      const std::string shown = line + "\r\nATI3\r\nOK\r\n";
      Check(far_end.Send(shown), "the far end sends three lines");
      const bool memoShows = Until([&] { return TextA(memo) == shown; });
      if (!memoShows) Log("the memo holds \"%s\"\n", TextA(memo).c_str());
      Check(memoShows, "the memo shows them");
      Check(lines.WaitLinesRead() && lines.SetInputs(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON),
            "the far end raises CTS, DSR and RLSD");
      Check(Until([&] { return LampsAre(lamps, kLampOn); }), "the three lamps light");
      Sleep(300);
      Check(Screenshot(shots + "-connected.bmp"), "screenshot of the connected window");
      Check(lines.WaitLinesRead() && lines.SetInputs(0), "the far end lowers them");
      Check(Until([&] { return LampsAre(lamps, kLampOff); }), "the three lamps go off");
      PostMessageA(disconnect, BM_CLICK, 0, 0);
      Check(Until([&] { return IsWindowEnabled(connect) && !IsWindowEnabled(disconnect); }),
            "Disconnect: Connect enabled again");
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  }
  return FinishProbe(pi, 30000, "closing the window ends the program");
}
