/*
 * Turns a form description into a flat list of controls and compares the live child windows of a
 * form with it. Text goes from ReadFileText through ReadStoredForm into CheckLayout, which pairs
 * each stored control of a known type with one window by class, style and caption or place, then
 * measures position, font and text. Input that does not parse becomes an empty list, which
 * CheckLayout reports as a failed check. The DPI awareness of the process decides which pixels it
 * sees, so BeDpiAware has to run before ScreenDpi and before windows of another program are
 * measured.
 */
#include "gui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Strips carriage returns too, because ReadFileText opens files in binary mode and getline leaves
// the \r of a CRLF line in place.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A quoted string of the description ('It''s'), unquoted.
std::string Unquote(const std::string& v) {
  // Quotes toggle `in`, and only characters between them are kept: 'a'#13'b' gives ab, with the
  // #13 dropped. A doubled quote counts as a literal one only while inside, so '' on its own is
  // the empty string.
  std::string out;
  bool in = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\'') {
      if (in && i + 1 < v.size() && v[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        in = !in;
      }
    } else if (in) {
      out += v[i];
    }
  }
  return out;
}

// Keeps the low byte of each unit, so a comparison with a stored caption is exact for ASCII text
// only.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c);
  return s;
}

std::string ClassName(HWND h) {
  char buf[64] = {};
  GetClassNameA(h, buf, sizeof buf);
  return buf;
}

std::wstring WindowText(HWND h) {
  wchar_t buf[512] = {};
  GetWindowTextW(h, buf, 512);
  return buf;
}

// The window class the terminal uses for a stored control type.
const char* WindowClassOf(const StoredControl& c) {
  // Two pairs of types share a class (Button, Edit); CheckLayout tells those apart by window
  // style. A type not listed gives null, and CheckLayout then skips the control without a failure.
  static const std::map<std::string, const char*> classes = {
      {"TButton", "Button"},     {"TCheckBox", "Button"}, {"TLabel", "Static"},
      {"TComboBox", "ComboBox"}, {"TEdit", "Edit"},       {"TMemo", "Edit"},
      {"TImage", "ZvImage"},     {"TPanel", "ZvPanel"}};
  auto it = classes.find(c.type);
  return it == classes.end() ? nullptr : it->second;
}

// Stored places are relative to the parent, so a control on a panel is measured in the panel's
// client coordinates. MapWindowPoints treats the RECT as two points, hence the count of 2.
RECT RectInParent(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Measures against the form whatever the nesting, for the test that a control lies inside the
// client area.
RECT RectInClient(HWND h, HWND form) {
  RECT r{};
  GetWindowRect(h, &r);
  MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

SIZE TextExtent(HWND h, HFONT font, const std::wstring& text, TEXTMETRICW* tm = nullptr) {
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE s{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &s);
  if (tm) GetTextMetricsW(dc, tm);
  // The font must be out of the DC before the caller may delete it, as CheckLayout does with a
  // font it made.
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return s;
}

BOOL CALLBACK AddWindow(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
  return TRUE;
}

std::string Describe(const StoredControl& c) { return c.name + " (" + c.type + ")"; }

std::string RectText(const RECT& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%ld,%ld %ldx%ld)", r.left, r.top, r.right - r.left,
                r.bottom - r.top);
  return buf;
}

// The widest text a control has to show: its caption, or a combo box's
// items.
std::wstring WidestText(HWND h, HFONT font, const std::string& cls, LONG* width) {
  std::wstring widest;
  *width = 0;
  // An empty list gives empty text and width 0, for which CheckLayout does no fit check. Of
  // equally wide items the first is kept.
  if (cls == "ComboBox") {
    const LRESULT n = SendMessageW(h, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t item[256] = {};
      // The buffer holds 255 characters and a null; CB_GETLBTEXT takes no buffer size, so the
      // length is asked first and long items are passed over.
      if (SendMessageW(h, CB_GETLBTEXTLEN, i, 0) >= 255) continue;
      SendMessageW(h, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
      const SIZE s = TextExtent(h, font, item);
      if (s.cx > *width) *width = s.cx, widest = item;
    }
    return widest;
  }
  widest = WindowText(h);
  *width = TextExtent(h, font, widest).cx;
  return widest;
}

}  // namespace

