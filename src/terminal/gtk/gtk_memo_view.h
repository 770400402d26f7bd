// The memo's view: a GtkTextView in a GtkScrolledWindow whose buffer holds
// exactly the model's text, as screen text (screen_text.h), nothing added.
//
// Principles of operation
//   The buffer follows the model through TMemoScreen (memo_screen.h): it
//   holds the model's first Shown() bytes, decoded by one
//   TUtf8StreamDecoder (a sequence split across chunks is shown
//   provisionally until it completes); what else the model holds waits for
//   the next turn. Turns hand the buffer at most 256 KiB each, one in each
//   gap of 50 ms at most, 100 ms once text has kept coming for two turns
//   (the first right after an append that follows a quiet gap), so that
//   what arrives within a gap is one change to the buffer, laid out and
//   drawn once. A resize the text view or its scroll bar asks for stops at
//   the scrolled window, whose size is the memo's place. GTK lays a text view out line by line
//   (every line of the buffer, in the background, for the scroll range),
//   which costs far more than the rest of a received line: so while text
//   comes faster than anyone reads it (consecutive turns that each bring
//   more than two screenfuls of lines), the view follows the end and the
//   user is not at the memo, the lines that scrolled past unseen are
//   hidden as they come (an invisible tag; the buffer still holds them,
//   and copying gives them), and turns come 200 ms apart; 500 ms after the last such turn the
//   newest 2,000 of them are shown again, and all of them at once when the user reaches for the
//   memo (a press, a scroll, a key, the focus, a move of the scroll position). Each line a turn
//   changed that is longer than 8,192 characters is drawn from its newest 8,192 (GTK lays a
//   paragraph out whole on every change), and the caret goes to the end after that hiding (when it
//   is not there already), since GTK lays out the caret's line at once; then the last line is laid
//   out in full, which GTK's one kept layout makes serve its height, the caret and the draw. When
//   the model cuts its oldest text (TextCutting), the characters of the cut bytes go from the
//   buffer's start with the next turn, in one change with its text (or at once when the user
//   reaches for the memo or edits it); when they cannot be counted there (a cut inside a
//   character), the buffer is emptied and shows the model's text again from its start.
//
//   The newest text stays in view: while following (TMemoScreen::
//   Following), each change to the vertical adjustment's range puts it at
//   its end; a move the view did not make itself is the user's, and
//   following resumes once that move reaches the end.
//
//   The user's edits reach the model as the buffer's text followed by what
//   still waits (TMemoScreen::TextAfterUserEdit).
//
// Thread safety: main thread only.
#pragma once

#include <memory>

#include "gtk_views.h"

namespace zyvarn {

std::unique_ptr<TGtkView> MakeMemoView(TGtkBackend& b, TMemo& memo, double scale);

}  // namespace zyvarn
