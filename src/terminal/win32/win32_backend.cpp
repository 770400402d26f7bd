#include "win32_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "application_win.h"

namespace {

constexpr const char* kFormClass = "ZvForm";
constexpr const char* kPanelClass = "ZvPanel";
constexpr const char* kImageClass = "ZvImage";
// The window property that keeps a subclassed control's own procedure.
constexpr const char* kOriginalProc = "ZvOriginalProc";

int Scaled(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

// The memo's drawing. user32's edit control spends time on every change
// that grows with all the text it holds (Wine's walks its list of rows,
// frees every row's layout, grows its buffer a page at a time, and, to
// wrap, finds the word breaks of the whole text again); wrapping a row
// lays out the rest of its paragraph, and only CR LF ends a paragraph
// there; and a paint walks the rows from the first for each row it draws.
// So the memo view:
//   - gathers appended text and hands it to the control in turns of at
//     most a turn's budget (below): with the next screen update (every
//     kFlushMs), or from an append once kFlushMs have passed without a
//     turn (the timer's message comes only when no other waits, so while
//     deliveries come back to back the appends take its turns);
//   - never draws text that waits beyond the scrollback: the control
//     starts again from the most recent kShowAfterSkip bytes;
//   - breaks a line that grows past BreakEvery() characters with a CR LF
//     of its own (on a whole number of rows where it can), so that no
//     paragraph in the control is long; the model, the text handed back
//     after an edit and the text copied never hold these breaks;
//   - makes a piece end at a line end where one is near (up to kPiece
//     bytes); in a turn, pieces of kPieceLeast to kPiece bytes are sized
//     from what a change costs the control (SizeNextPiece) to fit the
//     turn's budget (TurnBudget): a change costs the control far more for
//     some text (each row it wraps is shaped several times, and glyphs the
//     font lacks are looked up elsewhere) than for other, and one piece of
//     kPiece bytes may take hundreds of milliseconds;
//   - finds word breaks itself (EM_SETWORDBREAKPROC), looking only at the
//     row being wrapped;
//   - keeps the most recent kShowAtMost bytes in the control, as a
//     terminal keeps its scrollback: past that, the oldest quarter is cut
//     at a line end. The model keeps every byte; the control always holds
//     at least the last kShowAfterCut bytes, well over a mebibyte.
constexpr UINT_PTR kFlushTimer = 0x5A56;
constexpr UINT kFlushMs = 15;
constexpr double kFlushBudget = 0.008;
constexpr double kFlushBudgetMost = 0.03;
constexpr std::size_t kPiece = 16 * 1024;
constexpr std::size_t kPieceLeast = 256;
constexpr std::size_t kShowAtMost = 2 * 1024 * 1024;
constexpr std::size_t kShowAfterCut = kShowAtMost / 4 * 3;
constexpr std::size_t kShowAfterSkip = kShowAtMost / 8;
// A line longer than this (in characters) is broken for display. Where the
// width of a row is known (a wrapped memo in a font whose characters are of
// one width), it is broken at the whole number of rows nearest above
// kRowsBreakAtLeast instead, which looks the same as the control's own
// wrapping and keeps its paragraphs short: it shapes the rest of a
// paragraph again for every row it wraps.
constexpr int kBreakAtLeast = 1024;
constexpr int kRowsBreakAtLeast = 128;
constexpr char kBreak[] = "\r\n";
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

std::wstring Widen(UINT codePage, const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

}  // namespace

// --- Views ---------------------------------------------------------------------------

class TWin32View : public IControlView {
 public:
  enum class Kind { Form, Panel, Label, Image, Button, CheckBox, Combo, Edit, Memo };

  TWin32View(TWin32Backend& backend, TControl& control, Kind kind, double scale)
      : backend_(backend), control_(control), kind_(kind), scale_(scale) {}

  ~TWin32View() override {
    if (!hwnd_) return;
    if (timer_) ::KillTimer(hwnd_, kFlushTimer);
    backend_.Unregister(hwnd_);
    if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
  }

  void Attach(HWND hwnd) {
    hwnd_ = hwnd;
    backend_.Register(hwnd, this);
    if (kind_ == Kind::Button || kind_ == Kind::CheckBox || kind_ == Kind::Combo ||
        kind_ == Kind::Edit || kind_ == Kind::Memo) {
      auto original = ::SetWindowLongPtrA(
          hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TWin32Backend::ControlSubclassProc));
      ::SetPropA(hwnd, kOriginalProc, reinterpret_cast<HANDLE>(original));
    }
    // No limit: a multi-line edit control otherwise stops taking text at
    // 30,000 characters (user32's initial limit), EM_REPLACESEL included.
    if (kind_ == Kind::Edit || kind_ == Kind::Memo) ::SendMessageA(hwnd, EM_SETLIMITTEXT, 0, 0);
    if (kind_ == Kind::Memo)
      ::SendMessageA(hwnd, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&MemoWordBreak));
    ApplyFont();
  }

  HWND Window() const { return hwnd_; }
  TControl& Control() const { return control_; }
  Kind GetKind() const { return kind_; }
  double Scale() const { return scale_; }
  // A change the model made is being shown: the window's own notifications
  // about it are not user actions.
  bool Updating() const { return updating_ > 0; }

