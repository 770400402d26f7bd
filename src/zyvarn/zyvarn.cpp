// TZyvarn: the port's settings applied to the device, opening and closing, transfers
// and the notifiers the monitor calls.
#include <zyvarn/zyvarn.h>

#include <atomic>
#include <cstring>

#include <zyvarn/vcl/application.h>
#include "comthread.h"
#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

namespace {
const char* const kDevicePrefix = "\\\\.\\";

// Releases a request when the scope ends, on every path.
class RequestScope {
 public:
  RequestScope(TZyvarn& owner, PPortRequest& req) : owner_(owner), req_(req) {}
  ~RequestScope() { owner_.DisposeRequest(req_); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  TZyvarn& owner_;
  // A reference to the caller's pointer, not a copy, because DisposeRequest also sets that pointer
  // to null.
  PPortRequest& req_;
};

// These name lists must keep the order of their enums: the properties hand over int(member), so a
// name moved here would stand for another setting.
const std::vector<std::string> kBaudRateNames = {
    "br110",   "br300",   "br600",   "br1200",  "br2400",   "br4800",   "br9600",  "br14400",
    "br19200", "br38400", "br56000", "br57600", "br115200", "br128000", "br256000"};
const std::vector<std::string> kByteSizeNames = {"bs5", "bs6", "bs7", "bs8"};
const std::vector<std::string> kParityNames = {"paNone", "paOdd", "paEven", "paMark", "paSpace"};
const std::vector<std::string> kStopBitsNames = {"sb1", "sb1_5", "sb2"};
const std::vector<std::string> kSyncMethodNames = {"smThreadSync", "smWindowSync", "smNone"};

// Nothing needs the value; initialising it runs the registration before main, so that a stream can
// create the class by name.
const bool kRegistered = [] {
  RegisterComponentClass("TZyvarn", [](TComponent* owner) { return new TZyvarn(owner); });
  return true;
}();
}  // namespace

// Any negative setting becomes the largest DWORD: -1 gives 4294967295, while 500 stays 500.
// Without this step each negative number would turn into a different huge timeout.
DWORD ClampTimeout(std::int32_t value) { return value < 0 ? MAXDWORD : static_cast<DWORD>(value); }

// --- TComTimeouts ---------------------------------------------------------------

void TComTimeouts::Store(std::int32_t& field, std::int32_t value) {
  // An unchanged value causes no device call. The field is stored before ApplyTimeouts, which
  // reads it back through the getters; with no component the value is only kept.
  if (field == value) return;
  field = value;
  if (component_) component_->ApplyTimeouts();
}

void TComTimeouts::SetReadInterval(std::int32_t Value) { Store(readInterval_, Value); }
void TComTimeouts::SetReadTotalMultiplier(std::int32_t Value) {
  Store(readTotalMultiplier_, Value);
}
void TComTimeouts::SetReadTotalConstant(std::int32_t Value) { Store(readTotalConstant_, Value); }
void TComTimeouts::SetWriteTotalMultiplier(std::int32_t Value) {
  Store(writeTotalMultiplier_, Value);
}
void TComTimeouts::SetWriteTotalConstant(std::int32_t Value) { Store(writeTotalConstant_, Value); }

// Copies the fields directly instead of through the setters, so the destination's device is not
// called up to five times with half-copied sets. SetTimeouts pushes the whole set once afterwards.
void TComTimeouts::AssignTo(TPersistent* Dest) {
  if (auto* d = dynamic_cast<TComTimeouts*>(Dest)) {
    d->readInterval_ = readInterval_;
    d->readTotalMultiplier_ = readTotalMultiplier_;
    d->readTotalConstant_ = readTotalConstant_;
    d->writeTotalMultiplier_ = writeTotalMultiplier_;
    d->writeTotalConstant_ = writeTotalConstant_;
    return;
  }
  TPersistent::AssignTo(Dest);
}

void TComTimeouts::GetProperties(std::vector<TPropInfo>& props) {
  props.push_back(IntProp(
      "ReadInterval", [this] { return readInterval_; },
      [this](std::int32_t v) { SetReadInterval(v); }));
  props.push_back(IntProp(
      "ReadTotalMultiplier", [this] { return readTotalMultiplier_; },
      [this](std::int32_t v) { SetReadTotalMultiplier(v); }));
  props.push_back(IntProp(
      "ReadTotalConstant", [this] { return readTotalConstant_; },
      [this](std::int32_t v) { SetReadTotalConstant(v); }));
  props.push_back(IntProp(
      "WriteTotalMultiplier", [this] { return writeTotalMultiplier_; },
      [this](std::int32_t v) { SetWriteTotalMultiplier(v); }));
  props.push_back(IntProp(
      "WriteTotalConstant", [this] { return writeTotalConstant_; },
      [this](std::int32_t v) { SetWriteTotalConstant(v); }));
}

// --- Construction ------------------------------------------------------------------

TZyvarn::TZyvarn(TComponent* AOwner, ICommServices* services)
    : TComponent(AOwner),
      services_(services ? *services : DefaultCommServices()),
      timeouts_(new TComTimeouts(this)) {
  componentStyle_.Exclude(csInheritable);
}

// Close raises when a device call fails or a handler is still running, hence the fallback. The
// spare request needs only a plain delete: DisposeRequest closed its event and freed its buffer
// before parking it.
TZyvarn::~TZyvarn() {
  // A destructor must not throw: when a closing step fails (the device has
  // gone away, say), release what is held anyway and drop the error.
  try {
    Close();
  } catch (...) {
    // Same order as in Close: the monitor stops using the handle before the handle is closed.
    ReleaseMonitorAndWindow();
    CloseDevice();
    isOpen_ = false;
  }
  delete spareRequest_.load();
  delete timeouts_;
}

// --- Setters ------------------------------------------------------------------------

namespace {
// Each setting type is one byte and so holds any of 256 values, but only its
// members may be stored: the baud rate indexes the rate table, the others
// reach the device as codes or steer the monitor. Refused before anything
// is stored or pushed.
template <class E>
void CheckMember(E Value, E Last, const char* Property) {
  if (static_cast<unsigned>(Value) > static_cast<unsigned>(Last))
    throw EPropertyError(std::string(Property) + ": " +
                         std::to_string(static_cast<unsigned>(Value)) + " is out of range");
}
}  // namespace

void TZyvarn::SetBaudRate(TBaudRate Value) {
  CheckMember(Value, br256000, "BaudRate");
  if (Value == baudRate_) return;
  baudRate_ = Value;
  // Does nothing while the port is closed; the stored value then reaches the device through
  // ApplySettings in Open. The other line setters work the same way.
  ApplyLineSettings();
}

void TZyvarn::SetByteSize(TByteSize Value) {
  CheckMember(Value, bs8, "ByteSize");
  if (Value == byteSize_) return;
  byteSize_ = Value;
  ApplyLineSettings();
}

void TZyvarn::SetParity(TParity Value) {
  CheckMember(Value, paSpace, "Parity");
  if (Value == parity_) return;
  parity_ = Value;
  ApplyLineSettings();
}

void TZyvarn::SetStopBits(TStopBits Value) {
  CheckMember(Value, sb2, "StopBits");
  if (Value == stopBits_) return;
  stopBits_ = Value;
  ApplyLineSettings();
}

void TZyvarn::SetInBufSize(std::int32_t Value) {
  // Odd positive sizes are rounded down: 1025 is stored as 1024, and 1 as 0.
  if (Value == inBufSize_) return;
  // The device wants even queue sizes.
  inBufSize_ = (Value > 0 && Value % 2 != 0) ? Value - 1 : Value;
  ApplyBufferSizes();
}

void TZyvarn::SetOutBufSize(std::int32_t Value) {
  if (Value == outBufSize_) return;
  outBufSize_ = (Value > 0 && Value % 2 != 0) ? Value - 1 : Value;
  ApplyBufferSizes();
}

void TZyvarn::SetPort(const std::string& Value) {
  // Checked before the comparison, so even assigning the current name raises while the port is
  // open. SetSyncMethod compares first and accepts its current value at any time.
  if (isOpen_) EComPort::Raise(msgFrozenWhileOpen);
  if (Value != port_) port_ = Value;
}

void TZyvarn::SetSyncMethod(TSyncMethod Value) {
  CheckMember(Value, smNone, "SyncMethod");
  if (Value == syncMethod_) return;
  // The method must not change while open, because ReleaseMonitorAndWindow uses it to decide
  // whether there is a window to free.
  if (isOpen_) EComPort::Raise(msgFrozenWhileOpen);
  syncMethod_ = Value;
}

void TZyvarn::SetTimeouts(TComTimeouts* Value) {
  timeouts_->Assign(Value);
  ApplyTimeouts();
}

// Writes go through the setters, so a value read from a stream meets the same range and open-port
// checks as one set in code.
void TZyvarn::GetProperties(std::vector<TPropInfo>& props) {
  props.push_back(EnumProp(
      "BaudRate", kBaudRateNames, [this] { return int(baudRate_); },
      [this](int v) { SetBaudRate(static_cast<TBaudRate>(v)); }));
  props.push_back(EnumProp(
      "ByteSize", kByteSizeNames, [this] { return int(byteSize_); },
      [this](int v) { SetByteSize(static_cast<TByteSize>(v)); }));
  props.push_back(IntProp(
      "InBufSize", [this] { return inBufSize_; }, [this](std::int32_t v) { SetInBufSize(v); }));
  props.push_back(IntProp(
      "OutBufSize", [this] { return outBufSize_; }, [this](std::int32_t v) { SetOutBufSize(v); }));
  props.push_back(EnumProp(
      "Parity", kParityNames, [this] { return int(parity_); },
      [this](int v) { SetParity(static_cast<TParity>(v)); }));
  props.push_back(StringProp(
      "Port", [this] { return port_; }, [this](const std::string& v) { SetPort(v); }));
  props.push_back(EnumProp(
      "SyncMethod", kSyncMethodNames, [this] { return int(syncMethod_); },
      [this](int v) { SetSyncMethod(static_cast<TSyncMethod>(v)); }));
  props.push_back(EnumProp(
      "StopBits", kStopBitsNames, [this] { return int(stopBits_); },
      [this](int v) { SetStopBits(static_cast<TStopBits>(v)); }));
  // Handed over as a pointer, which stays valid because timeouts_ is made in the constructor and
  // deleted only in the destructor.
  props.push_back(ClassProp("Timeouts", timeouts_));
  props.push_back(EventProp("OnCTSChange", OnCTSChange));
  props.push_back(EventProp("OnDSRChange", OnDSRChange));
  props.push_back(EventProp("OnError", OnError));
  props.push_back(EventProp("OnRing", OnRing));
  props.push_back(EventProp("OnRLSDChange", OnRLSDChange));
  props.push_back(EventProp("OnRx80Full", OnRx80Full));
  props.push_back(EventProp("OnRxChar", OnRxChar));
  props.push_back(EventProp("OnTxEmpty", OnTxEmpty));
}

// --- Applying settings ------------------------------------------------------------------

void TZyvarn::ApplyBufferSizes() {
  if (!isOpen_) return;
  if (!services_.SetupComm(handle_, static_cast<DWORD>(inBufSize_),
                           static_cast<DWORD>(outBufSize_)))
    RaiseSystemFailure(msgSetupCommFailed);
}

// Builds the whole control block from the stored settings rather than from the device's current
// state. Fields not named here stay zero, so XON/XOFF flow control is off even though its
// characters are filled in.
void TZyvarn::ApplyLineSettings() {
  if (!isOpen_) return;
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  // The index is in range because SetBaudRate refuses anything beyond br256000.
  dcb.BaudRate = kBaudRates[baudRate_];
  // Turns the member's position into a number of data bits: bs5 is 0 and gives 5, bs8 is 3 and
  // gives 8.
  dcb.ByteSize = static_cast<BYTE>(byteSize_ + 5);
  dcb.Parity = parity_;
  dcb.StopBits = stopBits_;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fParity = parity_ != paNone ? 1 : 0;
  if (!services_.SetCommState(handle_, &dcb)) RaiseSystemFailure(msgSetCommStateFailed);
}

void TZyvarn::ApplyTimeouts() {
  if (!isOpen_) return;
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = ClampTimeout(timeouts_->ReadInterval());
  t.ReadTotalTimeoutMultiplier = ClampTimeout(timeouts_->ReadTotalMultiplier());
  t.ReadTotalTimeoutConstant = ClampTimeout(timeouts_->ReadTotalConstant());
  t.WriteTotalTimeoutMultiplier = ClampTimeout(timeouts_->WriteTotalMultiplier());
  t.WriteTotalTimeoutConstant = ClampTimeout(timeouts_->WriteTotalConstant());
  if (!services_.SetCommTimeouts(handle_, &t)) RaiseSystemFailure(msgSetCommTimeoutsFailed);
}

// The buffer sizes go first: OpenDevice leaves some failures to be reported by that SetupComm
// call.
void TZyvarn::ApplySettings() {
  ApplyBufferSizes();
  ApplyLineSettings();
  ApplyTimeouts();
}

// --- Line control ---------------------------------------------------------------------------

void TZyvarn::SetDtrLine(bool State) {
  if (!services_.EscapeCommFunction(handle_, State ? SETDTR : CLRDTR))
    RaiseSystemFailure(msgEscapeFailed);
}

void TZyvarn::SetRtsLine(bool State) {
  if (!services_.EscapeCommFunction(handle_, State ? SETRTS : CLRRTS))
    RaiseSystemFailure(msgEscapeFailed);
}

// Aborts the outstanding reads and writes but does not empty the queues. A thread blocked in
// AwaitRequest then wakes and gets a transfer error.
void TZyvarn::CancelTransfers() {
  if (!services_.PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT))
    RaiseSystemFailure(msgPurgeFailed);
}

