// Parks: where a thread sleeps until a word of some small object changes,
// for objects that are too many or too short-lived to carry a mutex and a
// condition variable each (a short lock, a handed-over call's end).
//
// A few mutex and condition-variable pairs serve every such object of the
// process, picked by the object's address. A pair may serve several
// objects, so whoever changes a word wakes every sleeper of its pair, and
// each looks at its own word again. The parks are never destroyed: an
// object may still be given back or raised by a thread that runs while
// static objects are torn down at exit.
//
// Private to the build (never installed): the device layer's kernel
// objects and the class library's main-thread queue use it.
//
// Thread safety: ParkOf may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zyvarn {

struct AddressPark {
  std::mutex mutex;
  std::condition_variable changed;
};

// The park of the object at `address`.
inline AddressPark& ParkOf(const void* address) {
  constexpr std::size_t kParks = 16;
  static AddressPark* const parks = new AddressPark[kParks];
  return parks[(reinterpret_cast<std::uintptr_t>(address) / alignof(std::max_align_t)) % kParks];
}

}  // namespace zyvarn
