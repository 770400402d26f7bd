// Shared between graphics.cpp and its platform halves.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "graphics.h"

namespace zyvarn {

// Looks a resource up in the tables given to RegisterResourceTable.
std::optional<std::span<const std::uint8_t>> FindRegisteredResource(TResourceType type,
                                                                    const std::string& name);

}  // namespace zyvarn