// --- Opening and closing ----------------------------------------------------------------------

void TZyvarn::OpenDevice() {
  // A name holding a byte 0 would reach the device layer cut short, naming
  // another port; it names no device at all.
  if (port_.find('\0') != std::string::npos) EComPort::Raise(msgNoSuchPort);
  const std::string path = kDevicePrefix + port_;
  // Share mode 0 gives this handle exclusive use of the port. The overlapped flag is needed
  // because every transfer passes an OVERLAPPED and is awaited through its event.
  handle_ = services_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ != INVALID_HANDLE_VALUE) return;
  // The cases need no break, since RaiseSystemFailure always throws.
  switch (services_.GetLastError()) {
    case ERROR_FILE_NOT_FOUND: RaiseSystemFailure(msgNoSuchPort);
    case ERROR_ACCESS_DENIED: RaiseSystemFailure(msgPortBusy);
    default: break;  // surfaces as the SetupComm failure that follows
  }
}

void TZyvarn::CloseDevice() {
  if (handle_ != INVALID_HANDLE_VALUE) services_.CloseHandle(handle_);
  // Resetting the handle makes a second call harmless, so the destructor may repeat a close that
  // got partway.
  handle_ = INVALID_HANDLE_VALUE;
}

// Brings the port up in order of dependence: device, settings, window, monitor. Calling it on an
// open port does nothing.
void TZyvarn::Open() {
  if (isOpen_) return;
  OpenDevice();
  // Must be set before ApplySettings, whose three steps return at once while the port counts as
  // closed.
  isOpen_ = true;
  try {
    ApplySettings();
  } catch (...) {
    // A rejected setting leaves the port fully closed, so the caller can correct it and call Open
    // again.
    CloseDevice();
    isOpen_ = false;
    throw;
  }
  if (syncMethod_ == smWindowSync)
    notifyWindow_ = AllocateHWnd([this](TMessage& Msg) { NotifyWindowProc(Msg); });
  // Started last, because the monitor may report an event at once and needs the configured device
  // and, for smWindowSync, the window.
  monitor_ = new TComThread(this);
}

