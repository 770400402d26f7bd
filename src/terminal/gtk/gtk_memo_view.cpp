// The memo's view (gtk_memo_view.h): the buffer as the model's text, its
// turns, the model's cuts and the user's edits, and following the end.
#include "gtk_memo_view.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "memo_screen.h"
#include "screen_text.h"

namespace zyvarn {

namespace {

// Received text goes into the buffer in turns of at most this many bytes,
// and while no lines are hidden (below) of at most kLinesShownPerTurn
// lines: GTK draws a turn's new lines before it has laid them out in the
// background, laying out all of them that it has not placed yet (some
// milliseconds for 200 lines of a terminal's width). A long line costs a
// turn its drawn part only, however much of it the turn brings.
constexpr std::size_t kFlushPerTurn = 256 * 1024;
constexpr std::size_t kLinesShownPerTurn = 200;
// A turn runs before the screen update, and at most one runs in a turn's
// gap: what arrives within it (a delivery each few milliseconds in a flood
// or a steady stream) goes into the buffer in one change, so that GTK lays
// out and draws the changed rows once for all of it. An append after a
// quiet gap has its turn at once. While more waits than one turn takes,
// the next turn comes after the screen update and GTK's background layout.
constexpr gint kFlushFirstPriority = G_PRIORITY_HIGH_IDLE + 10;
constexpr gint kFlushNextPriority = GDK_PRIORITY_REDRAW + 10;
// Just before the text view's first validation of the screen after a
// change (GTK_PRIORITY_RESIZE - 2).
constexpr gint kLastLineLayoutPriority = GTK_PRIORITY_RESIZE - 3;
constexpr guint kFrameMs = 16;
constexpr gint64 kTurnGapUs = 50000;
// While text keeps coming (kStreamTurns turns in a row, each within
// kInARowUs of the one before), the gap grows to kStreamGapUs: a steady
// stream at the top rate brings 32 lines in it, more than the view shows,
// so a reader sees the same text move, and each turn's own cost (the
// scroll, the draw, the text view's work for its caret and scroll range)
// comes half as often. The first turn after a quiet gap is still at once.
constexpr gint64 kStreamGapUs = 100000;
constexpr gint64 kInARowUs = 150000;
// While lines scroll past unseen (below), nobody reads what passes: the
// turns come kUnseenGapUs apart (each within kUnseenInARowUs of the one
// before counts as in a row), and the screen still moves five times a
// second. Such a turn lays out and draws the screenful it shows, whatever
// it brought, so half as many turns cost about half as much.
constexpr gint64 kUnseenGapUs = 200000;
constexpr gint64 kUnseenInARowUs = 250000;
constexpr int kStreamTurns = 2;
// Text that arrives faster than anyone can read it (turns that each bring
// more than two screenfuls of lines) scrolls past unseen: while the view
// follows the end and the user is not at it, the lines of such turns above
// the last screenful are hidden as they come, so that GTK lays out only
// the rows it draws. Once no such turn has come for kCalmMs, the newest
// kShownAtCalm of them are shown again (laid out in GTK's background
// turns: a bounded cost however often a stream pauses); all of them are
// shown at once when the user reaches for the memo (a press, a scroll, a
// key, the focus, a move of the scroll position).
constexpr guint kCalmMs = 500;       // well past kUnseenGapUs: a late turn is no calm
constexpr gint kShownAtCalm = 2000;  // lines
// How near the end of its range (in pixels) the vertical scroll position
// counts as the end: positions are doubles, and GTK rounds some of them.
constexpr double kAtEndWithin = 1.0;
// GTK lays a paragraph out whole on every change to it, about a
// microsecond a character, and Pango stops wrapping one past about 260,000
// characters (its widths overflow): a line longer than this is drawn from
// its newest kDrawnOfALine characters, its older part kept in the buffer
// but hidden. The buffer's text, copying and the model hold all of it.
constexpr gint kDrawnOfALine = 8192;

class TMemoView : public TGtkView {
 public:
  TMemoView(TGtkBackend& b, TMemo& memo, double scale, GtkWidget* scrolled, GtkWidget* view)
      : TGtkView(b, memo, scrolled, view, scale),
        memo_(memo),
        screen_(memo),
        buffer_(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    // Left gravity: it stays before text inserted at the end.
    pendingMark_ = gtk_text_buffer_create_mark(buffer_, nullptr, &end, TRUE);
    beyondDrawn_ = gtk_text_buffer_create_tag(buffer_, nullptr, "invisible", TRUE, nullptr);
    unseen_ = gtk_text_buffer_create_tag(buffer_, nullptr, "invisible", TRUE, nullptr);
    unseenTo_ = gtk_text_buffer_create_mark(buffer_, nullptr, &end, TRUE);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_widget_show(view);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    // A resize the text view or its scroll bars ask for stops at the
    // scrolled window, whose size is its place (its policies are never
    // GTK_POLICY_NEVER, so the content never sizes it): the text view asks
    // for one whenever its text grows in height and the scroll bar
    // whenever the scroll range changes, and each one that reached the
    // toplevel made it compute its geometry again, with X round trips,
    // turn by turn. Its own place reaches the form in PlaceWidget.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_resize_mode(GTK_CONTAINER(scrolled), GTK_RESIZE_QUEUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer self) -> gboolean {
                       auto* v = static_cast<TMemoView*>(self);
                       v->ShowUnseen();
                       // What was received before the key goes in before it.
                       v->Flush();
                       return KeyThroughModel(v->memo_, w, e);
                     }),
                     this);
    // The user reaching for the memo sees all of it.
    for (const char* reach : {"button-press-event", "scroll-event", "focus-in-event"})
      g_signal_connect(view, reach,
                       G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<TMemoView*>(self)->ShowUnseen();
                         return FALSE;
                       }),
                       this);
    vscrollbar_ = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scrolled));
    if (vscrollbar_)
      for (const char* reach : {"button-press-event", "scroll-event"})
        g_signal_connect(vscrollbar_, reach,
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                           static_cast<TMemoView*>(self)->ShowUnseen();
                           return FALSE;
                         }),
                         this);
    g_signal_connect(view, "paste-clipboard", G_CALLBACK(+[](GtkTextView*, gpointer self) {
                       static_cast<TMemoView*>(self)->Flush();
                     }),
                     this);
    // Copying gives the selected text whole, the hidden part of a long
    // line included.
    g_signal_connect(view, "copy-clipboard", G_CALLBACK(+[](GtkTextView* tv, gpointer self) {
                       static_cast<TMemoView*>(self)->CopySelection();
                       g_signal_stop_emission_by_name(tv, "copy-clipboard");
                     }),
                     this);
    g_signal_connect(view, "cut-clipboard", G_CALLBACK(+[](GtkTextView* tv, gpointer self) {
                       auto* v = static_cast<TMemoView*>(self);
                       v->CopySelection();
                       gtk_text_buffer_delete_selection(v->buffer_, TRUE,
                                                        gtk_text_view_get_editable(tv));
                       g_signal_stop_emission_by_name(tv, "cut-clipboard");
                     }),
                     this);
    g_signal_connect(buffer_, "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer self) {
                       static_cast<TMemoView*>(self)->UserEdited();
                     }),
                     this);
    // The scrolled window gave the view its adjustments when it was added.
    hadjustment_ = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
    vadjustment_ = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    g_signal_connect(hadjustment_, "value-changed",
                     G_CALLBACK(+[](GtkAdjustment* a, gpointer self) {
                       static_cast<TMemoView*>(self)->PinToLeftEdge(a);
                     }),
                     this);
    g_signal_connect(vadjustment_, "changed", G_CALLBACK(+[](GtkAdjustment*, gpointer self) {
                       auto* v = static_cast<TMemoView*>(self);
                       if (v->screen_.Following()) v->ScrollToEnd();
                     }),
                     this);
    g_signal_connect(vadjustment_, "value-changed", G_CALLBACK(+[](GtkAdjustment*, gpointer self) {
                       auto* v = static_cast<TMemoView*>(self);
                       if (v->scrolling_) return;
                       // A move made while the loop handles no input
                       // event is GTK's own (it keeps the top row in
                       // place while it lays out rows above it), and
                       // the view goes on following; one made handling
                       // an input event, or from outside the loop, is
                       // the user's.
                       GdkEvent* input = gtk_get_current_event();
                       const bool users = input || !g_main_current_source();
                       if (input) gdk_event_free(input);
                       if (!users) {
                         if (v->screen_.Following()) v->ScrollToEnd();
                         return;
                       }
                       v->screen_.UserScrolled(v->AtEnd());
                       if (!v->screen_.Following()) v->ShowUnseen();
                     }),
                     this);
  }
  ~TMemoView() override {
    if (flushSource_) g_source_remove(flushSource_);
    if (calmSource_) g_source_remove(calmSource_);
    if (layoutSource_) g_source_remove(layoutSource_);
    for (gpointer instance :
         {static_cast<gpointer>(buffer_), static_cast<gpointer>(hadjustment_),
          static_cast<gpointer>(vadjustment_), static_cast<gpointer>(vscrollbar_)})
      if (instance)
        g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
  }
  TMemoView(const TMemoView&) = delete;
  TMemoView& operator=(const TMemoView&) = delete;

  std::string Shown() const override {
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer_, &a, &z);
    gchar* t = gtk_text_buffer_get_text(buffer_, &a, &z, TRUE);
    std::string s = t;
    g_free(t);
    return s;
  }

  // The model holds the chunk already; the buffer gets it in the next turn.
  void TextAppended(std::string_view) override { ScheduleFlush(); }

  // The model is about to drop its first `bytes`: so does the buffer, the
  // characters they were shown as, with the next turn (CutNow), so that
  // the cut and the turn's text are one change to the buffer: a cut of
  // its own between turns made GTK lay out and draw the changed rows again
  // (in a flood with no line break, the drawn part of the one line at
  // each cut).
  void TextCutting(std::size_t bytes) override {
    const std::size_t shown = screen_.Shown();
    const std::size_t gone = screen_.Cutting(bytes);
    if (gone == 0) return;
    const std::string& text = memo_.Text();
    ++updating_;
    // Their characters can be counted when the cut follows a character's
    // end, and the bytes held back for a split character stay.
    if (gone < shown && IsCharacterStart(text, gone) && gone + decoder_.Pending().size() <= shown) {
      cutChars_ += static_cast<gint>(ScreenCharCount(std::string_view(text).substr(0, gone)));
      ScheduleFlush();
    } else {
      // All the buffer holds goes, or the cut is inside a character: the
      // buffer shows the text again from the model's new start.
      Empty();
      screen_.Replaced();
      ScheduleFlush();
    }
    --updating_;
  }

  // Everything received goes into the buffer now.
  void Flush() override {
    if (flushSource_) g_source_remove(flushSource_), flushSource_ = 0;
    FlushSome(0);
  }

 protected:
  bool HasOwnBackground() const override { return true; }
  GtkStyleContext* ColorContext() override { return gtk_widget_get_style_context(widget_); }
  void PlaceWidget() override {
    TGtkView::PlaceWidget();
    // Wrapped at characters, as a terminal wraps: Pango's word wrapping
    // costs a line without a break opportunity its length again for each
    // row it wraps.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget_),
                                memo_.WordWrap() ? GTK_WRAP_CHAR : GTK_WRAP_NONE);
    const TScrollStyle s = memo_.ScrollBars();
    const bool v = s == ssVertical || s == ssBoth, h = s == ssHorizontal || s == ssBoth;
    // Never GTK_POLICY_NEVER: under it the scrolled window takes the text
    // view's width request, which is the widest row laid out, and a row
    // whose wrapping space hangs past the edge asks for a character more.
    // The memo then grew past its place and back, and each change of width
    // laid out the whole buffer again. A wrapped memo keeps its width and
    // stays scrolled to its left edge instead (PinToLeftEdge).
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer_),
                                   h ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL,
                                   v ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL);
    // The scrolled window sizes itself (see the constructor): its own
    // size and place reach the form through its parent.
    if (GtkWidget* parent = gtk_widget_get_parent(outer_)) gtk_widget_queue_resize(parent);
  }
  void Update(TControlChange what) override {
    if (what != TControlChange::Text) return;
    // The whole text was replaced: the buffer shows it again from its start.
    Empty();
    screen_.Replaced();
    ScheduleFlush();
  }

 private:
  // Empties the buffer (the caller counts it as the view's own change).
  void Empty() {
    decoder_.Reset();
    pendingChars_ = 0;
    cutChars_ = 0;
    gtk_text_buffer_set_text(buffer_, "", 0);
    hiding_ = anyHidden_ = false;
  }

  void Append(std::string_view bytes) {
    GtkTextIter end;
    if (pendingChars_ > 0) {
      // Bytes held back from the previous piece were shown provisionally;
      // they are decoded again together with this one.
      GtkTextIter from;
      gtk_text_buffer_get_iter_at_mark(buffer_, &from, pendingMark_);
      gtk_text_buffer_get_end_iter(buffer_, &end);
      gtk_text_buffer_delete(buffer_, &from, &end);
      pendingChars_ = 0;
    }
    const std::string text = decoder_.Decode(bytes);
    gtk_text_buffer_get_end_iter(buffer_, &end);
    gtk_text_buffer_insert(buffer_, &end, text.data(), static_cast<gint>(text.size()));
    if (!decoder_.Pending().empty()) {
      gtk_text_buffer_move_mark(buffer_, pendingMark_, &end);
      const std::string shown = decoder_.PendingShown();
      gtk_text_buffer_insert(buffer_, &end, shown.data(), static_cast<gint>(shown.size()));
      pendingChars_ = static_cast<int>(decoder_.Pending().size());
    }
  }

  // While following, the caret goes after the new text, as an edit
  // control's replace-selection does; away from the end the user's caret
  // and selection stay where they are. After the hiding: GTK lays out the
  // caret's line at once.
  void PlaceCaret() {
    if (!screen_.Following()) return;
    GtkTextIter end, caret, bound;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    // A caret at the end stays there as text is added (the buffer's caret
    // and selection bound go after text inserted at them): placing it again
    // would only make the text view find its place on the screen again.
    gtk_text_buffer_get_iter_at_mark(buffer_, &caret, gtk_text_buffer_get_insert(buffer_));
    gtk_text_buffer_get_iter_at_mark(buffer_, &bound, gtk_text_buffer_get_selection_bound(buffer_));
    if (gtk_text_iter_equal(&caret, &end) && gtk_text_iter_equal(&bound, &end)) return;
    gtk_text_buffer_place_cursor(buffer_, &end);
  }

  // GTK's text layout keeps the last line it laid out in full, and a line
  // laid out in full serves its height too. After a turn GTK lays the last
  // line out for its height (the scroll range), then in full for the
  // caret's place on the screen and to draw it: laid out in full first,
  // here, the one layout serves all three (a long line's drawn part costs
  // some milliseconds a layout). It runs on its own, after the turn and
  // any input event that came meanwhile, and before GTK's first
  // validation of the screen: a key waits for one of the two at most.
  void ScheduleLastLineLayout() {
    if (layoutSource_) return;
    layoutSource_ = g_idle_add_full(
        kLastLineLayoutPriority,
        +[](gpointer self) -> gboolean {
          auto* v = static_cast<TMemoView*>(self);
          v->layoutSource_ = 0;
          GtkTextIter end;
          GdkRectangle at;
          gtk_text_buffer_get_end_iter(v->buffer_, &end);
          gtk_text_view_get_iter_location(GTK_TEXT_VIEW(v->widget_), &end, &at);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Each line a turn changed, from line `first` on, is drawn from its newest
  // kDrawnOfALine characters (lines hidden whole are left as they are).
  void HideLongLineHeads(gint first) {
    if (hiding_) {
      GtkTextIter shown;
      gtk_text_buffer_get_iter_at_mark(buffer_, &shown, unseenTo_);
      first = std::max(first, gtk_text_iter_get_line(&shown));
    }
    const gint lines = gtk_text_buffer_get_line_count(buffer_);
    for (gint line = std::max(first, 0); line < lines; ++line) {
      GtkTextIter from;
      gtk_text_buffer_get_iter_at_line(buffer_, &from, line);
      if (gtk_text_iter_get_chars_in_line(&from) <= kDrawnOfALine) continue;
      GtkTextIter to = from;
      if (!gtk_text_iter_ends_line(&to)) gtk_text_iter_forward_to_line_end(&to);
      if (gtk_text_iter_get_line_offset(&to) <= kDrawnOfALine) continue;
      gtk_text_iter_backward_chars(&to, kDrawnOfALine);
      gtk_text_buffer_apply_tag(buffer_, beyondDrawn_, &from, &to);
    }
  }

  // Rows the view shows at most: its height in rows of its font, and one
  // more for a row cut at the top.
  gint VisibleRows() {
    if (rowHeight_ <= 0) {
      PangoFontMetrics* m =
          pango_context_get_metrics(gtk_widget_get_pango_context(widget_), nullptr, nullptr);
      rowHeight_ = static_cast<double>(pango_font_metrics_get_ascent(m) +
                                       pango_font_metrics_get_descent(m)) /
                   PANGO_SCALE;
      charWidth_ =
          static_cast<double>(pango_font_metrics_get_approximate_char_width(m)) / PANGO_SCALE;
      pango_font_metrics_unref(m);
    }
    const double page = gtk_adjustment_get_page_size(vadjustment_);
    return static_cast<gint>(page / std::max(rowHeight_, 1.0)) + 2;
  }
  // Characters a row holds at most, counted generously (a quarter more
  // than the view's width in its font's average characters), so that the
  // rows a line fills are never over-counted. VisibleRows first.
  gint RowChars() const {
    const double width = gtk_adjustment_get_page_size(hadjustment_);
    const gint chars = static_cast<gint>(width / std::max(charWidth_, 1.0));
    return std::max(chars + chars / 4, 1);
  }
  // The rows a line fills at least: one, or its drawn characters' rows.
  gint RowsOf(const GtkTextIter& lineStart, gint rowChars) const {
    const gint chars = std::min(gtk_text_iter_get_chars_in_line(&lineStart), kDrawnOfALine);
    return std::max(1, chars / rowChars);
  }

  // After a turn that added text from line `linesBefore` - 1 on: while the
  // view follows the end and the user is not at the memo, lines that
  // scrolled past unseen are hidden (kCalmMs). Hiding starts at the second
  // of consecutive turns that each brought more than two screenfuls of
  // rows (one burst shows whole), and ends kCalmMs after the last such
  // turn. A turn brings at least a row per line and a row per row's worth
  // of its `bytes`.
  void HideUnseen(gint linesBefore, std::size_t bytes) {
    if (!screen_.Following() || gtk_widget_has_focus(widget_)) return;
    const gint lines = gtk_text_buffer_get_line_count(buffer_);
    const gint rows = VisibleRows(), rowChars = RowChars();
    const gint64 now = g_get_monotonic_time();
    const gint64 brought =
        std::max<gint64>(lines - linesBefore, static_cast<gint64>(bytes) / rowChars);
    const bool pastUnseen = brought > 2 * rows;
    const bool flooding =
        pastUnseen && now - lastPastUnseenUs_ <= (hiding_ ? kUnseenInARowUs : kInARowUs);
    if (pastUnseen) lastPastUnseenUs_ = now;
    if (!hiding_ && !flooding) return;
    // The lines above the last screenful, from where the hidden ones end
    // (or this turn's first line): the last lines that fill `rows` rows
    // stay.
    GtkTextIter from, to;
    if (hiding_) gtk_text_buffer_get_iter_at_mark(buffer_, &from, unseenTo_);
    else gtk_text_buffer_get_iter_at_line(buffer_, &from, std::max(linesBefore - 1, 0));
    gint tail = lines - 1;
    for (gint filled = 0; tail > 0; --tail) {
      gtk_text_buffer_get_iter_at_line(buffer_, &to, tail);
      if ((filled += RowsOf(to, rowChars)) >= rows) break;
    }
    gtk_text_buffer_get_iter_at_line(buffer_, &to, std::max(tail, 0));
    if (gtk_text_iter_compare(&from, &to) < 0) {
      gtk_text_buffer_apply_tag(buffer_, unseen_, &from, &to);
      gtk_text_buffer_move_mark(buffer_, unseenTo_, &to);
      hiding_ = anyHidden_ = true;
    }
    if (!hiding_ || !pastUnseen) return;
    if (calmSource_) g_source_remove(calmSource_);
    calmSource_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCalmMs,
        +[](gpointer self) -> gboolean {
          auto* v = static_cast<TMemoView*>(self);
          v->calmSource_ = 0;
          v->ShowUnseen(kShownAtCalm);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Shows the lines hidden as they scrolled past (HideUnseen): the newest
  // `newest` lines (all when 0). Lines hidden later start a new range.
  void ShowUnseen(gint newest = 0) {
    if (calmSource_) g_source_remove(calmSource_), calmSource_ = 0;
    // The user reaching for the memo finds the buffer without the text
    // the model has cut.
    if (cutChars_ > 0) {
      ++updating_;
      CutNow();
      --updating_;
    }
    hiding_ = false;
    // A turn put off by the gap of unseen text comes at the shown gap now.
    if (unseenGapFlush_ && flushSource_) {
      g_source_remove(flushSource_);
      flushSource_ = 0;
      unseenGapFlush_ = false;
      ScheduleFlush();
    }
    if (!anyHidden_) return;
    GtkTextIter a, z;
    gtk_text_buffer_get_bounds(buffer_, &a, &z);
    const gint from = newest > 0 ? gtk_text_buffer_get_line_count(buffer_) - newest : 0;
    if (from > 0) gtk_text_buffer_get_iter_at_line(buffer_, &a, from);
    else anyHidden_ = false;
    ++updating_;
    gtk_text_buffer_remove_tag(buffer_, unseen_, &a, &z);
    --updating_;
  }

  void CopySelection() {
    GtkTextIter a, z;
    if (!gtk_text_buffer_get_selection_bounds(buffer_, &a, &z)) return;
    gchar* text = gtk_text_buffer_get_text(buffer_, &a, &z, TRUE);
    gtk_clipboard_set_text(gtk_widget_get_clipboard(widget_, GDK_SELECTION_CLIPBOARD), text, -1);
    g_free(text);
  }

  // Drops the characters of the model's cuts since the last turn from the
  // buffer's start (the caller counts it as the view's own change).
  void CutNow() {
    if (cutChars_ == 0) return;
    GtkTextIter a, z;
    gtk_text_buffer_get_start_iter(buffer_, &a);
    gtk_text_buffer_get_iter_at_offset(buffer_, &z, cutChars_);
    cutChars_ = 0;
    gtk_text_buffer_delete(buffer_, &a, &z);
  }

  // Hands the buffer the next piece of what waits, at most `most` bytes
  // (all when 0), after the cuts since the last turn; true while more
  // waits.
  bool FlushSome(std::size_t most) {
    if (cutChars_ > 0) {
      ++updating_;
      CutNow();
      --updating_;
    }
    const std::string_view piece = screen_.NextPiece(most);
    if (!piece.empty()) {
      const gint linesBefore = gtk_text_buffer_get_line_count(buffer_);
      ++updating_;
      Append(piece);
      HideUnseen(linesBefore, piece.size());
      HideLongLineHeads(linesBefore - 1);
      PlaceCaret();
      ScheduleLastLineLayout();
      --updating_;
      screen_.Took(piece.size());
      if (screen_.Following()) ScrollToEnd();
    }
    return screen_.Waiting() > 0;
  }

  // How much of what waits a turn that hides nothing takes: up to
  // kFlushPerTurn bytes, ending after the kLinesShownPerTurn-th line end.
  std::size_t ShownTurnBytes() const {
    if (screen_.Waiting() == 0) return kFlushPerTurn;
    const std::string_view waiting = std::string_view(memo_.Text()).substr(screen_.Shown());
    const std::size_t most = std::min(waiting.size(), kFlushPerTurn);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < most; ++at) {
      const char c = waiting[at];
      if ((c == '\n' || (c == '\r' && (at + 1 >= waiting.size() || waiting[at + 1] != '\n'))) &&
          ++lines == kLinesShownPerTurn)
        return at + 1;
    }
    return kFlushPerTurn;
  }

  // A turn after an append: at once after a quiet gap, else once the gap
  // since the last turn has passed (the longer one while text keeps
  // coming); while more waits, one a frame later.
  void ScheduleFlush() {
    if (flushSource_) return;
    const gint64 gap = turnsInARow_ < kStreamTurns ? kTurnGapUs
                       : hiding_                   ? kUnseenGapUs
                                                   : kStreamGapUs;
    const gint64 wait = lastTurnUs_ + gap - g_get_monotonic_time();
    flushSource_ =
        wait <= 0 ? g_idle_add_full(kFlushFirstPriority, FlushTurn, this, nullptr)
                  : g_timeout_add_full(kFlushFirstPriority, static_cast<guint>((wait + 999) / 1000),
                                       FlushTurn, this, nullptr);
    unseenGapFlush_ = wait > 0 && gap == kUnseenGapUs;
  }
  static gboolean FlushTurn(gpointer self) {
    auto* v = static_cast<TMemoView*>(self);
    v->flushSource_ = 0;
    v->unseenGapFlush_ = false;
    const gint64 now = g_get_monotonic_time();
    const gint64 inARow = v->hiding_ ? kUnseenInARowUs : kInARowUs;
    v->turnsInARow_ = now - v->lastTurnUs_ <= inARow ? v->turnsInARow_ + 1 : 0;
    v->lastTurnUs_ = now;
    if (v->FlushSome(v->hiding_ ? kFlushPerTurn : v->ShownTurnBytes()))
      v->flushSource_ = g_timeout_add_full(kFlushNextPriority, kFrameMs, FlushTurn, v, nullptr);
    return G_SOURCE_REMOVE;
  }

  // The user changed the text in the buffer: the model gets what it holds
  // and what it has not got yet.
  void UserEdited() {
    if (updating_) return;
    // An edit made without reaching for the memo first (the reach drops
    // the cut text): the cut text goes now, before the model takes the
    // buffer's text.
    if (cutChars_ > 0) {
      ++updating_;
      CutNow();
      --updating_;
    }
    decoder_.Reset();
    pendingChars_ = 0;
    memo_.UserSetText(screen_.TextAfterUserEdit(Shown()));
    if (screen_.Waiting() > 0) ScheduleFlush();
  }

  bool AtEnd() const {
    return gtk_adjustment_get_value(vadjustment_) >=
           gtk_adjustment_get_upper(vadjustment_) - gtk_adjustment_get_page_size(vadjustment_) -
               kAtEndWithin;
  }
  // Puts the vertical scroll position at its end, as the view's own move.
  void ScrollToEnd() {
    const double end =
        gtk_adjustment_get_upper(vadjustment_) - gtk_adjustment_get_page_size(vadjustment_);
    if (gtk_adjustment_get_value(vadjustment_) == end) return;
    ++scrolling_;
    gtk_adjustment_set_value(vadjustment_, end);
    --scrolling_;
  }

  // A wrapped memo has nothing to its right but a hanging space: the caret
  // after one would scroll the rows sideways by a character.
  void PinToLeftEdge(GtkAdjustment* a) {
    if (memo_.WordWrap() && gtk_adjustment_get_value(a) != gtk_adjustment_get_lower(a))
      gtk_adjustment_set_value(a, gtk_adjustment_get_lower(a));
  }

  TMemo& memo_;
  TMemoScreen screen_;
  GtkTextBuffer* buffer_;
  GtkAdjustment* hadjustment_ = nullptr;
  GtkAdjustment* vadjustment_ = nullptr;
  // Where the characters shown provisionally for held-back bytes start.
  GtkTextMark* pendingMark_ = nullptr;
  GtkTextTag* beyondDrawn_ = nullptr;  // the older part of a long line
  GtkTextTag* unseen_ = nullptr;       // lines that scrolled past unseen
  GtkTextMark* unseenTo_ = nullptr;    // where the hidden lines end
  GtkWidget* vscrollbar_ = nullptr;
  bool hiding_ = false;          // lines are hidden as they scroll past
  bool unseenGapFlush_ = false;  // flushSource_ waits out kUnseenGapUs
  bool anyHidden_ = false;       // some text is hidden (HideUnseen)
  guint calmSource_ = 0;
  guint layoutSource_ = 0;       // the last line's layout after a turn
  double rowHeight_ = 0;         // pixels, 0 until known
  double charWidth_ = 0;         // pixels, the font\'s average character
  gint64 lastPastUnseenUs_ = 0;  // the last turn that brought more than a screenful
  TUtf8StreamDecoder decoder_;
  int pendingChars_ = 0;
  gint cutChars_ = 0;  // characters the model cut that the buffer still holds
  guint flushSource_ = 0;
  gint64 lastTurnUs_ = 0;  // when the last turn ran (monotonic)
  int turnsInARow_ = 0;    // turns since the last one after a quiet gap
  int scrolling_ = 0;      // the view's own moves of the vertical position
};

}  // namespace

std::unique_ptr<TGtkView> MakeMemoView(TGtkBackend& b, TMemo& memo, double scale) {
  return std::make_unique<TMemoView>(b, memo, scale, gtk_scrolled_window_new(nullptr, nullptr),
                                     gtk_text_view_new());
}

}  // namespace zyvarn