  void Changed(TControlChange what) override {
    Guard guard(*this);
    switch (what) {
      case TControlChange::Text:
        if (kind_ == Kind::Memo) ShowMemoText();
        else if (kind_ != Kind::Combo && kind_ != Kind::Image && kind_ != Kind::Panel)
          ::SetWindowTextA(hwnd_, control_.Text().c_str());
        break;
      case TControlChange::Enabled:
        ::EnableWindow(hwnd_, control_.Enabled());
        if (kind_ == Kind::Edit || kind_ == Kind::Memo) ::InvalidateRect(hwnd_, nullptr, TRUE);
        break;
      case TControlChange::Visible:
        ::ShowWindow(hwnd_, control_.Visible() ? SW_SHOW : SW_HIDE);
        break;
      case TControlChange::Color:
      case TControlChange::Picture: ::InvalidateRect(hwnd_, nullptr, TRUE); break;
      case TControlChange::Font: ApplyFont(); break;
      case TControlChange::Bounds: Place(); break;
      case TControlChange::Checked:
        if (auto* box = dynamic_cast<TCheckBox*>(&control_))
          ::SendMessageA(hwnd_, BM_SETCHECK, box->Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
      case TControlChange::Items:
        if (auto* combo = dynamic_cast<TComboBox*>(&control_)) {
          ::SendMessageA(hwnd_, CB_RESETCONTENT, 0, 0);
          for (int i = 0; i < combo->Items()->Count(); ++i)
            ::SendMessageA(hwnd_, CB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>((*combo->Items())[i].c_str()));
          ::SendMessageA(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(combo->ItemIndex()), 0);
        }
        break;
      case TControlChange::ItemIndex:
        if (auto* combo = dynamic_cast<TComboBox*>(&control_))
          ::SendMessageA(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(combo->ItemIndex()), 0);
        break;
      case TControlChange::TabOrder: ApplyTabOrder(); break;
      case TControlChange::ActiveControl:
        if (auto* form = dynamic_cast<TCustomForm*>(&control_)) {
          HWND target = form->ActiveControl() ? backend_.WindowOf(form->ActiveControl()) : nullptr;
          if (target && ::GetFocus() != target) ::SetFocus(target);
        }
        break;
    }
  }

  void TextAppended(std::string_view added) override {
    pending_.append(added);
    if (pending_.size() > kShowAtMost) SkipAhead();
    if (!timer_) timer_ = ::SetTimer(hwnd_, kFlushTimer, kFlushMs, nullptr) != 0;
    if (!timer_) FlushMemo();
    else if (Now() - lastFlush_ >= kFlushMs / 1000.0) FlushTurn();
  }

  // A turn of the screen update: the timer stops when nothing waits.
  void FlushTurn() {
    FlushMemo(Now() + TurnBudget());
    lastFlush_ = Now();
    if (pending_.empty() && timer_) {
      ::KillTimer(hwnd_, kFlushTimer);
      timer_ = false;
    }
  }

  // Hands the gathered text to the control in whole pieces, until
  // `deadline` (at least one piece; 0: all of it): the caret goes to the
  // end and each piece replaces the empty selection there, which also
  // scrolls it into view. Past kShowAtMost the oldest part is cut, which
  // reads the model's text: `mayCut` is false while the model does not yet
  // hold what the control shows.
  void FlushMemo(double deadline = 0, bool mayCut = true) {
    if (pending_.empty()) return;
    Guard guard(*this);
    if (breakEvery_ == 0) breakEvery_ = BreakEvery();
    std::size_t done = 0;
    while (done < pending_.size() && (deadline == 0 || done == 0 || Now() < deadline)) {
      const std::size_t n = PieceAt(done, deadline == 0 ? kPiece : turnPiece_);
      const std::string piece =
          Broken(std::string_view(pending_).substr(done, n), shownFrom_ + shownBytes_);
      const double started = Now();
      ::SendMessageA(hwnd_, EM_SETSEL, kTextEnd, kTextEnd);
      ::SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.c_str()));
      if (deadline != 0) SizeNextPiece(n, Now() - started);
      done += n;
      shownBytes_ += n;
    }
    pending_.erase(0, done);
    if (mayCut && shownBytes_ > kShowAtMost) CutOldest();
  }

  // More waits than the control would keep: it starts again from the
  // most recent part, from a line start where one is near.
  void SkipAhead() {
    const std::size_t keep = LineStartAfter(pending_, pending_.size() - kShowAfterSkip);
    pending_.erase(0, keep);
    Guard guard(*this);
    ::SetWindowTextA(hwnd_, "");
    shownFrom_ = control_.Text().size() - pending_.size();
    shownBytes_ = 0;
    ForgetBreaks();
  }

  // The user is about to change the memo's text: whatever is gathered goes
  // in first, so that the control holds all that the model holds.
  void BeforeUserEdit() { FlushMemo(); }

  // The control painted itself in `seconds`.
  void NotePaint(double seconds) { paintSeconds_ = 0.7 * paintSeconds_ + 0.3 * seconds; }

  // How long a turn, and one piece of it, may take: kFlushBudget, or as
  // long as the control takes to paint itself once that is longer (up to
  // kFlushBudgetMost). A paint comes after each turn and cannot be cut
  // short, so a turn no longer than it keeps the longest wait of the
  // message loop where the paint puts it, while the text shown per paint
  // grows with what each paint costs.
  double TurnBudget() const { return std::clamp(paintSeconds_, kFlushBudget, kFlushBudgetMost); }

  // A piece of `bytes` took `seconds`: the next piece of a turn is scaled
  // towards the turn's budget, by at most a factor of two either way, so
  // that one slow piece does not swing it from one end to the other. A
  // change costs the control a part of its own, which grows with the rows
  // it holds (Wine's walks its list of rows from the first, several times),
  // and a part per byte, both learnt from consecutive pieces of different
  // sizes: a piece is never made so small that its text costs less than
  // the change's own part (up to the budget), since smaller pieces would
  // cost nearly as long and show less.
  void SizeNextPiece(std::size_t bytes, double seconds) {
    const double dn = static_cast<double>(bytes) - static_cast<double>(lastPieceBytes_);
    if (lastPieceBytes_ != 0 &&
        std::abs(dn) >= 0.25 * static_cast<double>(std::max(bytes, lastPieceBytes_))) {
      const double perByte = (seconds - lastPieceSeconds_) / dn;
      if (perByte > 0) {
        // No piece cost less than the change's own part: the quickest of
        // late bounds it (the parts of a piece's cost vary with its text).
        const double own =
            std::clamp(seconds - perByte * static_cast<double>(bytes), 0.0, quickestPiece_);
        const bool known = perByteSeconds_ > 0;
        perByteSeconds_ = known ? 0.7 * perByteSeconds_ + 0.3 * perByte : perByte;
        changeSeconds_ = known ? 0.7 * changeSeconds_ + 0.3 * own : own;
      }
    }
    lastPieceBytes_ = bytes;
    lastPieceSeconds_ = seconds;
    quickestPiece_ = std::min(seconds, quickestPiece_ * 1.05);
    if (bytes < turnPiece_ / 2) return;  // cut short by a line end or the text's end
    const double budget = TurnBudget();
    double next = static_cast<double>(turnPiece_) * budget / std::max(seconds, 1e-6);
    if (perByteSeconds_ > 0)
      next = std::max(next, std::min(changeSeconds_, budget) / perByteSeconds_);
    const double now = static_cast<double>(turnPiece_);
    next = std::clamp(next, now / 2, now * 2);
    turnPiece_ = std::clamp(static_cast<std::size_t>(next), kPieceLeast, kPiece);
  }

  // Bytes of the next piece at `at` in the gathered text: up to `most`,
  // ending after the last line end in its second half if there is one.
  // (Lines in the control are short, broken for display where they are
  // not, so a piece costs its own rows whatever its shape; and a change
  // has a cost of its own, which Wine's control makes large.)
  std::size_t PieceAt(std::size_t at, std::size_t most) const {
    std::size_t end = std::min(at + most, pending_.size());
    if (end < pending_.size())
      for (std::size_t i = end; i > at + most / 2; --i)
        if (pending_[i - 1] == '\n') {
          end = i;
          break;
        }
    // A double-byte code page: a piece must not end inside a character.
    if (DoubleByteCodePage() && end < pending_.size()) {
      const char* p = pending_.data() + at;
      const char* stop = pending_.data() + end;
      while (p < stop) {
        const char* next = ::CharNextExA(CP_ACP, p, 0);
        if (next > stop || next == p) break;
        p = next;
      }
      if (p > pending_.data() + at) end = static_cast<std::size_t>(p - pending_.data());
    }
    return end - at;
  }

  // The user changed the memo's text in the control: the model gets the
  // part no longer shown, what the control holds, and what is still
  // gathered, which the control then gets too. Keys and clipboard
  // messages flush first (BeforeUserEdit), but a change may reach the
  // control by a way this view does not hook (another program's
  // EM_REPLACESEL, an accessibility tool, the control's own menu).
  std::string MemoTextAfterUserEdit(const std::string& shown) {
    const std::string received = Unbroken(shown);
    std::string text = control_.Text().substr(0, shownFrom_) + received + pending_;
    shownBytes_ = received.size();
    FlushMemo(0, false);
    return text;
  }

  // Copying gives the selected text without the breaks made for display.
  // False: the control copies by itself (nothing to leave out, or a
  // double-byte code page, where its positions need not be bytes).
  bool CopyReceived() {
    if (breaks_.empty() || DoubleByteCodePage()) return false;
    DWORD from = 0, to = 0;
    ::SendMessageA(hwnd_, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                   reinterpret_cast<LPARAM>(&to));
    if (from >= to) return true;
    const std::string shown = WindowText();
    to = std::min<DWORD>(to, static_cast<DWORD>(shown.size()));
    from = std::min(from, to);
    std::string text;
    std::size_t at = from;
    for (std::size_t k = 0; k < breaks_.size() && at < to; ++k) {
      const std::size_t b = BreakAt(k);
      if (b + 2 <= at) continue;
      if (b >= to) break;
      if (b > at) text.append(shown, at, b - at);
      at = std::max(at, b + 2);
    }
    if (at < to) text.append(shown, at, to - at);
    if (!::OpenClipboard(hwnd_)) return true;
    ::EmptyClipboard();
    if (HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
      if (void* p = ::GlobalLock(mem)) {
        std::memcpy(p, text.c_str(), text.size() + 1);
        ::GlobalUnlock(mem);
        if (!::SetClipboardData(CF_TEXT, mem)) ::GlobalFree(mem);
      } else {
        ::GlobalFree(mem);
      }
    }
    ::CloseClipboard();
    return true;
  }

  // The first byte of the model's text that the control shows.
  std::size_t ShownFrom() const { return shownFrom_; }

  void Place() {
    breakEvery_ = 0;  // the width of a row may change
    if (kind_ == Kind::Form) {
      auto& form = static_cast<TCustomForm&>(control_);
      RECT r{0, 0, Scaled(form.ClientWidth(), scale_), Scaled(form.ClientHeight(), scale_)};
      ::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongPtrA(hwnd_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(::GetWindowLongPtrA(hwnd_, GWL_EXSTYLE)));
      ::SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return;
    }
    int height = Scaled(control_.Height(), scale_);
    // A combo box's window includes its drop-down list.
    if (kind_ == Kind::Combo) height += Scaled(8 * 13, scale_);
    ::MoveWindow(hwnd_, Scaled(control_.Left(), scale_), Scaled(control_.Top(), scale_),
                 Scaled(control_.Width(), scale_), height, TRUE);
  }

  // The dialog manager tabs through a container's children in z-order.
  void ApplyTabOrder() {
    auto* container = dynamic_cast<TWinControl*>(&control_);
    if (!container) return;
    for (TWinControl* child : container->TabList())
      if (HWND h = backend_.WindowOf(child))
        ::SetWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

 private:
  struct Guard {
    explicit Guard(TWin32View& v) : v(v) { ++v.updating_; }
    ~Guard() { --v.updating_; }
    TWin32View& v;
  };

  // The model's text replaced as a whole: the control shows its most
  // recent part, from the start of a line.
  void ShowMemoText() {
    pending_.clear();
    if (timer_) {
      ::KillTimer(hwnd_, kFlushTimer);
      timer_ = false;
    }
    const std::string& text = control_.Text();
    shownFrom_ =
        text.size() > kShowAfterCut ? LineStartAfter(text, text.size() - kShowAfterCut) : 0;
    shownBytes_ = text.size() - shownFrom_;
    ForgetBreaks();
    if (breakEvery_ == 0) breakEvery_ = BreakEvery();
    ::SetWindowTextA(hwnd_, Broken(std::string_view(text).substr(shownFrom_), shownFrom_).c_str());
    ::SendMessageA(hwnd_, EM_SETSEL, kTextEnd, kTextEnd);
    ::SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
  }

  // Cuts the oldest part from the control, so that it holds about
  // kShowAfterCut bytes, ending the cut at a line end where one is near.
  void CutOldest() {
    const std::string& text = control_.Text();
    const std::size_t end = shownFrom_ + shownBytes_;
    if (end > text.size())
      return;  // the model changed behind the view; the next full show fixes it
    const std::size_t from = LineStartAfter(text, end - kShowAfterCut);
    const std::size_t cut = from - shownFrom_;
    // The breaks made for display before the first byte kept go too.
    std::size_t breaks = 0;
    while (breaks < breaks_.size() && breaks_[breaks] <= from) ++breaks;
    // Positions count the control's characters: bytes in an ANSI edit
    // control of Windows, UTF-16 units in Wine's, which holds every text as
    // UTF-16. They differ only in a double-byte code page, and then the
    // caret at the end tells which.
    DWORD endAt = 0;
    ::SendMessageA(hwnd_, EM_SETSEL, kTextEnd, kTextEnd);
    ::SendMessageA(hwnd_, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&endAt));
    const int chars = 2 * static_cast<int>(breaks) +
                      (endAt == shownBytes_ + 2 * breaks_.size()
                           ? static_cast<int>(cut)
                           : ::MultiByteToWideChar(CP_ACP, 0, text.data() + shownFrom_,
                                                   static_cast<int>(cut), nullptr, 0));
    breaks_.erase(breaks_.begin(), breaks_.begin() + static_cast<std::ptrdiff_t>(breaks));
    ::SendMessageA(hwnd_, EM_SETSEL, 0, chars);
    ::SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    ::SendMessageA(hwnd_, EM_SETSEL, kTextEnd, kTextEnd);
    ::SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
    shownFrom_ = from;
    shownBytes_ -= cut;
  }

  // The start of the line after `at` when it begins within 4 KiB, else at.
  static std::size_t LineStartAfter(const std::string& text, std::size_t at) {
    const std::size_t lf = text.find('\n', at);
    return lf != std::string::npos && lf - at < 4096 ? lf + 1 : at;
  }

  // Characters between the breaks made for display: whole rows when the
  // control wraps and its font's characters are of one width.
  int BreakEvery() const {
    auto* memo = dynamic_cast<TMemo*>(&control_);
    if (!memo || !memo->WordWrap()) return kBreakAtLeast;
    RECT r{};
    ::SendMessageA(hwnd_, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
    TEXTMETRICA tm{};
    HDC dc = ::GetDC(hwnd_);
    HGDIOBJ old =
        ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(hwnd_, WM_GETFONT, 0, 0)));
    const bool measured = ::GetTextMetricsA(dc, &tm) != 0;
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd_, dc);
    // TMPF_FIXED_PITCH set means the font is NOT of one width.
    if (!measured || (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) || tm.tmAveCharWidth <= 0 ||
        r.right <= r.left)
      return kBreakAtLeast;
    const int row = std::max(1, static_cast<int>((r.right - r.left) / tm.tmAveCharWidth));
    return row * ((kRowsBreakAtLeast + row - 1) / row);
  }

  // The text as the control gets it: `piece`, which starts at `at` in the
  // model's text, with a CR LF put in wherever its line grows past
  // breakEvery_ characters. Only CR LF ends a line in the control.
  std::string Broken(std::string_view piece, std::size_t at) {
    std::string out;
    out.reserve(piece.size() + 2 * (piece.size() / static_cast<std::size_t>(breakEvery_) + 1));
    const bool doubleByte = DoubleByteCodePage();
    std::size_t i = 0;
    while (i < piece.size()) {
      const char c = piece[i];
      std::size_t n = 1;
      if (doubleByte && ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(c)) && i + 1 < piece.size())
        n = 2;
      if (c == '\n' && lastWasCr_) {
        column_ = 0;
      } else {
        if (column_ >= breakEvery_) {
          out += kBreak;
          breaks_.push_back(at + i);
          column_ = 0;
        }
        ++column_;
      }
      lastWasCr_ = c == '\r';
      out.append(piece.data() + i, n);
      i += n;
    }
    return out;
  }

  // Where the k-th break made for display starts in the control's text.
  std::size_t BreakAt(std::size_t k) const { return breaks_[k] - shownFrom_ + 2 * k; }

  // The control's text after an edit, without the breaks made for display:
  // those in the unchanged start and end of the text are left out, and
  // those the edit touched go with it. What the user put in is kept as it
  // is. The breaks that remain move with the text after the edit.
  std::string Unbroken(const std::string& shown) {
    if (breaks_.empty()) {
      RecountColumn(shown);
      return shown;
    }
    // The control's text before the edit.
    const std::string& text = control_.Text();
    std::string before;
    before.reserve(shownBytes_ + 2 * breaks_.size());
    std::size_t from = shownFrom_;
    for (std::size_t b : breaks_) {
      before.append(text, from, b - from);
      before += kBreak;
      from = b;
    }
    before.append(text, from, shownFrom_ + shownBytes_ - from);
    const std::size_t most = std::min(before.size(), shown.size());
    std::size_t head = 0;
    while (head < most && before[head] == shown[head]) ++head;
    std::size_t tail = 0;
    while (tail < most - head && before[before.size() - 1 - tail] == shown[shown.size() - 1 - tail])
      ++tail;
    // A break cut in two by the edit belongs to the edited part.
    for (std::size_t k = 0; k < breaks_.size(); ++k) {
      const std::size_t b = BreakAt(k);
      if (b < head && head < b + 2) head = b;
      const std::size_t tailFrom = before.size() - tail;
      if (b < tailFrom && tailFrom < b + 2) tail = before.size() - (b + 2);
    }
    const std::size_t tailFrom = before.size() - tail;
    std::string received;
    std::vector<std::size_t> kept;
    std::size_t at = 0, removedHead = 0;
    for (std::size_t k = 0; k < breaks_.size() && BreakAt(k) + 2 <= head; ++k) {
      received.append(before, at, BreakAt(k) - at);
      at = BreakAt(k) + 2;
      kept.push_back(breaks_[k]);
      ++removedHead;
    }
    received.append(before, at, head - at);
    received.append(shown, head, shown.size() - tail - head);
    at = tailFrom;
    const std::size_t delta = received.size();  // model bytes before the unchanged end
    std::size_t tailModel = 0;
    for (std::size_t k = removedHead; k < breaks_.size(); ++k) {
      const std::size_t b = BreakAt(k);
      if (b < tailFrom) continue;
      received.append(before, at, b - at);
      tailModel += b - at;
      kept.push_back(shownFrom_ + delta + tailModel);
      at = b + 2;
    }
    received.append(before, at, before.size() - at);
    breaks_.assign(kept.begin(), kept.end());
    RecountColumn(shown);
    return received;
  }

  // Where the last line of the control's text stands, for the next piece.
  void RecountColumn(const std::string& shown) {
    const std::size_t lineEnd = shown.rfind(kBreak);
    column_ = static_cast<int>(shown.size() - (lineEnd == std::string::npos ? 0 : lineEnd + 2));
    lastWasCr_ = !shown.empty() && shown.back() == '\r';
  }

  void ForgetBreaks() {
    breaks_.clear();
    column_ = 0;
    lastWasCr_ = false;
  }

  std::string WindowText() const {
    std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(hwnd_)) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextA(hwnd_, text.data(), static_cast<int>(text.size()))));
    return text;
  }

  void ApplyFont() {
    breakEvery_ = 0;
    if (kind_ == Kind::Image) return;
    ::SendMessageA(hwnd_, WM_SETFONT,
                   reinterpret_cast<WPARAM>(backend_.Font(control_.EffectiveFont())), TRUE);
  }

  TWin32Backend& backend_;
  TControl& control_;
  const Kind kind_;
  const double scale_;
  HWND hwnd_ = nullptr;
  int updating_ = 0;
  // The memo: text gathered for the control, and which part of
  // the model's text the control holds.
  std::string pending_;
  bool timer_ = false;
  double lastFlush_ = 0;
  // The size of a turn's next piece, learnt from the last ones, and how
  // long the control's paints take (a moving average).
  std::size_t turnPiece_ = 4096;
  double paintSeconds_ = 0;
  // The last piece, and what a change costs the control: its own part and
  // its part per byte (0: not known yet).
  std::size_t lastPieceBytes_ = 0;
  double lastPieceSeconds_ = 0;
  double changeSeconds_ = 0, perByteSeconds_ = 0;
  double quickestPiece_ = 1;  // seconds, the quickest of late (slowly forgotten)
  std::size_t shownFrom_ = 0, shownBytes_ = 0;
  // The breaks made for display: the model offsets of the bytes they stand
  // before, oldest first; the characters of the control's last line, and
  // whether its last character is a CR (a LF after it ends the line).
  std::deque<std::size_t> breaks_;
  int breakEvery_ = 0;  // 0: to be measured
  int column_ = 0;
  bool lastWasCr_ = false;
};

