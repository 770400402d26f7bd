#include "threads.h"

void TThread::Run() noexcept {
  try {
    Execute();
  } catch (...) {
    // Kept for whoever frees the thread; never shown.
    fatalException_ = std::current_exception();
  }
}
