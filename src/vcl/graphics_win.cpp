// Resources on Windows: the module's own resources, compiled from a .rc
// file (src/main/res/terminal.rc). FindResourceA compares names without
// regard to case, as LoadBitmapA does. Tables registered with
// RegisterResourceTable are searched when the module has no such resource.
#include <windows.h>

#include "graphics.h"
#include "graphics_internal.h"

namespace zyvarn {

std::optional<std::span<const std::uint8_t>> FindProgramResource(TResourceType type,
                                                                 const std::string& name) {
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC info = FindResourceA(module, name.c_str(), MAKEINTRESOURCEA(static_cast<int>(type)));
  if (info) {
    HGLOBAL loaded = LoadResource(module, info);
    const DWORD size = SizeofResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data) return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size);
  }
  return FindRegisteredResource(type, name);
}

}  // namespace zyvarn
