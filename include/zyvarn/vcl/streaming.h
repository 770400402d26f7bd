// Stored form descriptions: published properties to and from text.
//
// Format
//   object Zyvarn1: TZyvarn
//     BaudRate = br9600
//     Port = 'COM2'
//     Timeouts.ReadInterval = -1
//     OnRxChar = Zyvarn1RxChar
//     object Child: TChildClass      (components stored inside this one)
//       ...
//     end
//   end
// One "Name = value" per line. Values: integers (-12), identifiers
// (enumeration members, True/False, method names), strings ('it''s', with
// #nn for a byte outside printable ASCII: 'a'#0'b'), sets ([lsCTS, lsDSR])
// and string lists (('one' 'two')). Blank lines and lines starting with //
// are skipped.
//
// Storing writes each object's published properties in their declared order
// (a class property's own properties as "Prop.Sub"), skipping those that say
// they are not stored (an unassigned handler), then its children.
//
// Loading reads the whole text first, then checks every line against the
// objects it names (unknown property, malformed or out-of-range value,
// unknown class or method) without changing anything, and only then applies
// the values through the setters and creates the children. An error names
// its line: "Form description line 7: unknown property 'Foo' of TZyvarn".
//
// Limits: objects nest at most kMaxObjectNesting deep, the outer one
// counting as the first, so that no description can run the reader (or the
// objects it builds) out of stack; a deeper object is refused at its line.
// Every child is owned by the root, so the names of all children, at any
// depth, are checked against each other and against the components the root
// already owns, before anything is applied.
//
// Thread safety: main thread only, like the components it reads and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zyvarn/vcl/classes.h>

namespace zyvarn {

inline constexpr int kMaxObjectNesting = 64;

struct TValue {
  enum class Kind { Integer, Ident, String, Set, List };
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::string text;                // Ident or String
  std::vector<std::string> items;  // Set members or List strings
};

struct TStreamContext {
  TComponent* root = nullptr;  // whose methods handlers bind to
};

struct TPropInfo {
  std::string name;
  // The stored value, or none when the property is not stored.
  std::function<std::optional<TValue>(const TStreamContext&)> get;
  // Checks the value (apply = false) or sets it through the setter (true);
  // raises EReadError (without line) for a value that does not fit.
  std::function<void(const TValue&, const TStreamContext&, bool apply)> set;
  // A class property: its own properties are stored as "name.sub".
  TPersistent* sub = nullptr;
};

// Property builders for the common kinds.
// A value `check` refuses (ThrowValueError) is refused while checking, so
// a description holding it applies nothing.
TPropInfo IntProp(std::string name, std::function<std::int32_t()> get,
                  std::function<void(std::int32_t)> set,
                  std::function<void(std::int32_t)> check = nullptr);
TPropInfo BoolProp(std::string name, std::function<bool()> get, std::function<void(bool)> set);
TPropInfo StringProp(std::string name, std::function<std::string()> get,
                     std::function<void(const std::string&)> set);
// Enumerations by member name; names[i] is member i.
TPropInfo EnumProp(std::string name, std::vector<std::string> names, std::function<int()> get,
                   std::function<void(int)> set);
// Sets of up to eight members, by member names.
TPropInfo SetProp(std::string name, std::vector<std::string> names,
                  std::function<std::uint8_t()> get, std::function<void(std::uint8_t)> set);
TPropInfo ListProp(std::string name, std::function<std::vector<std::string>()> get,
                   std::function<void(std::vector<std::string>)> set);
TPropInfo ClassProp(std::string name, TPersistent* sub);

// A handler slot, stored by the name of its method in the root's published
// method table; written only when assigned.
template <class... A>
TPropInfo EventProp(std::string name, TEvent<A...>& slot);

// Classes a description may create as children (unless the root makes the
// class itself: TComponent::MakeChild).
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterComponentClass(const std::string& className, TComponentFactory factory);

// The description of a component and its children.
std::string WriteComponent(TComponent& component);
// Reads a description into root (whose class must match the outer object);
// children are created with root as owner, by root's MakeChild or else by
// their registered class.
void ReadComponent(TComponent& root, std::string_view text);

// Helpers exposed for the event template.
const TMethodEntry* FindPublishedMethod(const TComponent* root, const std::string& name);
const TMethodEntry* FindPublishedMethodByCode(const TComponent* root, TGenericCode code);
[[noreturn]] void ThrowValueError(const std::string& what);

template <class... A>
TPropInfo EventProp(std::string name, TEvent<A...>& slot) {
  TPropInfo p;
  p.name = std::move(name);
  TEvent<A...>* s = &slot;
  p.get = [s](const TStreamContext& ctx) -> std::optional<TValue> {
    if (!s->Assigned()) return std::nullopt;
    const TMethodEntry* m =
        s->Data() == ctx.root && s->CodePointer()
            ? FindPublishedMethodByCode(ctx.root, reinterpret_cast<TGenericCode>(s->CodePointer()))
            : nullptr;
    if (!m)
      throw EReadError("a handler that is not a published method of the root cannot be stored");
    TValue v;
    v.kind = TValue::Kind::Ident;
    v.text = m->Name;
    return v;
  };
  p.set = [s](const TValue& v, const TStreamContext& ctx, bool apply) {
    if (v.kind != TValue::Kind::Ident) ThrowValueError("a method name is expected");
    const TMethodEntry* m = FindPublishedMethod(ctx.root, v.text);
    if (!m) ThrowValueError("unknown method '" + v.text + "'");
    if (*m->Type != typeid(TEvent<A...>))
      ThrowValueError("method '" + v.text + "' does not fit this event");
    if (apply) *s = TEvent<A...>(ctx.root, reinterpret_cast<typename TEvent<A...>::Code>(m->Code));
  };
  return p;
}

}  // namespace zyvarn