using Kind = TWin32View::Kind;

// --- The backend ------------------------------------------------------------------------

TWin32Backend::TWin32Backend() {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.lpfnWndProc = &ContainerProc;
  wc.lpszClassName = kFormClass;
  wc.hIcon = ::LoadIconA(instance, "MAINICON");
  ::RegisterClassA(&wc);
  wc.hIcon = nullptr;
  wc.lpszClassName = kPanelClass;
  ::RegisterClassA(&wc);
  wc.lpfnWndProc = &ImageProc;
  wc.lpszClassName = kImageClass;
  ::RegisterClassA(&wc);
  vcl_win::SetMessageFilter([this](MSG& msg) { return FilterMessage(msg); });
}

TWin32Backend::~TWin32Backend() {
  vcl_win::SetMessageFilter(nullptr);
  for (auto& [color, brush] : brushes_) ::DeleteObject(brush);
  for (auto& [key, font] : fonts_) ::DeleteObject(font);
}

void TWin32Backend::Register(HWND hwnd, TWin32View* view) { views_[hwnd] = view; }
void TWin32Backend::Unregister(HWND hwnd) { views_.erase(hwnd); }

TWin32View* TWin32Backend::ViewOf(HWND hwnd) const {
  auto it = views_.find(hwnd);
  return it == views_.end() ? nullptr : it->second;
}

