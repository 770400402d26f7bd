// The device layer's threads: the one I/O loop of the process's ports
// (io_loop.h) and the modem watch of a port whose driver has modem lines
// (tty_port.h). POSIX threads with a stack of a given size.
//
// A thread made by std::thread reserves the process's default stack, 8 MiB
// on most Linux systems; one per port would limit how many ports a process
// can hold open (a 32-bit process would run out of address space before
// its 130th). These threads run only the device layer's own code, whose frames
// are small and whose depth is fixed.
//
// Thread safety: Start, Join, Detach and Handle from the thread that owns it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zyvarn {

class PortThread {
 public:
  // Stack sizes of the threads; sanitizer builds take more per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kScale = 8;
#else
  static constexpr std::size_t kScale = 1;
#endif
  static constexpr std::size_t kIoStack = 256 * 1024 * kScale;  // the I/O loop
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
  // Lets the thread run on alone; it is never joined. For a thread that
  // must end itself.
  void Detach();
  pthread_t Handle() const { return handle_; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace zyvarn
