// The control base of the control model: TControl and TWinControl (place,
// state, parent and children, tab order, alignment).
#include "controls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "controls_internal.h"
#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

using controls_detail::CutAtZero;
using controls_detail::Stored;

namespace {

// Keeps the state of the controls and passes changes on to their views. A setter typically returns
// early when nothing changes, stores the value, notifies the view and, where the layout depends on
// it, has the parent realign its children. Colour and font run down the tree:
// ParentPropertyChanged makes each child call FollowParent, which takes the value only while the
// child still follows. SetParent is the way in and out of a parent, whose controls_ and tabList_
// are kept together by InsertControl and RemoveControl. During destruction notifications are held
// back.
const std::vector<std::string> kAlignNames = {"alNone", "alTop",   "alBottom",
                                              "alLeft", "alRight", "alClient"};

}  // namespace

// --- TControl ------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
  font_.OnChange = [this] {
    // A font copied from the parent still follows the parent; one changed
    // on its own no longer does.
    if (!syncingFont_) parentFont_ = false;
    ParentPropertyChanged(TControlChange::Font);
  };
  // A font that follows the parent counts as not stored.
  font_.IsStored = [this] { return !parentFont_; };
}

TControl::~TControl() {
  // The view goes before the control leaves its parent, so the steps that follow find no view to
  // call. Leaving the parent also takes the control out of the parent's lists, which the delete
  // loop in ~TWinControl relies on to end.
  BeginDestroy();
  ReleaseView();
  SetParent(nullptr);
}

// The ancestors are asked too, so a control inside a form that is being destroyed stops notifying
// its view before its own destructor starts.
bool TControl::Destroying() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (c->destroying_) return true;
  return false;
}

void TControl::SetView(std::unique_ptr<IControlView> view) { view_ = std::move(view); }

void TControl::ReleaseView() {
  // Reset first: a view being destroyed must not be called again.
  std::unique_ptr<IControlView> v = std::move(view_);
  v.reset();
}

void TControl::Notify(TControlChange what) {
  if (view_ && !Destroying()) view_->Changed(what);
}

void TControl::ParentPropertyChanged(TControlChange what) { Notify(what); }

void TControl::FollowParent() {
  if (!parent_) return;
  // The colour is stored directly, because SetColor would clear parentColor_ and the control would
  // stop following.
  if (parentColor_ && color_ != parent_->color_) {
    color_ = parent_->color_;
    ParentPropertyChanged(TControlChange::Color);
  }
  if (parentFont_) {
    // Assigning the font can fire OnChange, which clears parentFont_ unless this flag is set. The
    // flag is taken back on an exception as well, or later changes to the control's own font would
    // be mistaken for the parent's.
    syncingFont_ = true;
    try {
      font_.Assign(&parent_->font_);
    } catch (...) {
      syncingFont_ = false;
      throw;
    }
    syncingFont_ = false;
  }
}

void TControl::SetParent(TWinControl* AParent) {
  if (AParent == parent_) return;
  if (AParent == this) throw EInvalidOperation("A control cannot be its own parent");
  if (parent_) parent_->RemoveControl(this);
  parent_ = nullptr;
  if (AParent) {
    AParent->InsertControl(this);
    // Done once parent_ is set, since the colour and font are read from the new parent.
    FollowParent();
  }
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // A negative size is stored as 0: a width of -5 becomes 0, and repeating that call then counts
  // as no change.
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (ALeft == left_ && ATop == top_ && AWidth == width_ && AHeight == height_) return;
  left_ = ALeft;
  top_ = ATop;
  width_ = AWidth;
  height_ = AHeight;
  Notify(TControlChange::Bounds);
  // An aligned control does not keep a place given from outside; the parent lays it out again.
  // Realign sets align_ to alNone while it places a control, which stops this line from calling it
  // in a circle.
  if (parent_ && align_ != alNone) parent_->Realign();
}

void TControl::SetAlign(TAlign Value) {
  if (Value == align_) return;
  align_ = Value;
  // Needed for alNone as well: the control stays where it is, but its siblings take up the room it
  // held.
  if (parent_) parent_->Realign();
}

void TControl::SetEnabled(bool Value) {
  if (Value == enabled_) return;
  enabled_ = Value;
  Notify(TControlChange::Enabled);
}

void TControl::SetVisible(bool Value) {
  if (Value == visible_) return;
  visible_ = Value;
  Notify(TControlChange::Visible);
  if (parent_ && align_ != alNone) parent_->Realign();
}

// One disabled ancestor is enough to make the control unusable, the form included. Visibility is
// not asked of the topmost control, so a control without a parent needs only to be enabled.
bool TControl::IsUsable() const {
  for (const TControl* c = this; c; c = c->parent_) {
    if (!c->enabled_) return false;
    if (!c->visible_ && c->parent_) return false;  // the form's own visibility aside
  }
  return true;
}

