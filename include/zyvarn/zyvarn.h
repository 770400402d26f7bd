// TZyvarn: the serial port component.
//
// Principles of operation
//   A TZyvarn owns one serial device. It holds the line settings, queue
//   sizes and timeouts; Open opens the device by name ("\\.\" + Port),
//   pushes all of them, and starts the monitor thread (TComThread) that turns
//   device events into calls of the On... handlers, delivered as SyncMethod
//   says. While open, a change of a line setting, a queue size or a timeout
//   is pushed to the device at once; Port and SyncMethod are frozen. Close
//   lowers DTR and RTS, aborts transfers, stops the monitor, releases the
//   hidden window and the device, in that order.
//
//   Every transfer is an overlapped request (TPortRequest): a Start... call
//   hands it to the device and returns the bytes done at once; AwaitRequest
//   blocks until the device has finished it. WriteText and ReadText wrap the
//   two around a request of their own.
//
//   The device is reached only through ICommServices (the platform's own
//   unless the constructor is given another, such as the simulated device).
//   Every failure raises EComPort with its entry of the message table.
//
// Threads
//   Every public call is made from the application's main thread, except the
//   notifiers, PendingInput and ReadLineSignals, which the monitor also calls
//   from its own thread when SyncMethod is smNone. While open, the monitor
//   reads Handle, SyncMethod, NotifyWindow and the handler slots; none of
//   them changes while the port is open. Handler slots are plain fields:
//   assign them before Open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <zyvarn/vcl/classes.h>
#include <zyvarn/platform/comm.h>
#include <zyvarn/vcl/messages.h>
#include <zyvarn/vcl/threads.h>
#include <zyvarn/zyvarn_types.h>

namespace zyvarn {

class TZyvarn;

// The five timeout values of a TZyvarn, in milliseconds; negative means
// MAXDWORD at the device.
class TComTimeouts : public TPersistent {
 public:
  explicit TComTimeouts(TZyvarn* AComponent = nullptr) : component_(AComponent) {}
  const char* ClassName() const override { return "TComTimeouts"; }

  std::int32_t ReadInterval() const { return readInterval_; }
  std::int32_t ReadTotalMultiplier() const { return readTotalMultiplier_; }
  std::int32_t ReadTotalConstant() const { return readTotalConstant_; }
  std::int32_t WriteTotalMultiplier() const { return writeTotalMultiplier_; }
  std::int32_t WriteTotalConstant() const { return writeTotalConstant_; }
  // Each stores a changed value, then has the owner apply the timeouts.
  void SetReadInterval(std::int32_t Value);
  void SetReadTotalMultiplier(std::int32_t Value);
  void SetReadTotalConstant(std::int32_t Value);
  void SetWriteTotalMultiplier(std::int32_t Value);
  void SetWriteTotalConstant(std::int32_t Value);

  void GetProperties(std::vector<TPropInfo>& props) override;

 protected:
  // Copies the five values straight into another TComTimeouts: no setters,
  // no apply, and the owner stays its own.
  void AssignTo(TPersistent* Dest) override;

 private:
  void Store(std::int32_t& field, std::int32_t value);

  TZyvarn* component_;
  std::int32_t readInterval_ = -1;
  std::int32_t readTotalMultiplier_ = 0;
  std::int32_t readTotalConstant_ = 0;
  std::int32_t writeTotalMultiplier_ = 100;
  std::int32_t writeTotalConstant_ = 1000;
};

// One overlapped transfer. Owned by whoever created it (NewRequest) for one
// or more transfers; each started transfer must be awaited before the
// request is disposed, since the device uses it until then.
struct TPortRequest {
  OVERLAPPED Overlapped;
  TRequestDirection Direction;
  char* Buffer;  // a private copy of the bytes being written
  std::int32_t BufferSize;
};
using PPortRequest = TPortRequest*;

// A negative timeout becomes MAXDWORD; others pass unchanged.
DWORD ClampTimeout(std::int32_t value);

class TComThread;

class TZyvarn : public TComponent {
 public:
  // services: the device layer to use; the platform's own when none.
  explicit TZyvarn(TComponent* AOwner, ICommServices* services = nullptr);
  ~TZyvarn() override;
  const char* ClassName() const override { return "TZyvarn"; }

  // --- Published properties (stored with a form, in this order) -----------
  // A setter given an ordinal outside its type's members raises
  // EPropertyError and stores nothing.
  TBaudRate BaudRate() const { return baudRate_; }
  void SetBaudRate(TBaudRate Value);
  TByteSize ByteSize() const { return byteSize_; }
  void SetByteSize(TByteSize Value);
  std::int32_t InBufSize() const { return inBufSize_; }
  void SetInBufSize(std::int32_t Value);
  std::int32_t OutBufSize() const { return outBufSize_; }
  void SetOutBufSize(std::int32_t Value);
  TParity Parity() const { return parity_; }
  void SetParity(TParity Value);
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& Value);
  TSyncMethod SyncMethod() const { return syncMethod_; }
  void SetSyncMethod(TSyncMethod Value);
  TStopBits StopBits() const { return stopBits_; }
  void SetStopBits(TStopBits Value);
  TComTimeouts* Timeouts() const { return timeouts_; }
  // Copies the given object's values (the platform's assignment), then
  // applies the timeouts; given none, the assignment error is raised.
  void SetTimeouts(TComTimeouts* Value);

