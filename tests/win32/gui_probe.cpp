// Drives terminal.exe from outside, as a user would, and checks what the
// screen shows: the window, its size and frame, its controls, and the error
// box of a Connect to a port that does not exist. Takes screenshots.
//   win32_gui_probe.exe <terminal.exe> <screenshot-prefix>
// Exit code 0 when every check held; each check is printed, to
// <screenshot-prefix>-probe.log as well (a program started in a Wine
// desktop has no console, and its exit code does not come back).
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gui_layout.h"
#include "gui_probe_support.h"
#include "serialcomm_key.h"

int main(int argc, char** argv) {
  if (!BeginProbe(argc, argv, 2, "terminal.exe screenshot-prefix")) return 2;
  const std::string shots = argv[2];
  // In real pixels, as the program (DPI aware) lays out its window.
  BeDpiAware();

  // The port list offers one port, which does not exist.
  SerialCommKey key;
  Check(key.ok() && key.SetSz("\\Device\\Serial249", "COM250") == ERROR_SUCCESS,
        "serial-device key holds COM250");

  PROCESS_INFORMATION pi{};
  HWND form = nullptr;
  if (!StartTerminal(argv[1], &pi, &form)) return 1;
  if (form) {
    // The form's font (8 points: 11 pixels at 96 DPI) at the screen's DPI:
    // the window's places are scaled by its text height over 13.
    const int th = TextHeightAt("MS Sans Serif", -11, ScreenDpi());
    RECT client{};
    GetClientRect(form, &client);
    const int expectW = MulDiv(388, th, 13), expectH = MulDiv(257, th, 13);
    Log("text height %d, client %ldx%ld, expected %dx%d\n", th, client.right, client.bottom,
        expectW, expectH);
    Check(client.right == expectW && client.bottom == expectH, "client area is 388x257 scaled");
    const LONG_PTR style = GetWindowLongPtrA(form, GWL_STYLE);
    Check((style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU) && (style & WS_MINIMIZEBOX),
          "caption, system menu and minimise box");
    Check(!(style & WS_MAXIMIZEBOX) && !(style & WS_THICKFRAME), "no maximise box, not resizable");
    RECT outer{};
    GetWindowRect(form, &outer);
    const int sw = GetSystemMetrics(SM_CXSCREEN);
    const int centre = (outer.left + outer.right) / 2;
    Check(centre > sw / 2 - 8 && centre < sw / 2 + 8, "centred across the screen");

    const struct {
      const char* cls;
      const wchar_t* text;
      bool enabled;
    } expected[] = {
        {"Button", L"Connect", true},  {"Button", L"Disconnect", false},
        {"Button", L"Send", false},    {"Button", L"Clear Memo", false},
        {"Button", L"Set RTS", false}, {"Button", L"Set DTR", false},
        {"Button", L"CR+LF", false},   {"Static", L"Port", true},
        {"Static", L"BaudRate", true}, {"Static", L"RLSD", true},
    };
    for (const auto& e : expected) {
      HWND h = FindChild(form, e.cls, e.text);
      std::string what = std::string(e.cls) + " ";
      for (const wchar_t* p = e.text; *p; ++p) what += static_cast<char>(*p);
      Check(h != nullptr, (what + " exists").c_str());
      if (h)
        Check((IsWindowEnabled(h) != FALSE) == e.enabled,
              (what + (e.enabled ? " enabled" : " disabled")).c_str());
    }
    int combos = 0, edits = 0;
    HWND baud = nullptr, port = nullptr;
    for (const Child& c : Children(form)) {
      if (_stricmp(c.cls.c_str(), "ComboBox") == 0) {
        ++combos;
        wchar_t item[32] = {};
        const LRESULT sel = SendMessageW(c.hwnd, CB_GETCURSEL, 0, 0);
        if (sel >= 0) SendMessageW(c.hwnd, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(item));
        if (std::wstring(item) == L"9600") baud = c.hwnd;
        if (std::wstring(item) == L"COM250") port = c.hwnd;
      }
      if (_stricmp(c.cls.c_str(), "Edit") == 0) ++edits;
    }
    Check(combos == 2 && edits == 2, "two drop-down lists and two edits");
    Check(port != nullptr, "the port list shows COM250");
    Check(baud != nullptr && SendMessageW(baud, CB_GETCOUNT, 0, 0) == 15,
          "9600 of 15 rates selected");

    Sleep(500);
    Check(Screenshot(shots + "-window.bmp"), "screenshot of the window");

    // Connect to the missing port: the standard error box.
    HWND connect = FindChild(form, "Button", L"Connect");
    if (connect) PostMessageA(connect, BM_CLICK, 0, 0);
    HWND box = WaitFor([&] {
      HWND h = FindWindowA("#32770", nullptr);
      while (h && GetWindow(h, GW_OWNER) != form) h = FindWindowExA(nullptr, h, "#32770", nullptr);
      return h;
    });
    Check(box != nullptr, "an error box opens");
    if (box) {
      // The box window exists a moment before its caption and text are set.
      WaitFor(
          [&] {
            HWND text = GetDlgItem(box, 0xFFFF);
            return !TextOf(box).empty() && text && !TextOf(text).empty() ? box : nullptr;
          },
          10000);
      const std::wstring caption = TextOf(box);
      HWND text = GetDlgItem(box, 0xFFFF);
      const std::wstring shown = text ? TextOf(text) : L"";
      Log("box caption %zu chars, text %zu chars\n", caption.size(), shown.size());
      for (wchar_t c : caption) Log("%04x ", static_cast<unsigned>(c));
      Log("\n");
      Check(caption == L"Terminal", "its caption is \"Terminal\"");
      Check(shown == L"Попытка открыть несуществующий COM-порт.",
            "its text is message 1 with the full stop, in Cyrillic");
      Sleep(300);
      Check(Screenshot(shots + "-error.bmp"), "screenshot of the error box");
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      WaitFor([&] { return IsWindow(box) ? nullptr : form; }, 10000);
      Check(!IsWindow(box), "OK closes the box");
      Check(connect && IsWindowEnabled(connect), "still disconnected: Connect enabled");
      HWND disconnect = FindChild(form, "Button", L"Disconnect");
      Check(disconnect && !IsWindowEnabled(disconnect), "still disconnected: Disconnect disabled");
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  }
  return FinishProbe(pi, 20000, "closing the window ends the program");
}
