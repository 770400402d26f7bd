// The standard controls of the control model: panel, label, image, button,
// check box, combo box, edit and memo, and their registration for stored
// form descriptions.
#include "controls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "controls_internal.h"
#include "forms.h"
#include "memo_screen.h"
#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

using controls_detail::CutAtZero;
using controls_detail::Stored;

namespace {

// Lets eight controls be driven from two sides: setters serve the program, and the User methods
// replay what a person does at the screen. Setters such as SetBevelOuter drop an unchanged value
// and otherwise report the new one through Notify. The User methods run event handlers inside a
// catch that passes exceptions to HandleControlException, so a failing handler does not unwind
// into the caller. GetProperties lists each control's published properties for the form reader and
// writer, which create the controls through the factories that RegisterControlClasses enters.
// Events that setters would raise are held back while Loading() is true.
const std::vector<std::string> kBevelNames = {"bvNone", "bvLowered", "bvRaised", "bvSpace"};
// In these tables a name's position has to equal its enumerator's integer value, because the
// accessors given to EnumProp cast the enum to int and back. csDropDownList, for example, stands
// for value 2.
const std::vector<std::string> kComboStyleNames = {"csDropDown", "csSimple", "csDropDownList"};
const std::vector<std::string> kScrollNames = {"ssNone", "ssHorizontal", "ssVertical", "ssBoth"};

// The user clicked or chose on a control that takes the focus: ignored
// unless the control is usable; on a shown form a tab stop gets the focus
// first (as a mouse click gives it), then `act` runs; an exception from
// either goes to the application's handler.
template <class Act>
void UserAction(TWinControl& control, const Act& act) {
  if (!control.IsUsable()) return;
  try {
    // The focus moves before act runs, so an OnClick or OnChange handler already finds this
    // control active. If SetActiveControl throws, act is not run at all.
    if (TCustomForm* f = control.Form(); f && f->Visible() && control.TabStop())
      f->SetActiveControl(&control);
    act();
  } catch (...) {
    HandleControlException(&control);
  }
}

}  // namespace

// --- TPanel, TLabel, TImage -------------------------------------------------------------

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner) {}

// Reported as a Bounds change, as TMemo does for its scroll bars and word wrap. Setting the
// current value again notifies nobody.
void TPanel::SetBevelOuter(TBevelCut Value) {
  if (Value == bevelOuter_) return;
  bevelOuter_ = Value;
  Notify(TControlChange::Bounds);
}

// The order of the calls is the order in which WriteComponent writes the lines. The accessors
// capture this, so the list must not be used after the panel is gone.
void TPanel::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  props.push_back(EnumProp(
      "BevelOuter", kBevelNames, [this] { return static_cast<int>(bevelOuter_); },
      [this](int v) { SetBevelOuter(static_cast<TBevelCut>(v)); }));
  CaptionProp(props);
  ColorFontProps(props);
  TabProps(props);
}

void TLabel::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  CaptionProp(props);
  ColorFontProps(props);
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner) {
  // Edits made inside the picture object do not pass through a setter of TImage, so this hook
  // turns them into the same Picture notification that SetTransparent sends.
  picture_.OnChange = [this] { Notify(TControlChange::Picture); };
}

void TImage::SetTransparent(bool Value) {
  if (Value == transparent_) return;
  transparent_ = Value;
  Notify(TControlChange::Picture);
}

void TImage::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  props.push_back(BoolProp(
      "Transparent", [this] { return transparent_; }, [this](bool v) { SetTransparent(v); }));
  props.push_back(BoolProp(
      "Visible", [this] { return Visible(); }, [this](bool v) { SetVisible(v); }));
}

// --- TButton, TCheckBox -----------------------------------------------------------------------

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner) { SetTabStopDefault(true); }

void TButton::UserClick() {
  UserAction(*this, [this] { Click(); });
}

void TButton::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  CaptionProp(props);
  ColorFontProps(props);
  TabProps(props);
  props.push_back(EventProp("OnClick", OnClick));
}

TCheckBox::TCheckBox(TComponent* AOwner) : TWinControl(AOwner) { SetTabStopDefault(true); }

// Click runs for a change from code as well as for one by the user, since UserClick comes through
// here too. Reading a stored form must not raise OnClick, hence the Loading() test; the view is
// still notified in that case.
void TCheckBox::SetChecked(bool Value) {
  if (Value == checked_) return;
  checked_ = Value;
  Notify(TControlChange::Checked);
  if (!Loading()) Click();
}

