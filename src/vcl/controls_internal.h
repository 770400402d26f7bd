// Shared between the control base (controls.cpp) and the standard controls
// (standard_controls.cpp): helpers of the control model's stored
// properties.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

namespace controls_detail {

// A control's text ends at its first byte 0, as the platform's does.
inline std::string CutAtZero(std::string_view s) {
  const auto z = s.find('\0');
  return std::string(z == std::string_view::npos ? s : s.substr(0, z));
}

// A property written only when isStored() holds.
inline TPropInfo Stored(TPropInfo p, std::function<bool()> isStored) {
  auto get = p.get;
  p.get = [get, isStored](const TStreamContext& ctx) -> std::optional<TValue> {
    if (!isStored()) return std::nullopt;
    return get(ctx);
  };
  return p;
}

}  // namespace controls_detail

}  // namespace zyvarn
