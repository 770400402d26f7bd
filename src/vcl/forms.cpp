// Forms and the controls' side of them (which form, loading, the focus),
// form creation, message boxes and the choice of view backend (forms.h).
#include "forms.h"

#include <exception>

#include "headless.h"
#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

namespace {

// Loads forms from their descriptions, tracks which control is active, and passes views and
// message boxes to the chosen backend. InitForm finds the resource, reads it with loading_ set,
// then binds the fields and runs OnCreate. Show has the views made once, makes the form visible
// and then picks a first active control if there is none. SetActiveControl and DefocusControl tell
// the view when the active control changes. The main form and backend are shared, unowned
// pointers; without a backend the headless one serves.
TCustomForm* g_mainForm = nullptr;
IViewBackend* g_backend = nullptr;

// The properties cast the enums to and from int, so these names and those of the border styles
// must stay in enum order.
const std::vector<std::string> kPositionNames = {
    "poDesigned",     "poDefault",       "poDefaultPosOnly", "poDefaultSizeOnly",
    "poScreenCenter", "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"};
const std::vector<std::string> kBorderStyleNames = {"bsNone",   "bsSingle",     "bsSizeable",
                                                    "bsDialog", "bsToolWindow", "bsSizeToolWin"};
const std::vector<std::string> kBorderIconNames = {"biSystemMenu", "biMinimize", "biMaximize",
                                                   "biHelp"};

// A control contains itself, so DefocusControl also acts when it is given the active control.
bool Contains(const TControl* outer, const TControl* inner) {
  for (const TControl* c = inner; c; c = c->Parent())
    if (c == outer) return true;
  return false;
}

// Depth first: each control is followed at once by those inside it. A panel P holding A and B,
// with C after the panel, gives P, A, B, C.
void AddTabOrder(const TWinControl* w, std::vector<TWinControl*>& out) {
  for (TWinControl* c : w->TabList()) {
    out.push_back(c);
    AddTabOrder(c, out);
  }
}

}  // namespace

void HandleControlException(TObject* Sender) { Application->HandleException(Sender); }

// Does not return: a null found reports a missing component, anything else one of the wrong class.
void RaiseMissingField(const TCustomForm& form, const std::string& name, const TComponent* found) {
  if (!found)
    throw EReadError(std::string("Form description of ") + form.ClassName() +
                     ": there is no component " + name);
  throw EReadError(std::string("Form description of ") + form.ClassName() + ": " + name + " is a " +
                   found->ClassName() + ", not the class of the form's field");
}

// --- The controls' side of their form: which form, loading, the focus ---------------

TCustomForm* TControl::Form() const {
  const TControl* c = this;
  while (c->parent_) c = c->parent_;
  // Null when the topmost control is not a form, as for a control that has no parent yet.
  return dynamic_cast<TCustomForm*>(const_cast<TControl*>(c));
}

bool TControl::Loading() const {
  if (auto* f = dynamic_cast<const TCustomForm*>(this)) return f->IsLoading();
  // Asked through the owner rather than the parent, so the answer also holds for a control not yet
  // placed in a parent.
  if (auto* f = dynamic_cast<const TCustomForm*>(Owner())) return f->IsLoading();
  return false;
}

bool TWinControl::CanFocus() const {
  TCustomForm* form = Form();
  if (!form) return false;
  // The walk stops short of the form, so a control can be made active while its form is still
  // hidden or disabled.
  for (const TControl* c = this; c && c != form; c = c->parent_)
    if (!c->visible_ || !c->enabled_) return false;
  return true;
}

bool TWinControl::Focused() const {
  TCustomForm* form = Form();
  return form && form->ActiveControl() == this;
}

void TWinControl::SetFocus() {
  TCustomForm* form = Form();
  if (!form || !CanFocus()) throw EInvalidOperation(kCannotFocusMessage);
  form->SetActiveControl(this);
  // On a hidden or disabled form the call throws, yet the control chosen above stays active, and a
  // later Show keeps it.
  if (!form->Visible() || !form->Enabled()) throw EInvalidOperation(kCannotFocusMessage);
}

void TWinControl::UserFocus() {
  TCustomForm* form = Form();
  // Unlike SetFocus, a request that cannot be met is quietly ignored.
  if (form && form != this && CanFocus()) form->SetActiveControl(this);
}

void TControl::LeaveFocus(TControl* Control) const {
  if (TCustomForm* f = Form()) f->DefocusControl(Control);
}

