// The class library's core: persistent objects, components and their names, string lists.
#include <zyvarn/vcl/classes.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace zyvarn {

namespace {
// Keeps the ownership tree and name index of components, the fallback chain for copying persistent
// objects, and the string lists. An owner holds its components in creation order and, beside that,
// a map from case-folded name to component; Insert, Remove and SetName keep the two in step, and
// FindComponent reads the map alone. Assign first asks the target, then hands over to the source's
// AssignTo, which by default ends in an EConvertError. The string lists alter their items first
// and call Changed afterwards.
bool IsIdent(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}
}  // namespace

// --- TPersistent -------------------------------------------------------------------

void TPersistent::Assign(TPersistent* Source) {
  if (Source) {
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

// End of the chain: the source cannot write itself into Dest either, so Dest raises the error and
// both class names appear in the message.
void TPersistent::AssignTo(TPersistent* Dest) { Dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* Source) {
  const std::string from = Source ? Source->ClassName() : "nil";
  throw EConvertError("Cannot assign a " + from + " to a " + ClassName());
}

void TPersistent::GetProperties(std::vector<TPropInfo>&) {}

// --- TComponent ----------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->Insert(this);
}

TComponent::~TComponent() {
  // Owned components go first, the last created first; each one takes itself
  // out of the list as it goes.
  while (!components_.empty()) delete components_.back();
  if (owner_) owner_->Remove(this);
}

void TComponent::Insert(TComponent* c) {
  components_.push_back(c);
  c->owner_ = this;
  if (!c->name_.empty()) names_.emplace(FoldName(c->name_), c);
}

void TComponent::Remove(TComponent* c) {
  // Searched from the end: the destructor frees the last one first, so
  // freeing many components stays linear.
  auto it = std::find(components_.rbegin(), components_.rend(), c);
  // A reverse iterator's base() points one past its element, so the step to next is needed to
  // erase c itself: for the last component, it.base() is end() and std::next(it).base() is end() -
  // 1.
  if (it != components_.rend()) components_.erase(std::next(it).base());
  if (!c->name_.empty()) {
    auto n = names_.find(FoldName(c->name_));
    // Insert's emplace leaves an earlier holder of the same folded name in place, so the entry is
    // erased only if it really points to c.
    if (n != names_.end() && n->second == c) names_.erase(n);
  }
  c->owner_ = nullptr;
}

void TComponent::SetName(const std::string& NewName) {
  if (NewName == name_) return;
  if (!NewName.empty() && !IsIdent(NewName))
    throw EComponentError("\"" + NewName + "\" is not a valid component name");
  if (owner_ && !NewName.empty()) {
    TComponent* holder = owner_->FindComponent(NewName);
    // Names that differ only in case share one key, so renaming Button1 to BUTTON1 finds this
    // component itself, which is allowed.
    if (holder && holder != this)
      throw EComponentError("A component named " + NewName + " already exists");
  }
  // The checks above come first, so a refused name changes nothing. The old key is erased before
  // the new one is set: in a change of case alone both are the same key, and the other order would
  // lose the entry.
  if (owner_) {
    if (!name_.empty()) owner_->names_.erase(FoldName(name_));
    if (!NewName.empty()) owner_->names_[FoldName(NewName)] = this;
  }
  name_ = NewName;
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  auto it = names_.find(FoldName(AName));
  return it == names_.end() ? nullptr : it->second;
}

std::string FoldName(const std::string& Name) {
  std::string key(Name);
  // The cast matters for bytes from 0x80 up: where char is signed they are negative, which tolower
  // does not accept.
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

void TComponent::GetChildren(std::vector<TComponent*>&) const {}
void TComponent::ReadChild(TComponent*) {}
TComponent* TComponent::MakeChild(const std::string&, TComponent*) { return nullptr; }

// --- TStrings --------------------------------------------------------------------------

int TStrings::IndexOf(const std::string& S) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (AnsiCompareText(items_[i], S) == 0) return static_cast<int>(i);
  return -1;
}

int TStrings::Add(const std::string& S) {
  items_.push_back(S);
  Changed();
  return Count() - 1;
}

void TStrings::Insert(int Index, const std::string& S) {
  // Index may equal Count(), which appends. With three items Insert takes 0 to 3, while Delete
  // takes 0 to 2.
  if (Index < 0 || Index > Count())
    throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  items_.insert(items_.begin() + Index, S);
  Changed();
}

void TStrings::Delete(int Index) {
  if (Index < 0 || Index >= Count())
    throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  items_.erase(items_.begin() + Index);
  Changed();
}

void TStrings::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

void TStrings::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  Changed();
}

void TStrings::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TStrings*>(Source)) {
    if (s != this) SetItems(s->items_);
    return;
  }
  TPersistent::Assign(Source);
}

void TStringList::Sort() {
  // std::sort is not stable, so items that compare equal may change places among themselves.
  std::sort(items_.begin(), items_.end(),
            [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
  Changed();
}

}  // namespace zyvarn
