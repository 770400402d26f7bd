// The memo's Win32 view (win32_memo_view.h): the model's text in user32's
// edit control, appended in paced turns, cut with the model's scrollback,
// and kept in view or where the user scrolled to.
#include "win32_memo_view.h"

#include <algorithm>
#include <string>

#include "win32_backend.h"

namespace zyvarn {

// Older mingw-w64 headers lack the edit control's extended styles.
#ifndef ECM_FIRST
#define ECM_FIRST 0x1500
#endif
#ifndef EM_SETEXTENDEDSTYLE
#define EM_SETEXTENDEDSTYLE (ECM_FIRST + 10)
#endif
#ifndef ES_EX_ALLOWEOL_CR
#define ES_EX_ALLOWEOL_CR 0x0001L
#endif
#ifndef ES_EX_ALLOWEOL_LF
#define ES_EX_ALLOWEOL_LF 0x0002L
#endif
#ifndef ES_EX_ALLOWEOL_ALL
#define ES_EX_ALLOWEOL_ALL (ES_EX_ALLOWEOL_CR | ES_EX_ALLOWEOL_LF)
#endif

namespace {

constexpr UINT_PTR kTurnTimer = 0x5A56;
// A change costs Wine's edit control a large part of its own whatever its
// size (its lines' shaping, the scroll, its scroll bar drawn twice, with
// tens of round trips to Wine's server), so text that streams in goes to
// the control once per kStreamTurnMs, as one change: at the top rate
// (25.6 KB/s) 200 ms turns take a fifth to a third less CPU than 100 ms
// turns did. A backlog (a flood) is shown in paced turns every kTurnMs.
constexpr UINT kTurnMs = 15;
constexpr UINT kStreamTurnMs = 200;
// What waits at a turn up to this size (320 ms of the top rate: a stream
// turn's worth, with room for a turn that comes late) is one change; more
// is a backlog.
constexpr std::size_t kAtOnce = 8 * 1024;
// A backlog's piece is never smaller than what the top rate brings in
// 100 ms, whatever the pacing learnt: pieces of the size a turn's budget
// allows cost the control mostly its own part, and a loaded machine would
// then never catch up with a steady stream.
constexpr std::size_t kLeastBacklogPiece = 2560;
// A text set as a whole up to this size goes to the control at once; a
// larger one is shown in turns, as if it had arrived.
constexpr std::size_t kSetAtOnce = 64 * 1024;
// Past the end of any text: EM_SETSEL clamps it to the end.
constexpr WPARAM kTextEnd = 0x7FFFFFFF;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

bool DoubleByteCodePage() {
  static const bool doubleByte = [] {
    CPINFO info{};
    return ::GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1;
  }();
  return doubleByte;
}

// Breaks a row after blanks, like the control's own rule, but looks only
// at the cch characters it is handed (the row being wrapped), never at the
// whole text.
int CALLBACK MemoWordBreak(LPSTR text, int at, int cch, int code) {
  // A word starts where a blank is followed by a non-blank.
  auto starts = [&](int i) {
    return i > 0 && i < cch && IsBlank(text[i - 1]) && !IsBlank(text[i]);
  };
  switch (code) {
    case WB_LEFT:
      if (at > 0) --at;
      while (at > 0 && !starts(at)) --at;
      return at;
    case WB_RIGHT:
      while (at < cch && text[at] && !starts(at)) ++at;
      return at;
    case WB_ISDELIMITER: return at >= 0 && at < cch && IsBlank(text[at]);
    default: return 0;
  }
}

// Keys that move the caret or scroll, and edit nothing.
bool IsMovingKey(WPARAM key) {
  switch (key) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN: return true;
    default: return false;
  }
}

}  // namespace

TWin32MemoView::~TWin32MemoView() { StopTimer(); }

void TWin32MemoView::Attach(HWND hwnd) {
  TWin32EditView::Attach(hwnd);
  ::SendMessageA(hwnd, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&MemoWordBreak));
  // A lone LF or CR ends a line too, where the control can show it so
  // (Windows 10 1809 on; elsewhere the message is not known).
  ::SendMessageA(hwnd, EM_SETEXTENDEDSTYLE, ES_EX_ALLOWEOL_ALL, ES_EX_ALLOWEOL_ALL);
}

void TWin32MemoView::ApplyFont() {
  rowHeight_ = 0;
  TWin32EditView::ApplyFont();
}

// --- Appending --------------------------------------------------------------------------

void TWin32MemoView::TextAppended(std::string_view) {
  if (!timer_) StartTimer(kStreamTurnMs);
  if (!timer_) Flush();
  else if (Now() - lastTurn_ >= timerMs_ / 1000.0) Turn();
}

void TWin32MemoView::Turn() {
  // What a stream brought since the last turn goes as one change; a
  // backlog in pieces, for about a turn's budget.
  if (screen_.Waiting() <= kAtOnce) Show(0);
  else Show(Now() + pacing_.TurnBudget());
  lastTurn_ = Now();
  if (screen_.Waiting() == 0) StopTimer();
  else StartTimer(screen_.Waiting() > kAtOnce ? kTurnMs : kStreamTurnMs);
}