// --- TCustomForm -----------------------------------------------------------------

TCustomForm::TCustomForm(TComponent* AOwner) : TWinControl(AOwner) {
  visible_ = false;
  SetColor(clBtnFace);
}

TCustomForm::~TCustomForm() {
  BeginDestroy();
  if (g_mainForm == this) g_mainForm = nullptr;
  // Cleared without notifying, so deleting the components below finds no active control to take
  // the focus from.
  activeControl_ = nullptr;
  // The components go before the form's own view: their views live inside
  // it. The last created goes first, so a serial component is closed while
  // the controls its handlers touch still exist.
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
}

void TCustomForm::SetActiveControl(TWinControl* Control) {
  if (Control == activeControl_) return;
  // Null passes and clears the active control. A control of another form, the form itself, or one
  // that is hidden or disabled along its parents is refused before anything changes.
  if (Control && (Control == this || Control->Form() != this || !Control->CanFocus()))
    throw EInvalidOperation(kCannotFocusMessage);
  activeControl_ = Control;
  Notify(TControlChange::ActiveControl);
}

void TCustomForm::DefocusControl(TControl* Control) {
  if (activeControl_ && Contains(Control, activeControl_)) {
    // No other control is chosen in its place; the form has no active control until one is set.
    activeControl_ = nullptr;
    Notify(TControlChange::ActiveControl);
  }
}

std::vector<TWinControl*> TCustomForm::TabOrderList() const {
  std::vector<TWinControl*> out;
  AddTabOrder(this, out);
  return out;
}

TWinControl* TCustomForm::FindNextControl(TWinControl* Current, bool GoForward) const {
  const auto list = TabOrderList();
  if (list.empty()) return nullptr;
  const int count = static_cast<int>(list.size());
  int start = -1;
  for (int i = 0; i < count; ++i)
    if (list[static_cast<std::size_t>(i)] == Current) start = i;
  // A Current that is null or not in the list starts one step before the wanted end: with three
  // controls, forward starts at 2 and first tries 0, backward starts at 0 and first tries 2.
  if (start < 0) start = GoForward ? count - 1 : 0;
  int i = start;
  // The starting control is tried last, so the only control that can take the focus finds itself.
  // From 1 of three, forward tries 2, 0, then 1.
  do {
    i = GoForward ? (i + 1) % count : (i + count - 1) % count;
    TWinControl* c = list[static_cast<std::size_t>(i)];
    if (c->CanFocus() && c->TabStop()) return c;
  } while (i != start);
  return nullptr;
}

void TCustomForm::Show() {
  if (!viewsMade_) {
    // Set before the call, so a Show reached from inside CreateViews does not start making the
    // views again.
    viewsMade_ = true;
    ViewBackend().CreateViews(*this);
  }
  SetVisible(true);
  // An active control chosen before the form was shown is kept.
  if (!activeControl_)
    if (TWinControl* first = FindNextControl(nullptr, true)) SetActiveControl(first);
}

void TCustomForm::Hide() { SetVisible(false); }

void TCustomForm::Close() {
  // The main form stays up until the program destroys it; closing it ends
  // the application's loop.
  if (this == g_mainForm) Application->Terminate();
  else Hide();
}

void TCustomForm::UserTab(bool GoForward) {
  try {
    if (TWinControl* next = FindNextControl(activeControl_, GoForward)) SetActiveControl(next);
  } catch (...) {
    HandleControlException(this);
  }
}

void TCustomForm::UserClose() {
  try {
    Close();
  } catch (...) {
    HandleControlException(this);
  }
}

void TCustomForm::InitForm() {
  auto res = FindProgramResource(TResourceType::RCData, ClassName());
  if (!res) throw EReadError(std::string("Resource ") + ClassName() + " not found");
  // The description is a view of the resource's bytes, not a copy; res must live until the inner
  // InitForm returns.
  InitForm(std::string_view(reinterpret_cast<const char*>(res->data()), res->size()));
}

void TCustomForm::InitForm(std::string_view description) {
  RegisterControlClasses();
  loading_ = true;
  try {
    ReadComponent(*this, description);
  } catch (...) {
    loading_ = false;
    throw;
  }
  // Cleared before the fields are bound and OnCreate runs, so a handler that sets TabOrder moves
  // the control at once instead of just storing the number.
  loading_ = false;
  BindFields();
  DoCreate();
}