void TWin32Backend::FlushMemos() {
  for (auto& [hwnd, view] : views_)
    if (view->GetKind() == Kind::Memo) view->FlushMemo();
}

std::size_t TWin32Backend::MemoShownFrom(const TControl* Control) const {
  auto* view = Control ? dynamic_cast<TWin32View*>(Control->View()) : nullptr;
  return view ? view->ShownFrom() : 0;
}

HWND TWin32Backend::WindowOf(const TControl* Control) const {
  if (!Control) return nullptr;
  auto* view = dynamic_cast<TWin32View*>(Control->View());
  return view ? view->Window() : nullptr;
}

COLORREF TWin32Backend::ColorRef(TColor color) {
  if (IsSystemColor(color)) return ::GetSysColor(SystemColorIndex(color));
  return RGB(ColorRed(color), ColorGreen(color), ColorBlue(color));
}

HBRUSH TWin32Backend::Brush(TColor color) {
  if (IsSystemColor(color)) return ::GetSysColorBrush(SystemColorIndex(color));
  auto it = brushes_.find(color);
  if (it != brushes_.end()) return it->second;
  HBRUSH brush = ::CreateSolidBrush(ColorRef(color));
  brushes_[color] = brush;
  return brush;
}

HFONT TWin32Backend::Font(const TFont& font) {
  const auto key = std::make_pair(font.Name(), font.Height());
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  HFONT h = ::CreateFontA(font.Height(), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, font.Name().c_str());
  fonts_[key] = h;
  return h;
}

