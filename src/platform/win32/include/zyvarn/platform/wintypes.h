// Win32 types and constants: on Windows they are the system's own.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

static_assert(sizeof(DCB) == 28, "DCB must keep its documented 28-byte layout");

#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD)0x00000103L)
#endif

// The names are the system's, global; the namespace is there so that code
// may say `using namespace zyvarn::win32;` on every platform.
namespace zyvarn::win32 {}

namespace zyvarn {
using namespace win32;
}  // namespace zyvarn