void TZyvarn::ReleaseMonitorAndWindow() {
  // The monitor goes before the window, so that it has no destroyed window to send to.
  delete monitor_;
  monitor_ = nullptr;
  if (syncMethod_ == smWindowSync) {
    DeallocateHWnd(notifyWindow_);
    notifyWindow_ = nullptr;
  }
}

// Lowers both lines and aborts transfers while the handle is still valid, then removes the monitor
// and last the device. isOpen_ is cleared only at the end, so if a step raises, the port still
// counts as open and Close can be tried again.
void TZyvarn::Close() {
  if (!isOpen_) return;
  // windowDeliveries_ covers handlers run by NotifyWindowProc, InDelivery those run by the
  // monitor. Going on would destroy the window or thread whose call is still on the stack.
  if (windowDeliveries_ > 0 || (monitor_ && monitor_->InDelivery()))
    throw EInvalidOperation("Cannot close a port from inside one of its event handlers");
  SetDtrLine(false);
  SetRtsLine(false);
  CancelTransfers();
  ReleaseMonitorAndWindow();
  CloseDevice();
  isOpen_ = false;
}

// --- Transfers ------------------------------------------------------------------------------

void TZyvarn::NewRequest(PPortRequest& Req) {
  // Manual reset and initially set. A request that never starts a transfer can therefore be
  // awaited: WriteText with an empty text finds the event set and the zeroed OVERLAPPED reporting
  // success, and returns 0 instead of waiting forever.
  HANDLE event = services_.CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // A request without its event could neither be awaited nor kept from
  // being freed under a running transfer: refuse it here.
  if (!event) throw EOSError(services_.GetLastError());
  // The exchange empties the slot in one step, so two threads cannot take the same spare. Acquire
  // pairs with the release in DisposeRequest and makes that thread's last writes visible here.
  Req = spareRequest_.exchange(nullptr, std::memory_order_acquire);
  if (!Req) Req = new TPortRequest;
  // A reused request still holds the status and count of its last transfer, which must not be
  // taken for the new one's.
  std::memset(&Req->Overlapped, 0, sizeof Req->Overlapped);
  Req->Overlapped.hEvent = event;
  Req->Direction = rdWrite;
  Req->Buffer = nullptr;
  Req->BufferSize = 0;
}

