// The Win32 views of the controls: a class per kind of control, each drawing
// its control with one user32 window (the memo's view is in
// win32_memo_view.h).
//
// How they work
//   The backend makes a view's window and attaches it (Attach); from then
//   on the view re-reads from its control whatever the model says changed
//   (Changed) and hands the user's actions to the model's User... entry
//   points. The backend's window procedures route to the view: a child's
//   notification to its parent (WM_COMMAND) goes to Command, and every
//   message of a control whose own procedure is subclassed (buttons, check
//   boxes, combo boxes, edits, the memo) to ControlMessage, which passes it
//   on to the control's own procedure. While a view applies a change the
//   model made (a Guard is alive), the window's notifications about it are
//   not the user's and are ignored.
//
//   Places and font heights are the model's, made for a screen of the
//   form's PixelsPerInch; a view shows them by its scaling (TWin32Scaling):
//   fonts at the DPI of the form's monitor, places by the ratio of the form
//   font's text height there to the form's TextHeight. The backend gives
//   every view of a form a new scaling when the form moves to a monitor of
//   another DPI (Rescale).
//
// Threads: main thread only.
#pragma once

#include <string>

#include "forms.h"
#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

class TWin32Backend;

// How a view shows the model's design units on its monitor.
struct TWin32Scaling {
  // Places: the form font's actual text height over the form's TextHeight.
  double scale = 1.0;
  // The monitor's DPI, and the one the model's font heights are for.
  int dpi = 96;
  int designDpi = 96;

  int Scaled(int v) const;
  // A model font height (pixels at designDpi) at dpi.
  int FontHeight(int height) const;
  bool operator==(const TWin32Scaling&) const = default;
};

// What every view does: own its window, apply the place, font, visibility
// and enabled state, and pass messages on.
class TWin32View : public IControlView {
 public:
  TWin32View(TWin32Backend& backend, TControl& control, double scale)
      : backend_(backend), control_(control) {
    scaling_.scale = scale;
  }
  ~TWin32View() override;
  TWin32View(const TWin32View&) = delete;
  TWin32View& operator=(const TWin32View&) = delete;

  // Takes the window made for the control.
  virtual void Attach(HWND hwnd);
  // Whether the control's own window procedure is to be subclassed, so
  // that its messages reach ControlMessage.
  virtual bool Subclassed() const { return false; }

  HWND Window() const { return hwnd_; }
  TControl& Control() const { return control_; }
  // A change the model made is being shown.
  bool Updating() const { return updating_ > 0; }

  void Changed(TControlChange what) override;
  void TextAppended(std::string_view) override {}

  // A notification the window sent its parent (HIWORD of WM_COMMAND's
  // wParam), not caused by the view itself.
  virtual void Command(UINT code) { (void)code; }
  // A message to a subclassed control; `original` is its own procedure.
  virtual LRESULT ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam);

  // The dialog manager tabs through a container's children in z-order.
  void ApplyTabOrder();

  // The scaling the view shows its control by; set before Attach.
  void SetScaling(const TWin32Scaling& scaling) { scaling_ = scaling; }
  const TWin32Scaling& Scaling() const { return scaling_; }
  // A new scaling (the form is on a monitor of another DPI): the font and
  // the place again.
  virtual void Rescale(const TWin32Scaling& scaling);

 protected:
  struct Guard {
    explicit Guard(TWin32View& v) : v(v) { ++v.updating_; }
    ~Guard() { --v.updating_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    TWin32View& v;
  };

  // The control's text or caption was set by the model.
  virtual void ShowText();
  virtual void Place();
  virtual void ApplyFont();
  // Extra height of the window beyond the control's (a combo box's list).
  virtual int ExtraHeight() const { return 0; }
  double Scale() const { return scaling_.scale; }
  std::string WindowText() const;
  TWin32Backend& Backend() const { return backend_; }

 private:
  TWin32Backend& backend_;
  TControl& control_;
  TWin32Scaling scaling_;
  HWND hwnd_ = nullptr;
  int updating_ = 0;
};

// A form: a top-level window; its focus follows the model's ActiveControl.
class TWin32FormView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  void Changed(TControlChange what) override;
  // The window became active again: the focus goes where the model has it.
  void Activated() { Changed(TControlChange::ActiveControl); }
  // The window's outer size for the form's client size at `scaling`, its
  // frame at the scaling's DPI.
  SIZE OuterSize(const TWin32Scaling& scaling) const;
  // Sizes the window so that its client area is the form's at the view's
  // scaling, and moves it to `at` unless null.
  void FitClient(const POINT* at);

 protected:
  void Place() override;
};

// A panel: a container window of the backend's class, drawing its bevel.
class TWin32PanelView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  void PaintBevel(HDC dc) const;

 protected:
  void ShowText() override {}
};

// A label: a STATIC control that sizes itself to its text (as the class
// library's labels do), from its place's left and top.
class TWin32LabelView : public TWin32View {
 public:
  using TWin32View::TWin32View;

 protected:
  void ShowText() override;
  void Place() override;
  void ApplyFont() override;
};

// An image: a window of the backend's class that draws the model's bitmap,
// scaled as the places are.
class TWin32ImageView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  void Paint(HDC dc) const;

 protected:
  void ShowText() override {}
  void ApplyFont() override {}
};

// A push button: BUTTON, a click goes to the model's UserClick.
class TWin32ButtonView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  bool Subclassed() const override { return true; }
  void Command(UINT code) override;
};

// A check box: BS_CHECKBOX, which never toggles itself: the model does, and
// the mark is set from it.
class TWin32CheckBoxView : public TWin32ButtonView {
 public:
  using TWin32ButtonView::TWin32ButtonView;
  void Changed(TControlChange what) override;
};

// A combo box: its items and selection from the model, a choice to
// UserSelect.
class TWin32ComboView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  bool Subclassed() const override { return true; }
  void Changed(TControlChange what) override;
  void Command(UINT code) override;

 protected:
  void ShowText() override {}
  int ExtraHeight() const override;
};

// An edit line: typed characters go through the model's KeyPress first,
// and the control's own change of its text then reaches UserSetText.
class TWin32EditView : public TWin32View {
 public:
  using TWin32View::TWin32View;
  void Attach(HWND hwnd) override;
  bool Subclassed() const override { return true; }
  void Changed(TControlChange what) override;
  void Command(UINT code) override;
  LRESULT ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  // WM_CHAR through the model's KeyPress: the key it leaves goes to the
  // control (none when it swallowed the key).
  LRESULT TypedChar(WNDPROC original, WPARAM wParam, LPARAM lParam);
};

}  // namespace zyvarn