void TCheckBox::UserClick() {
  UserAction(*this, [this] { SetChecked(!checked_); });
}

void TCheckBox::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  CaptionProp(props);
  props.push_back(BoolProp(
      "Checked", [this] { return checked_; }, [this](bool v) { SetChecked(v); }));
  ColorFontProps(props);
  TabProps(props);
  props.push_back(EventProp("OnClick", OnClick));
}

// --- TComboBox -----------------------------------------------------------------------------------

void TComboBoxStrings::Changed() { box_.ItemsChanged(); }

void TComboBoxStrings::Clear() {
  // Emptying the list also drops the selection, as the platform's list
  // does, even when it was empty already.
  box_.itemIndex_ = -1;
  // An empty list goes straight to ItemsChanged, so text_ is cleared and the view is told in this
  // case as well.
  if (Count() == 0) {
    box_.ItemsChanged();
    return;
  }
  TStrings::Clear();
}

// Keeps the selection on the same item rather than on the same row. With item 2 selected,
// Delete(0) makes the index 1, while Delete(2) leaves nothing selected. The index is corrected
// before the base call so that ItemsChanged, when it runs, reads text_ from the right row. A bad
// Index changes nothing here and is left to TStrings::Delete.
void TComboBoxStrings::Delete(int Index) {
  if (Index >= 0 && Index < Count()) {
    if (Index == box_.itemIndex_) box_.itemIndex_ = -1;
    else if (Index < box_.itemIndex_) --box_.itemIndex_;
  }
  TStrings::Delete(Index);
}

// An insertion at or above the selected row pushes it down: with item 1 selected, Insert(1, S)
// makes the index 2. An index of -1 is below every valid Index and so stays as it is.
void TComboBoxStrings::Insert(int Index, const std::string& S) {
  if (Index >= 0 && Index <= Count() && box_.itemIndex_ >= Index) ++box_.itemIndex_;
  TStrings::Insert(Index, S);
}

void TComboBoxStrings::Assign(TPersistent* Source) {
  // Assigning the list to itself must keep the selection, so this test comes before the index is
  // dropped.
  if (Source == this) return;
  if (dynamic_cast<TStrings*>(Source)) box_.itemIndex_ = -1;
  TStrings::Assign(Source);
}

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner), items_(*this) {
  SetTabStopDefault(true);
}

// Runs after each change of the list. An index now past the end becomes -1, and text_ is read
// again because the selected row may hold another string.
void TComboBox::ItemsChanged() {
  if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
  text_ = itemIndex_ >= 0 ? items_[itemIndex_] : std::string();
  Notify(TControlChange::Items);
}

void TComboBox::SetStyle(TComboBoxStyle Value) { style_ = Value; }

void TComboBox::SetItemIndex(int Value) {
  // An index outside the list means no selection, so -1 and Count() have the same effect. OnChange
  // is not raised from here; that is left to UserSelect.
  if (Value < 0 || Value >= items_.Count()) Value = -1;
  if (Value == itemIndex_) return;
  itemIndex_ = Value;
  text_ = itemIndex_ >= 0 ? items_[itemIndex_] : std::string();
  Notify(TControlChange::ItemIndex);
}

const std::string& TComboBox::SelectedText() const { return text_; }

void TComboBox::UserSelect(int Index) {
  if (Index < 0 || Index >= items_.Count()) return;
  // OnChange runs even when the user picks the item already selected: SetItemIndex then returns
  // early, but the action goes on. An Index outside the list was refused above and does not clear
  // the selection.
  UserAction(*this, [this, Index] {
    SetItemIndex(Index);
    if (OnChange) OnChange(this);
  });
}

void TComboBox::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  props.push_back(EnumProp(
      "Style", kComboStyleNames, [this] { return static_cast<int>(style_); },
      [this](int v) { SetStyle(static_cast<TComboBoxStyle>(v)); }));
  ColorFontProps(props);
  props.push_back(ListProp(
      "Items", [this] { return items_.Items(); },
      [this](std::vector<std::string> v) { items_.SetItems(std::move(v)); }));
  TabProps(props);
  props.push_back(EventProp("OnChange", OnChange));
}

