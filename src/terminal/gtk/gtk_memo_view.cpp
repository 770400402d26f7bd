// The memo's view (gtk_memo_view.h): the buffer as the model's text, its
// turns, the model's cuts and the user's edits, and following the end.
#include "gtk_memo_view.h"

#include <string>
#include <string_view>

#include "memo_screen.h"
#include "screen_text.h"

namespace {

// Received text goes into the buffer in turns of at most this many bytes,
// so that no turn of the main loop lays out more than that.
constexpr std::size_t kFlushPerTurn = 64 * 1024;
// The first turn after an append runs before the screen update; while more
// waits, the next one comes a frame later, after the update and GTK's
// background layout, so that each frame lays out one turn's text at most.
constexpr gint kFlushFirstPriority = G_PRIORITY_HIGH_IDLE + 10;
constexpr gint kFlushNextPriority = GDK_PRIORITY_REDRAW + 10;
constexpr guint kFrameMs = 16;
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
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_widget_show(view);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    g_signal_connect(view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer self) -> gboolean {
                       auto* v = static_cast<TMemoView*>(self);
                       // What was received before the key goes in before it.
                       v->Flush();
                       return KeyThroughModel(v->memo_, w, e);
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
                       if (!v->scrolling_) v->screen_.UserScrolled(v->AtEnd());
                     }),
                     this);
  }
  ~TMemoView() override {
    if (flushSource_) g_source_remove(flushSource_);
    for (gpointer instance : {static_cast<gpointer>(buffer_), static_cast<gpointer>(hadjustment_),
                              static_cast<gpointer>(vadjustment_)})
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
  // characters they were shown as.
  void TextCutting(std::size_t bytes) override {
    const std::size_t shown = screen_.Shown();
    const std::size_t gone = screen_.Cutting(bytes);
    if (gone == 0) return;
    const std::string& text = memo_.Text();
    ++updating_;
    // Their characters can be counted when the cut follows a character's
    // end, and the bytes held back for a split character stay.
    if (gone < shown && IsCharacterStart(text, gone) && gone + decoder_.Pending().size() <= shown) {
      const std::string cut = BytesToUtf8(std::string_view(text).substr(0, gone));
      GtkTextIter a, z;
      gtk_text_buffer_get_start_iter(buffer_, &a);
      gtk_text_buffer_get_iter_at_offset(
          buffer_, &z,
          static_cast<gint>(g_utf8_strlen(cut.data(), static_cast<gssize>(cut.size()))));
      gtk_text_buffer_delete(buffer_, &a, &z);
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
    gtk_text_buffer_set_text(buffer_, "", 0);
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
    // While following, the caret goes after the new text, as an edit
    // control's replace-selection does; away from the end the user's caret
    // and selection stay where they are.
    if (screen_.Following()) gtk_text_buffer_place_cursor(buffer_, &end);
    HideLongLineHead();
  }

  // The last line is drawn from its newest kDrawnOfALine characters.
  void HideLongLineHead() {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    if (gtk_text_iter_get_line_offset(&end) <= kDrawnOfALine) return;
    GtkTextIter from = end, to = end;
    gtk_text_iter_set_line_offset(&from, 0);
    gtk_text_iter_backward_chars(&to, kDrawnOfALine);
    gtk_text_buffer_apply_tag(buffer_, beyondDrawn_, &from, &to);
  }

  void CopySelection() {
    GtkTextIter a, z;
    if (!gtk_text_buffer_get_selection_bounds(buffer_, &a, &z)) return;
    gchar* text = gtk_text_buffer_get_text(buffer_, &a, &z, TRUE);
    gtk_clipboard_set_text(gtk_widget_get_clipboard(widget_, GDK_SELECTION_CLIPBOARD), text, -1);
    g_free(text);
  }

  // Hands the buffer the next piece of what waits, at most `most` bytes
  // (all when 0); true while more waits.
  bool FlushSome(std::size_t most) {
    const std::string_view piece = screen_.NextPiece(most);
    if (!piece.empty()) {
      ++updating_;
      Append(piece);
      --updating_;
      screen_.Took(piece.size());
      if (screen_.Following()) ScrollToEnd();
    }
    return screen_.Waiting() > 0;
  }

  // A turn soon after an append; while more waits, one a frame later.
  void ScheduleFlush() {
    if (!flushSource_)
      flushSource_ = g_idle_add_full(kFlushFirstPriority, FlushTurn, this, nullptr);
  }
  static gboolean FlushTurn(gpointer self) {
    auto* v = static_cast<TMemoView*>(self);
    v->flushSource_ = 0;
    if (v->FlushSome(kFlushPerTurn))
      v->flushSource_ = g_timeout_add_full(kFlushNextPriority, kFrameMs, FlushTurn, v, nullptr);
    return G_SOURCE_REMOVE;
  }

  // The user changed the text in the buffer: the model gets what it holds
  // and what it has not got yet.
  void UserEdited() {
    if (updating_) return;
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
  TUtf8StreamDecoder decoder_;
  int pendingChars_ = 0;
  guint flushSource_ = 0;
  int scrolling_ = 0;  // the view's own moves of the vertical position
};

}  // namespace

std::unique_ptr<TGtkView> MakeMemoView(TGtkBackend& b, TMemo& memo, double scale) {
  return std::make_unique<TMemoView>(b, memo, scale, gtk_scrolled_window_new(nullptr, nullptr),
                                     gtk_text_view_new());
}
