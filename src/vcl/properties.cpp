// Published properties: the builders of typed properties (integers,
// booleans, strings, enumerations, sets, lists, class properties)
// and the published method tables.
#include <zyvarn/vcl/streaming.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "streaming_internal.h"

namespace zyvarn {

using streaming_detail::SameText;

namespace {

// Marks the text as a name, not as string data: the setter of EnumProp takes only this kind, and
// the setter of StringProp refuses it.
TValue Ident(std::string s) {
  TValue v;
  v.kind = TValue::Kind::Ident;
  v.text = std::move(s);
  return v;
}

// Compares with SameText and returns the position of the first match, so of two equal names only
// the earlier can be found; -1 when there is none.
int IndexOfName(const std::vector<std::string>& names, const std::string& s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], s)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// --- Property builders -------------------------------------------------------------------------

void ThrowValueError(const std::string& what) { throw EReadError(what); }

// The lambdas hold copies of get, set and check, so they stay callable after this returns;
// whatever those functions refer to must live as long as the TPropInfo is used. An empty check is
// allowed.
TPropInfo IntProp(std::string name, std::function<std::int32_t()> get,
                  std::function<void(std::int32_t)> set, std::function<void(std::int32_t)> check) {
  TPropInfo p;
  p.name = std::move(name);
  p.get = [get](const TStreamContext&) -> std::optional<TValue> {
    TValue v;
    // The kind is left at TValue's default, which has to be Integer for the value to pass the
    // setter's own test.
    v.integer = get();
    return v;
  };
  p.set = [set, check](const TValue& v, const TStreamContext&, bool apply) {
    if (v.kind != TValue::Kind::Integer) ThrowValueError("an integer is expected");
    // Tested before the cast, which would otherwise wrap: 2147483648 would become -2147483648.
    if (v.integer < std::numeric_limits<std::int32_t>::min() ||
        v.integer > std::numeric_limits<std::int32_t>::max())
      ThrowValueError("the integer is out of range");
    const auto value = static_cast<std::int32_t>(v.integer);
    // Runs even when apply is false, so a trial pass reports the same errors as a real one without
    // changing the property.
    if (check) check(value);
    if (apply) set(value);
  };
  return p;
}

// The order of the names matters: False is at position 0 and True at 1, the numbers the two
// lambdas convert to and from.
TPropInfo BoolProp(std::string name, std::function<bool()> get, std::function<void(bool)> set) {
  return EnumProp(
      std::move(name), {"False", "True"}, [get] { return get() ? 1 : 0; },
      [set](int v) { set(v != 0); });
}

TPropInfo StringProp(std::string name, std::function<std::string()> get,
                     std::function<void(const std::string&)> set) {
  TPropInfo p;
  p.name = std::move(name);
  p.get = [get](const TStreamContext&) -> std::optional<TValue> {
    TValue v;
    v.kind = TValue::Kind::String;
    v.text = get();
    return v;
  };
  p.set = [set](const TValue& v, const TStreamContext&, bool apply) {
    if (v.kind != TValue::Kind::String) ThrowValueError("a string is expected");
    if (apply) set(v.text);
  };
  return p;
}

// A value is its position in names, so the list must follow the enumeration from 0 without gaps.
// With {"False", "True"}, reading 1 gives True, and storing True calls set(1).
TPropInfo EnumProp(std::string name, std::vector<std::string> names, std::function<int()> get,
                   std::function<void(int)> set) {
  TPropInfo p;
  p.name = std::move(name);
  // One copy of the names for both halves: property lists are built often.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(names));
  p.get = [shared, get](const TStreamContext&) -> std::optional<TValue> {
    const auto& names = *shared;
    int i = get();
    // The negative test comes first, because the cast would turn -1 into a huge index.
    if (i < 0 || static_cast<std::size_t>(i) >= names.size())
      throw EReadError("value " + std::to_string(i) + " has no name");
    return Ident(names[static_cast<std::size_t>(i)]);
  };
  p.set = [shared, set](const TValue& v, const TStreamContext&, bool apply) {
    if (v.kind != TValue::Kind::Ident) ThrowValueError("a member name is expected");
    int i = IndexOfName(*shared, v.text);
    if (i < 0) ThrowValueError("'" + v.text + "' is not a member");
    if (apply) set(i);
  };
  return p;
}

// Bit i of the byte stands for names[i], which limits a set to eight named members.
TPropInfo SetProp(std::string name, std::vector<std::string> names,
                  std::function<std::uint8_t()> get, std::function<void(std::uint8_t)> set) {
  TPropInfo p;
  p.name = std::move(name);
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(names));
  p.get = [shared, get](const TStreamContext&) -> std::optional<TValue> {
    const auto& names = *shared;
    TValue v;
    v.kind = TValue::Kind::Set;
    std::uint8_t bits = get();
    // A bit with no name is left out without an error: with three names, bits 1 and 3 set (10)
    // give only names[1].
    for (std::size_t i = 0; i < names.size() && i < 8; ++i)
      if (bits & (1u << i)) v.items.push_back(names[i]);
    return v;
  };
  p.set = [shared, set](const TValue& v, const TStreamContext&, bool apply) {
    if (v.kind != TValue::Kind::Set) ThrowValueError("a set is expected");
    // Starting from 0 makes the stored set replace the old one, and an empty list clears it.
    // names[0] and names[2] give 1 | 4 = 5; a repeated member changes nothing.
    std::uint8_t bits = 0;
    for (const auto& m : v.items) {
      int i = IndexOfName(*shared, m);
      if (i < 0 || i >= 8) ThrowValueError("'" + m + "' is not a member");
      bits = static_cast<std::uint8_t>(bits | (1u << i));
    }
    // Reached only when every member was found, so one unknown name leaves the property untouched.
    if (apply) set(bits);
  };
  return p;
}

TPropInfo ListProp(std::string name, std::function<std::vector<std::string>()> get,
                   std::function<void(std::vector<std::string>)> set) {
  TPropInfo p;
  p.name = std::move(name);
  p.get = [get](const TStreamContext&) -> std::optional<TValue> {
    TValue v;
    v.kind = TValue::Kind::List;
    v.items = get();
    return v;
  };
  p.set = [set](const TValue& v, const TStreamContext&, bool apply) {
    if (v.kind != TValue::Kind::List) ThrowValueError("a list of strings is expected");
    if (apply) set(v.items);
  };
  return p;
}

// Sets neither get nor set: the value is the object behind sub, held by plain pointer, which must
// outlive the TPropInfo.
TPropInfo ClassProp(std::string name, TPersistent* sub) {
  TPropInfo p;
  p.name = std::move(name);
  p.sub = sub;
  return p;
}

// --- Method tables ----------------------------------------------------------------------------

const TMethodEntry* FindPublishedMethod(const TComponent* root, const std::string& name) {
  if (!root) return nullptr;
  for (const auto& m : root->MethodTable())
    if (SameText(m.Name, name)) return &m;
  return nullptr;
}

// The reverse of FindPublishedMethod, from code to entry. When several entries share one code, the
// first in the table is returned.
const TMethodEntry* FindPublishedMethodByCode(const TComponent* root, TGenericCode code) {
  if (!root) return nullptr;
  for (const auto& m : root->MethodTable())
    if (m.Code == code) return &m;
  return nullptr;
}

}  // namespace zyvarn