void TWin32Backend::CreateViews(TCustomForm& Form) {
  // The places are for a text height of Form.TextHeight(): measure ours.
  HFONT font = Font(Form.EffectiveFont());
  HDC dc = ::GetDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  const double scale = Form.TextHeight() > 0 && tm.tmHeight > 0
                           ? static_cast<double>(tm.tmHeight) / Form.TextHeight()
                           : 1.0;

  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
  const TBorderIcons icons = Form.BorderIcons();
  if (icons.Contains(biSystemMenu)) style |= WS_SYSMENU;
  if (icons.Contains(biMinimize)) style |= WS_MINIMIZEBOX;
  if (icons.Contains(biMaximize) && Form.BorderStyle() == bsSizeable) style |= WS_MAXIMIZEBOX;
  if (Form.BorderStyle() == bsSizeable) style |= WS_THICKFRAME;
  const DWORD exStyle = WS_EX_CONTROLPARENT;

  RECT r{0, 0, Scaled(Form.ClientWidth(), scale), Scaled(Form.ClientHeight(), scale)};
  ::AdjustWindowRectEx(&r, style, FALSE, exStyle);
  const int outerW = r.right - r.left, outerH = r.bottom - r.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (Form.Position() == poScreenCenter || Form.Position() == poDesktopCenter ||
      Form.Position() == poMainFormCenter) {
    RECT work{};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + (work.right - work.left - outerW) / 2;
    y = work.top + (work.bottom - work.top - outerH) / 2;
  } else if (Form.Position() == poDesigned) {
    x = Form.Left();
    y = Form.Top();
  }
  HWND hwnd = ::CreateWindowExA(exStyle, kFormClass, Form.Caption().c_str(), style, x, y, outerW,
                                outerH, nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  if (!hwnd) throw EOSError(::GetLastError());
  auto view = std::make_unique<TWin32View>(*this, Form, Kind::Form, scale);
  TWin32View* formView = view.get();
  view->Attach(hwnd);
  Form.SetView(std::move(view));
  MakeViews(Form, hwnd, scale);
  if (!Form.Enabled()) ::EnableWindow(hwnd, FALSE);
  if (Form.Visible()) {
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
  }
  formView->Changed(TControlChange::ActiveControl);
}

void TWin32Backend::MakeViews(TWinControl& parent, HWND parentWindow, double scale) {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    const char* cls = nullptr;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD exStyle = 0;
    Kind kind;
    if (auto* memo = dynamic_cast<TMemo*>(c)) {
      kind = Kind::Memo;
      cls = "EDIT";
      exStyle = WS_EX_CLIENTEDGE;
      style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
      if (memo->ScrollBars() == ssVertical || memo->ScrollBars() == ssBoth) style |= WS_VSCROLL;
      if (memo->ScrollBars() == ssHorizontal || memo->ScrollBars() == ssBoth) style |= WS_HSCROLL;
      if (!memo->WordWrap()) style |= ES_AUTOHSCROLL;
      if (memo->ReadOnly()) style |= ES_READONLY;
    } else if (dynamic_cast<TCustomEdit*>(c)) {
      kind = Kind::Edit;
      cls = "EDIT";
      exStyle = WS_EX_CLIENTEDGE;
      style |= ES_AUTOHSCROLL;
    } else if (auto* combo = dynamic_cast<TComboBox*>(c)) {
      kind = Kind::Combo;
      cls = "COMBOBOX";
      style |= WS_VSCROLL | (combo->Style() == csDropDownList ? CBS_DROPDOWNLIST : CBS_DROPDOWN);
    } else if (dynamic_cast<TCheckBox*>(c)) {
      kind = Kind::CheckBox;
      cls = "BUTTON";
      // The model toggles the mark; the control only shows it.
      style |= BS_CHECKBOX;
    } else if (dynamic_cast<TButton*>(c)) {
      kind = Kind::Button;
      cls = "BUTTON";
      style |= BS_PUSHBUTTON;
    } else if (dynamic_cast<TLabel*>(c)) {
      kind = Kind::Label;
      cls = "STATIC";
      style |= SS_LEFT | SS_NOPREFIX;
    } else if (dynamic_cast<TImage*>(c)) {
      kind = Kind::Image;
      cls = kImageClass;
    } else if (dynamic_cast<TWinControl*>(c)) {
      kind = Kind::Panel;
      cls = kPanelClass;
      exStyle = WS_EX_CONTROLPARENT;
      style |= WS_CLIPCHILDREN;
    } else {
      continue;
    }
    auto* win = dynamic_cast<TWinControl*>(c);
    if (win && win->TabStop() && kind != Kind::Panel) style |= WS_TABSTOP;
    if (!c->Enabled()) style |= WS_DISABLED;
    if (c->Visible()) style |= WS_VISIBLE;
    const bool hasText = kind == Kind::Label || kind == Kind::Button || kind == Kind::CheckBox ||
                         kind == Kind::Edit || kind == Kind::Memo;
    int height = Scaled(c->Height(), scale);
    if (kind == Kind::Combo) height += Scaled(8 * 13, scale);
    // A memo's text is shown once it is set up (ShowMemoText).
    HWND hwnd = ::CreateWindowExA(
        exStyle, cls, hasText && kind != Kind::Memo ? c->Text().c_str() : "", style,
        Scaled(c->Left(), scale), Scaled(c->Top(), scale), Scaled(c->Width(), scale), height,
        parentWindow, nullptr, instance, nullptr);
    if (!hwnd) throw EOSError(::GetLastError());
    auto view = std::make_unique<TWin32View>(*this, *c, kind, scale);
    TWin32View* v = view.get();
    v->Attach(hwnd);
    c->SetView(std::move(view));
    v->Changed(TControlChange::Items);
    v->Changed(TControlChange::Checked);
    if (kind == Kind::Memo) v->Changed(TControlChange::Text);
    if (kind == Kind::Panel) MakeViews(*win, hwnd, scale);
  }
  if (TWin32View* v = ViewOf(parentWindow)) v->ApplyTabOrder();
}

