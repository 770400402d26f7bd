// The control model: the state of the window's controls, and the seam to
// the toolkit that draws them.
//
// Principles of operation
//   A control is a component that holds state only: place (Left, Top,
//   Width, Height, Align), enabled and visible flags, colour, font, text,
//   and per kind the check mark, the items and selection, the picture. It
//   draws nothing. A view (IControlView), made by the view backend the
//   program runs with (headless, GTK or Win32), renders it: the model calls
//   the view after every change, and the view reads the new state back from
//   the model. Places are in the design units of the stored description (a
//   13-pixel text height); a view scales them by the ratio of its actual
//   text height to the form's TextHeight.
//
//   Every user action enters through the model, never by a view changing
//   state behind the model's back: UserClick, UserSelect, UserKeyPress,
//   UserSetText, UserFocus, and the form's UserTab and UserClose. These are
//   the only entry points that catch: an exception raised by the handler
//   they run goes to the application's exception handler (the standard
//   error box), and the rest of that handler does not run. The same
//   operations called from code (Click, SetChecked, SetItemIndex...) let
//   exceptions pass to their caller.
//
//   Rules the terminal relies on:
//   - Selecting an item from code (SetItemIndex) runs no change handler;
//     only UserSelect runs OnChange.
//   - Changing the check mark of a box (SetChecked), from code or by the
//     user, runs its OnClick; setting it to the state it already has does
//     nothing. While the form is being loaded no handler runs.
//   - SetFocus on a control that is disabled or hidden, or whose parent is,
//     raises EInvalidOperation("Cannot focus a disabled or invisible
//     window"). Disabling or hiding the focused control leaves the form
//     with no focused control.
//   - Texts are zero-terminated: a text set to bytes holding a 0 keeps
//     only the bytes before it. No conversion between bytes and characters
//     happens in the model; a view converts for the screen.
//   - TMemo::AppendText adds a chunk at the end (cut at its first byte 0) and
//     tells the view only the bytes added, so appending costs the chunk, not
//     the whole text. The memo keeps a bounded scrollback: past its bound
//     the oldest part of the text is cut (memo_screen.h), and the view is
//     told before those bytes go.
//
// Thread safety: main thread only. Views are called in the main thread,
// from inside the model call that made the change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zyvarn/vcl/classes.h>
#include "graphics.h"

namespace zyvarn {

class TWinControl;
class TCustomForm;
class TControl;

enum TAlign : std::uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TBevelCut : std::uint8_t { bvNone, bvLowered, bvRaised, bvSpace };
enum TComboBoxStyle : std::uint8_t { csDropDown, csSimple, csDropDownList };
enum TScrollStyle : std::uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };

// A key typed as a character; the handler may change it, and 0 swallows it.
using TKeyPressEvent = TEvent<char&>;

// What changed in a control, for its view.
enum class TControlChange : std::uint8_t {
  Text,          // Caption / Text (a memo: the whole text was replaced)
  Enabled,       // Enabled()
  Visible,       // Visible()
  Color,         // Color()
  Font,          // EffectiveFont()
  Bounds,        // Left/Top/Width/Height
  Checked,       // TCheckBox::Checked()
  Items,         // TComboBox::Items()
  ItemIndex,     // TComboBox::ItemIndex()
  Picture,       // TImage::Picture() or Transparent()
  TabOrder,      // the tab order of this control's children
  ActiveControl  // a form: ActiveControl() changed (the focus moved)
};