void TWin32MemoView::StartTimer(UINT ms) {
  if (timer_ && timerMs_ == ms) return;
  // Setting a running timer again gives it the new interval.
  timer_ = ::SetTimer(Window(), kTurnTimer, ms, nullptr) != 0;
  timerMs_ = ms;
}

void TWin32MemoView::StopTimer() {
  if (!timer_) return;
  ::KillTimer(Window(), kTurnTimer);
  timer_ = false;
}

std::string_view TWin32MemoView::Piece(std::size_t most) const {
  std::string_view piece = screen_.NextPiece(most);
  if (!DoubleByteCodePage() || piece.size() == screen_.Waiting()) return piece;
  // A double-byte code page: a piece must not end inside a character.
  const char* p = piece.data();
  const char* stop = p + piece.size();
  while (p < stop) {
    const char* next = ::CharNextExA(CP_ACP, p, 0);
    if (next > stop || next == p) break;
    p = next;
  }
  if (p > piece.data()) piece = piece.substr(0, static_cast<std::size_t>(p - piece.data()));
  return piece;
}

void TWin32MemoView::Show(double deadline) {
  if (screen_.Waiting() == 0) return;
  Guard guard(*this);
  const bool follow = screen_.Following();
  const Sight sight = follow ? Sight{} : Look();
  do {
    const std::string piece(Piece(
        deadline == 0 ? TPiecePacing::kMost : std::max(pacing_.PieceBytes(), kLeastBacklogPiece)));
    if (piece.empty()) break;
    const double started = Now();
    // Replacing the empty selection at the end also scrolls it into view.
    ::SendMessageA(Window(), EM_SETSEL, kTextEnd, kTextEnd);
    ::SendMessageA(Window(), EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.c_str()));
    if (deadline != 0) pacing_.PieceTook(piece.size(), Now() - started);
    screen_.Took(piece.size());
  } while (screen_.Waiting() != 0 && (deadline == 0 || Now() < deadline));
  if (!follow) Restore(sight, 0, 0);
}

// --- The scrollback's cut ---------------------------------------------------------------

bool TWin32MemoView::CountsBytes() {
  if (!DoubleByteCodePage()) return true;
  // Wine's control counts UTF-16 units: the caret at the end tells.
  DWORD end = 0;
  ::SendMessageA(Window(), EM_SETSEL, kTextEnd, kTextEnd);
  ::SendMessageA(Window(), EM_GETSEL, 0, reinterpret_cast<LPARAM>(&end));
  return end == screen_.Shown();
}

