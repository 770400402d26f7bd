// Forms, form creation, message boxes and the view backend.
//
// Principles of operation
//   A form is the top control of a window. A form class is built from its
//   stored form description: InitForm (called by the form class's own
//   constructor, so that its method table and fields are in place) finds
//   the description by class name among the program's resources (RCDATA
//   "TMAINFORM" for TMainForm, names compared without regard to case),
//   reads it (creating and naming every control and component, the form
//   owning them all, each control placed in its parent), binds the class's
//   fields to the components they name (BindFields), and runs OnCreate. An
//   exception that leaves OnCreate goes to the application's exception
//   handler and creation goes on; a description that cannot be read raises
//   EReadError, naming the line, from the constructor.
//
//   CreateForm makes a form owned by the application; the first one made is
//   the main form. Application->Run shows it; closing it (UserClose or
//   Close) ends the loop.
//
//   The view backend renders forms: the first Show of a form asks it for
//   the views of the form and every control on it (IViewBackend::CreateViews),
//   and message boxes go to it. The program start chooses the backend with
//   SetViewBackend; without one the headless backend (headless.h) is used,
//   which draws nothing and keeps every box it was asked to show.
//
//   The standard error box (InstallErrorBox, done by SetViewBackend):
//   Application's ShowException shows caption = the application title, the
//   error icon, one OK button, and as text the exception's message with "."
//   added when the message is not empty and the code of its last byte is
//   above that of "." (so a message ending in ".", " ", "!", ")" or "," is
//   shown unchanged). Texts are bytes, unchanged; a view converts them
//   (the component's messages are Windows-1251).
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zyvarn/vcl/application.h>
#include "controls.h"

namespace zyvarn {

enum TPosition : std::uint8_t {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter,
  poMainFormCenter,
  poOwnerFormCenter
};
enum TFormBorderStyle : std::uint8_t {
  bsNone,
  bsSingle,
  bsSizeable,
  bsDialog,
  bsToolWindow,
  bsSizeToolWin
};
enum TBorderIcon : std::uint8_t { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = TSet<TBorderIcon>;

class TCustomForm : public TWinControl {
 public:
  explicit TCustomForm(TComponent* AOwner);
  // Destroys the controls and components first, then the form's own view.
  ~TCustomForm() override;
  const char* ClassName() const override { return "TCustomForm"; }

  // The model has no window frame: the client area is the form's size.
  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetClientWidth(int v) { SetWidth(v); }
  void SetClientHeight(int v) { SetHeight(v); }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition v) { position_ = v; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle v) { borderStyle_ = v; }
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons v) { borderIcons_ = v; }
  // The screen the places were designed for: its pixels per inch and the
  // text height of the form's font there. Views scale places by their own
  // text height over TextHeight.
  int PixelsPerInch() const { return pixelsPerInch_; }
  int TextHeight() const { return textHeight_; }