bool TWin32Backend::FilterMessage(MSG& msg) {
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST || !msg.hwnd) return false;
  HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
  TWin32View* view = ViewOf(root);
  if (!view || view->GetKind() != Kind::Form) return false;
  return ::IsDialogMessageA(root, &msg) != FALSE;
}

int TWin32Backend::ShowMessageBox(const TMessageBox& Box) {
  UINT flags = MB_OK;
  switch (Box.Icon) {
    case TMsgBoxIcon::Error: flags |= MB_ICONERROR; break;
    case TMsgBoxIcon::Warning: flags |= MB_ICONWARNING; break;
    case TMsgBoxIcon::Information: flags |= MB_ICONINFORMATION; break;
    case TMsgBoxIcon::Question: flags |= MB_ICONQUESTION; break;
    case TMsgBoxIcon::None: break;
  }
  // The component's messages are Windows-1251 bytes: converted here, they
  // read right whatever the system's code page is.
  const std::wstring text = Widen(1251, Box.Text);
  const std::wstring caption = Widen(1251, Box.Caption);
  HWND owner = WindowOf(ApplicationMainForm());
  if (owner && !::IsWindowVisible(owner)) owner = nullptr;
  const int r = ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
  return r == IDCANCEL ? mrCancel : mrOk;
}