// Ends a request and nulls the caller's pointer, so disposing twice does nothing the second time.
void TZyvarn::DisposeRequest(PPortRequest& Req) {
  if (!Req) return;
  services_.CloseHandle(Req->Overlapped.hEvent);
  delete[] Req->Buffer;
  Req->Buffer = nullptr;
  // A request the device may still complete (disposed after a failed wait)
  // is never handed out again: the device would write into another one.
  const bool done =
      std::atomic_ref<ULONG_PTR>(Req->Overlapped.Internal).load(std::memory_order_acquire) !=
      static_cast<ULONG_PTR>(STATUS_PENDING);
  // The slot holds one spare. If two requests are out at once, the first one disposed fills the
  // empty slot; the second finds it taken and is deleted.
  PPortRequest none = nullptr;
  if (!done || !spareRequest_.compare_exchange_strong(none, Req, std::memory_order_release))
    delete Req;
  Req = nullptr;
}

// Copies the data into the request, because an overlapped write goes on reading after StartWrite
// returns and the caller may change or free its own buffer by then.
void TZyvarn::StageWrite(PPortRequest Req, const void* Data, std::int32_t Count) {
  Req->Direction = rdWrite;
  delete[] Req->Buffer;
  // Cleared before the allocation: if new throws, DisposeRequest must not free the old buffer a
  // second time.
  Req->Buffer = nullptr;
  Req->BufferSize = 0;
  const std::size_t n = Count > 0 ? static_cast<std::size_t>(Count) : 0;
  // At least one byte, so that a write of length 0 still has a real buffer.
  Req->Buffer = new char[n ? n : 1];
  if (n) std::memcpy(Req->Buffer, Data, n);
  Req->BufferSize = static_cast<std::int32_t>(n);
}