void TControl::SetColor(TColor Value) {
  // A control that had this very colour from its parent still reports a change, because from now
  // on the colour is its own.
  const bool same = !parentColor_ && Value == color_;
  color_ = Value;
  parentColor_ = false;
  if (!same) ParentPropertyChanged(TControlChange::Color);
}

void TControl::SetParentColor(bool Value) {
  if (Value == parentColor_) return;
  parentColor_ = Value;
  // With Value false this leaves the colour alone: the control keeps the one it last took from the
  // parent.
  FollowParent();
}

void TControl::SetParentFont(bool Value) {
  if (Value == parentFont_) return;
  parentFont_ = Value;
  FollowParent();
}

void TControl::SetText(const std::string& Value) {
  // Cut before the comparison, so setting "ab", a zero byte and "cd" on a control that already
  // shows "ab" changes nothing and notifies no one.
  std::string v = CutAtZero(Value);
  if (v == text_) return;
  text_ = std::move(v);
  Notify(TControlChange::Text);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

// Differs from Click in two ways: an unusable control ignores the call, and an exception from the
// handler goes to the application's HandleException instead of to the caller.
void TControl::UserClick() {
  if (!IsUsable()) return;
  try {
    Click();
  } catch (...) {
    HandleControlException(this);
  }
}

void TControl::GetProperties(std::vector<TPropInfo>&) {}

void TControl::PlaceProps(std::vector<TPropInfo>& props) {
  props.push_back(IntProp(
      "Left", [this] { return left_; }, [this](std::int32_t v) { SetLeft(v); }));
  props.push_back(IntProp(
      "Top", [this] { return top_; }, [this](std::int32_t v) { SetTop(v); }));
  props.push_back(IntProp(
      "Width", [this] { return width_; }, [this](std::int32_t v) { SetWidth(v); }));
  props.push_back(IntProp(
      "Height", [this] { return height_; }, [this](std::int32_t v) { SetHeight(v); }));
  // The value passes to and from TAlign by a plain cast, so kAlignNames must stay in the order of
  // the enum.
  props.push_back(Stored(EnumProp(
                             "Align", kAlignNames, [this] { return static_cast<int>(align_); },
                             [this](int v) { SetAlign(static_cast<TAlign>(v)); }),
                         [this] { return align_ != alNone; }));
}

void TControl::CaptionProp(std::vector<TPropInfo>& props) {
  props.push_back(StringProp(
      "Caption", [this] { return text_; }, [this](const std::string& v) { SetText(v); }));
}

void TControl::TextProp(std::vector<TPropInfo>& props) {
  props.push_back(StringProp(
      "Text", [this] { return text_; }, [this](const std::string& v) { SetText(v); }));
}

void TControl::ColorFontProps(std::vector<TPropInfo>& props) {
  // Reading a stored Color goes through SetColor, which also ends following the parent; a control
  // that follows writes no Color at all.
  props.push_back(Stored(ColorProp(
                             "Color", [this] { return color_; }, [this](TColor v) { SetColor(v); }),
                         [this] { return !parentColor_; }));
  props.push_back(ClassProp("Font", &font_));
  props.push_back(Stored(
      BoolProp(
          "ParentFont", [this] { return parentFont_; }, [this](bool v) { SetParentFont(v); }),
      [this] { return !parentFont_; }));
  props.push_back(BoolProp(
      "Enabled", [this] { return enabled_; }, [this](bool v) { SetEnabled(v); }));
  props.push_back(BoolProp(
      "Visible", [this] { return visible_; }, [this](bool v) { SetVisible(v); }));
}

// --- TWinControl -----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
  // Children are deleted here, whoever owns them, while the lists they remove themselves from
  // still exist. Marking the destruction first keeps RemoveControl from realigning the remaining
  // children after each one.
  BeginDestroy();
  while (!controls_.empty()) delete controls_.back();
}

void TWinControl::InsertControl(TControl* c) {
  controls_.push_back(c);
  c->parent_ = this;
  // Only windowed children have a tab position, so it can differ from the position in controls_: a
  // plain TControl followed by a TWinControl gives the latter position 0.
  if (auto* w = dynamic_cast<TWinControl*>(c)) tabList_.push_back(w);
  if (c->align_ != alNone) Realign();
}

void TWinControl::RemoveControl(TControl* c) {
  LeaveFocus(c);
  controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), c), tabList_.end());
  c->parent_ = nullptr;
  if (c->align_ != alNone && !Destroying()) Realign();
}

void TWinControl::ParentPropertyChanged(TControlChange what) {
  // FollowParent calls this method again on a child that takes a new value, so a change runs down
  // each branch until it meets a control with a colour or font of its own.
  Notify(what);
  if (what == TControlChange::Color || what == TControlChange::Font)
    for (TControl* c : controls_) c->FollowParent();
}

