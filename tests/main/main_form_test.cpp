// The window as its stored description builds it, and as it stands after
// start: every control with its place, text and state, Zyvarn1's stored
// settings and handler bindings, the lamps and the tab order.
#include "terminal_support.h"

#include <zyvarn/vcl/streaming.h>

using namespace zyvarn;

namespace {

using MainFormTest = TerminalFixture;

// One expected control. Positions are relative to the parent, so Edit1 at 4, 6 lies inside Panel2.
// The rows add up to the window: Panel1 is 58 high, Memo1 starts at 58 and is 165 high, Panel2
// starts at 223 and is 34 high, which makes the client height of 257. Tab numbers count within one
// parent, so btnConnect and Panel1 are both 0.
struct ControlRow {
  const char* name;
  const char* cls;
  const char* parent;
  int left, top, width, height;
  const char* text;
  bool enabled;
  int tab;  // -1: not in a tab order
};

// The window's controls, in creation order.
const ControlRow kControls[] = {
    {"Panel1", "TPanel", "MainForm", 0, 0, 388, 58, "", true, 0},
    {"Label1", "TLabel", "Panel1", 33, 8, 19, 13, "Port", true, -1},
    {"Label2", "TLabel", "Panel1", 4, 36, 48, 13, "BaudRate", true, -1},
    {"Image1", "TImage", "Panel1", 248, 7, 16, 10, "", true, -1},
    {"Image2", "TImage", "Panel1", 248, 24, 16, 10, "", true, -1},
    {"Image3", "TImage", "Panel1", 248, 41, 16, 10, "", true, -1},
    {"Label3", "TLabel", "Panel1", 269, 6, 21, 13, "CTS", true, -1},
    {"Label4", "TLabel", "Panel1", 269, 23, 23, 13, "DSR", true, -1},
    {"Label5", "TLabel", "Panel1", 269, 40, 29, 13, "RLSD", true, -1},
    {"cbPort", "TComboBox", "Panel1", 56, 4, 81, 21, "", true, 1},
    {"cbBaudRate", "TComboBox", "Panel1", 56, 32, 81, 21, "", true, 2},
    {"btnConnect", "TButton", "Panel1", 148, 4, 75, 21, "Connect", true, 0},
    {"btnDisconnect", "TButton", "Panel1", 148, 32, 75, 21, "Disconnect", false, 3},
    {"cbSetRTS", "TCheckBox", "Panel1", 320, 8, 65, 17, "Set RTS", false, 4},
    {"cbSetDTR", "TCheckBox", "Panel1", 320, 34, 65, 17, "Set DTR", false, 5},
    {"Memo1", "TMemo", "MainForm", 0, 58, 388, 165, "", false, 1},
    {"Panel2", "TPanel", "MainForm", 0, 223, 388, 34, "", true, 2},
    {"Edit1", "TEdit", "Panel2", 4, 6, 185, 24, "", false, 0},
    {"btnSend", "TButton", "Panel2", 196, 6, 49, 24, "Send", false, 1},
    {"btnClear", "TButton", "Panel2", 316, 6, 68, 24, "Clear Memo", false, 2},
    {"cbCRLF", "TCheckBox", "Panel2", 257, 10, 53, 17, "CR+LF", false, 3},
};

// Builds the form from its description only (no FormCreate effects are
// looked at here beyond what the description sets).
TEST_F(MainFormTest, TheDescriptionBuildsEveryControlInItsPlace) {
  Start();
  // The extra component is Zyvarn1, which has no row in the table and is checked to come last. A
  // wrong count stops the test here, because the loop indexes Components with the table's
  // positions.
  ASSERT_EQ(form->ComponentCount(), static_cast<int>(std::size(kControls)) + 1);
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const ControlRow& row = kControls[i];
    SCOPED_TRACE(row.name);
    auto* c = dynamic_cast<TControl*>(form->Components(static_cast<int>(i)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Name(), row.name);
    EXPECT_STREQ(c->ClassName(), row.cls);
    ASSERT_NE(c->Parent(), nullptr);
    EXPECT_EQ(c->Parent()->Name(), row.parent);
    EXPECT_EQ(c->Left(), row.left);
    EXPECT_EQ(c->Top(), row.top);
    EXPECT_EQ(c->Width(), row.width);
    EXPECT_EQ(c->Height(), row.height);
    // Start has already filled the combo boxes and picked entries, so their text is no longer what
    // the description stored, and the empty string in their rows is not compared.
    if (!dynamic_cast<TComboBox*>(c)) {
      EXPECT_EQ(c->Text(), row.text);
    }
    EXPECT_EQ(c->Enabled(), row.enabled);
    // Labels and images are not TWinControls, so their -1 is a mark for the reader and is not
    // compared.
    if (auto* w = dynamic_cast<TWinControl*>(c)) {
      EXPECT_EQ(w->TabOrder(), row.tab);
    }
  }
  EXPECT_EQ(form->Components(static_cast<int>(std::size(kControls)))->Name(), "Zyvarn1");
}

TEST_F(MainFormTest, TheWindowAndItsControlsHaveTheirStoredLook) {
  Start();
  EXPECT_EQ(form->Name(), "MainForm");
  EXPECT_EQ(form->Caption(), "Zyvarn Terminal");
  EXPECT_EQ(form->ClientWidth(), 388);
  EXPECT_EQ(form->ClientHeight(), 257);
  EXPECT_EQ(form->Position(), poScreenCenter);
  EXPECT_EQ(form->BorderStyle(), bsSingle);
  EXPECT_EQ(form->BorderIcons(), (TBorderIcons{biSystemMenu, biMinimize}));
  EXPECT_EQ(form->Color(), clBtnFace);
  EXPECT_EQ(form->EffectiveFont().Name(), "MS Sans Serif");
  EXPECT_EQ(form->EffectiveFont().Height(), -11);
  EXPECT_EQ(form->TextHeight(), 13);
  EXPECT_EQ(form->Panel1->Align(), alTop);
  EXPECT_EQ(form->Panel2->Align(), alBottom);
  EXPECT_EQ(form->Panel1->BevelOuter(), bvNone);
  EXPECT_EQ(form->Panel2->BevelOuter(), bvNone);
  EXPECT_EQ(form->cbPort->Style(), csDropDownList);
  EXPECT_EQ(form->cbBaudRate->Style(), csDropDownList);
  // Tests pick a rate by its index in this list, so the order matters as much as the entries: 6 is
  // 9600, 8 is 19200 and 12 is 115200.
  EXPECT_EQ(
      form->cbBaudRate->Items()->Items(),
      (std::vector<std::string>{"110", "300", "600", "1200", "2400", "4800", "9600", "14400",
                                "19200", "38400", "56000", "57600", "115200", "128000", "256000"}));
  // The casts give the memo and the edit one common pointer type, without which the braced list
  // has no element type to deduce. Both start in the button-face colour that goes with the
  // disconnected state.
  for (TCustomEdit* e :
       {static_cast<TCustomEdit*>(form->Memo1), static_cast<TCustomEdit*>(form->Edit1)}) {
    SCOPED_TRACE(e->Name());
    EXPECT_EQ(e->Color(), clBtnFace);
    EXPECT_EQ(e->EffectiveFont().Name(), "Courier New");
    EXPECT_EQ(e->EffectiveFont().Height(), -13);
  }
  EXPECT_EQ(form->Memo1->ScrollBars(), ssVertical);
  EXPECT_FALSE(form->Memo1->ReadOnly());
  EXPECT_EQ(form->btnConnect->EffectiveFont().Name(), "MS Sans Serif");
  // Ticked even while disabled, so the first Connect finds the RTS and DTR boxes already marked.
  for (TCheckBox* b : {form->cbSetRTS, form->cbSetDTR, form->cbCRLF})
    EXPECT_TRUE(b->Checked()) << b->Name();
}

TEST_F(MainFormTest, HandlersAreBoundByName) {
  Start();
  TObject* f = form.get();
  // data is the object a handler is called on. Being assigned is not enough: a handler bound by
  // name must also point to this very form, hence the comparison with f, held as TObject* to match
  // the type of data.
  struct Row {
    const char* what;
    bool assigned;
    TObject* data;
  } rows[] = {
      {"OnCreate", form->OnCreate.Assigned(), form->OnCreate.Data()},
      {"btnConnect.OnClick", form->btnConnect->OnClick.Assigned(),
       form->btnConnect->OnClick.Data()},
      {"btnDisconnect.OnClick", form->btnDisconnect->OnClick.Assigned(),
       form->btnDisconnect->OnClick.Data()},
      {"btnSend.OnClick", form->btnSend->OnClick.Assigned(), form->btnSend->OnClick.Data()},
      {"btnClear.OnClick", form->btnClear->OnClick.Assigned(), form->btnClear->OnClick.Data()},
      {"cbSetRTS.OnClick", form->cbSetRTS->OnClick.Assigned(), form->cbSetRTS->OnClick.Data()},
      {"cbSetDTR.OnClick", form->cbSetDTR->OnClick.Assigned(), form->cbSetDTR->OnClick.Data()},
      {"cbBaudRate.OnChange", form->cbBaudRate->OnChange.Assigned(),
       form->cbBaudRate->OnChange.Data()},
      {"Edit1.OnKeyPress", form->Edit1->OnKeyPress.Assigned(), form->Edit1->OnKeyPress.Data()},
      {"Zyvarn1.OnCTSChange", form->Zyvarn1->OnCTSChange.Assigned(),
       form->Zyvarn1->OnCTSChange.Data()},
      {"Zyvarn1.OnDSRChange", form->Zyvarn1->OnDSRChange.Assigned(),
       form->Zyvarn1->OnDSRChange.Data()},
      {"Zyvarn1.OnRLSDChange", form->Zyvarn1->OnRLSDChange.Assigned(),
       form->Zyvarn1->OnRLSDChange.Data()},
      {"Zyvarn1.OnRxChar", form->Zyvarn1->OnRxChar.Assigned(), form->Zyvarn1->OnRxChar.Data()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(r.assigned) << r.what;
    EXPECT_EQ(r.data, f) << r.what;
  }
  // These events have no handler. cbCRLF works without one because its mark is looked at when
  // received bytes are shown, not when it is clicked.
  EXPECT_FALSE(form->cbCRLF->OnClick.Assigned());
  EXPECT_FALSE(form->cbPort->OnChange.Assigned());
  EXPECT_FALSE(form->Zyvarn1->OnError.Assigned());
  EXPECT_FALSE(form->Zyvarn1->OnRing.Assigned());
  EXPECT_FALSE(form->Zyvarn1->OnRx80Full.Assigned());
  EXPECT_FALSE(form->Zyvarn1->OnTxEmpty.Assigned());
  // The published method table, in its stored order.
  std::vector<std::string> names;
  for (const auto& m : form->MethodTable()) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "FormCreate", "btnConnectClick", "btnDisconnectClick", "btnSendClick",
                       "Zyvarn1RxChar", "Edit1KeyPress", "cbBaudRateChange", "btnClearClick",
                       "Zyvarn1CTSChange", "Zyvarn1DSRChange", "Zyvarn1RLSDChange", "cbSetRTSClick",
                       "cbSetDTRClick"}));
}

