// The memo's view: a GtkTextView in a GtkScrolledWindow whose buffer holds
// exactly the model's text, as screen text (screen_text.h), nothing added.
//
// Principles of operation
//   The buffer follows the model through TMemoScreen (memo_screen.h): it
//   holds the model's first Shown() bytes, decoded by one
//   TUtf8StreamDecoder (a sequence split across chunks is shown
//   provisionally until it completes); what else the model holds waits for
//   the next turn. Turns hand the buffer at most 64 KiB each, the first
//   right after an append, the rest one a frame, so that no frame lays out
//   more than that. When the model cuts its oldest text (TextCutting), the
//   characters of the cut bytes go from the buffer's start; when they
//   cannot be counted there (a cut inside a character), the buffer is
//   emptied and shows the model's text again from its start.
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

std::unique_ptr<TGtkView> MakeMemoView(TGtkBackend& b, TMemo& memo, double scale);
