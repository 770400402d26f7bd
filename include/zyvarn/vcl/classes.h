// The class library's core: objects, sets, method references, persistent
// objects, components and string lists.
//
// Principles of operation
//   - TSet<E> is a set of up to eight enumeration members in one byte,
//     member n being bit n.
//   - TEvent<A...> is a handler slot: a method bound to an object, called as
//     Handler(Sender, args...). A slot bound with Bind<&C::Method>(obj) can be
//     named in a stored form description, because the owning class lists the
//     method in its published method table; a slot may also hold a plain
//     callable (tests do this), which cannot be stored.
//   - TPersistent describes its published properties (TPropInfo, see
//     streaming.h) and copies itself with Assign/AssignTo.
//   - TComponent has an owner that frees it, a name unique among its owner's
//     components, and a component style. An owner keeps an index of its
//     components' names (case-folded), so naming, finding and loading stay
//     linear however many components it owns.
//
// Thread safety: none of these objects lock; they belong to the thread that
// created them (the application's main thread), unless a class says more.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <zyvarn/vcl/sysutils.h>

namespace zyvarn {

// A value a published property does not take (an ordinal outside its
// enumeration, for one); raised by the setter before anything is stored.
class EPropertyError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EPropertyError"; }
};

// --- Sets -----------------------------------------------------------------

template <class E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> members) {
    for (E m : members) bits_ = static_cast<std::uint8_t>(bits_ | Bit(m));
  }
  static constexpr TSet FromByte(std::uint8_t bits) {
    TSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr std::uint8_t Byte() const { return bits_; }
  constexpr bool Contains(E m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TSet& Include(E m) {
    bits_ = static_cast<std::uint8_t>(bits_ | Bit(m));
    return *this;
  }
  constexpr TSet& Exclude(E m) {
    bits_ = static_cast<std::uint8_t>(bits_ & ~Bit(m));
    return *this;
  }
  friend constexpr TSet operator+(TSet a, TSet b) { return FromByte(a.bits_ | b.bits_); }
  friend constexpr TSet operator-(TSet a, TSet b) { return FromByte(a.bits_ & ~b.bits_); }
  friend constexpr TSet operator*(TSet a, TSet b) { return FromByte(a.bits_ & b.bits_); }
  friend constexpr bool operator==(TSet a, TSet b) { return a.bits_ == b.bits_; }

 private:
  static constexpr std::uint8_t Bit(E m) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m));
  }
  std::uint8_t bits_ = 0;
};

// --- Objects and method references ----------------------------------------

class TObject;

using TGenericCode = void (*)();

// One published method of a class: what a stored description names.
struct TMethodEntry {
  const char* Name;
  const std::type_info* Type;  // the TEvent<...> the method fits
  TGenericCode Code;           // the event's thunk, type-erased
};

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
  // The methods a stored description may bind handlers to.
  virtual std::span<const TMethodEntry> MethodTable() const { return {}; }
};

template <class... A>
class TEvent {
 public:
  using Code = void (*)(TObject* data, TObject* sender, A... args);

  TEvent() = default;
  TEvent(std::nullptr_t) {}
  TEvent(TObject* data, Code code) : data_(data), code_(code) {}
  template <class F>
  requires(std::is_invocable_v<F&, TObject*, A...> && !std::is_same_v<std::decay_t<F>, TEvent> &&
           !std::is_same_v<std::decay_t<F>, std::nullptr_t>) TEvent(F f)
      : fn_(std::make_shared<std::function<void(TObject*, A...)>>(std::move(f))) {}

  bool Assigned() const { return code_ != nullptr || fn_ != nullptr; }
  explicit operator bool() const { return Assigned(); }
  void operator()(TObject* sender, A... args) const {
    if (code_) code_(data_, sender, args...);
    else if (fn_) (*fn_)(sender, args...);
  }
  TObject* Data() const { return data_; }
  Code CodePointer() const { return code_; }

 private:
  TObject* data_ = nullptr;
  Code code_ = nullptr;
  std::shared_ptr<std::function<void(TObject*, A...)>> fn_;
};

using TNotifyEvent = TEvent<>;