// A file that cannot be opened gives an empty string, which ReadStoredForm turns into an empty
// list.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<StoredControl> ReadStoredForm(const std::string& text) {
  std::vector<StoredControl> out;
  // The open objects: their index in `out` (-1 for the form and others
  // that are no control), and their fonts, which children inherit.
  struct Open {
    int index;
    std::string fontName;
    int fontHeight;
    bool hasPlace;
  };
  // Entries refer to `all` by index, since a push_back there may move its elements and would leave
  // pointers dangling.
  std::vector<Open> open;
  std::vector<StoredControl> all;  // every object, the form first
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("//", 0) == 0 || line.empty()) continue;
    if (line.rfind("object ", 0) == 0) {
      StoredControl c;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return {};
      // "object Label1: TLabel" has its colon at 13, so the name is the 6 characters from 7,
      // "Label1", and the type is the rest after the colon.
      c.name = Trim(line.substr(7, colon - 7));
      c.type = Trim(line.substr(colon + 1));
      // The depth is the number of objects still open: 0 for the form, 1 for a control directly on
      // it.
      c.depth = static_cast<int>(open.size());
      // The font is copied from the parent as it stands now, so a parent's font lines reach only
      // the children that come after them.
      c.fontName = open.empty() ? "MS Sans Serif" : open.back().fontName;
      c.fontHeight = open.empty() ? -11 : open.back().fontHeight;
      all.push_back(c);
      open.push_back({static_cast<int>(all.size()) - 1, c.fontName, c.fontHeight, false});
      continue;
    }
    if (line == "end") {
      if (open.empty()) return {};
      StoredControl& c = all[static_cast<std::size_t>(open.back().index)];
      // A control is added at its "end", once its properties are read, so the children of a panel
      // come before the panel itself. Depth 0 keeps the form out, and an object without a Left
      // line is dropped as having no place.
      if (open.back().hasPlace && c.depth > 0) out.push_back(c);
      open.pop_back();
      continue;
    }
    const auto eq = line.find(" = ");
    // "Left = 8" splits at 4 into "Left" and "8". Lines without " = ", such as the continuation of
    // a long value, are ignored.
    if (eq == std::string::npos || open.empty()) continue;
    const std::string key = line.substr(0, eq), value = Trim(line.substr(eq + 3));
    StoredControl& c = all[static_cast<std::size_t>(open.back().index)];
    auto number = [&] { return std::atoi(value.c_str()); };
    if (key == "Left") c.left = number(), open.back().hasPlace = true;
    if (key == "Top") c.top = number();
    if (key == "Width") c.width = number();
    if (key == "Height") c.height = number();
    if (key == "Caption") c.caption = Unquote(value);
    // Written to the open entry as well as to the control, because later children inherit from the
    // open entry.
    if (key == "Font.Name") c.fontName = open.back().fontName = Unquote(value);
    if (key == "Font.Height") c.fontHeight = open.back().fontHeight = number();
  }
  // An object left open means the text was cut short, so the whole result is rejected rather than
  // returned in part.
  if (!open.empty()) return {};
  return out;
}

// A negative height asks for the character height: -11 at 120 DPI becomes -14. The result is the
// cell height tmHeight, which includes the font's internal leading and so can be larger than the
// height asked for.
int TextHeightAt(const std::string& fontName, int storedHeight, int dpi) {
  HFONT font = CreateFontA(MulDiv(storedHeight, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, fontName.c_str());
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  return tm.tmHeight;
}

// Halves round away from zero: 5 at scale 1.5 is 7.5 and gives 8, and -5 gives -8.
int ScaledPlace(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

bool BeDpiAware() {
  HMODULE user32 = GetModuleHandleA("user32.dll");
  using Context = BOOL(WINAPI*)(HANDLE);
  // Looked up at run time, so that the program still starts on a Windows whose user32 lacks the
  // function.
  if (FARPROC p = GetProcAddress(user32, "SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, else _PER_MONITOR_AWARE
    auto set = reinterpret_cast<Context>(reinterpret_cast<void (*)()>(p));
    // The second context is tried only when the first is refused, and GetLastError then belongs to
    // that last attempt.
    if (set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))) ||
        set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3))) ||
        GetLastError() == ERROR_ACCESS_DENIED)  // already set (a manifest)
      return true;
  }
  return SetProcessDPIAware() != FALSE;
}

// A process that is not DPI aware is told 96 whatever the real setting, so BeDpiAware goes first.
int ScreenDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi;
}

