// Shared between the property builders (properties.cpp) and the stored
// form description reader and writer (streaming.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "streaming.h"

namespace streaming_detail {

// Names compare as the platform compares identifiers: ASCII case ignored.
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

inline TValue Ident(std::string s) {
  TValue v;
  v.kind = TValue::Kind::Ident;
  v.text = std::move(s);
  return v;
}

inline int IndexOfName(const std::vector<std::string>& names, const std::string& s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], s)) return static_cast<int>(i);
  return -1;
}

}  // namespace streaming_detail