// A control's view, made by a view backend. The model owns it (from
// TControl::SetView until the control is destroyed) and calls it in the
// main thread after each change; the view reads the state back from the
// control it was made for. A view never changes the model except through
// the User... entry points.
class IControlView {
 public:
  virtual ~IControlView() = default;
  virtual void Changed(TControlChange what) = 0;
  // A memo: these bytes were appended at the end of Text() (already cut at
  // a byte 0; never empty).
  virtual void TextAppended(std::string_view added) = 0;
  // A memo: the first `bytes` of Text() are about to be cut (the oldest
  // part of its scrollback); Text() still holds them.
  virtual void TextCutting(std::size_t bytes) { (void)bytes; }
  // A memo: the first byte at or after `at` of Text() where a row of the
  // view's screen starts, for the scrollback's cut (memo_screen.h); `at`
  // when the view does not know.
  virtual std::size_t RowStartFrom(std::size_t at) { return at; }
};

// --- TControl ------------------------------------------------------------------

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;
  const char* ClassName() const override { return "TControl"; }

  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* AParent);
  // The form the control is on (its top parent when that is a form).
  TCustomForm* Form() const;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  TAlign Align() const { return align_; }
  void SetAlign(TAlign Value);

  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool Value);
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool Value);
  // Enabled and visible, and so is every parent up to the form (the form's
  // own visibility aside).
  bool IsUsable() const;

  TColor Color() const { return color_; }
  void SetColor(TColor Value);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool Value);
  // The font the control is drawn with. While ParentFont (or ParentColor)
  // holds it is a copy of the parent's, kept up to date; changing it makes
  // it the control's own.
  TFont* Font() { return &font_; }
  const TFont& EffectiveFont() const { return font_; }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool Value);

  // Caption and Text are one zero-terminated text.
  const std::string& Text() const { return text_; }
  virtual void SetText(const std::string& Value);
  const std::string& Caption() const { return text_; }
  void SetCaption(const std::string& Value) { SetText(Value); }

  TNotifyEvent OnClick;
  // Runs OnClick; exceptions pass to the caller.
  virtual void Click();
  // The user clicked the control: ignored unless it is usable; then as
  // Click, with exceptions going to the application's handler.
  virtual void UserClick();

  IControlView* View() const { return view_.get(); }
  void SetView(std::unique_ptr<IControlView> view);
  void ReleaseView();

  void GetProperties(std::vector<TPropInfo>& props) override;

 protected:
  void Notify(TControlChange what);
  // The form is reading its stored description: no handler runs.
  bool Loading() const;
  // This control, or a container it sits in, is being destroyed: nothing
  // is laid out again or drawn. A form going away removes its controls one
  // by one, and each removal would otherwise realign the rest (a memo
  // holding megabytes of text re-wrapped on every step).
  bool Destroying() const;
  void BeginDestroy() { destroying_ = true; }
  // Notifies this control and, for a container, the controls inside that
  // inherit a property from it.
  virtual void ParentPropertyChanged(TControlChange what);
  // Copies the parent's colour and font where they are inherited.
  void FollowParent();
  void PlaceProps(std::vector<TPropInfo>& props);
  void CaptionProp(std::vector<TPropInfo>& props);
  void TextProp(std::vector<TPropInfo>& props);
  void ColorFontProps(std::vector<TPropInfo>& props);

  std::string text_;

 private:
  friend class TWinControl;
  friend class TCustomForm;
  // The form this control is on gives the focus up when Control has it or
  // holds the control that has it. With Form, Loading and the focus of
  // TWinControl, in forms.cpp: the form's side of a control.
  void LeaveFocus(TControl* Control) const;
  TWinControl* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAlign align_ = alNone;
  bool enabled_ = true;
  bool visible_ = true;
  TColor color_ = clBtnFace;
  bool parentColor_ = true;
  TFont font_;
  bool parentFont_ = true;
  bool syncingFont_ = false;
  bool destroying_ = false;
  std::unique_ptr<IControlView> view_;
};

// --- TWinControl -------------------------------------------------------------------