void TWin32MemoView::TextCutting(std::size_t bytes) {
  const std::size_t held = screen_.Shown();
  const std::size_t gone = screen_.Cutting(bytes);
  if (gone == 0) return;
  Guard guard(*this);
  if (gone == held) {
    ::SetWindowTextA(Window(), "");
    return;
  }
  const bool follow = screen_.Following();
  const Sight sight = follow ? Sight{} : Look();
  const int rowsBefore = static_cast<int>(::SendMessageA(Window(), EM_GETLINECOUNT, 0, 0));
  // The model still holds the bytes that go.
  const std::string& text = Control().Text();
  const int chars = CountsBytes() ? static_cast<int>(gone)
                                  : ::MultiByteToWideChar(CP_ACP, 0, text.data(),
                                                          static_cast<int>(gone), nullptr, 0);
  ::SendMessageA(Window(), EM_SETSEL, 0, chars);
  ::SendMessageA(Window(), EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
  if (follow) {
    ScrollToEnd();
  } else {
    const int rowsAfter = static_cast<int>(::SendMessageA(Window(), EM_GETLINECOUNT, 0, 0));
    Restore(sight, static_cast<DWORD>(chars), rowsBefore - rowsAfter);
  }
}

std::size_t TWin32MemoView::RowStartFrom(std::size_t at) {
  // Positions are bytes only in a single-byte code page.
  if (at == 0 || at >= screen_.Shown() || DoubleByteCodePage()) return at;
  const LRESULT row = ::SendMessageA(Window(), EM_LINEFROMCHAR, at, 0);
  LRESULT start = ::SendMessageA(Window(), EM_LINEINDEX, static_cast<WPARAM>(row), 0);
  if (start >= 0 && static_cast<std::size_t>(start) < at)
    start = ::SendMessageA(Window(), EM_LINEINDEX, static_cast<WPARAM>(row + 1), 0);
  if (start < 0 || static_cast<std::size_t>(start) < at ||
      static_cast<std::size_t>(start) >= screen_.Shown())
    return at;
  return static_cast<std::size_t>(start);
}

// --- The whole text, and the user's edit ------------------------------------------------

void TWin32MemoView::ShowText() {
  // A new text is read from its start, with its end in view.
  screen_.Replaced();
  screen_.UserScrolled(true);
  const std::string& text = Control().Text();
  if (text.size() > kSetAtOnce) {
    ::SetWindowTextA(Window(), "");
    StartTimer(kTurnMs);
    if (!timer_) Flush();
    return;
  }
  StopTimer();
  ::SetWindowTextA(Window(), text.c_str());
  screen_.Took(text.size());
  ScrollToEnd();
}

void TWin32MemoView::Command(UINT code) {
  if (code != EN_CHANGE) return;
  // The user changed the text (by a way that did not flush first: another
  // program's EM_REPLACESEL, an accessibility tool, the control's own
  // menu): what still waited follows the edit, in the model and here.
  static_cast<TMemo&>(Control()).UserSetText(screen_.TextAfterUserEdit(WindowText()));
  Flush();
}

// --- Messages ---------------------------------------------------------------------------

LRESULT TWin32MemoView::ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam != kTurnTimer) break;
      Turn();
      return 0;
    case WM_PAINT: {
      const double started = Now();
      const LRESULT r = ::CallWindowProcA(original, Window(), msg, wParam, lParam);
      pacing_.Painted(Now() - started);
      return r;
    }
    case WM_GETDLGCODE: {
      LRESULT code = ::CallWindowProcA(original, Window(), msg, wParam, lParam);
      const MSG* m = reinterpret_cast<const MSG*>(lParam);
      // Tab leaves the memo, as it leaves every other control.
      if (m && (m->message == WM_KEYDOWN || m->message == WM_CHAR) && m->wParam == VK_TAB)
        code &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
      return code;
    }
    case WM_VSCROLL:
    case WM_MOUSEWHEEL: {
      const LRESULT r = TWin32EditView::ControlMessage(original, msg, wParam, lParam);
      screen_.UserScrolled(LastRowVisible());
      return r;
    }
    case WM_KEYDOWN: {
      if (!IsMovingKey(wParam)) {
        // An edit: the control first holds all that the model holds.
        Flush();
        break;
      }
      const LRESULT r = TWin32EditView::ControlMessage(original, msg, wParam, lParam);
      screen_.UserScrolled(LastRowVisible());
      return r;
    }
    case WM_CHAR:
    case WM_IME_CHAR:
    case WM_IME_COMPOSITION:
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case WM_UNDO:
    case EM_UNDO: Flush(); break;
    default: break;
  }
  return TWin32EditView::ControlMessage(original, msg, wParam, lParam);
}

// --- What the user sees -----------------------------------------------------------------

TWin32MemoView::Sight TWin32MemoView::Look() const {
  Sight s;
  ::SendMessageA(Window(), EM_GETSEL, reinterpret_cast<WPARAM>(&s.from),
                 reinterpret_cast<LPARAM>(&s.to));
  s.firstRow = static_cast<int>(::SendMessageA(Window(), EM_GETFIRSTVISIBLELINE, 0, 0));
  return s;
}

void TWin32MemoView::Restore(const Sight& sight, DWORD removed, int removedRows) {
  const DWORD from = sight.from > removed ? sight.from - removed : 0;
  const DWORD to = sight.to > removed ? sight.to - removed : 0;
  ::SendMessageA(Window(), EM_SETSEL, from, to);
  const int first = std::max(0, sight.firstRow - std::max(0, removedRows));
  const int now = static_cast<int>(::SendMessageA(Window(), EM_GETFIRSTVISIBLELINE, 0, 0));
  if (now != first) ::SendMessageA(Window(), EM_LINESCROLL, 0, first - now);
}

void TWin32MemoView::ScrollToEnd() {
  ::SendMessageA(Window(), EM_SETSEL, kTextEnd, kTextEnd);
  ::SendMessageA(Window(), EM_SCROLLCARET, 0, 0);
}

int TWin32MemoView::RowHeight() const {
  if (rowHeight_ > 0) return rowHeight_;
  TEXTMETRICA tm{};
  HDC dc = ::GetDC(Window());
  HGDIOBJ old =
      ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(Window(), WM_GETFONT, 0, 0)));
  const bool measured = ::GetTextMetricsA(dc, &tm) != 0;
  ::SelectObject(dc, old);
  ::ReleaseDC(Window(), dc);
  rowHeight_ = measured && tm.tmHeight > 0 ? tm.tmHeight : 16;
  return rowHeight_;
}

bool TWin32MemoView::LastRowVisible() const {
  RECT r{};
  ::SendMessageA(Window(), EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
  const int rows = std::max(1, static_cast<int>(r.bottom - r.top) / RowHeight());
  const int first = static_cast<int>(::SendMessageA(Window(), EM_GETFIRSTVISIBLELINE, 0, 0));
  const int count = static_cast<int>(::SendMessageA(Window(), EM_GETLINECOUNT, 0, 0));
  return first + rows >= count;
}

}  // namespace zyvarn
