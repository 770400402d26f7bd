// The memo's screen rules: the scrollback's cut, the pieces a view hands to
// its control and their pace, and a user's edit (memo_screen.h).
#include "memo_screen.h"

#include <algorithm>
#include <cmath>

#include "controls.h"

namespace zyvarn {

bool IsLineStart(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return false;
  const char before = text[at - 1];
  return before == '\n' || (before == '\r' && text[at] != '\n');
}

bool IsCharacterStart(std::string_view text, std::size_t at) {
  return at == 0 || (at <= text.size() && static_cast<unsigned char>(text[at - 1]) < 0x80);
}

std::size_t ScrollbackCut(std::string_view text, std::size_t most, std::size_t keep,
                          const std::function<std::size_t(std::size_t)>& rowStartFrom) {
  if (text.size() <= most || keep >= text.size()) return 0;
  const std::size_t from = text.size() - keep;
  // Whole lines: the first line start within a quarter of what stays.
  const std::size_t until = from + keep / 4;
  // A line start where the view's screen starts a row too: there the
  // control's rows after the cut stay as they were (a control may not end
  // a row at every line end: Wine's edit control ends none at a lone CR).
  for (std::size_t at = std::max<std::size_t>(from, 1); at <= until && at < text.size(); ++at)
    if (IsLineStart(text, at)) {
      if (!rowStartFrom) return at;
      const std::size_t row = rowStartFrom(at);
      if (row == at) return at;
      if (row > at && row <= until) return row;
      break;
    }
  // A line longer than that keeps its newest part: from a row start of the
  // view's screen where it knows one near, else from a character start.
  if (rowStartFrom) {
    const std::size_t row = rowStartFrom(from);
    if (row > from && row <= until) return row;
  }
  for (std::size_t at = from; at < from + 64 && at < text.size(); ++at)
    if (IsCharacterStart(text, at)) return at;
  return from;
}

// --- TPiecePacing -------------------------------------------------------------------

double TPiecePacing::TurnBudget() const { return std::clamp(paint_, kBudget, kBudgetMost); }

void TPiecePacing::PieceTook(std::size_t bytes, double seconds) {
  const double dn = static_cast<double>(bytes) - static_cast<double>(lastBytes_);
  if (lastBytes_ != 0 && std::abs(dn) >= 0.25 * static_cast<double>(std::max(bytes, lastBytes_))) {
    const double perByte = (seconds - lastSeconds_) / dn;
    if (perByte > 0) {
      // No piece cost less than the change's own part: the quickest of
      // late bounds it (the parts of a piece's cost vary with its text).
      const double own = std::clamp(seconds - perByte * static_cast<double>(bytes), 0.0, quickest_);
      const bool known = perByteSeconds_ > 0;
      perByteSeconds_ = known ? 0.7 * perByteSeconds_ + 0.3 * perByte : perByte;
      ownSeconds_ = known ? 0.7 * ownSeconds_ + 0.3 * own : own;
    }
  }
  lastBytes_ = bytes;
  lastSeconds_ = seconds;
  quickest_ = std::min(seconds, quickest_ * 1.05);
  if (bytes < piece_ / 2) return;  // cut short by a line end or the text's end
  const double budget = TurnBudget();
  double next = static_cast<double>(piece_) * budget / std::max(seconds, 1e-6);
  if (perByteSeconds_ > 0) next = std::max(next, std::min(ownSeconds_, budget) / perByteSeconds_);
  const double now = static_cast<double>(piece_);
  next = std::clamp(next, now / 2, now * 2);
  piece_ = std::clamp(static_cast<std::size_t>(next), kLeast, kMost);
}

// --- TMemoScreen --------------------------------------------------------------------

std::size_t TMemoScreen::Waiting() const {
  const std::size_t size = memo_.Text().size();
  return size > shown_ ? size - shown_ : 0;
}

std::size_t TMemoScreen::Cutting(std::size_t bytes) {
  const std::size_t gone = std::min(bytes, shown_);
  shown_ -= gone;
  return gone;
}

std::string_view TMemoScreen::NextPiece(std::size_t most) const {
  const std::string& text = memo_.Text();
  if (shown_ >= text.size()) return {};
  const std::string_view waiting = std::string_view(text).substr(shown_);
  if (most == 0 || most >= waiting.size()) return waiting;
  // The last line end in the piece's second half: LF, or a CR that no LF
  // follows.
  for (std::size_t end = most; end > most / 2; --end) {
    const char c = waiting[end - 1];
    if (c == '\n' || (c == '\r' && waiting[end] != '\n')) return waiting.substr(0, end);
  }
  return waiting.substr(0, most);
}

std::string TMemoScreen::TextAfterUserEdit(std::string_view shown) {
  const std::string& text = memo_.Text();
  std::string whole(shown);
  if (shown_ < text.size()) whole.append(text, shown_, std::string::npos);
  shown_ = shown.size();
  return whole;
}

}  // namespace zyvarn
