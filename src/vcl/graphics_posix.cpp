// Resources on systems without resources of their own: the program's
// resources are tables compiled into it (see src/main/CMakeLists.txt, which
// turns the files under src/main/res into such a table) and registered at
// start.
#include "graphics.h"
#include "graphics_internal.h"

namespace zyvarn {

std::optional<std::span<const std::uint8_t>> FindProgramResource(TResourceType type,
                                                                 const std::string& name) {
  return FindRegisteredResource(type, name);
}

}  // namespace zyvarn
