// TComThread: the event monitor of an open TZyvarn.
//
// Principles of operation
//   Open creates one monitor as its last step; Close frees it. The monitor
//   tells the device which events to report, then loops: it starts an
//   overlapped WaitCommEvent and sleeps on [StopSignal, the wait's event].
//   When the device event wins, the batch of events it reports is
//   delivered as the component's SyncMethod says, read anew for each batch:
//     smThreadSync  DispatchDirect in the main thread (TThread::Synchronize);
//     smWindowSync  DispatchByMessage here: one WM_PORTEVENT per event, sent
//                   to the component's hidden window (NotifyWindowProc);
//     smNone        DispatchDirect here, in the monitor thread.
//   A batch goes out in a fixed order, errors first: error, receive,
//   transmit-empty, ring, CTS, DSR, RLSD, 80 %-full.
//
//   StopSignal is the lower index of the wait, so a stop that coincides
//   with a device event, or arrives during a delivery, ends the loop
//   without delivering that event. The loop also ends when the wait
//   fails, and when WaitCommEvent fails at once: the wait's event starts
//   signalled and a WaitCommEvent that fails does not reset it, so a loop
//   that went on after such a failure would turn at full speed forever
//   (after the device has gone away, for instance). A failed
//   GetOverlappedResult for a wait that really was pending drops only that
//   batch.
//
//   After the loop the monitor clears the device's event mask (which ends
//   the WaitCommEvent still pending) and discards both device queues. The
//   new mask only starts the end of the wait, which the device may finish
//   later from another thread (Wine does), writing into the wait's block:
//   the monitor waits, bounded, for the wait's event before the block and
//   the event may go. A wait that does not end (a device that refused the
//   mask) keeps both for the life of the process instead.
//   An exception from a delivery under smThreadSync or smNone ends the
//   thread instead, silently: it is kept as the thread's FatalException and
//   the port stays open without a monitor until Close.
//
// Releasing the two events: they belong to the monitor object, not to its
// loop. The destructor signals the stop, waits until the thread has ended,
// then closes the wait's event and StopSignal, in that order. So whichever
// way the thread ended (stop, failed wait, an exception, or before its
// loop began), both events are valid when the stop is signalled, and each
// is closed exactly once.
//
// Threads: the constructor and the destructor run in the main thread
// (Open, Close); the destructor serves a delivery the monitor is waiting to
// hand over, so closing cannot deadlock. Execute and the dispatchers run in
// the monitor thread. The monitor reads the component's Handle, SyncMethod,
// NotifyWindow and handler slots, none of which changes while open.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <zyvarn/vcl/threads.h>
#include <zyvarn/platform/wintypes.h>
#include <zyvarn/zyvarn.h>

namespace zyvarn {

// The message that carries one device event to the hidden window: wParam is
// its EV_ code, lParam 0.
constexpr UINT WM_PORTEVENT = WM_USER + 1;

class TComThread : public TThread {
 public:
  // Main thread. Creating an event or the thread may fail: EOSError.
  explicit TComThread(TZyvarn* AComponent);
  ~TComThread() override;
  const char* ClassName() const override { return "TComThread"; }

  // Any thread: asks the loop to end at its next wait.
  void SignalStop();
  // Any thread: whether the caller is inside one of this monitor's
  // deliveries, in the monitor thread itself or in the main thread running
  // one handed over by Synchronize.
  bool InDelivery() const;

 protected:
  void Execute() override;

 private:
  // The loop's overlapped wait: what the device writes when it completes.
  struct TWaitBlock {
    OVERLAPPED Overlapped;
    DWORD Mask;
  };
  // How long the end of the loop waits for the device to end the pending
  // wait after the new mask.
  static constexpr DWORD kWaitEndLimitMs = 5000;
  // The monitor's stack: 1 MiB, a Windows thread's default, whatever the
  // system's default is (8 MiB on most Linux systems), so that a process
  // can hold a thousand ports open in a 32-bit address space. Under
  // smNone the handlers run on it. Sanitizer builds take more per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kMonitorStack = std::size_t{8} << 20;
#else
  static constexpr std::size_t kMonitorStack = std::size_t{1} << 20;
#endif
  // A block the device still holds after its monitor has gone (the wait did
  // not end) is kept, with its event, for the life of the process, as the
  // device may still complete the wait into it.
  static void KeepForTheDevice(std::unique_ptr<TWaitBlock> block);

  void DispatchDirect();
  void DispatchByMessage();

  // The monitor's documented state, by its documented names.
  TZyvarn* Component;
  TPortEvents PendingEvents;
  HANDLE StopSignal = nullptr;
  // The loop's own state. The loop's overlapped wait and its event; made by Execute, released by
  // the destructor after the thread has ended.
  std::unique_ptr<TWaitBlock> wait_;
  HANDLE waitEvent_ = nullptr;
  std::atomic<std::thread::id> loopThread_{};  // set when Execute begins
  std::atomic<bool> deliveringInMain_{false};  // the main thread runs a handed-over delivery
};

}  // namespace zyvarn