TEST_F(MainFormTest, Zyvarn1HasItsStoredSettingsAndStaysClosed) {
  Start();
  TZyvarn* z = form->Zyvarn1;
  EXPECT_FALSE(z->IsOpen());
  EXPECT_EQ(z->BaudRate(), br9600);
  EXPECT_EQ(z->ByteSize(), bs8);
  EXPECT_EQ(z->InBufSize(), 2048);
  EXPECT_EQ(z->OutBufSize(), 2048);
  EXPECT_EQ(z->Parity(), paNone);
  // The stored port is independent of the port list, which starts at COM1; Connect writes the
  // list's choice over it.
  EXPECT_EQ(z->Port(), "COM2");
  EXPECT_EQ(z->SyncMethod(), smThreadSync);
  EXPECT_EQ(z->StopBits(), sb1);
  // As Win32 timeouts, an interval of -1 is the largest DWORD, and together with the two zero
  // totals it makes a read return at once with the bytes already received. Writes get 100 ms a
  // byte plus 1000 ms, so 10 bytes may take 2000 ms.
  EXPECT_EQ(z->Timeouts()->ReadInterval(), -1);
  EXPECT_EQ(z->Timeouts()->ReadTotalMultiplier(), 0);
  EXPECT_EQ(z->Timeouts()->ReadTotalConstant(), 0);
  EXPECT_EQ(z->Timeouts()->WriteTotalMultiplier(), 100);
  EXPECT_EQ(z->Timeouts()->WriteTotalConstant(), 1000);
  EXPECT_EQ(&z->Services(), &sim);
  // Nothing but an explicit Open touches the device.
  EXPECT_EQ(sim.CountOf("CreateFileA"), 0u);
}

