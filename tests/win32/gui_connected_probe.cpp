// Drives terminal.exe from outside, connected to a real port: a COM port
// that is a pty with socat and the modem-line control file on the far side
// (far_end.h; run through scripts/win/with-pty-com.sh). Checks what a user
// sees: received text in the memo, typed lines on the line, the lamps, the
// RTS box, Disconnect, a memo of 1 MiB kept whole, and a close that ends at
// once with it. Takes the screenshot of the connected window.
//   win32_gui_connected_probe.exe <terminal.exe> <screenshot-prefix>
// Exit code 0 when every check held; each check goes to
// <screenshot-prefix>-probe.log as well.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_wait.h"
#include "gui_probe_port.h"
#include "gui_probe_support.h"

namespace {

// The fill of a lamp bitmap: bright green when on, silver when off.
constexpr COLORREF kLampOn = RGB(0, 255, 0);
constexpr COLORREF kLampOff = RGB(192, 192, 192);

COLORREF LampColour(HWND lamp) {
  RECT r{};
  GetWindowRect(lamp, &r);
  HDC screen = GetDC(nullptr);
  // The middle of the picture (drawn at the window's scale) is fill in
  // both pictures.
  const COLORREF c = GetPixel(screen, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  ReleaseDC(nullptr, screen);
  return c;
}

bool LampsAre(const std::vector<HWND>& lamps, COLORREF c) {
  return std::all_of(lamps.begin(), lamps.end(), [&](HWND h) { return LampColour(h) == c; });
}

std::string TextA(HWND h) {
  const LRESULT n = SendMessageA(h, WM_GETTEXTLENGTH, 0, 0);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  const LRESULT got = SendMessageA(h, WM_GETTEXT, static_cast<WPARAM>(s.size()),
                                   reinterpret_cast<LPARAM>(s.data()));
  s.resize(static_cast<std::size_t>(got));
  return s;
}

bool Checked(HWND h) { return SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }

bool Until(const std::function<bool()>& pred, DWORD limitMs = 20000) {
  return zvtest::WaitUntil(pred, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(20));
}

// An error box of the terminal, if one is open.
HWND ErrorBox(HWND form) {
  HWND h = FindWindowA("#32770", nullptr);
  while (h && GetWindow(h, GW_OWNER) != form) h = FindWindowExA(nullptr, h, "#32770", nullptr);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (!BeginProbe(argc, argv, 2, "terminal.exe screenshot-prefix")) return 2;
  const std::string shots = argv[2];

  ProbePort port;
  FarEnd& far_end = port.far_end;
  FarLines& lines = port.lines;

  PROCESS_INFORMATION pi{};
  HWND form = nullptr;
  if (!StartTerminal(argv[1], &pi, &form)) return 1;
  if (form) {
    HWND connect = FindChild(form, "Button", L"Connect");
    HWND disconnect = FindChild(form, "Button", L"Disconnect");
    HWND clear = FindChild(form, "Button", L"Clear Memo");
    HWND crlf = FindChild(form, "Button", L"CR+LF");
    HWND rts = FindChild(form, "Button", L"Set RTS");
    HWND memo = nullptr, edit = nullptr;
    std::vector<HWND> lamps;  // CTS, DSR, RLSD: top to bottom
    for (const Child& c : Children(form)) {
      if (_stricmp(c.cls.c_str(), "Edit") == 0)
        (GetWindowLongPtrA(c.hwnd, GWL_STYLE) & ES_MULTILINE ? memo : edit) = c.hwnd;
      if (c.cls == "ZvImage") lamps.push_back(c.hwnd);
    }
    std::sort(lamps.begin(), lamps.end(), [](HWND a, HWND b) {
      RECT ra{}, rb{};
      GetWindowRect(a, &ra);
      GetWindowRect(b, &rb);
      return ra.top < rb.top;
    });
    Check(connect && disconnect && clear && crlf && rts && memo && edit && lamps.size() == 3,
          "the controls are there");
    if (!(connect && disconnect && clear && crlf && rts && memo && edit && lamps.size() == 3)) {
      PostMessageA(form, WM_CLOSE, 0, 0);
    } else {
      Check(Until([&] { return LampsAre(lamps, kLampOff); }), "the lamps start off");

      PostMessageA(connect, BM_CLICK, 0, 0);
      Check(Until([&] { return IsWindowEnabled(disconnect) && !IsWindowEnabled(connect); }),
            "Connect: Disconnect enabled, Connect disabled");
      Check(!ErrorBox(form), "no error box");
      Check(lines.Dtr() && lines.Rts(), "connecting raises DTR and RTS");

      if (!Checked(crlf)) PostMessageA(crlf, BM_CLICK, 0, 0);
      Check(Until([&] { return Checked(crlf); }), "CR+LF checked");
      Check(far_end.Send("hello\r"), "the far end sends hello CR");
      Check(Until([&] { return TextA(memo) == "hello\r\n"; }), "the memo shows hello CR LF");

      for (char c : std::string("AT\r")) PostMessageA(edit, WM_CHAR, static_cast<WPARAM>(c), 1);
      Check(far_end.Receive(3) == "AT\r", "typing AT and Enter sends AT CR");

      Check(lines.WaitLinesRead() && lines.SetInputs(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON),
            "the far end raises CTS, DSR and RLSD");
      Check(Until([&] { return LampsAre(lamps, kLampOn); }), "the three lamps light");
      Sleep(300);
      Check(Screenshot(shots + "-connected.bmp"), "screenshot of the connected window");
      Check(lines.WaitLinesRead() && lines.SetInputs(0), "the far end lowers them");
      Check(Until([&] { return LampsAre(lamps, kLampOff); }), "the three lamps go off");

      Check(Checked(rts), "Set RTS is checked while connected");
      PostMessageA(rts, BM_CLICK, 0, 0);
      Check(Until([&] { return !lines.Rts(); }), "unchecking Set RTS lowers RTS");
      Check(lines.Dtr(), "DTR stays raised");

      PostMessageA(disconnect, BM_CLICK, 0, 0);
      Check(Until([&] { return IsWindowEnabled(connect) && !IsWindowEnabled(disconnect); }),
            "Disconnect: Connect enabled again, Disconnect disabled");
      Check(!ErrorBox(form), "Disconnect raises no error");
      Check(!lines.Dtr() && !lines.Rts(), "Disconnect lowers DTR and RTS");

      // A mebibyte in the memo: kept whole, and the window still closes at
      // once with it.
      PostMessageA(connect, BM_CLICK, 0, 0);
      Check(Until([&] { return IsWindowEnabled(disconnect); }), "connected again");
      if (Checked(crlf)) PostMessageA(crlf, BM_CLICK, 0, 0);
      PostMessageA(clear, BM_CLICK, 0, 0);
      Check(Until([&] { return !Checked(crlf) && TextA(memo).empty(); }),
            "CR+LF unchecked and the memo cleared");
      std::string big;
      for (int i = 0; big.size() < (1u << 20); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%06d ", i % 1000000);
        std::string l = line;
        l.resize(62, static_cast<char>('a' + i % 26));
        big += l + "\r\n";
      }
      big.resize(1u << 20);
      std::thread sender([&] { far_end.Send(big); });
      const bool all = Until(
          [&] {
            return SendMessageA(memo, WM_GETTEXTLENGTH, 0, 0) >= static_cast<LRESULT>(big.size());
          },
          180000);
      sender.join();
      const LRESULT length = SendMessageA(memo, WM_GETTEXTLENGTH, 0, 0);
      Log("memo holds %ld characters\n", static_cast<long>(length));
      Check(all && TextA(memo) == big, "1 MiB received reaches the memo whole");
      PostMessageA(form, WM_CLOSE, 0, 0);
    }
  }
  return FinishProbe(pi, 30000,
                     "closing the window, connected and with 1 MiB in the memo, ends the program");
}