// --- Window procedures ------------------------------------------------------------------------

LRESULT CALLBACK TWin32Backend::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  if (!self) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_COMMAND: {
      TWin32View* child = backend->ViewOf(reinterpret_cast<HWND>(lParam));
      if (!child || child->Updating()) return 0;
      TControl& c = child->Control();
      const UINT code = HIWORD(wParam);
      switch (child->GetKind()) {
        case Kind::Button:
        case Kind::CheckBox:
          if (code == BN_CLICKED) c.UserClick();
          break;
        case Kind::Combo:
          if (code == CBN_SELCHANGE)
            static_cast<TComboBox&>(c).UserSelect(
                static_cast<int>(::SendMessageA(child->Window(), CB_GETCURSEL, 0, 0)));
          break;
        case Kind::Edit:
        case Kind::Memo:
          if (code == EN_CHANGE) {
            std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(child->Window())) + 1,
                             '\0');
            text.resize(static_cast<std::size_t>(
                ::GetWindowTextA(child->Window(), text.data(), static_cast<int>(text.size()))));
            if (child->GetKind() == Kind::Memo) text = child->MemoTextAfterUserEdit(text);
            static_cast<TCustomEdit&>(c).UserSetText(text);
          }
          break;
        default: break;
      }
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      TWin32View* child = backend->ViewOf(reinterpret_cast<HWND>(lParam));
      if (!child) break;
      HDC dc = reinterpret_cast<HDC>(wParam);
      const TColor color = child->Control().Color();
      ::SetBkColor(dc, ColorRef(color));
      ::SetTextColor(dc,
                     ::GetSysColor(child->Control().Enabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      return reinterpret_cast<LRESULT>(backend->Brush(color));
    }
    case WM_ERASEBKGND: {
      RECT r;
      ::GetClientRect(hwnd, &r);
      ::FillRect(reinterpret_cast<HDC>(wParam), &r, backend->Brush(self->Control().Color()));
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      if (auto* panel = dynamic_cast<TPanel*>(&self->Control())) {
        RECT r;
        ::GetClientRect(hwnd, &r);
        if (panel->BevelOuter() == bvRaised) ::DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
        if (panel->BevelOuter() == bvLowered) ::DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
      }
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ACTIVATE:
      // Coming back to the window puts the focus where the model has it.
      if (LOWORD(wParam) != WA_INACTIVE && self->GetKind() == Kind::Form) {
        self->Changed(TControlChange::ActiveControl);
        return 0;
      }
      break;
    case WM_CLOSE:
      if (auto* form = dynamic_cast<TCustomForm*>(&self->Control())) {
        form->UserClose();
        return 0;
      }
      break;
    default: break;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK TWin32Backend::ImageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  if (!self) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_ERASEBKGND) {
    RECT r;
    ::GetClientRect(hwnd, &r);
    ::FillRect(reinterpret_cast<HDC>(wParam), &r, backend->Brush(self->Control().Color()));
    return 1;
  }
  if (msg != WM_PAINT) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  auto& image = static_cast<TImage&>(self->Control());
  const TBitmap* bmp = image.Picture()->Bitmap();
  if (!bmp->Empty()) {
    const int w = bmp->Width(), h = bmp->Height();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top row first, as the model keeps it
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib && bits) {
      // 0x00RRGGBB in memory is B, G, R, 0: the DIB's own pixel order.
      std::memcpy(bits, bmp->Pixels().data(), static_cast<std::size_t>(w) * h * 4);
      HDC mem = ::CreateCompatibleDC(dc);
      HGDIOBJ old = ::SelectObject(mem, dib);
      if (image.Transparent()) {
        const std::uint32_t t = bmp->TransparentColor();
        ::TransparentBlt(dc, 0, 0, w, h, mem, 0, 0, w, h,
                         RGB((t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF));
      } else {
        ::BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
      }
      ::SelectObject(mem, old);
      ::DeleteDC(mem);
    }
    if (dib) ::DeleteObject(dib);
  }
  ::EndPaint(hwnd, &ps);
  return 0;
}

