// PortThread: a pthread with a stack of the port's size.
#include "port_thread.h"

#include <limits.h>

#include <algorithm>
#include <memory>

namespace zyvarn {

namespace {
void* Main(void* arg) {
  // From here the thread owns the function and destroys it once the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

PortThread::~PortThread() { Join(); }

bool PortThread::Start(std::size_t stackSize, std::function<void()> body, int* error) {
  auto* arg = new std::function<void()>(std::move(body));  // the thread's, once it exists
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    // A size under PTHREAD_STACK_MIN would be refused with EINVAL, so small requests are raised to
    // it.
    rc = pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN));
    if (rc == 0) rc = pthread_create(&handle_, &attr, &Main, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // Without a thread, Main never runs to free it.
    delete arg;
    if (error) *error = rc;
    return false;
  }
  started_ = true;
  return true;
}

void PortThread::Join() {
  // After Join or Detach the handle is spent, so the destructor's Join must stop here.
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

void PortThread::Detach() {
  if (!started_) return;
  pthread_detach(handle_);
  started_ = false;
}

}  // namespace zyvarn
