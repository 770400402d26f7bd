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
//   actual text height of the form's font over the form's TextHeight, that
//   font's height (pixels at the form's PixelsPerInch) being taken to the
//   DPI of the monitor the window is on: the program is per-monitor DPI
//   aware (its manifest). The DPI is GetDpiForWindow's, or before the
//   window exists GetDpiForMonitor's for the monitor it opens on, both
//   looked up at run time (Windows before 8.1 and 10 1607 have neither:
//   the system's DPI then). When the window moves to a monitor of another
//   DPI (WM_DPICHANGED) every view gets the scaling of the new DPI again:
//   fonts, places and the images' pictures, and the window goes where the
//   system suggests, at the size its layout needs (WM_GETDPISCALEDSIZE
//   tells the system that size first, so both agree).
//
//   The model is the only owner of state: each control has a view of its
//   kind (win32_views.h, and the memo's, win32_memo_view.h), which re-reads
//   what changed and hands every user action to the model's User... entry
//   points. The backend makes the windows, registers its window classes and
//   runs their procedures, routing each message to the view of its window;
//   it keeps the fonts and brushes the views share, and shows the message
//   box. No text limit applies to an edit control (EM_SETLIMITTEXT 0).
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

namespace zyvarn {

class TWin32View;
class TWin32FormView;
struct TWin32Scaling;

class TWin32Backend : public IViewBackend {
 public:
  TWin32Backend();
  ~TWin32Backend() override;

  void CreateViews(TCustomForm& Form) override;
  int ShowMessageBox(const TMessageBox& Box) override;

  // The window made for a control (null when it has none).
  HWND WindowOf(const TControl* Control) const;
  // For probes, benchmarks and tests: hands all the text that waits for
  // a memo's control to it now (the main loop does it in its turns).
  void FlushMemos();

  // For the views.
  void Register(HWND hwnd, TWin32View* view);
  void Unregister(HWND hwnd);
  // Routes the control's messages through its view (ControlMessage).
  void Subclass(HWND hwnd);
  TWin32View* ViewOf(HWND hwnd) const;
  HBRUSH Brush(TColor color);
  // The font at the scaling's DPI (the model's height is for designDpi).
  HFONT Font(const TFont& font, const TWin32Scaling& scaling);
  // At the design DPI.
  HFONT Font(const TFont& font);
  static COLORREF ColorRef(TColor color);

  // The scaling of a form's views at `dpi`: the form font's text height
  // there over Form.TextHeight().
  TWin32Scaling ScalingAt(const TCustomForm& Form, int dpi);
  // The DPI of the monitor a window is on; of the primary monitor, or the
  // system's, where the system cannot tell.
  static int DpiOf(HWND hwnd);
  // AdjustWindowRectEx with the frame metrics of `dpi` where the system
  // has them.
  static void AdjustWindowRectForDpi(RECT& r, DWORD style, DWORD exStyle, int dpi);
  // The form's window is now on a monitor of `dpi`: every view of the form
  // is scaled again, and the window goes to `suggested` (its place; the
  // size is the layout's), or stays where it is when null.
  void ApplyDpi(TWin32FormView& form, int dpi, const RECT* suggested);

 private:
  static LRESULT CALLBACK ContainerProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK ImageProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK ControlSubclassProc(HWND, UINT, WPARAM, LPARAM);

  void MakeViews(TWinControl& parent, HWND parentWindow, const TWin32Scaling& scaling);
  void RescaleViews(TWinControl& parent, const TWin32Scaling& scaling);
  bool FilterMessage(MSG& msg);

  std::unordered_map<HWND, TWin32View*> views_;
  std::map<TColor, HBRUSH> brushes_;
  std::map<std::pair<std::string, int>, HFONT> fonts_;
};

}  // namespace zyvarn