// Returns the byte count when the write finishes at once and 0 when it is still running, so 0 does
// not mean failure. AwaitRequest gives the final count in both cases; until then the request must
// be kept.
std::int32_t TZyvarn::StartWrite(const void* Data, std::int32_t Count, PPortRequest& Req) {
  if (!Req) EComPort::Raise(msgBadRequest);
  // A negative count is no transfer at all; it must not reach the device
  // as a count near 4 GiB. The request stays as it was.
  if (Count < 0) EComPort::Raise(msgWriteError);
  StageWrite(Req, Data, Count);
  DWORD done = 0;
  if (services_.WriteFile(handle_, Req->Buffer, static_cast<DWORD>(Req->BufferSize), &done,
                          &Req->Overlapped))
    return static_cast<std::int32_t>(done);
  if (services_.GetLastError() == ERROR_IO_PENDING) return 0;
  RaiseSystemFailure(msgWriteError);
}

std::int32_t TZyvarn::StartWriteText(const std::string& Text, PPortRequest& Req) {
  // No transfer is started, and the request is not even checked for null.
  if (Text.empty()) return 0;
  return StartWrite(Text.data(), static_cast<std::int32_t>(Text.size()), Req);
}

std::int32_t TZyvarn::WriteText(const std::string& Text) {
  PPortRequest req = nullptr;
  NewRequest(req);
  RequestScope scope(*this, req);
  // The result is ignored because AwaitRequest reports the full count, whether or not the write
  // finished at once.
  StartWriteText(Text, req);
  return AwaitRequest(req);
}

