// The Win32 view backend: the control model drawn with user32's own
// windows and controls.
//
// Principles of operation
//   CreateViews makes one real window per control of a form: a top-level
//   window for the form (caption, system menu and minimise box, a fixed
//   single border, no maximise box), BUTTON push buttons and check boxes,
//   drop-down-list COMBOBOXes, EDIT controls (the memo multi-line with a
//   vertical scroll bar), STATIC labels, and windows of our own classes for
//   panels and images. Places are the model's design units, scaled by the
//   actual text height of the form's font over the form's TextHeight.
//
//   The model is the only owner of state: a view re-reads what changed
//   (IControlView::Changed) and hands every user action to the model's
//   User... entry points, never changing itself behind the model's back. A
//   check box is BS_CHECKBOX, its mark set from the model; typed characters
//   go through the model's KeyPress first, and the edit's own text change
//   then reaches the model with UserSetText. The memo appends with
//   EM_SETSEL + EM_REPLACESEL, never by setting its whole text; it gathers
//   the chunks of a screen update into one call, finds word breaks itself,
//   and keeps the most recent 2 MiB as scrollback (the model keeps every
//   byte): what the edit control costs per change grows with the text it
//   holds, so a chunk then costs itself however long the memo runs. No text
//   limit applies (EM_SETLIMITTEXT 0).
//
//   Texts are bytes in the system's ANSI code page (the A functions); an
//   error box converts its Windows-1251 text to UTF-16 and is shown with
//   MessageBoxW, so Cyrillic reads right on any code page. Tab and Shift+Tab
//   are the dialog manager's (IsDialogMessage, offered every message by the
//   runtime's loops), over a z-order that follows the model's tab order.
//
// Threads: main thread only.
#pragma once

#include <map>
#include <memory>
#include <unordered_map>

#include "forms.h"
#include <zyvarn/platform/wintypes.h>

class TWin32View;

class TWin32Backend : public IViewBackend {
 public:
  TWin32Backend();
  ~TWin32Backend() override;

  void CreateViews(TCustomForm& Form) override;
  int ShowMessageBox(const TMessageBox& Box) override;

  // The window made for a control (null when it has none).
  HWND WindowOf(const TControl* Control) const;
  // For probes, benchmarks and tests: hands every memo's gathered text to
  // its control now (the main loop does it within kFlushMs), and the first
  // byte of a memo's text that its control holds (0 until the control
  // holds more than its scrollback).
  void FlushMemos();
  std::size_t MemoShownFrom(const TControl* Control) const;

  // For the views.
  void Register(HWND hwnd, TWin32View* view);
  void Unregister(HWND hwnd);
  TWin32View* ViewOf(HWND hwnd) const;
  HBRUSH Brush(TColor color);
  HFONT Font(const TFont& font);
  static COLORREF ColorRef(TColor color);

 private:
  static LRESULT CALLBACK ContainerProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK ImageProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK ControlSubclassProc(HWND, UINT, WPARAM, LPARAM);
  friend class TWin32View;

  void MakeViews(TWinControl& parent, HWND parentWindow, double scale);
  bool FilterMessage(MSG& msg);

  std::unordered_map<HWND, TWin32View*> views_;
  std::map<TColor, HBRUSH> brushes_;
  std::map<std::pair<std::string, int>, HFONT> fonts_;
};
