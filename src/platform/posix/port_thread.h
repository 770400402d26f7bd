// The threads of a port (the I/O thread, the modem watch): POSIX threads
// with a stack of a given size.
//
// A thread made by std::thread reserves the process's default stack, 8 MiB
// on most Linux systems, which is what limits how many ports a process can
// hold open: a 32-bit process runs out of address space before its 130th
// port. The port's threads run only the device layer's own code, whose
// frames are small and whose depth is fixed.
//
// Thread safety: Start, Join and Handle from the thread that owns it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zyvarn {

class PortThread {
 public:
  // Stack sizes of the port's threads; sanitizer builds take more per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kScale = 8;
#else
  static constexpr std::size_t kScale = 1;
#endif
  static constexpr std::size_t kIoStack = 256 * 1024 * kScale;
  static constexpr std::size_t kModemStack = 128 * 1024 * kScale;

  PortThread() = default;
  ~PortThread();  // joins a thread still running
  PortThread(const PortThread&) = delete;
  PortThread& operator=(const PortThread&) = delete;

  // Runs `body` on a new thread; false (errno-style code in *error) when
  // the system made none.
  bool Start(std::size_t stackSize, std::function<void()> body, int* error = nullptr);
  bool Running() const { return started_; }
  void Join();
  pthread_t Handle() const { return handle_; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace zyvarn
