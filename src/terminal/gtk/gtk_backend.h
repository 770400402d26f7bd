// The GTK 3 view backend: draws the control model in real GTK widgets.
//
// Principles of operation
//   CreateViews makes one view per control (TGtkView and its kinds, in
//   gtk_views.cpp and gtk_memo_view.cpp): the form is a GtkWindow holding
//   a GtkLayout, a panel a GtkLayout inside its parent's, and every other
//   control its GTK widget placed there at its place scaled by the ratio
//   of the form font's text height here to the form's TextHeight (13). A
//   GtkLayout takes its size only from its size request, so the client
//   area is exactly the scaled ClientWidth x ClientHeight, whatever the
//   widgets inside ask for.
//
//   A view re-reads the model on each change it is told of. User input goes
//   to the model only: a click calls UserClick, a pick UserSelect, a key in
//   an edit or memo KeyPress (the toolkit then edits the text, which the
//   model follows through UserSetText), Tab and Shift+Tab UserTab (the
//   model's tab order), the close button UserClose. A change a view makes
//   itself to follow the model is kept from coming back as user input.
//
//   Bytes reach the screen as screen_text.h says: received bytes as UTF-8
//   with every byte shown, a memo keeping a sequence split across chunks
//   (shown provisionally until it completes). A memo's buffer holds exactly
//   the model's text so converted, nothing added (gtk_memo_view.h); Pango
//   is kept from drawing hyphens where it wraps inside a word, as they were
//   never received (gtk_no_hyphens.h). Typed characters reach the model as
//   their UTF-8 bytes, the encoding GTK works in (the locale is taken to be
//   UTF-8). Error boxes convert Windows-1251 messages to UTF-8.
//
//   The main loop: InstallEventLoop makes Application run gtk_main; work
//   other threads queue for the main thread (the monitor's synchronised
//   deliveries) wakes it through an idle source, with no polling timer.
//   Modal boxes run a nested loop that keeps serving that queue.
//
// Thread safety: main thread only, except the Wake hook that
// InstallEventLoop installs, which any thread may call.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "forms.h"

typedef struct _GtkWidget GtkWidget;

namespace zyvarn {

class TGtkView;

class TGtkBackend : public IViewBackend {
 public:
  // Initialises GTK without any command line; false when there is no display.
  static bool InitToolkit();
  // InitToolkit must have succeeded.
  TGtkBackend();
  ~TGtkBackend() override;

  void CreateViews(TCustomForm& Form) override;
  // A modal GTK message dialog; its title is the box's caption.
  int ShowMessageBox(const TMessageBox& Box) override;

  // Plugs gtk_main into Application (Run, Quit, Wake, ProcessEvents).
  void InstallEventLoop();

  // The ratio places are scaled by for a form: the form font's text height
  // here over the form's TextHeight.
  double ScaleFor(const TCustomForm& Form) const;
  // The GTK font family a model font name maps to.
  std::string FamilyFor(const std::string& name) const;

  // For probes, benchmarks and tests: the widget of a control's view (the
  // GtkWindow for a form), and the text it shows (UTF-8; a memo's buffer,
  // an edit's line, a label's or button's caption, a window's title).
  GtkWidget* WidgetOf(const TControl* control) const;
  std::string ShownText(const TControl* control) const;
  // Hands every view what it holds back for a later turn (the memo's
  // received text), as the next turns of the loop would.
  void FlushViews();
  // Called for each box before it is shown.
  std::function<void(const TMessageBox&)> OnBox;

 private:
  friend class TGtkView;
  void Register(const TControl* control, TGtkView* view);
  void Unregister(const TControl* control);
  TGtkView* ViewOf(const TControl* control) const;

  std::map<const TControl*, TGtkView*> views_;
};

}  // namespace zyvarn