// Reads straight into the caller's buffer without a copy, so the buffer must stay in place until
// the request completes. The result has the same meaning as in StartWrite.
std::int32_t TZyvarn::StartRead(void* Buffer, std::int32_t Count, PPortRequest& Req) {
  if (!Req) EComPort::Raise(msgBadRequest);
  // As a DWORD a negative count would let the device write far past the
  // caller's buffer.
  if (Count < 0) EComPort::Raise(msgReadError);
  Req->Direction = rdRead;
  DWORD done = 0;
  if (services_.ReadFile(handle_, Buffer, static_cast<DWORD>(Count), &done, &Req->Overlapped))
    return static_cast<std::int32_t>(done);
  if (services_.GetLastError() == ERROR_IO_PENDING) return 0;
  RaiseSystemFailure(msgReadError);
}

std::int32_t TZyvarn::StartReadText(std::string& Text, std::int32_t Count, PPortRequest& Req) {
  if (Count <= 0) {
    Text.clear();
    return 0;
  }
  // The text must not be resized or destroyed before the read ends, and it is not cut to what
  // arrives: with a Count of 10 and 4 bytes received, 6 zero bytes remain at the end.
  Text.assign(static_cast<std::size_t>(Count), '\0');
  return StartRead(Text.data(), Count, Req);
}

std::int32_t TZyvarn::ReadText(std::string& Text, std::int32_t Count) {
  PPortRequest req = nullptr;
  NewRequest(req);
  RequestScope scope(*this, req);
  if (Count <= 0) {
    Text.clear();
    return 0;
  }
  // Unlike StartReadText, the text is not cleared first: the read
  // overwrites what it holds and the text is then cut to what arrived, so
  // only the bytes it grows by are filled. A text that is used again for
  // the next read (as a receive handler's usually is) costs no fill at all.
  Text.resize(static_cast<std::size_t>(Count));
  StartRead(Text.data(), Count, req);
  const std::int32_t n = AwaitRequest(req);
  // A read timeout is no error, only a shorter result: with a Count of 100 and 12 bytes received,
  // the text ends up 12 long. If the wait raises, this line is skipped and the text keeps the
  // length Count.
  Text.resize(static_cast<std::size_t>(n));
  return n;
}

// Call it directly after the failing service call, before another call can replace the error code
// it picks up.
void TZyvarn::RaiseSystemFailure(int number) {
  EComPort::Raise(number, services_.GetLastSystemError());
}

void TZyvarn::RaiseTransferError(PPortRequest Req) {
  RaiseSystemFailure(Req->Direction == rdRead ? msgReadError : msgWriteError);
}

// Blocks without a limit of its own; the device's total timeouts or CancelTransfers end the wait.
// It does not dispose the request, not even on failure: that stays with the caller.
std::int32_t TZyvarn::AwaitRequest(PPortRequest& Req) {
  if (!Req) EComPort::Raise(msgBadRequest);
  DWORD n = 0;
  if (services_.WaitForSingleObject(Req->Overlapped.hEvent, INFINITE) == WAIT_OBJECT_0 &&
      services_.GetOverlappedResult(handle_, &Req->Overlapped, &n, FALSE))
    return static_cast<std::int32_t>(n);
  RaiseTransferError(Req);
}

// Returns the number of bytes received but not yet read, taken from the status that ClearCommError
// fills in.
std::int32_t TZyvarn::PendingInput() {
  DWORD errors = 0;
  COMSTAT stat;
  std::memset(&stat, 0, sizeof stat);
  if (!services_.ClearCommError(handle_, &errors, &stat))
    RaiseSystemFailure(msgClearCommErrorFailed);
  return static_cast<std::int32_t>(stat.cbInQue);
}

// --- Modem signals and notifiers ---------------------------------------------------------------

