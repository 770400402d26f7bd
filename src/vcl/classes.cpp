#include "classes.h"

#include <algorithm>
#include <cctype>

#include "streaming.h"

namespace {
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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
}

void TComponent::Remove(TComponent* c) {
  auto it = std::find(components_.begin(), components_.end(), c);
  if (it != components_.end()) components_.erase(it);
  c->owner_ = nullptr;
}

void TComponent::SetName(const std::string& NewName) {
  if (NewName == name_) return;
  if (!NewName.empty() && !IsIdent(NewName))
    throw EComponentError("\"" + NewName + "\" is not a valid component name");
  if (owner_ && !NewName.empty()) {
    for (TComponent* c : owner_->components_)
      if (c != this && SameText(c->name_, NewName))
        throw EComponentError("A component named " + NewName + " already exists");
  }
  name_ = NewName;
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, AName)) return c;
  return nullptr;
}

void TComponent::GetChildren(std::vector<TComponent*>&) const {}
void TComponent::ReadChild(TComponent*) {}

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
  if (Index < 0 || Index > Count()) throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  items_.insert(items_.begin() + Index, S);
  Changed();
}

void TStrings::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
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
  std::sort(items_.begin(), items_.end(),
            [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
  Changed();
}
