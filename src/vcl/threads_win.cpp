// The system thread under a TThread on Windows: created suspended
// (CreateThread, CREATE_SUSPENDED) and resumed once by Release.
#include <utility>

#include <zyvarn/platform/wintypes.h>

#include "system_thread.h"

namespace zyvarn {

namespace vcl_detail {

namespace {
constexpr int kPriorityOf[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                               THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                               THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                               THREAD_PRIORITY_TIME_CRITICAL};

DWORD WINAPI ThreadMain(LPVOID arg) {
  auto body = std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

class TWinThread final : public TSystemThread {
 public:
  TWinThread(HANDLE handle, DWORD id) : handle_(handle), id_(id) {}
  ~TWinThread() override {
    if (handle_) ::CloseHandle(handle_);
  }

  void Release() override { ::ResumeThread(handle_); }

  bool IsCurrent() const override { return ::GetCurrentThreadId() == id_; }

  void Join() override { ::WaitForSingleObject(handle_, INFINITE); }

  void Detach() override {
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }

  unsigned long SetPriority(TThreadPriority priority) override {
    return ::SetThreadPriority(handle_, kPriorityOf[priority]) ? 0 : ::GetLastError();
  }

 private:
  HANDLE handle_;
  const DWORD id_;
};
}  // namespace

std::unique_ptr<TSystemThread> TSystemThread::Start(std::function<void()> body,
                                                    std::size_t stackSize) {
  auto* arg = new std::function<void()>(std::move(body));  // the thread's, once it exists
  DWORD id = 0;
  // A given size is what the thread reserves; the system commits as it grows.
  HANDLE handle =
      ::CreateThread(nullptr, stackSize, &ThreadMain, arg,
                     CREATE_SUSPENDED | (stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0), &id);
  if (!handle) {
    const DWORD error = ::GetLastError();
    delete arg;
    throw EOSError(error);
  }
  return std::make_unique<TWinThread>(handle, id);
}

}  // namespace vcl_detail

}  // namespace zyvarn
