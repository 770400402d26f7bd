// TMainForm: the terminal's window and the behaviour behind its controls.
//
// Principles of operation
//   The form is built from its stored description (main_form.form, the
//   program's RCDATA resource TMAINFORM): every control, the serial
//   component Zyvarn1 with its stored settings, and the handler bindings by
//   name through the published method table. FormCreate then lists the
//   serial ports, presets 9600 and turns the lamps off.
//
//   Every handler runs in the main thread: Zyvarn1 delivers its events there
//   (SyncMethod smThreadSync). The handlers catch nothing. An exception
//   leaving a control's handler reaches the standard error box through the
//   control model's User... entry point; one leaving a Zyvarn1 handler goes
//   back to the monitor thread, which ends monitoring without showing it.
//
//   Bytes are not converted: received bytes go into Memo1 as they are
//   (up to a byte 0 in a chunk), and the text of Edit1 is sent as its bytes.
//
// Seam: TMainFormServices gives Zyvarn1 other device services and the port
// list another registry (tests hand in the simulated device and an
// in-memory key); by default both are the platform's own. The form makes
// the TZyvarn of its own description itself (MakeChild), with those
// services; the class registry's TZyvarn stays the component's own.
//
// Thread safety: main thread only.
#pragma once

#include <string>
#include <string_view>

#include <zyvarn/platform/comm.h>
#include "forms.h"
#include <zyvarn/platform/registry.h>
#include <zyvarn/zyvarn.h>

namespace zyvarn {

struct TMainFormServices {
  ICommServices* Comm = nullptr;  // Zyvarn1's device services; the platform's own when none
  IRegistry* Registry = nullptr;  // where ListSerialPorts reads; the platform's own when none
  std::string_view Description;   // the stored description; the program's resource when empty
};

class TMainForm : public TForm {
 public:
  explicit TMainForm(TComponent* AOwner, TMainFormServices services = {});
  const char* ClassName() const override { return "TMainForm"; }
  std::span<const TMethodEntry> MethodTable() const override;
  // Zyvarn1 with the form's device services; every other class as registered.
  TComponent* MakeChild(const std::string& ClassName, TComponent* AOwner) override;

  // Controls, in declaration order; bound to the created components after
  // the description is read.
  TPanel* Panel1 = nullptr;
  TComboBox* cbPort = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TComboBox* cbBaudRate = nullptr;
  TMemo* Memo1 = nullptr;
  TButton* btnConnect = nullptr;
  TButton* btnDisconnect = nullptr;
  TZyvarn* Zyvarn1 = nullptr;
  TPanel* Panel2 = nullptr;
  TEdit* Edit1 = nullptr;
  TButton* btnSend = nullptr;
  TImage* Image1 = nullptr;
  TImage* Image2 = nullptr;
  TImage* Image3 = nullptr;
  TLabel* Label3 = nullptr;
  TLabel* Label4 = nullptr;
  TLabel* Label5 = nullptr;
  TButton* btnClear = nullptr;
  TCheckBox* cbCRLF = nullptr;
  TCheckBox* cbSetRTS = nullptr;
  TCheckBox* cbSetDTR = nullptr;

  // Handlers the stored description names, in this order.
  void FormCreate(TObject* Sender);
  void btnConnectClick(TObject* Sender);
  void btnDisconnectClick(TObject* Sender);
  void btnSendClick(TObject* Sender);
  void Zyvarn1RxChar(TObject* Sender, int Count);
  void Edit1KeyPress(TObject* Sender, char& Key);
  void cbBaudRateChange(TObject* Sender);
  void btnClearClick(TObject* Sender);
  void Zyvarn1CTSChange(TObject* Sender, bool State);
  void Zyvarn1DSRChange(TObject* Sender, bool State);
  void Zyvarn1RLSDChange(TObject* Sender, bool State);
  void cbSetRTSClick(TObject* Sender);
  void cbSetDTRClick(TObject* Sender);

  // Lamp routines: the bitmap resource "On" or "Off" becomes the picture.
  void SetCtsLamp(bool State);
  void SetDsrLamp(bool State);
  void SetRlsdLamp(bool State);

  const TMainFormServices& Services() const { return services_; }

 protected:
  void BindFields() override;

 private:
  void SetLamp(TImage* Image, bool State);
  // The rate of the selected cbBaudRate item; with no valid selection the
  // current setting stays.
  TBaudRate SelectedBaudRate() const;

  TMainFormServices services_;
  // An append to Memo1 failed and no append has succeeded since: the
  // failure has been reported.
  bool memoAppendFailed_ = false;
};

// The program's main window, made at start (CreateForm); none before or after.
extern TMainForm* MainForm;

}  // namespace zyvarn