// A control that can hold the focus and other controls.
class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* AOwner);
  // Destroys the controls inside first, the last one first.
  ~TWinControl() override;
  const char* ClassName() const override { return "TWinControl"; }

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int Index) const { return controls_.at(static_cast<std::size_t>(Index)); }
  // The focusable controls inside, in tab order.
  const std::vector<TWinControl*>& TabList() const { return tabList_; }

  // Position in the parent's tab order; setting it moves the control there
  // (clamped to the list). While loading, the stored value is kept and the
  // order is made when loading ends.
  int TabOrder() const;
  void SetTabOrder(int Value);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool Value) { tabStop_ = Value; }

  bool CanFocus() const;
  bool Focused() const;
  // Makes this the form's focused control; raises EInvalidOperation when it
  // cannot have the focus.
  void SetFocus();
  // The view reports that the toolkit moved the focus here (a click or a
  // key): the model follows when the control can have it.
  void UserFocus();

  void SetEnabled(bool Value) override;
  void SetVisible(bool Value) override;
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
  // Lays out the aligned controls inside.
  void Realign();

  void GetChildren(std::vector<TComponent*>& children) const override;
  void ReadChild(TComponent* child) override;
  void Loaded() override;
  void GetProperties(std::vector<TPropInfo>& props) override;

 protected:
  void ParentPropertyChanged(TControlChange what) override;
  void TabProps(std::vector<TPropInfo>& props);

 private:
  friend class TControl;
  void InsertControl(TControl* c);
  void RemoveControl(TControl* c);
  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  int storedTabOrder_ = -1;
  bool tabStop_ = false;

 protected:
  void SetTabStopDefault(bool v) { tabStop_ = v; }
};

// --- Panels, labels, images ----------------------------------------------------------------

class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* AOwner);
  const char* ClassName() const override { return "TPanel"; }
  TBevelCut BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TBevelCut Value);
  void GetProperties(std::vector<TPropInfo>& props) override;

 private:
  TBevelCut bevelOuter_ = bvRaised;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* AOwner) : TControl(AOwner) {}
  const char* ClassName() const override { return "TLabel"; }
  void GetProperties(std::vector<TPropInfo>& props) override;
};

class TImage : public TControl {
 public:
  explicit TImage(TComponent* AOwner);
  const char* ClassName() const override { return "TImage"; }
  TPicture* Picture() { return &picture_; }
  const TPicture* Picture() const { return &picture_; }
  // Drawn with the picture's transparent colour left out.
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool Value);
  void GetProperties(std::vector<TPropInfo>& props) override;

 private:
  TPicture picture_;
  bool transparent_ = false;
};

// --- Buttons and check boxes --------------------------------------------------------------

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* AOwner);
  const char* ClassName() const override { return "TButton"; }
  // Takes the focus (as a mouse click does), then runs OnClick.
  void UserClick() override;
  void GetProperties(std::vector<TPropInfo>& props) override;
};

class TCheckBox : public TWinControl {
 public:
  explicit TCheckBox(TComponent* AOwner);
  const char* ClassName() const override { return "TCheckBox"; }
  bool Checked() const { return checked_; }
  // A change of the mark runs OnClick (not while loading).
  void SetChecked(bool Value);
  // Takes the focus, then toggles the mark (which runs OnClick).
  void UserClick() override;
  void GetProperties(std::vector<TPropInfo>& props) override;

 private:
  bool checked_ = false;
};

// --- Drop-down lists ----------------------------------------------------------------------

class TComboBox;

// The items of a combo box; every change reaches the box's view.
class TComboBoxStrings : public TStrings {
 public:
  explicit TComboBoxStrings(TComboBox& box) : box_(box) {}
  const char* ClassName() const override { return "TComboBoxStrings"; }
  void Clear() override;
  void Delete(int Index) override;
  void Insert(int Index, const std::string& S) override;
  void Assign(TPersistent* Source) override;

 protected:
  void Changed() override;

 private:
  TComboBox& box_;
};