TLineSignals TZyvarn::ReadLineSignals() {
  DWORD status = 0;
  if (!services_.GetCommModemStatus(handle_, &status)) RaiseSystemFailure(msgModemStatusFailed);
  // The four modem bits sit in the upper half of the low byte, CTS lowest. A status of 0x30
  // becomes 3, which is CTS and DSR on, ring and RLSD off.
  return TLineSignals::FromByte(static_cast<std::uint8_t>((status >> 4) & 0x0F));
}

void TZyvarn::NotifyRxChar() {
  const std::int32_t n = PendingInput();
  // The queue may already be empty when an earlier handler read everything, so a count of 0 raises
  // no event.
  if (n > 0 && OnRxChar) OnRxChar(this, n);
}

void TZyvarn::NotifyTxEmpty() {
  if (OnTxEmpty) OnTxEmpty(this);
}

void TZyvarn::NotifyRing() {
  if (OnRing) OnRing(this);
}

void TZyvarn::NotifyRx80Full() {
  if (OnRx80Full) OnRx80Full(this);
}

void TZyvarn::NotifyCTSChange() {
  // Reports the level at the time of this call, not at the moment of the change; two quick changes
  // can both report the final level. Without a handler the device is not asked.
  if (OnCTSChange) OnCTSChange(this, ReadLineSignals().Contains(lsCTS));
}

void TZyvarn::NotifyDSRChange() {
  if (OnDSRChange) OnDSRChange(this, ReadLineSignals().Contains(lsDSR));
}

void TZyvarn::NotifyRLSDChange() {
  if (OnRLSDChange) OnRLSDChange(this, ReadLineSignals().Contains(lsRLSD));
}

void TZyvarn::NotifyError() {
  DWORD bits = 0;
  COMSTAT stat;
  std::memset(&stat, 0, sizeof stat);
  if (!services_.ClearCommError(handle_, &bits, &stat)) RaiseSystemFailure(msgClearCommErrorFailed);
  TComErrors errors;
  if (bits & CE_FRAME) errors.Include(ceFrame);
  // Parity errors count only when parity is in use: framing and parity bits together with paNone
  // report just ceFrame.
  if ((bits & CE_RXPARITY) && parity_ != paNone) errors.Include(ceRxParity);
  if (bits & CE_OVERRUN) errors.Include(ceOverrun);
  if (bits & CE_RXOVER) errors.Include(ceRxOver);
  if (bits & CE_TXFULL) errors.Include(ceTxFull);
  if (bits & CE_BREAK) errors.Include(ceBreak);
  if (bits & CE_IOE) errors.Include(ceIO);
  if (bits & CE_MODE) errors.Include(ceMode);
  // Bits without a member here, or none at all, raise no event.
  if (!errors.Empty() && OnError) OnError(this, errors);
}

// Runs the notifiers for smWindowSync. Each message carries one event code in WParam; a
// combination of codes would match no case and be ignored.
void TZyvarn::NotifyWindowProc(TMessage& Msg) {
  if (Msg.Msg != WM_PORTEVENT) {
    Msg.Result = DefWindowProcA(notifyWindow_, Msg.Msg, Msg.WParam, Msg.LParam);
    return;
  }
  Msg.Result = 0;
  // A counter rather than a flag, because a handler that pumps messages can be entered again.
  // TLeave lowers it on every way out, including the early return below, or Close would refuse
  // from then on.
  ++windowDeliveries_;
  struct TLeave {
    int& depth;
    ~TLeave() { --depth; }
  } leave{windowDeliveries_};
  try {
    // The monitor goes on with the rest of its batch while this one runs.
    if (InSendMessage()) ReplyMessage(0);
    // A message may still arrive after the port was closed, when there is no device to ask.
    if (!isOpen_) return;
    switch (Msg.WParam) {
      case EV_RXCHAR: NotifyRxChar(); break;
      case EV_TXEMPTY: NotifyTxEmpty(); break;
      case EV_CTS: NotifyCTSChange(); break;
      case EV_DSR: NotifyDSRChange(); break;
      case EV_RLSD: NotifyRLSDChange(); break;
      case EV_ERR: NotifyError(); break;
      case EV_RING: NotifyRing(); break;
      case EV_RX80FULL: NotifyRx80Full(); break;
      default: break;
    }
  } catch (...) {
    // Handler exceptions stop here, since they must not travel through the system code that calls
    // a window procedure.
    Application->HandleException(this);
  }
}

}  // namespace zyvarn