void TCustomForm::DoCreate() {
  if (!OnCreate) return;
  // Creation goes on after a failing OnCreate: the error box shows it.
  try {
    OnCreate(this);
  } catch (...) {
    HandleControlException(this);
  }
}

void TCustomForm::GetChildren(std::vector<TComponent*>& children) const {
  TWinControl::GetChildren(children);
  // The base call lists controls by their parent, so controls nested deeper appear under their own
  // parents. Components that are not controls have no parent and are added here from the form's
  // own list.
  for (int i = 0; i < ComponentCount(); ++i)
    if (!dynamic_cast<TControl*>(Components(i))) children.push_back(Components(i));
}

void TCustomForm::GetProperties(std::vector<TPropInfo>& props) {
  props.push_back(SetProp(
      "BorderIcons", kBorderIconNames, [this] { return borderIcons_.Byte(); },
      [this](std::uint8_t v) { borderIcons_ = TBorderIcons::FromByte(v); }));
  props.push_back(EnumProp(
      "BorderStyle", kBorderStyleNames, [this] { return static_cast<int>(borderStyle_); },
      [this](int v) { borderStyle_ = static_cast<TFormBorderStyle>(v); }));
  CaptionProp(props);
  props.push_back(IntProp(
      "ClientHeight", [this] { return ClientHeight(); },
      [this](std::int32_t v) { SetClientHeight(v); }));
  props.push_back(IntProp(
      "ClientWidth", [this] { return ClientWidth(); },
      [this](std::int32_t v) { SetClientWidth(v); }));
  props.push_back(ColorProp(
      "Color", [this] { return Color(); }, [this](TColor v) { SetColor(v); }));
  props.push_back(ClassProp("Font", Font()));
  props.push_back(EnumProp(
      "Position", kPositionNames, [this] { return static_cast<int>(position_); },
      [this](int v) { position_ = static_cast<TPosition>(v); }));
  props.push_back(EventProp("OnCreate", OnCreate));
  props.push_back(IntProp(
      "PixelsPerInch", [this] { return pixelsPerInch_; },
      [this](std::int32_t v) { pixelsPerInch_ = v; },
      [](std::int32_t v) {
        if (v <= 0) ThrowValueError("PixelsPerInch must be positive");
      }));
  props.push_back(IntProp(
      "TextHeight", [this] { return textHeight_; }, [this](std::int32_t v) { textHeight_ = v; },
      [](std::int32_t v) {
        if (v <= 0) ThrowValueError("TextHeight must be positive");
      }));
}

// --- The main form ------------------------------------------------------------------

TCustomForm* ApplicationMainForm() { return g_mainForm; }
void SetApplicationMainForm(TCustomForm* Form) { g_mainForm = Form; }

// --- Message boxes -------------------------------------------------------------------

std::string ErrorBoxText(const std::string& Message) {
  // Compared as byte codes: a Cyrillic last letter (0xC0 and up in
  // Windows-1251) gets its full stop too.
  if (!Message.empty() &&
      static_cast<unsigned char>(Message.back()) > static_cast<unsigned char>('.'))
    return Message + ".";
  // A last byte up to 0x2E, such as '.' or '!' (0x21), leaves the message as it is, as does empty
  // text; 'd' (0x64) gets a full stop.
  return Message;
}

TMessageBox ErrorBox(const std::string& Message) {
  TMessageBox box;
  box.Caption = Application->Title();
  box.Text = ErrorBoxText(Message);
  box.Icon = TMsgBoxIcon::Error;
  box.Buttons = {TMsgBoxButton::Ok};
  return box;
}

int ShowMessageBox(const TMessageBox& Box) { return ViewBackend().ShowMessageBox(Box); }

// --- Backends -------------------------------------------------------------------------

IViewBackend& ViewBackend() { return g_backend ? *g_backend : DefaultHeadlessBackend(); }

void SetViewBackend(IViewBackend* Backend) {
  // Only the pointer is kept, so the backend must outlive its use here; null goes back to the
  // headless one.
  g_backend = Backend;
  InstallErrorBox();
}

void InstallErrorBox() {
  // The hook looks up the backend each time an error is shown, so it holds no pointer to one that
  // has since been replaced.
  Application->SetShowExceptionHook(
      [](const Exception& E) { ShowMessageBox(ErrorBox(E.Message())); });
}

}  // namespace zyvarn