class TComboBox : public TWinControl {
 public:
  explicit TComboBox(TComponent* AOwner);
  const char* ClassName() const override { return "TComboBox"; }
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle Value);
  TStrings* Items() { return &items_; }
  const TStrings* Items() const { return &items_; }
  // -1: no selection. An index outside the items selects nothing, as the
  // platform's list does; no handler runs.
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int Value);
  // The text shown: the selected item, or empty.
  const std::string& SelectedText() const;

  TNotifyEvent OnChange;
  // The user picked item Index from the list: selects it and runs OnChange.
  void UserSelect(int Index);
  void GetProperties(std::vector<TPropInfo>& props) override;

 private:
  friend class TComboBoxStrings;
  void ItemsChanged();
  TComboBoxStyle style_ = csDropDown;
  TComboBoxStrings items_;
  int itemIndex_ = -1;
};

// --- Text controls ---------------------------------------------------------------------------

class TCustomEdit : public TWinControl {
 public:
  explicit TCustomEdit(TComponent* AOwner);
  const char* ClassName() const override { return "TCustomEdit"; }
  void SetText(const std::string& Value) override;
  // Replaces the text.
  void Clear() { SetText(std::string()); }

  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnChange;
  // Runs OnKeyPress with Key, which the handler may change; exceptions pass
  // to the caller. Returns the key after the handler (0: swallowed).
  char KeyPress(char Key);
  // The user typed a character (a byte of the text's encoding). Ignored
  // unless the control is usable. Runs KeyPress; unless the handler
  // swallowed the key, the model then edits its own text as the caret at
  // the end would: a backspace (8) removes the last byte, a byte from 32 up
  // is appended, other control bytes change nothing. A view whose toolkit
  // edits the text itself calls KeyPress and then UserSetText instead.
  void UserKeyPress(char Key);
  // Types every byte of Keys with UserKeyPress.
  void UserType(std::string_view Keys);
  // The toolkit changed the text (the user edited it there). The view is
  // not told back; OnChange runs.
  void UserSetText(const std::string& Value);

 protected:
  virtual void ApplyKey(char Key);
  void Change();
};

class TEdit : public TCustomEdit {
 public:
  explicit TEdit(TComponent* AOwner);
  const char* ClassName() const override { return "TEdit"; }
  void GetProperties(std::vector<TPropInfo>& props) override;
};

class TMemo : public TCustomEdit {
 public:
  explicit TMemo(TComponent* AOwner);
  const char* ClassName() const override { return "TMemo"; }
  // Text followed by Chunk, kept up to the first byte 0 of Chunk; the view
  // is told only the bytes added. Past ScrollbackMost() bytes the oldest
  // part is cut so that at most ScrollbackKeep() stay (memo_screen.h). A
  // failed append (out of memory) raises and leaves the text as it was.
  void AppendText(std::string_view Chunk);
  std::size_t ScrollbackMost() const { return scrollbackMost_; }
  std::size_t ScrollbackKeep() const { return scrollbackKeep_; }
  // Keep <= Most; for tests and measurements (the default is
  // kScrollbackMost and kScrollbackKeep).
  void SetScrollback(std::size_t Most, std::size_t Keep);
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle Value);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool Value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value);
  // Bytes the text buffer holds, for measurements (at least Text().size()).
  std::size_t Capacity() const { return text_.capacity(); }
  void GetProperties(std::vector<TPropInfo>& props) override;

 protected:
  void ApplyKey(char Key) override;

 private:
  TScrollStyle scrollBars_ = ssNone;
  bool wordWrap_ = true;
  bool readOnly_ = false;
  std::size_t scrollbackMost_, scrollbackKeep_;
};

// The message SetFocus raises, the platform's own words.
inline constexpr const char* kCannotFocusMessage = "Cannot focus a disabled or invisible window";

// Hands the exception being handled (inside a catch block) to the
// application's exception handler, with Sender as the source.
void HandleControlException(TObject* Sender);

// Registers the control classes with the stored-description reader (done
// once; the form does it before reading).
void RegisterControlClasses();

}  // namespace zyvarn
