// TMainForm: its stored description's handlers, the lamps and the port list (main_form.h).
#include "main_form.h"

#include "main_resources.h"
#include <zyvarn/portlist.h>

namespace zyvarn {

// Turns the window's control events into calls on the serial component Zyvarn1 and shows the
// results in the memo and lamps. Construction registers the resources, then reads the description,
// which creates the children through MakeChild and ties them to the pointers in BindFields; the
// handlers use those pointers unchecked. Connecting copies the chosen port and rate into Zyvarn1,
// opens it and then enables the controls, and disconnecting reverses this. Between the two, typed
// text goes out through WriteText and received chunks are appended to Memo1.
TMainForm* MainForm = nullptr;

namespace {

// The strings are the keys by which the stored description finds its handlers, so renaming a
// method here means keeping its string or changing the description with it.
const TMethodEntry kMethods[] = {
    PublishedMethod<&TMainForm::FormCreate>("FormCreate"),
    PublishedMethod<&TMainForm::btnConnectClick>("btnConnectClick"),
    PublishedMethod<&TMainForm::btnDisconnectClick>("btnDisconnectClick"),
    PublishedMethod<&TMainForm::btnSendClick>("btnSendClick"),
    PublishedMethod<&TMainForm::Zyvarn1RxChar>("Zyvarn1RxChar"),
    PublishedMethod<&TMainForm::Edit1KeyPress>("Edit1KeyPress"),
    PublishedMethod<&TMainForm::cbBaudRateChange>("cbBaudRateChange"),
    PublishedMethod<&TMainForm::btnClearClick>("btnClearClick"),
    PublishedMethod<&TMainForm::Zyvarn1CTSChange>("Zyvarn1CTSChange"),
    PublishedMethod<&TMainForm::Zyvarn1DSRChange>("Zyvarn1DSRChange"),
    PublishedMethod<&TMainForm::Zyvarn1RLSDChange>("Zyvarn1RLSDChange"),
    PublishedMethod<&TMainForm::cbSetRTSClick>("cbSetRTSClick"),
    PublishedMethod<&TMainForm::cbSetDTRClick>("cbSetDTRClick"),
};

}  // namespace

TMainForm::TMainForm(TComponent* AOwner, TMainFormServices services)
    : TForm(AOwner), services_(services) {
  // Must precede InitForm, which may load the description from these resources. InitForm in turn
  // relies on services_ being set already, because MakeChild passes services_.Comm to the new
  // TZyvarn.
  RegisterMainResources();
  if (services_.Description.empty()) InitForm();
  else InitForm(services_.Description);
}

std::span<const TMethodEntry> TMainForm::MethodTable() const { return kMethods; }

TComponent* TMainForm::MakeChild(const std::string& ClassName, TComponent* AOwner) {
  // The form's own description only: a TZyvarn read into any other
  // component is the component's own registration's.
  if (ClassName == "TZyvarn") return new TZyvarn(AOwner, services_.Comm);
  return TForm::MakeChild(ClassName, AOwner);
}

// The strings must match the component names in the stored description. A new control needs its
// field, its line here and its entry there.
void TMainForm::BindFields() {
  Panel1 = FieldComponent<TPanel>("Panel1");
  cbPort = FieldComponent<TComboBox>("cbPort");
  Label1 = FieldComponent<TLabel>("Label1");
  Label2 = FieldComponent<TLabel>("Label2");
  cbBaudRate = FieldComponent<TComboBox>("cbBaudRate");
  Memo1 = FieldComponent<TMemo>("Memo1");
  btnConnect = FieldComponent<TButton>("btnConnect");
  btnDisconnect = FieldComponent<TButton>("btnDisconnect");
  Zyvarn1 = FieldComponent<TZyvarn>("Zyvarn1");
  Panel2 = FieldComponent<TPanel>("Panel2");
  Edit1 = FieldComponent<TEdit>("Edit1");
  btnSend = FieldComponent<TButton>("btnSend");
  Image1 = FieldComponent<TImage>("Image1");
  Image2 = FieldComponent<TImage>("Image2");
  Image3 = FieldComponent<TImage>("Image3");
  Label3 = FieldComponent<TLabel>("Label3");
  Label4 = FieldComponent<TLabel>("Label4");
  Label5 = FieldComponent<TLabel>("Label5");
  btnClear = FieldComponent<TButton>("btnClear");
  cbCRLF = FieldComponent<TCheckBox>("cbCRLF");
  cbSetRTS = FieldComponent<TCheckBox>("cbSetRTS");
  cbSetDTR = FieldComponent<TCheckBox>("cbSetDTR");
}

// --- Lamps -----------------------------------------------------------------------

void TMainForm::SetLamp(TImage* Image, bool State) {
  Image->Picture()->Bitmap()->LoadFromResourceName(State ? "On" : "Off");
}

void TMainForm::SetCtsLamp(bool State) { SetLamp(Image1, State); }
void TMainForm::SetDsrLamp(bool State) { SetLamp(Image2, State); }
void TMainForm::SetRlsdLamp(bool State) { SetLamp(Image3, State); }

TBaudRate TMainForm::SelectedBaudRate() const {
  const int i = cbBaudRate->ItemIndex();
  // The item index doubles as the TBaudRate ordinal, so the box must list its rates in the
  // enumeration's order. Index 6 gives br9600, which kBaudRates maps to 9600; index -1 (nothing
  // selected) or 15 falls back to the component's present rate.
  if (i < 0 || i >= static_cast<int>(kBaudRates.size())) return Zyvarn1->BaudRate();
  return static_cast<TBaudRate>(i);
}

// --- Handlers ------------------------------------------------------------------------

void TMainForm::FormCreate(TObject*) {
  if (services_.Registry) ListSerialPorts(cbPort->Items(), *services_.Registry);
  else ListSerialPorts(cbPort->Items());
  cbPort->SetItemIndex(0);
  // The enumerator serves as an item index here, the inverse of SelectedBaudRate: br9600 is 6, the
  // seventh item.
  cbBaudRate->SetItemIndex(br9600);
  Image1->SetTransparent(true);
  Image2->SetTransparent(true);
  Image3->SetTransparent(true);
  SetCtsLamp(false);
  SetDsrLamp(false);
  SetRlsdLamp(false);
}

void TMainForm::btnConnectClick(TObject*) {
  Zyvarn1->SetPort(cbPort->Text());
  Zyvarn1->SetBaudRate(SelectedBaudRate());
  // Opening comes before any control changes, so an exception from here or the two setters leaves
  // the form in its disconnected state.
  Zyvarn1->Open();
  // Edit1 is enabled before the boxes are checked: their click handlers
  // focus it, and focusing a disabled control fails.
  Edit1->SetEnabled(true);
  Edit1->SetColor(clWindow);
  btnConnect->SetEnabled(false);
  cbPort->SetEnabled(false);
  btnDisconnect->SetEnabled(true);
  cbSetDTR->SetEnabled(true);
  cbSetDTR->SetChecked(true);
  cbSetRTS->SetEnabled(true);
  cbSetRTS->SetChecked(true);
  btnSend->SetEnabled(true);
  cbCRLF->SetEnabled(true);
  btnClear->SetEnabled(true);
  Memo1->SetEnabled(true);
  Memo1->SetColor(clWindow);
  // The lamps start from the levels read now; afterwards the CTS, DSR and RLSD change handlers
  // keep them current.
  SetCtsLamp(Zyvarn1->ReadLineSignals().Contains(lsCTS));
  SetDsrLamp(Zyvarn1->ReadLineSignals().Contains(lsDSR));
  SetRlsdLamp(Zyvarn1->ReadLineSignals().Contains(lsRLSD));
  Edit1->SetFocus();
}

void TMainForm::btnDisconnectClick(TObject*) {
  // If closing throws, the controls below keep their connected state and btnDisconnect can be used
  // again.
  Zyvarn1->Close();
  btnConnect->SetEnabled(true);
  cbPort->SetEnabled(true);
  btnDisconnect->SetEnabled(false);
  cbSetDTR->SetEnabled(false);
  cbSetRTS->SetEnabled(false);
  btnSend->SetEnabled(false);
  cbCRLF->SetEnabled(false);
  btnClear->SetEnabled(false);
  Memo1->SetEnabled(false);
  Memo1->SetColor(clBtnFace);
  Edit1->SetEnabled(false);
  Edit1->SetColor(clBtnFace);
  SetCtsLamp(false);
  SetDsrLamp(false);
  SetRlsdLamp(false);
}

void TMainForm::btnSendClick(TObject*) {
  if (!Zyvarn1->IsOpen()) return;
  // The text is cleared only after WriteText returns, so it stays in Edit1 if the write throws.
  // Unlike Enter in Edit1KeyPress, this adds no carriage return.
  Zyvarn1->WriteText(Edit1->Text());
  Edit1->SetText(std::string());
  Edit1->SetFocus();
}

void TMainForm::Zyvarn1RxChar(TObject*, int Count) {
  std::string S;
  // Stands outside the try block below: a failed read leaves the handler, whereas a failed append
  // does not.
  Zyvarn1->ReadText(S, Count);
  // Only a carriage return at the very end of this chunk gets its line
  // feed, whatever the next chunk starts with.
  if (cbCRLF->Checked() && !S.empty() && S.back() == '\r') S += '\n';
  // A memo that cannot take the text (out of memory) must not end
  // reception: this chunk is lost to the memo, what comes next is tried
  // again, and the failure is shown once, after this delivery, so that the
  // box waits for the user without holding the monitor back.
  try {
    // With cbCRLF checked, "OK\r" arrives here as "OK\r\n", while "A\rB" is unchanged because its
    // carriage return is not last.
    Memo1->AppendText(S);
    memoAppendFailed_ = false;
  } catch (const std::exception& e) {
    // Only the first of a run of failures is reported. For fail, fail, success, fail the box is
    // queued twice, for the first and the last.
    if (memoAppendFailed_) return;
    memoAppendFailed_ = true;
    const std::string message =
        std::string("Received text could not be added to the memo (") +
        (dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what()) +
        "); reception goes on";
    // The lambda holds its own copy of the text, since it may run after this handler has returned
    // and e is gone.
    TThread::Queue(nullptr, [message] { Application->ShowException(Exception(message)); });
  }
}

void TMainForm::Edit1KeyPress(TObject*, char& Key) {
  if (Zyvarn1->IsOpen() && Key == '\r') {
    // An empty Edit1 still sends a lone carriage return.
    Zyvarn1->WriteText(Edit1->Text() + '\r');
    Edit1->SetText(std::string());
  }
}

void TMainForm::cbBaudRateChange(TObject*) { Zyvarn1->SetBaudRate(SelectedBaudRate()); }

void TMainForm::btnClearClick(TObject*) {
  Memo1->Clear();
  Edit1->SetFocus();
}

void TMainForm::Zyvarn1CTSChange(TObject*, bool State) { SetCtsLamp(State); }
void TMainForm::Zyvarn1DSRChange(TObject*, bool State) { SetDsrLamp(State); }
void TMainForm::Zyvarn1RLSDChange(TObject*, bool State) { SetRlsdLamp(State); }

void TMainForm::cbSetRTSClick(TObject*) {
  // Also reached when btnConnectClick checks the box, by which time the port is open.
  Zyvarn1->SetRtsLine(cbSetRTS->Checked());
  Edit1->SetFocus();
}

void TMainForm::cbSetDTRClick(TObject*) {
  Zyvarn1->SetDtrLine(cbSetDTR->Checked());
  Edit1->SetFocus();
}

}  // namespace zyvarn