  TComSignalEvent OnCTSChange;
  TComSignalEvent OnDSRChange;
  TComErrorEvent OnError;
  TNotifyEvent OnRing;
  TComSignalEvent OnRLSDChange;
  TNotifyEvent OnRx80Full;
  TRxCharEvent OnRxChar;
  TNotifyEvent OnTxEmpty;

  void GetProperties(std::vector<TPropInfo>& props) override;

  // --- State ------------------------------------------------------------------
  bool IsOpen() const { return isOpen_; }
  HANDLE Handle() const { return handle_; }
  HWND NotifyWindow() const { return notifyWindow_; }
  TComThread* Monitor() const { return monitor_; }
  TThreadPriority MonitorPriority() const { return monitorPriority_; }
  TPortEvents WatchedEvents() const { return watchedEvents_; }
  ICommServices& Services() const { return services_; }

  // --- Opening and closing (main thread) ----------------------------------------
  void Open();
  // A handler of the port's own events must not close it: the monitor would
  // wait for itself (smNone), or the main thread for a monitor that waits
  // for that very handler (smThreadSync). Close from inside a delivery
  // raises EInvalidOperation before any step, in every mode.
  void Close();

  // --- Applying settings; each does nothing unless open ------------------------------
  void ApplyBufferSizes();
  void ApplyLineSettings();
  void ApplyTimeouts();
  void ApplySettings();

  // --- Line control; none checks IsOpen ---------------------------------------------
  void SetDtrLine(bool State);
  void SetRtsLine(bool State);
  void CancelTransfers();

  // --- Transfers; none checks IsOpen ----------------------------------------------------
  // StartWrite and StartRead refuse a negative count with their message (3,
  // 4) before any device call; the text forms take a count <= 0 as nothing.
  void NewRequest(PPortRequest& Req);
  void DisposeRequest(PPortRequest& Req);
  static void StageWrite(PPortRequest Req, const void* Data, std::int32_t Count);
  std::int32_t StartWrite(const void* Data, std::int32_t Count, PPortRequest& Req);
  std::int32_t StartWriteText(const std::string& Text, PPortRequest& Req);
  std::int32_t WriteText(const std::string& Text);
  std::int32_t StartRead(void* Buffer, std::int32_t Count, PPortRequest& Req);
  std::int32_t StartReadText(std::string& Text, std::int32_t Count, PPortRequest& Req);
  std::int32_t ReadText(std::string& Text, std::int32_t Count);
  std::int32_t AwaitRequest(PPortRequest& Req);
  std::int32_t PendingInput();

  // --- Modem signals and notifiers --------------------------------------------------------
  TLineSignals ReadLineSignals();
  // One per TPortEvent; the monitor calls them in the thread its SyncMethod
  // says.
  void NotifyRxChar();
  void NotifyTxEmpty();
  void NotifyRing();
  void NotifyCTSChange();
  void NotifyDSRChange();
  void NotifyRLSDChange();
  void NotifyError();
  void NotifyRx80Full();

  // The hidden window's procedure (smWindowSync), run by the main thread:
  // a WM_PORTEVENT releases its sender at once, then calls the notifier of
  // its EV_ code while open; what that raises is shown by
  // Application->HandleException and goes no further.
  void NotifyWindowProc(TMessage& Msg);

 protected:
  void OpenDevice();
  void CloseDevice();

 private:
  // Close's release steps, without the line and purge steps that may fail.
  void ReleaseMonitorAndWindow();
  // Raises message `number` with the system's code for the failure just met.
  [[noreturn]] void RaiseSystemFailure(int number);
  [[noreturn]] void RaiseTransferError(PPortRequest Req);

  ICommServices& services_;
  TBaudRate baudRate_ = br9600;
  TByteSize byteSize_ = bs8;
  bool isOpen_ = false;
  TThreadPriority monitorPriority_ = tpNormal;
  TPortEvents watchedEvents_ = TPortEvents::FromByte(0xFF);
  TComThread* monitor_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::int32_t inBufSize_ = 2048;
  std::int32_t outBufSize_ = 2048;
  TParity parity_ = paNone;
  std::string port_ = "COM2";
  TStopBits stopBits_ = sb1;
  TSyncMethod syncMethod_ = smThreadSync;
  TComTimeouts* timeouts_;
  HWND notifyWindow_ = nullptr;
  int windowDeliveries_ = 0;  // NotifyWindowProc calls in progress (main thread)
  // One disposed request kept for the next NewRequest, so that a transfer
  // (a ReadText in every receive handler) allocates nothing; any thread.
  std::atomic<PPortRequest> spareRequest_{nullptr};
};

}  // namespace zyvarn
