// The memo's Win32 view: user32's multi-line EDIT control holding the
// model's text byte for byte.
//
// How it works
//   The control holds the first Shown() bytes of the model's text and
//   nothing else (TMemoScreen, memo_screen.h): what the control copies and
//   what a screen reader reads is what was received. What waits is read
//   from the model by offset and appended at the control's end in pieces
//   (EM_SETSEL at the end + EM_REPLACESEL, never by setting the whole
//   text), in turns: with the next screen update (a timer), or from an
//   append once the timer's interval has passed without a turn (the
//   timer's message comes only when no other waits, so while deliveries
//   come back to back the appends take its turns); an append after a
//   quiet gap is shown at once. A change costs Wine's control a large
//   part of its own whatever its size, so while text streams in at a rate
//   the control keeps up with, a turn comes every 200 ms and hands it all
//   that waits as one change. A backlog (a flood) is shown in turns every
//   15 ms, each lasting about a budget of time; the size of their pieces
//   is learnt from what they cost (TPiecePacing), since what the edit
//   control spends on a change grows with the text it holds and differs
//   widely with the text's shape.
//
//   When the model cuts the oldest part of its scrollback, the control
//   deletes the same leading characters; the model asks the view where a
//   row starts (RowStartFrom) for a cut inside a long line, since Wine's
//   control re-wraps the rest of a paragraph whose start is deleted inside
//   a row, analysing the rest of the paragraph for each row. It finds word
//   breaks itself too (EM_SETWORDBREAKPROC), looking only at the row being
//   wrapped: Wine's own rule scans the whole text.
//
//   While text arrives the control shows its end, unless the user scrolled
//   away from it: then appending keeps what the user sees and the
//   selection. A user's edit in the control reaches the model with
//   UserSetText (the text still waiting follows it).
//
//   Positions in the control count its characters: bytes in Windows' ANSI
//   edit control, UTF-16 units in Wine's, which holds every text as
//   UTF-16. They differ only in a double-byte code page.
//
// Threads: main thread only.
#pragma once

#include "memo_screen.h"
#include "win32_views.h"

namespace zyvarn {

class TWin32MemoView : public TWin32EditView {
 public:
  TWin32MemoView(TWin32Backend& backend, TMemo& memo, double scale)
      : TWin32EditView(backend, memo, scale), screen_(memo) {}
  ~TWin32MemoView() override;

  void Attach(HWND hwnd) override;
  void TextAppended(std::string_view added) override;
  void TextCutting(std::size_t bytes) override;
  std::size_t RowStartFrom(std::size_t at) override;
  void Command(UINT code) override;
  LRESULT ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) override;

  // Hands all that waits to the control now.
  void Flush() { Show(0); }

 protected:
  void ShowText() override;
  void ApplyFont() override;

 private:
  // A turn of the screen update: the timer stops when nothing waits.
  void Turn();
  // Hands what waits to the control in pieces until `deadline` (at least
  // one piece; 0: all of it).
  void Show(double deadline);
  // The next piece to append: NextPiece, never ending inside a character.
  std::string_view Piece(std::size_t most) const;
  // What the user sees and has selected, to be kept while not following.
  struct Sight {
    DWORD from = 0, to = 0;
    int firstRow = 0;
  };
  Sight Look() const;
  // Back to `sight`, with the first `removed` characters and `removedRows`
  // rows gone.
  void Restore(const Sight& sight, DWORD removed, int removedRows);
  void ScrollToEnd();
  bool LastRowVisible() const;
  // Whether the control's positions count the model's bytes.
  bool CountsBytes();
  int RowHeight() const;
  // Turns every `ms` from now (a running timer takes the new interval).
  void StartTimer(UINT ms);
  void StopTimer();

  TMemoScreen screen_;
  TPiecePacing pacing_;
  bool timer_ = false;
  UINT timerMs_ = 0;
  double lastTurn_ = 0;
  mutable int rowHeight_ = 0;  // 0: to be measured
};

}  // namespace zyvarn