  // The control that has the focus, or none. Setting a control raises
  // EInvalidOperation when it cannot have the focus.
  TWinControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TWinControl* Control);
  // The next control in tab order after Current (or the first one) that
  // can have the focus and is a tab stop; none when there is none.
  TWinControl* FindNextControl(TWinControl* Current, bool GoForward) const;
  // Every control that can be in the tab order, flattened (a container is
  // followed by its own tab order).
  std::vector<TWinControl*> TabOrderList() const;

  bool IsLoading() const { return loading_; }
  // Shows the form (making its views the first time) and focuses its first
  // control when none has the focus.
  void Show();
  void Hide();
  // Hides the form; closing the main form ends the application's loop.
  void Close();

  TNotifyEvent OnCreate;

  // --- User actions (exceptions go to the application's handler) ---
  // Tab (GoForward) or Shift+Tab.
  void UserTab(bool GoForward);
  // The window's close button.
  void UserClose();

  void GetProperties(std::vector<TPropInfo>& props) override;
  void GetChildren(std::vector<TComponent*>& children) const override;

 protected:
  // Reads the form class's stored description from the program's
  // resources (RCDATA named after the class), then BindFields and OnCreate.
  void InitForm();
  // The same from the given description text.
  void InitForm(std::string_view description);
  // After reading: point the class's fields at the components they name
  // (see FieldComponent).
  virtual void BindFields() {}
  // The component Name as a T; raises EReadError when the description made
  // no such component or one of another class.
  template <class T>
  T* FieldComponent(const std::string& Name);

 private:
  friend class TWinControl;
  friend class TControl;
  // A control that is disabled, hidden or removed gives the focus up.
  void DefocusControl(TControl* Control);
  void DoCreate();

  TPosition position_ = poDesigned;
  TFormBorderStyle borderStyle_ = bsSizeable;
  TBorderIcons borderIcons_{biSystemMenu, biMinimize, biMaximize};
  int pixelsPerInch_ = 96;
  int textHeight_ = 13;
  TWinControl* activeControl_ = nullptr;
  bool loading_ = false;
  bool viewsMade_ = false;
};

class TForm : public TCustomForm {
 public:
  using TCustomForm::TCustomForm;
  const char* ClassName() const override { return "TForm"; }
};

[[noreturn]] void RaiseMissingField(const TCustomForm& form, const std::string& name,
                                    const TComponent* found);

template <class T>
T* TCustomForm::FieldComponent(const std::string& Name) {
  TComponent* found = FindComponent(Name);
  T* c = dynamic_cast<T*>(found);
  if (!c) RaiseMissingField(*this, Name, found);
  return c;
}

// The main form: the first form CreateForm made; none before.
TCustomForm* ApplicationMainForm();
void SetApplicationMainForm(TCustomForm* Form);

// Makes a form of class T owned by the application (args go to T's
// constructor after the owner); the first one becomes the main form.
template <class T, class... A>
T* CreateForm(T*& Reference, A&&... args) {
  Reference = new T(&*Application, std::forward<A>(args)...);
  if (!ApplicationMainForm()) SetApplicationMainForm(Reference);
  return Reference;
}

// --- Message boxes --------------------------------------------------------------

enum class TMsgBoxIcon : std::uint8_t { None, Error, Warning, Information, Question };
enum class TMsgBoxButton : std::uint8_t { Ok, Cancel, Yes, No };
// Results, the button chosen.
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;

struct TMessageBox {
  std::string Caption;  // bytes, as given
  std::string Text;     // bytes, as given (the component's messages are Windows-1251)
  TMsgBoxIcon Icon = TMsgBoxIcon::None;
  std::vector<TMsgBoxButton> Buttons;
};

// The text of the standard error box for an exception's message.
std::string ErrorBoxText(const std::string& Message);
// The standard error box for a message: the application title as caption.
TMessageBox ErrorBox(const std::string& Message);
// Shows a box through the view backend; modal; returns the button chosen.
int ShowMessageBox(const TMessageBox& Box);

// --- View backends ------------------------------------------------------------

class IViewBackend {
 public:
  virtual ~IViewBackend() = default;
  // Makes and attaches (TControl::SetView) the views of the form and of
  // every control on it; called at the form's first Show.
  virtual void CreateViews(TCustomForm& Form) = 0;
  // Shows a modal box; returns the button chosen (mrOk...). The main
  // thread's queue keeps being served while the box is up.
  virtual int ShowMessageBox(const TMessageBox& Box) = 0;
};

// The backend in use; the headless one until SetViewBackend.
IViewBackend& ViewBackend();
// Chooses the backend (not owned; it must outlive the forms) and installs
// the standard error box as Application's ShowException hook. Null brings
// back the headless backend.
void SetViewBackend(IViewBackend* Backend);
// Installs the standard error box as Application's ShowException hook.
void InstallErrorBox();

}  // namespace zyvarn