LRESULT CALLBACK TWin32Backend::ControlSubclassProc(HWND hwnd, UINT msg, WPARAM wParam,
                                                    LPARAM lParam) {
  auto original = reinterpret_cast<WNDPROC>(::GetPropA(hwnd, kOriginalProc));
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  if (!original) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  if (!self) return ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
  const Kind kind = self->GetKind();
  if (kind == Kind::Memo) {
    switch (msg) {
      case WM_TIMER:
        if (wParam != kFlushTimer) break;
        self->FlushTurn();
        return 0;
      case WM_PAINT: {
        const double started = Now();
        const LRESULT r = ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
        self->NotePaint(Now() - started);
        return r;
      }
      case WM_COPY:
        self->BeforeUserEdit();
        if (self->CopyReceived()) return 0;
        break;
      case WM_CUT:
        self->BeforeUserEdit();
        if (self->CopyReceived()) return ::CallWindowProcA(original, hwnd, WM_CLEAR, 0, 0);
        break;
      case WM_KEYDOWN:
      case WM_CHAR:
      case WM_IME_CHAR:
      case WM_IME_COMPOSITION:
      case WM_PASTE:
      case WM_CLEAR:
      case WM_UNDO:
      case EM_UNDO: self->BeforeUserEdit(); break;
      default: break;
    }
  }
  switch (msg) {
    case WM_GETDLGCODE: {
      LRESULT code = ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
      const MSG* m = reinterpret_cast<const MSG*>(lParam);
      const bool key = m && (m->message == WM_KEYDOWN || m->message == WM_CHAR);
      // Enter in the edit line is a key the form's handler wants, not the
      // dialog manager's default button.
      if (kind == Kind::Edit && key && m->wParam == VK_RETURN) code |= DLGC_WANTMESSAGE;
      // Tab leaves the memo, as it leaves every other control.
      if (kind == Kind::Memo && key && m->wParam == VK_TAB)
        code &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
      return code;
    }
    case WM_CHAR:
      if (kind == Kind::Edit || kind == Kind::Memo) {
        auto& edit = static_cast<TCustomEdit&>(self->Control());
        char key = static_cast<char>(wParam);
        try {
          key = edit.KeyPress(key);
        } catch (...) {
          HandleControlException(&edit);
          return 0;
        }
        if (key == 0) return 0;
        wParam = static_cast<unsigned char>(key);
        // The handler may have replaced the text (emptied the line):
        // nothing is left to type into then, for a line end.
        if (!::IsWindow(hwnd)) return 0;
      }
      break;
    case WM_SETFOCUS: {
      const LRESULT r = ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
      if (auto* win = dynamic_cast<TWinControl*>(&self->Control()))
        if (!win->Focused()) win->UserFocus();
      return r;
    }
    case WM_NCDESTROY:
      ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
      ::RemovePropA(hwnd, kOriginalProc);
      break;
    default: break;
  }
  return ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
}
