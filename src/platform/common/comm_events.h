// The rules of a port's overlapped events (SetCommMask, WaitCommEvent), kept
// in one place for every device that is not kernel32: the posix ports and
// the simulated device.
//
// Principles of operation
//   A port has an event mask, at most one pending WaitCommEvent, and a
//   history: the events of the mask that came while no wait was pending.
//   - An event outside the mask is dropped. One inside it ends the pending
//     wait with it, or joins the history.
//   - A WaitCommEvent that finds history ends at once with it (and takes
//     it); one without a mask, or while another is pending, is refused.
//   - A new mask ends the pending wait with no events and clears the
//     history. Input already queued when a mask asking for EV_RXCHAR is set
//     is reported by the next wait: a sender held back by a full queue
//     would otherwise never send the byte that makes it known.
//   - Input rising from `before` to `after` bytes is EV_RXCHAR, and
//     EV_RX80FULL when it crosses 80 % of the receive queue's size.
//
// Thread safety: none of its own; the port calls it under its own lock.
#pragma once

#include <cstddef>
#include <utility>

#include "common/kernel_objects.h"
#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

class CommEvents {
 public:
  DWORD Mask() const { return mask_; }
  bool WaitPending() const { return waitOv_ != nullptr; }
  const OVERLAPPED* PendingWait() const { return waitOv_; }
  // The pending wait's event, looked up when it began.
  const KernelObjects::RequestEvent& PendingWaitEvent() const { return waitEvent_; }
  // Whether the next WaitCommEvent would end at once with the history.
  bool HistoryPending() const { return (history_ & mask_) != 0; }

  // A new mask: the history goes; `queuedInput` bytes already queued are
  // reported by the next wait when the mask asks for EV_RXCHAR. Does not
  // end a pending wait: the caller ends it (EndWait with 0), now or later.
  void ChangeMask(DWORD mask, std::size_t queuedInput);

  enum class Start { kDone, kPending, kRefused };
  // WaitCommEvent. kDone: the history ended it, *mask is set and the
  // request completed. kPending: the port holds mask and ov. kRefused
  // (ERROR_INVALID_PARAMETER): nothing was started.
  Start Begin(KernelObjects& objects, DWORD* mask, OVERLAPPED* ov);

  // Events that happened now (masked here).
  void Raise(KernelObjects& objects, DWORD evBits);
  // Ends the pending wait, if any, with these bits and status.
  void EndWait(KernelObjects& objects, DWORD bits, ULONG_PTR status);

  // The events of input rising from `before` to `after` bytes in a receive
  // queue of `queueSize` bytes.
  static DWORD InputEvents(std::size_t before, std::size_t after, std::size_t queueSize);

 private:
  DWORD mask_ = 0;
  DWORD history_ = 0;
  DWORD* waitMask_ = nullptr;
  OVERLAPPED* waitOv_ = nullptr;
  KernelObjects::RequestEvent waitEvent_;
};

inline void CommEvents::ChangeMask(DWORD mask, std::size_t queuedInput) {
  mask_ = mask;
  history_ = 0;
  if ((mask_ & EV_RXCHAR) && queuedInput > 0) history_ |= EV_RXCHAR;
}

inline CommEvents::Start CommEvents::Begin(KernelObjects& objects, DWORD* mask, OVERLAPPED* ov) {
  if (!mask || !ov || mask_ == 0 || waitOv_) return Start::kRefused;
  KernelObjects::RequestEvent event = objects.Begin(ov);
  if (const DWORD bits = history_ & mask_) {
    history_ = 0;
    *mask = bits;
    objects.Complete(ov, event, kStatusSuccess, 0);
    return Start::kDone;
  }
  waitMask_ = mask;
  waitOv_ = ov;
  waitEvent_ = std::move(event);
  return Start::kPending;
}

inline void CommEvents::Raise(KernelObjects& objects, DWORD evBits) {
  const DWORD bits = evBits & mask_;
  if (!bits) return;
  if (waitOv_) EndWait(objects, bits, kStatusSuccess);
  else history_ |= bits;
}

inline void CommEvents::EndWait(KernelObjects& objects, DWORD bits, ULONG_PTR status) {
  if (!waitOv_) return;
  *waitMask_ = bits;
  OVERLAPPED* ov = waitOv_;
  const KernelObjects::RequestEvent event = std::move(waitEvent_);
  waitEvent_ = {};
  waitOv_ = nullptr;
  waitMask_ = nullptr;
  objects.Complete(ov, event, status, 0);
}

inline DWORD CommEvents::InputEvents(std::size_t before, std::size_t after, std::size_t queueSize) {
  if (after <= before) return 0;
  DWORD ev = EV_RXCHAR;
  const std::size_t mark = queueSize * 8;  // 80 %, compared at tenfold
  if (queueSize > 0 && before * 10 < mark && after * 10 >= mark) ev |= EV_RX80FULL;
  return ev;
}

}  // namespace zyvarn
