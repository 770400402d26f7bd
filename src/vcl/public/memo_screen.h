// The memo's screen: the scrollback the model keeps, and how a memo view's
// control comes to hold exactly the model's text. Toolkit-neutral; each
// memo view (GTK, Win32) keeps only its toolkit's calls.
//
// Principles of operation
//   The scrollback. TMemo keeps the newest part of what it received, as a
//   terminal keeps its scrollback: when an append takes its text past
//   kScrollbackMost bytes, the oldest part is cut so that at most
//   kScrollbackKeep bytes stay (ScrollbackCut). The cut falls at a line
//   start (after LF, after a CR that no LF follows) where one lies within
//   the first quarter of what is kept past the cut point, and where the
//   view's screen starts a row (the view knows its rows; a control that
//   ends no row at a lone CR starts its next row further on, and the cut
//   is there); otherwise the line there is longer than that, and it keeps
//   its newest part, from where a row of the view's screen starts or,
//   failing that, from the next character start. The view's control is
//   told before the bytes go (IControlView::TextCutting), so that it can
//   drop the same leading span.
//
//   The control's text. A memo view's control holds the model's text, with
//   nothing added: the first Shown() bytes of it, converted for the screen
//   where the toolkit needs that, while the rest waits for the view's next
//   turn. A view reads what waits from the model by offset (NextPiece),
//   hands it to its control in pieces and reports each (Took).
//
//   Pieces. A piece is at most the size asked for, and ends after the last
//   line end in its second half when it does not take all that waits, so
//   that a change to the control ends at a line end where one is near. A
//   view that paces its turns by time (the Win32 view) has the size of the
//   next piece learnt from how long the last ones took: TPiecePacing, fed
//   the durations the caller measured on its own clock.
//
//   A user's edit. When the user changes the text in the control, the model
//   gets what the control now holds followed by what still waited, and
//   from then on the control holds all but that (TextAfterUserEdit).
//
//   Following the end. While text arrives the control shows its end unless
//   the user scrolled away from it; once the user scrolls back to the end
//   it follows again (UserScrolled, Following).
//
// Thread safety: main thread only, like the model.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zyvarn {

class TMemo;

// The most the model's text holds, and what stays after a cut. A mebibyte
// of received text always fits whole.
inline constexpr std::size_t kScrollbackMost = 3u << 19;  // 1.5 MiB
inline constexpr std::size_t kScrollbackKeep = 5u << 18;  // 1.25 MiB

// Whether a line starts at `at` in `text`: after LF, or after a CR that is
// not followed by LF. 0 < at < text.size().
bool IsLineStart(std::string_view text, std::size_t at);

// Whether the screen text of text[at..] is the tail of the screen text of
// the whole: `at` follows an ASCII byte (or is 0), which ends every
// character of UTF-8 and of the double-byte code pages.
bool IsCharacterStart(std::string_view text, std::size_t at);

// How many leading bytes to cut from `text` so that at most `keep` stay,
// when it holds more than `most` (0 when it does not). `rowStartFrom`, when
// given, says where the view's screen starts a row at or after a byte (or
// gives that byte back when it does not know); it is asked only for a line
// longer than a quarter of `keep`.
std::size_t ScrollbackCut(std::string_view text, std::size_t most, std::size_t keep,
                          const std::function<std::size_t(std::size_t)>& rowStartFrom = {});

// The pace of a view's turns: how long a turn may take, and the size of its
// next piece, learnt from how long the last pieces took. A change costs the
// control a part of its own (which may grow with the text it holds) and a
// part per byte, both learnt from consecutive pieces of different sizes; a
// piece is never made so small that its text costs less than the change's
// own part (up to the budget), since smaller pieces would cost nearly as
// long and show less.
class TPiecePacing {
 public:
  static constexpr std::size_t kLeast = 256;
  static constexpr std::size_t kMost = 16 * 1024;
  static constexpr double kBudget = 0.008;      // seconds a turn may take
  static constexpr double kBudgetMost = 0.030;  // ... when the control paints slowly

  // The size of a turn's next piece.
  std::size_t PieceBytes() const { return piece_; }
  // How long a turn may take: kBudget, or as long as the control takes to
  // paint itself once that is longer (up to kBudgetMost). A paint comes
  // after each turn and cannot be cut short, so a turn no longer than it
  // keeps the longest wait of the main loop where the paint puts it.
  double TurnBudget() const;
  // A piece of `bytes` took `seconds`: the next piece is scaled towards the
  // turn's budget, by at most a factor of two either way.
  void PieceTook(std::size_t bytes, double seconds);
  // The control painted itself in `seconds`.
  void Painted(double seconds) { paint_ = 0.7 * paint_ + 0.3 * seconds; }

 private:
  std::size_t piece_ = 4096;
  double paint_ = 0;
  std::size_t lastBytes_ = 0;
  double lastSeconds_ = 0;
  double ownSeconds_ = 0, perByteSeconds_ = 0;  // 0: not known yet
  double quickest_ = 1;                         // seconds, the quickest of late
};

// One memo view's window onto the model's text.
class TMemoScreen {
 public:
  explicit TMemoScreen(const TMemo& memo) : memo_(memo) {}

  // Bytes of the model's text the control holds: the first Shown().
  std::size_t Shown() const { return shown_; }
  // Bytes of the model's text that wait for the control.
  std::size_t Waiting() const;

  // The model's text was replaced as a whole: the control is to be emptied,
  // and all of the new text waits.
  void Replaced() { shown_ = 0; }
  // The model is about to cut its first `bytes` (TextCutting): how many of
  // the bytes the control holds go with them. When that is all it holds
  // and the cut takes more, the control is to be emptied.
  std::size_t Cutting(std::size_t bytes);

  // The next piece of what waits: at most `most` bytes (all that waits when
  // 0), ending after the last line end in its second half when it does not
  // take all that waits.
  std::string_view NextPiece(std::size_t most) const;
  // The control took the first `bytes` of what waited.
  void Took(std::size_t bytes) { shown_ += bytes; }

  // The user changed the text in the control, which now holds `shown` (the
  // model's form of it): the model's new text, what the control holds
  // followed by what still waits; the control holds all of it but that.
  std::string TextAfterUserEdit(std::string_view shown);

  // The user scrolled the control, to its end or away from it.
  void UserScrolled(bool atEnd) { following_ = atEnd; }
  // Whether new text is to be scrolled into view.
  bool Following() const { return following_; }

 private:
  const TMemo& memo_;
  std::size_t shown_ = 0;
  bool following_ = true;
};

}  // namespace zyvarn