// --- Text controls
// ---------------------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* AOwner) : TWinControl(AOwner) {
  SetTabStopDefault(true);
  SetColor(clWindow);
}

// The single gate for OnChange in edits and memos; text set while a form is being loaded passes
// silently.
void TCustomEdit::Change() {
  if (OnChange && !Loading()) OnChange(this);
}

void TCustomEdit::SetText(const std::string& Value) {
  // Compares the stored text before and after, not Value, so OnChange follows only a real
  // difference in what the base setter stored.
  const std::string before = text_;
  TControl::SetText(Value);
  if (text_ != before) Change();
}

// Returns the key as it stands after the handler; UserKeyPress drops the key when the result is 0.
char TCustomEdit::KeyPress(char Key) {
  if (OnKeyPress) OnKeyPress(this, Key);
  return Key;
}

void TCustomEdit::ApplyKey(char Key) {
  // The cast keeps bytes from 0x80 up typable: as a signed char, 0xE9 would be -23 and fall among
  // the ignored control codes.
  const auto b = static_cast<unsigned char>(Key);
  if (b == 8) {
    // Backspace in an empty text changes nothing, so neither Notify nor OnChange follows.
    if (text_.empty()) return;
    text_.pop_back();
  } else if (b >= 32) {
    text_ += Key;
  } else {
    return;
  }
  Notify(TControlChange::Text);
  Change();
}

void TCustomEdit::UserKeyPress(char Key) {
  if (!IsUsable()) return;
  try {
    const char k = KeyPress(Key);
    if (k != 0) ApplyKey(k);
  } catch (...) {
    HandleControlException(this);
  }
}

void TCustomEdit::UserType(std::string_view Keys) {
  // Each byte passes the usability test and OnKeyPress by itself, so a handler that disables the
  // control stops the rest, while an exception costs only its own key.
  for (char k : Keys) UserKeyPress(k);
}

// Takes over a whole new text from the user's side. Unlike ApplyKey it sends no Notify and only
// raises OnChange. The cut at the zero comes first, so the comparison is with what would really be
// stored.
void TCustomEdit::UserSetText(const std::string& Value) {
  std::string v = CutAtZero(Value);
  if (v == text_) return;
  text_ = std::move(v);
  try {
    Change();
  } catch (...) {
    HandleControlException(this);
  }
}

TEdit::TEdit(TComponent* AOwner) : TCustomEdit(AOwner) {}

void TEdit::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  ColorFontProps(props);
  TextProp(props);
  TabProps(props);
  props.push_back(EventProp("OnChange", OnChange));
  props.push_back(EventProp("OnKeyPress", OnKeyPress));
}

TMemo::TMemo(TComponent* AOwner)
    : TCustomEdit(AOwner), scrollbackMost_(kScrollbackMost), scrollbackKeep_(kScrollbackKeep) {}

void TMemo::SetScrollback(std::size_t Most, std::size_t Keep) {
  scrollbackMost_ = Most;
  // Keep may not exceed Most, or a cut would be asked to retain more than the bound allows: Most
  // 1000 with Keep 5000 gives 1000 for both. Text already held is not trimmed until the next
  // AppendText.
  scrollbackKeep_ = std::min(Keep, Most);
}

void TMemo::AppendText(std::string_view Chunk) {
  const auto z = Chunk.find('\0');
  if (z != std::string_view::npos) Chunk = Chunk.substr(0, z);
  if (Chunk.empty()) return;
  // The buffer grows to the bound and a little more, never far past it.
  const std::size_t need = text_.size() + Chunk.size();
  // Doubling keeps many small appends cheap, and the cap stops it near the bound. With a bound of
  // 1000000 and a capacity of 900000, the result is 1065536 and not 1800000; a larger need still
  // wins. Chunk must not point into text_, because reserve can move the buffer before append reads
  // it.
  if (need > text_.capacity())
    text_.reserve(std::max(need, std::min(2 * text_.capacity(), scrollbackMost_ + 64 * 1024)));
  text_.append(Chunk);
  IControlView* view = View();
  // Below the bound nothing is cut (and nothing is made to ask the view).
  if (text_.size() > scrollbackMost_)
    if (const std::size_t cut =
            ScrollbackCut(text_, scrollbackMost_, scrollbackKeep_,
                          view ? std::function<std::size_t(std::size_t)>(
                                     [view](std::size_t at) { return view->RowStartFrom(at); })
                               : nullptr)) {
      // The view is told before the erase, while the text still holds the part that goes. A cut of
      // 0 skips both steps.
      if (view) view->TextCutting(cut);
      text_.erase(0, cut);
    }
  if (view) view->TextAppended(Chunk);
  Change();
}

