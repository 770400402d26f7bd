// TComThread: the event monitor's loop and its deliveries, direct, handed to the main
// thread, or posted to the notification window.
#include "comthread.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <zyvarn/vcl/winuser_api.h>

namespace zyvarn {

namespace {
// The order of a batch, with the code each event carries as a message.
struct TDispatchEntry {
  TPortEvent Event;
  DWORD Code;
};
constexpr TDispatchEntry kDispatchOrder[] = {
    {peError, EV_ERR}, {peRxChar, EV_RXCHAR}, {peTxEmpty, EV_TXEMPTY}, {peRing, EV_RING},
    {peCTS, EV_CTS},   {peDSR, EV_DSR},       {peRLSD, EV_RLSD},       {peRx80Full, EV_RX80FULL},
};
}  // namespace

TComThread::TComThread(TZyvarn* AComponent) : TThread(true, kMonitorStack), Component(AComponent) {
  ICommServices& services = Component->Services();
  StopSignal = services.CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!StopSignal) throw EOSError(services.GetLastError());
  try {
    SetPriority(Component->MonitorPriority());
  } catch (...) {
    services.CloseHandle(StopSignal);
    throw;
  }
  // Not examined: a device that refuses the mask fails the first wait, and
  // the loop then ends.
  services.SetCommMask(Component->Handle(), EventsToMask(Component->WatchedEvents()));
  Resume();
}

TComThread::~TComThread() {
  SignalStop();
  Terminate();
  WaitFor();
  ICommServices& services = Component->Services();
  if (waitEvent_) services.CloseHandle(waitEvent_);
  services.CloseHandle(StopSignal);
}

void TComThread::SignalStop() {
  ICommServices& services = Component->Services();
  services.SetEvent(StopSignal);
  services.Sleep(0);
}

bool TComThread::InDelivery() const {
  return loopThread_.load() == std::this_thread::get_id() || deliveringInMain_;
}

void TComThread::Execute() {
  loopThread_.store(std::this_thread::get_id());
  ICommServices& services = Component->Services();
  wait_ = std::make_unique<TWaitBlock>();
  std::memset(wait_.get(), 0, sizeof *wait_);
  waitEvent_ = services.CreateEventA(nullptr, TRUE, TRUE, nullptr);
  OVERLAPPED& ov = wait_->Overlapped;
  ov.hEvent = waitEvent_;
  const HANDLE waitList[2] = {StopSignal, ov.hEvent};

  bool waitPending = false;  // the device holds ov and the mask
  DWORD r = WAIT_FAILED;
  do {
    if (services.WaitCommEvent(Component->Handle(), &wait_->Mask, &ov)) {
      waitPending = false;  // done at once; its event is signalled
    } else if (services.GetLastError() == ERROR_IO_PENDING) {
      waitPending = true;
    } else {
      break;  // the event stays signalled: going on would spin
    }
    r = services.WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) {
      waitPending = false;
      DWORD transferred = 0;
      if (services.GetOverlappedResult(Component->Handle(), &ov, &transferred, FALSE)) {
        PendingEvents = MaskToEvents(wait_->Mask);
        switch (Component->SyncMethod()) {
          case smThreadSync:
            Synchronize([this] {
              deliveringInMain_.store(true);
              struct TDone {
                std::atomic<bool>& flag;
                ~TDone() { flag.store(false); }
              } done{deliveringInMain_};
              DispatchDirect();
            });
            break;
          case smWindowSync: DispatchByMessage(); break;
          case smNone: DispatchDirect(); break;
        }
      }
    }
  } while (r == WAIT_OBJECT_0 + 1);

  // A new mask ends the pending wait; the queues' results are not examined.
  const BOOL maskCleared = services.SetCommMask(Component->Handle(), 0);
  services.PurgeComm(Component->Handle(), PURGE_TXCLEAR | PURGE_RXCLEAR);
  // The new mask only starts ending the wait: the device completes it when
  // it gets to it, from a thread of its own (Wine notices within its next
  // poll), writing the block and then signalling its event. Until that
  // signal the block and the event belong to the device. A device that
  // refused the mask may never end the wait, so it is not waited for; a
  // wait that does not end in time leaves both with the device for good.
  if (waitPending && services.WaitForSingleObject(waitEvent_, maskCleared ? kWaitEndLimitMs : 0) !=
                         WAIT_OBJECT_0) {
    KeepForTheDevice(std::move(wait_));
    waitEvent_ = nullptr;
  }
}

void TComThread::KeepForTheDevice(std::unique_ptr<TWaitBlock> block) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<TWaitBlock>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(block));
}

void TComThread::DispatchDirect() {
  for (const auto& entry : kDispatchOrder) {
    if (!PendingEvents.Contains(entry.Event)) continue;
    switch (entry.Event) {
      case peError: Component->NotifyError(); break;
      case peRxChar: Component->NotifyRxChar(); break;
      case peTxEmpty: Component->NotifyTxEmpty(); break;
      case peRing: Component->NotifyRing(); break;
      case peCTS: Component->NotifyCTSChange(); break;
      case peDSR: Component->NotifyDSRChange(); break;
      case peRLSD: Component->NotifyRLSDChange(); break;
      case peRx80Full: Component->NotifyRx80Full(); break;
    }
  }
}

void TComThread::DispatchByMessage() {
  for (const auto& entry : kDispatchOrder)
    if (PendingEvents.Contains(entry.Event))
      SendMessageA(Component->NotifyWindow(), WM_PORTEVENT, entry.Code, 0);
}

}  // namespace zyvarn