int TWinControl::TabOrder() const {
  if (!parent_) return storedTabOrder_;
  const auto& list = parent_->tabList_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int Value) {
  storedTabOrder_ = Value;
  // While loading, siblings may still be to come, so the value is only stored; Loaded sorts the
  // list by the stored values.
  if (!parent_ || Loading()) return;
  auto& list = parent_->tabList_;
  const int count = static_cast<int>(list.size());
  // Out of range means last: among three controls both 7 and -1 become 2.
  if (Value < 0 || Value >= count) Value = count - 1;
  const int current = TabOrder();
  if (current == Value || current < 0) return;
  // Value is the position after removal. Moving A to 2 in A, B, C first leaves B, C and then gives
  // B, C, A.
  list.erase(list.begin() + current);
  list.insert(list.begin() + Value, this);
  parent_->Notify(TControlChange::TabOrder);
}

void TWinControl::SetEnabled(bool Value) {
  if (Value == Enabled()) return;
  TControl::SetEnabled(Value);
  // Clears the form's active control if it is this one or lies inside it. Disabling the form
  // itself therefore clears it too, unlike hiding the form.
  if (!Value) LeaveFocus(this);
}

void TWinControl::SetVisible(bool Value) {
  if (Value == Visible()) return;
  TControl::SetVisible(Value);
  // The form's own visibility leaves its focus where it is.
  if (!Value && parent_) LeaveFocus(this);
}

void TWinControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // Worked out before the base call overwrites the old size, and with the same lower limit of 0. A
  // mere move needs no realigning, as the children are laid out from this control's own corner.
  const bool resized = std::max(AWidth, 0) != Width() || std::max(AHeight, 0) != Height();
  TControl::SetBounds(ALeft, ATop, AWidth, AHeight);
  if (resized) Realign();
}

void TWinControl::Realign() {
  // Top-aligned controls stack from the top edge and bottom-aligned ones
  // from the bottom edge, in their order; left, right, then the client
  // control take what remains.
  //
  // The edges are summed in 64 bits: a few controls of the greatest size
  // already reach past what an int holds. A place beyond the int range is
  // held at its edge when it is given to the control.
  std::int64_t left = 0, top = 0, right = Width(), bottom = Height();
  auto place = [](TControl* c, std::int64_t l, std::int64_t t, std::int64_t w, std::int64_t h) {
    auto fit = [](std::int64_t v) {
      return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    };
    // Placing an aligned control must not realign this parent again.
    const TAlign a = c->align_;
    c->align_ = alNone;
    c->SetBounds(fit(l), fit(t), fit(w), fit(h));
    c->align_ = a;
  };
  // In a 200 by 100 parent, a top control 20 high gets (0, 0, 200, 20), a left one 50 wide gets
  // (0, 20, 50, 80), and the client gets (50, 20, 150, 80). The result depends on these passes,
  // not on whether the left control was added before the top one.
  for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
    for (TControl* c : controls_) {
      // A hidden control keeps its bounds and takes no room.
      if (c->align_ != pass || !c->visible_) continue;
      switch (pass) {
        case alTop:
          place(c, left, top, right - left, c->height_);
          top += c->height_;
          break;
        case alBottom:
          place(c, left, bottom - c->height_, right - left, c->height_);
          bottom -= c->height_;
          break;
        case alLeft:
          place(c, left, top, c->width_, bottom - top);
          left += c->width_;
          break;
        case alRight:
          place(c, right - c->width_, top, c->width_, bottom - top);
          right -= c->width_;
          break;
        // The client pass uses up nothing, so several client controls get the same rectangle. If
        // the edges have crossed, the negative size becomes 0 in SetBounds.
        default: place(c, left, top, right - left, bottom - top); break;
      }
    }
  }
}

void TWinControl::GetChildren(std::vector<TComponent*>& children) const {
  // Children that belong to some other owner are left out, so they are not listed as part of this
  // control.
  for (TControl* c : controls_)
    if (c->Owner() == Owner() || c->Owner() == this) children.push_back(c);
}

void TWinControl::ReadChild(TComponent* child) {
  if (auto* c = dynamic_cast<TControl*>(child)) c->SetParent(this);
}

void TWinControl::Loaded() {
  // The stored tab orders are positions in the final order; controls
  // without one keep their creation order after those that have one.
  std::stable_sort(tabList_.begin(), tabList_.end(), [](TWinControl* a, TWinControl* b) {
    // With stored orders -1, 1 and 0 for A, B and C the keys are INT32_MAX, 1 and 0, which gives
    // C, B, A.
    auto key = [](TWinControl* w) {
      return w->storedTabOrder_ < 0 ? INT32_MAX : w->storedTabOrder_;
    };
    return key(a) < key(b);
  });
  Realign();
}

void TWinControl::TabProps(std::vector<TPropInfo>& props) {
  props.push_back(IntProp(
      "TabOrder", [this] { return TabOrder(); }, [this](std::int32_t v) { SetTabOrder(v); }));
  props.push_back(BoolProp(
      "TabStop", [this] { return tabStop_; }, [this](bool v) { tabStop_ = v; }));
}

void TWinControl::GetProperties(std::vector<TPropInfo>& props) {
  PlaceProps(props);
  ColorFontProps(props);
  TabProps(props);
}

}  // namespace zyvarn