// The form makes its own TZyvarn with its services; a TZyvarn stored under
// any other owner, read while the form lives, is the component's own, on
// the system's devices.
TEST_F(MainFormTest, AStoredTZyvarnOfAnotherOwnerIsTheComponentsOwn) {
  Start();
  // The cast gives both roots one type. They are created together before the loop starts, and the
  // unique_ptr takes ownership as a root's turn comes.
  for (TComponent* root : {static_cast<TComponent*>(new TForm(nullptr)), new TComponent(nullptr)}) {
    std::unique_ptr<TComponent> owned(root);
    ReadComponent(*root, std::string("object O: ") + root->ClassName() +
                             "\n  object Port9: TZyvarn\n    Port = 'COM9'\n  end\nend\n");
    auto* z = dynamic_cast<TZyvarn*>(root->FindComponent("Port9"));
    ASSERT_NE(z, nullptr) << root->ClassName();
    EXPECT_EQ(&z->Services(), &DefaultCommServices()) << root->ClassName();
    EXPECT_EQ(z->Port(), "COM9");
  }
  // Reading the other components must not have changed the services of the form that is still
  // alive.
  EXPECT_EQ(&form->Zyvarn1->Services(), &sim);
}

// Looks at two points: (8, 5) in the middle and (0, 5) on the left rim. Lit, they are bright and
// dark green; off, light and dark grey. The size is asserted first so that both points lie inside
// the bitmap.
void ExpectLamp(const TImage* image, bool on) {
  const TBitmap* b = image->Picture()->Bitmap();
  ASSERT_EQ(b->Width(), 16) << image->Name();
  ASSERT_EQ(b->Height(), 10) << image->Name();
  EXPECT_EQ(b->Pixel(8, 5), on ? 0x00FF00u : 0xC0C0C0u) << image->Name();
  EXPECT_EQ(b->Pixel(0, 5), on ? 0x008000u : 0x808080u) << image->Name();
  EXPECT_EQ(b->TransparentColor(), 0x808000u) << image->Name();  // olive corners
  EXPECT_TRUE(image->Transparent()) << image->Name();
}

