// Shared between the property builders (properties.cpp) and the stored
// form description reader and writer (streaming.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

namespace streaming_detail {

// Names compare as the platform compares identifiers: ASCII case ignored.
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace streaming_detail

}  // namespace zyvarn