template <class M>
struct TMethodTraits;
template <class C, class... A>
struct TMethodTraits<void (C::*)(TObject*, A...)> {
  using Class = C;
  using Event = TEvent<A...>;
  template <auto M>
  static void Thunk(TObject* data, TObject* sender, A... args) {
    (static_cast<C*>(data)->*M)(sender, args...);
  }
};

// A handler slot bound to obj->*M.
template <auto M>
typename TMethodTraits<decltype(M)>::Event Bind(typename TMethodTraits<decltype(M)>::Class* obj) {
  using T = TMethodTraits<decltype(M)>;
  return typename T::Event(obj, &T::template Thunk<M>);
}

// An entry of a class's published method table.
template <auto M>
TMethodEntry PublishedMethod(const char* name) {
  using T = TMethodTraits<decltype(M)>;
  return {name, &typeid(typename T::Event), reinterpret_cast<TGenericCode>(&T::template Thunk<M>)};
}

// --- Persistent objects and components ----------------------------------------

struct TPropInfo;

class TPersistent : public TObject {
 public:
  const char* ClassName() const override { return "TPersistent"; }
  // Copies Source into this object; the base asks Source to AssignTo this.
  virtual void Assign(TPersistent* Source);
  // Appends the published properties in their stored order.
  virtual void GetProperties(std::vector<TPropInfo>& props);

 protected:
  virtual void AssignTo(TPersistent* Dest);
  // Raises the platform's standard assignment error.
  [[noreturn]] void AssignError(TPersistent* Source);
};

enum TComponentStyleItem : std::uint8_t {
  csInheritable,
  csCheckPropAvail,
  csSubComponent,
  csTransient
};
using TComponentStyle = TSet<TComponentStyleItem>;

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  const char* ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // A valid identifier, unique among the owner's components (case-insensitive).
  void SetName(const std::string& NewName);
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int Index) const {
    return components_.at(static_cast<std::size_t>(Index));
  }
  TComponent* FindComponent(const std::string& AName) const;
  TComponentStyle ComponentStyle() const { return componentStyle_; }

  // Streaming hooks: the components stored inside this one, in order; a
  // component read from inside this one; the end of loading.
  virtual void GetChildren(std::vector<TComponent*>& children) const;
  virtual void ReadChild(TComponent* child);
  virtual void Loaded() {}
  // Streaming hook of the component a description is read into (the
  // root): makes a child of class ClassName, owned by AOwner (the root; none
  // for the scratch object the reader checks the description on), for
  // every child at any depth. Null, as here, leaves the class to the
  // registered classes (RegisterComponentClass). The seam for a root that
  // makes some class its own way (a form handing its services to the
  // components it holds); no other reading sees it.
  virtual TComponent* MakeChild(const std::string& ClassName, TComponent* AOwner);

 protected:
  TComponentStyle componentStyle_{csInheritable};

 private:
  void Insert(TComponent* c);
  void Remove(TComponent* c);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  // The named ones among components_, by their name folded to lower case.
  std::unordered_map<std::string, TComponent*> names_;
};

// A name as the name index keys it: byte-wise lower case, which is the
// comparison component names use (SameText).
std::string FoldName(const std::string& Name);

// --- String lists ----------------------------------------------------------------

class TStrings : public TPersistent {
 public:
  const char* ClassName() const override { return "TStrings"; }
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int Index) const {
    return items_.at(static_cast<std::size_t>(Index));
  }
  const std::vector<std::string>& Items() const { return items_; }
  int IndexOf(const std::string& S) const;

  virtual int Add(const std::string& S);
  virtual void Insert(int Index, const std::string& S);
  virtual void Delete(int Index);
  virtual void Clear();
  // Copies the items of another string list.
  void Assign(TPersistent* Source) override;
  void SetItems(std::vector<std::string> items);

 protected:
  // Runs after every change; a control's item list tells its view here.
  virtual void Changed() {}
  std::vector<std::string> items_;
};

class TStringList : public TStrings {
 public:
  const char* ClassName() const override { return "TStringList"; }
  // Case-insensitive order of the user's locale (AnsiCompareText).
  void Sort();
};

}  // namespace zyvarn