TEST_F(MainFormTest, StartFillsThePortListPresets9600AndTurnsTheLampsOff) {
  Start();
  EXPECT_EQ(form->cbPort->Items()->Items(), (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(form->cbPort->ItemIndex(), 0);
  EXPECT_EQ(form->cbPort->Text(), "COM1");
  EXPECT_EQ(form->cbBaudRate->ItemIndex(), 6);
  EXPECT_EQ(form->cbBaudRate->Text(), "9600");
  for (TImage* i : {form->Image1, form->Image2, form->Image3}) ExpectLamp(i, false);
  // One open matched by one close shows that the registry key is released after the ports are
  // read.
  EXPECT_EQ(registry.opens, 1);
  EXPECT_EQ(registry.closed.size(), 1u);
  EXPECT_TRUE(backend.Boxes.empty());
  EXPECT_EQ(form->ActiveControl(), form->btnConnect);
}

TEST_F(MainFormTest, AFailingPortListIsShownAndTheWindowStillOpens) {
  registry.keyExists = false;
  Start();
  ASSERT_EQ(backend.Boxes.size(), 1u);
  EXPECT_EQ(backend.Boxes[0].Caption, "Terminal");
  EXPECT_EQ(backend.Boxes[0].Text, ComMessage(msgRegistryError) + ".");
  EXPECT_EQ(backend.Boxes[0].Icon, TMsgBoxIcon::Error);
  EXPECT_EQ(form->cbPort->Items()->Count(), 0);
  // The error ends the start-up work at the port list, so the later steps do not run: no rate is
  // preset, and the lamps get neither picture nor transparency. The window is shown all the same,
  // with Connect enabled.
  EXPECT_EQ(form->cbBaudRate->ItemIndex(), -1);
  for (TImage* i : {form->Image1, form->Image2, form->Image3}) {
    EXPECT_TRUE(i->Picture()->Bitmap()->Empty()) << i->Name();
    EXPECT_FALSE(i->Transparent()) << i->Name();
  }
  EXPECT_TRUE(form->Visible());
  EXPECT_TRUE(form->btnConnect->Enabled());
}

TEST_F(MainFormTest, TabbingInsidePanel1SkipsDisabledControls) {
  Start();
  std::vector<std::string> order;
  // TabOrderList also holds disabled controls; btnDisconnect is in it while disconnected. Skipping
  // them is left to UserTab, which the walks below show.
  for (TWinControl* w : form->TabOrderList())
    if (w->Parent() == form->Panel1) order.push_back(w->Name());
  EXPECT_EQ(order, (std::vector<std::string>{"btnConnect", "cbPort", "cbBaudRate", "btnDisconnect",
                                             "cbSetRTS", "cbSetDTR"}));
  // Disconnected: only three controls of the whole window can be reached.
  std::vector<std::string> visited;
  // Three controls can be reached, so the fourth step shows the wrap back to btnConnect.
  for (int i = 0; i < 4; ++i) {
    visited.push_back(form->ActiveControl()->Name());
    form->UserTab(true);
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{"btnConnect", "cbPort", "cbBaudRate", "btnConnect"}));
  // Connected: Panel1 then the rest, btnConnect and cbPort skipped.
  form->cbPort->UserSelect(1);
  form->btnConnect->UserClick();
  ASSERT_TRUE(form->Zyvarn1->IsOpen());
  // Connecting moved the focus to Edit1; the walk starts instead from the first control in Panel1
  // that is still enabled.
  form->cbBaudRate->SetFocus();
  visited.clear();
  for (int i = 0; i < 10; ++i) {
    visited.push_back(form->ActiveControl()->Name());
    form->UserTab(true);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"cbBaudRate", "btnDisconnect", "cbSetRTS",
                                               "cbSetDTR", "Memo1", "Edit1", "btnSend", "btnClear",
                                               "cbCRLF", "cbBaudRate"}));
  // The tenth Tab above left the focus on btnDisconnect. One step back gives cbBaudRate, and the
  // second wraps round to the last control.
  form->UserTab(false);
  form->UserTab(false);
  EXPECT_EQ(form->ActiveControl()->Name(), "cbCRLF");
}

TEST_F(MainFormTest, ABrokenDescriptionNamesItsLine) {
  // The bad value stands in the fourth line, counted from 1: the MainForm line, Caption, the Memo1
  // line, then Lines.
  const std::string broken =
      "object MainForm: TMainForm\n  Caption = 'x'\n  object Memo1: TMemo\n    Lines = 5\n  "
      "end\nend\n";
  try {
    TMainForm f(nullptr, TMainFormServices{&sim, &registry, broken});
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description line 4: Lines: a list of strings is expected");
  }
  try {
    // This text parses, so the message has no line number. The error comes when the form looks for
    // its components and finds no Panel1.
    TMainForm f(nullptr, TMainFormServices{&sim, &registry, "object MainForm: TMainForm\nend\n"});
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description of TMainForm: there is no component Panel1");
  }
}

}  // namespace