void TMemo::ApplyKey(char Key) {
  // Read-only stops typed keys only; AppendText and SetText still work. OnKeyPress has already run
  // by then, as UserKeyPress calls it first.
  if (readOnly_) return;
  // The base version ignores codes below 32 other than backspace, so Return is handled here,
  // stored as the CR+LF pair that the Lines property splits at.
  if (Key == '\r') {
    text_ += "\r\n";
    Notify(TControlChange::Text);
    Change();
    return;
  }
  TCustomEdit::ApplyKey(Key);
}

void TMemo::SetScrollBars(TScrollStyle Value) {
  if (Value == scrollBars_) return;
  scrollBars_ = Value;
  Notify(TControlChange::Bounds);
}

void TMemo::SetWordWrap(bool Value) {
  if (Value == wordWrap_) return;
  wordWrap_ = Value;
  Notify(TControlChange::Bounds);
}

void TMemo::SetReadOnly(bool Value) { readOnly_ = Value; }

void TMemo::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  ColorFontProps(props);
  // The text as lines, CR+LF between them, as a memo stores it.
  props.push_back(Stored(ListProp(
                             "Lines",
                             [this] {
                               // "a\r\nb" gives "a" from offset 0 and "b" from offset 3. A text
                               // ending in CR+LF yields a last empty line, which restores the
                               // ending when the lines are joined again. An empty text would yield
                               // one empty line, so the condition below keeps it from being
                               // stored.
                               std::vector<std::string> lines;
                               std::size_t start = 0;
                               for (;;) {
                                 const auto at = text_.find("\r\n", start);
                                 lines.push_back(text_.substr(start, at == std::string::npos
                                                                         ? std::string::npos
                                                                         : at - start));
                                 if (at == std::string::npos) break;
                                 start = at + 2;
                               }
                               return lines;
                             },
                             [this](std::vector<std::string> lines) {
                               std::string t;
                               // The separator goes before every line but the first, so no CR+LF
                               // is added at the end.
                               for (std::size_t i = 0; i < lines.size(); ++i)
                                 t += (i ? "\r\n" : "") + lines[i];
                               SetText(t);
                             }),
                         [this] { return !text_.empty(); }));
  props.push_back(BoolProp(
      "ReadOnly", [this] { return readOnly_; }, [this](bool v) { SetReadOnly(v); }));
  props.push_back(EnumProp(
      "ScrollBars", kScrollNames, [this] { return static_cast<int>(scrollBars_); },
      [this](int v) { SetScrollBars(static_cast<TScrollStyle>(v)); }));
  props.push_back(BoolProp(
      "WordWrap", [this] { return wordWrap_; }, [this](bool v) { SetWordWrap(v); }));
  TabProps(props);
  props.push_back(EventProp("OnChange", OnChange));
  props.push_back(EventProp("OnKeyPress", OnKeyPress));
}

// --- Registration -------------------------------------------------------------------------------

void RegisterControlClasses() {
  // The static initializer runs once however often this is called, so repeated calls do not
  // overwrite a factory registered later under one of these names. Each factory passes its owner
  // on, which may be null.
  static const bool done = [] {
    RegisterComponentClass("TPanel", [](TComponent* o) { return new TPanel(o); });
    RegisterComponentClass("TLabel", [](TComponent* o) { return new TLabel(o); });
    RegisterComponentClass("TImage", [](TComponent* o) { return new TImage(o); });
    RegisterComponentClass("TButton", [](TComponent* o) { return new TButton(o); });
    RegisterComponentClass("TCheckBox", [](TComponent* o) { return new TCheckBox(o); });
    RegisterComponentClass("TComboBox", [](TComponent* o) { return new TComboBox(o); });
    RegisterComponentClass("TEdit", [](TComponent* o) { return new TEdit(o); });
    RegisterComponentClass("TMemo", [](TComponent* o) { return new TMemo(o); });
    return true;
  }();
  (void)done;
}

}  // namespace zyvarn
