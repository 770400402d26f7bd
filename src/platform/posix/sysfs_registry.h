// The registry view of POSIX systems (see registry_posix.cpp), made over a
// given sysfs root. DefaultRegistry() is the one over "/sys"; tests make
// their own over a tree in a temporary folder.
//
// Thread safety: every call of the returned registry may be made from any
// thread.
#pragma once

#include <memory>
#include <string>

#include <zyvarn/platform/registry.h>

namespace zyvarn {

std::unique_ptr<IRegistry> NewSysfsRegistry(std::string sysfsRoot);

}  // namespace zyvarn