std::vector<std::string> CheckLayout(HWND form, const std::vector<StoredControl>& stored, int dpi,
                                     double scale, std::vector<std::string>* notes) {
  std::vector<std::string> failed;
  auto fail = [&](const std::string& what) { failed.push_back(what); };
  auto note = [&](const std::string& what) {
    if (notes) notes->push_back(what);
  };
  if (stored.empty()) {
    fail("no stored controls");
    return failed;
  }
  RECT client{};
  GetClientRect(form, &client);

  std::vector<HWND> windows;
  // EnumChildWindows descends into children of children, so controls on panels are in this list
  // too.
  EnumChildWindows(form, &AddWindow, reinterpret_cast<LPARAM>(&windows));
  // A combo box's own edit or list windows are not the terminal's.
  std::vector<HWND> used;
  for (const StoredControl& c : stored) {
    const char* cls = WindowClassOf(c);
    if (!cls) continue;
    // Position and size are rounded separately and then added. With left 5, width 5 and scale 1.5
    // the right edge is 8 + 8 = 16, where rounding the sum would give 15.
    const RECT want{ScaledPlace(c.left, scale), ScaledPlace(c.top, scale),
                    ScaledPlace(c.left, scale) + ScaledPlace(c.width, scale),
                    ScaledPlace(c.top, scale) + ScaledPlace(c.height, scale)};
    const bool label = c.type == "TLabel", combo = c.type == "TComboBox";
    HWND found = nullptr;
    for (HWND h : windows) {
      if (_stricmp(ClassName(h).c_str(), cls) != 0) continue;
      // A window answers for one stored control only, so two controls with the same caption cannot
      // both be satisfied by the same window.
      if (std::find(used.begin(), used.end(), h) != used.end()) continue;
      // The low style bits mean different things to each class, so this value is used only for the
      // two Edit types and `check` only for Button.
      const bool multiLine = (GetWindowLongPtrW(h, GWL_STYLE) & ES_MULTILINE) != 0;
      if (c.type == "TMemo" && !multiLine) continue;
      if (c.type == "TEdit" && multiLine) continue;
      const bool check = (GetWindowLongPtrW(h, GWL_STYLE) & BS_TYPEMASK) == BS_CHECKBOX;
      if (std::strcmp(cls, "Button") == 0 && check != (c.type == "TCheckBox")) continue;
      if (!c.caption.empty()) {
        if (Narrow(WindowText(h)) == c.caption) found = h;
      } else {
        // No caption to know it by: the window at its place is it.
        const RECT r = RectInParent(h);
        // The bottom edge is left out, because a combo box takes its height from its font; for the
        // other types `placed` tests it below.
        if (r.left == want.left && r.top == want.top && r.right == want.right) found = h;
      }
      if (found) break;
    }
    if (!found) {
      fail(Describe(c) + ": no window" +
           (c.caption.empty() ? " at " + RectText(want) : " \"" + c.caption + "\""));
      continue;
    }
    used.push_back(found);
    const RECT r = RectInParent(found);
    // Where it is: its stored place times the scale. A label is as wide and
    // high as its text; a combo box as high as its font makes it.
    const bool placed = r.left == want.left && r.top == want.top &&
                        (label || r.right == want.right) &&
                        (label || combo || r.bottom == want.bottom);
    if (!placed)
      fail(Describe(c) + " at " + RectText(r) + ", stored place scaled is " + RectText(want));
    const RECT inClient = RectInClient(found, form);
    // Right and bottom are exclusive, so a control that just touches the client edge still passes.
    if (inClient.left < 0 || inClient.top < 0 || inClient.right > client.right ||
        inClient.bottom > client.bottom)
      fail(Describe(c) + " " + RectText(inClient) + " is not inside the client area " +
           RectText(client));

    if (c.type == "TImage" || c.type == "TPanel") continue;
    // Its font: the stored one at the DPI. A font handle of this process
    // is read back; one of another process cannot be, and the text is
    // measured with the stored font at the DPI (a label's width, its
    // text's, shows which font it has).
    LOGFONTW lf{};
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(found, WM_GETFONT, 0, 0));
    HFONT own = nullptr;
    if (font && GetObjectW(font, sizeof lf, &lf)) {
      if (lf.lfHeight != MulDiv(c.fontHeight, dpi, 96))
        fail(Describe(c) + ": font height " + std::to_string(lf.lfHeight) + ", stored " +
             std::to_string(c.fontHeight) + " at " + std::to_string(dpi) + " DPI is " +
             std::to_string(MulDiv(c.fontHeight, dpi, 96)));
    } else {
      own = CreateFontA(MulDiv(c.fontHeight, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, c.fontName.c_str());
      font = own;
    }

    // Its text fits, in the control's own font.
    RECT cr{};
    GetClientRect(found, &cr);
    LONG textW = 0;
    const std::wstring text = WidestText(found, font, ClassName(found), &textW);
    TEXTMETRICW tm{};
    const SIZE zero = TextExtent(found, font, L"0", &tm);
    // Both measurements are done by now, and the delete comes before the `continue` below so that
    // skipped controls do not leak the font.
    if (own) DeleteObject(own);
    if (text.empty() || c.type == "TEdit" || c.type == "TMemo") continue;
    // What remains of the client width for text. A button 75 wide at 96 DPI loses 2 * (2 + 1) = 6
    // and has 69 left; a label keeps its full width.
    LONG room = cr.right;
    if (c.type == "TButton") {
      // The button's 3-D edge and focus rectangle on each side.
      room -= 2 * (MulDiv(2, dpi, 96) + 1);
    } else if (c.type == "TCheckBox") {
      // The box, and half a digit's width before the text.
      room -= MulDiv(13, dpi, 96) + zero.cx / 2;
    } else if (combo) {
      // The drop-down button and the frame.
      room -= GetSystemMetrics(SM_CXVSCROLL) + 2 * GetSystemMetrics(SM_CXEDGE);
    }
    char buf[160];
    std::snprintf(
        buf, sizeof buf, "%s: text \"%s\" %ld px in %ld px (window %ld), text height %ld in %ld",
        Describe(c).c_str(), Narrow(text).c_str(), textW, room, cr.right, tm.tmHeight, cr.bottom);
    note(buf);
    // The checks are independent, so one control can add several lines, each repeating the
    // measurements in `buf`.
    if (textW > room) fail(std::string(buf) + ": clipped");
    if (label && cr.right != textW) fail(std::string(buf) + ": a label is as wide as its text");
    if (tm.tmHeight > cr.bottom) fail(std::string(buf) + ": too low");
  }
  return failed;
}
