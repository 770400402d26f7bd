// The terminal's behaviour, driven like a user through the control model,
// against the simulated device and the real monitor thread.
#include <mutex>
#include <set>
#include <thread>

#include "comthread.h"

#include "terminal_support.h"

using namespace zyvarn;

namespace {

using BehaviourTest = TerminalFixture;

// Logs, in one timeline, the device services the main thread calls and the
// changes each control's view is told of.
class Timeline {
 public:
  // Writes lines such as "Edit1:Enabled" for the control it is set on. It keeps a reference to its
  // Timeline, so the form must drop these views, or be destroyed, before the Timeline goes out of
  // scope.
  class View : public IControlView {
   public:
    View(Timeline& t, std::string name) : t_(t), name_(std::move(name)) {}
    void Changed(TControlChange what) override {
      // Indexed by the numeric value of TControlChange, so the strings must stand in the order of
      // the enumerators, and a new enumerator needs a new string here.
      static const char* const names[] = {"Text",      "Enabled", "Visible",  "Color",
                                          "Font",      "Bounds",  "Checked",  "Items",
                                          "ItemIndex", "Picture", "TabOrder", "Focus"};
      t_.Add(name_ + ":" + names[static_cast<int>(what)]);
    }
    void TextAppended(std::string_view) override { t_.Add(name_ + ":Append"); }

   private:
    Timeline& t_;
    std::string name_;
  };

  void Attach(TCustomForm& form) {
    form.SetView(std::make_unique<View>(*this, form.Name()));
    for (int i = 0; i < form.ComponentCount(); ++i)
      if (auto* c = dynamic_cast<TControl*>(form.Components(i)))
        c->SetView(std::make_unique<View>(*this, c->Name()));
  }
  // Remembers the calling thread and logs a listed service when that same thread calls it. The
  // monitor thread uses the device at its own moments, so its calls would make the timeline differ
  // from run to run. The hook holds a pointer to this Timeline and must be removed before the
  // Timeline ends.
  void Record(SimComm& sim) {
    const auto main = std::this_thread::get_id();
    sim.SetCallHook([this, main](const std::string& service) {
      static const std::set<std::string> device = {
          "CreateFileA",     "SetupComm",          "SetCommState",
          "SetCommTimeouts", "EscapeCommFunction", "GetCommModemStatus",
          "PurgeComm",       "WriteFile",          "ReadFile"};
      if (std::this_thread::get_id() == main && device.count(service)) Add(service);
    });
  }
  void Add(std::string s) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

struct ControlState {
  const char* name;
  bool enabled;
};

// Checks the window against one of its two states. btnConnect and cbPort are enabled while
// disconnected, cbBaudRate stays enabled in both states, and the rest need an open port. The names
// must belong to controls of the form, because the result of the cast below is used unchecked.
void ExpectState(TMainForm& f, bool connected) {
  const ControlState rows[] = {
      {"cbPort", !connected},       {"cbBaudRate", true},    {"btnConnect", !connected},
      {"btnDisconnect", connected}, {"cbSetRTS", connected}, {"cbSetDTR", connected},
      {"cbCRLF", connected},        {"btnSend", connected},  {"btnClear", connected},
      {"Memo1", connected},         {"Edit1", connected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (connected ? ", connected" : ", disconnected"));
    EXPECT_EQ(dynamic_cast<TControl*>(f.FindComponent(r.name))->Enabled(), r.enabled);
  }
  EXPECT_EQ(f.Memo1->Color(), connected ? clWindow : clBtnFace);
  EXPECT_EQ(f.Edit1->Color(), connected ? clWindow : clBtnFace);
  EXPECT_EQ(f.Zyvarn1->IsOpen(), connected);
}

// Samples one pixel near the middle of the 16 by 10 picture: pure green there means lit, and
// another colour counts as off.
bool LampOn(const TImage* i) { return i->Picture()->Bitmap()->Pixel(8, 5) == 0x00FF00u; }

TEST_F(BehaviourTest, ConnectRunsItsStepsInOrder) {
  Start();
  sim.SetModemStatus(MS_CTS_ON | MS_RLSD_ON);
  form->cbPort->UserSelect(1);
  form->cbBaudRate->UserSelect(8);  // 19200, stored while closed
  Timeline t;
  t.Attach(*form);
  t.Record(sim);
  form->btnConnect->UserClick();
  // The order is compared exactly, device calls and view changes together. EscapeCommFunction is
  // recorded too, so its absence here shows that connecting with both boxes checked raises RTS and
  // DTR without a separate call from the main thread.
  const std::vector<std::string> expected = {
      "MainForm:Focus",  // the click moves the focus to the button first
      "CreateFileA",           "SetupComm",        "SetCommState",
      "SetCommTimeouts",                       // Open
      "Edit1:Enabled",         "Edit1:Color",  // step 3
      "btnConnect:Enabled",    "MainForm:Focus",   "cbPort:Enabled",
      "btnDisconnect:Enabled",                      // step 4
      "cbSetDTR:Enabled",      "cbSetRTS:Enabled",  // step 5: both already checked, no click
      "btnSend:Enabled",       "cbCRLF:Enabled",   "btnClear:Enabled",
      "Memo1:Enabled",         "Memo1:Color",  // step 6
      "GetCommModemStatus",    "Image1:Picture",   "GetCommModemStatus",
      "Image2:Picture",  // step 7
      "GetCommModemStatus",    "Image3:Picture",
      "MainForm:Focus",  // step 8
  };
  EXPECT_EQ(t.Take(), expected);
  // The hook points into t, which dies at the end of this test, while sim belongs to the fixture
  // and would go on calling it.
  sim.SetCallHook(nullptr);
  ExpectState(*form, true);
  EXPECT_EQ(form->ActiveControl(), form->Edit1);
  EXPECT_EQ(form->Zyvarn1->Port(), "COM2");
  EXPECT_EQ(sim.State().BaudRate, 19200u);
  EXPECT_TRUE(sim.Rts());
  EXPECT_TRUE(sim.Dtr());
  EXPECT_TRUE(LampOn(form->Image1));
  EXPECT_FALSE(LampOn(form->Image2));
  EXPECT_TRUE(LampOn(form->Image3));
  EXPECT_TRUE(backend.Boxes.empty());
  form.reset();  // its views log into t
}

TEST_F(BehaviourTest, TheBoxesDriveRtsAndDtrAndHandTheFocusBack) {
  Start();
  Connect();
  // The rows build on one another: rts and dtr are the line levels after the click, starting from
  // both raised. After "RTS off" the levels are false and true, and "DTR off" then leaves both
  // false.
  struct Case {
    const char* name;
    TCheckBox* box;
    DWORD code;
    bool rts, dtr;
  } cases[] = {
      {"RTS off", form->cbSetRTS, CLRRTS, false, true},
      {"DTR off", form->cbSetDTR, CLRDTR, false, false},
      {"RTS on again", form->cbSetRTS, SETRTS, true, false},
      {"DTR on again", form->cbSetDTR, SETDTR, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.ClearCalls();
    c.box->UserClick();
    auto calls = sim.CallsTo("EscapeCommFunction");
    ASSERT_EQ(calls.size(), 1u) << c.box->Name();
    EXPECT_EQ(calls[0].args, std::vector<std::uint64_t>{c.code}) << c.box->Name();
    EXPECT_EQ(sim.Rts(), c.rts);
    EXPECT_EQ(sim.Dtr(), c.dtr);
    EXPECT_EQ(form->ActiveControl(), form->Edit1);
  }
}

TEST_F(BehaviourTest, ConnectFailuresShowTheirMessageAndLeaveTheWindowDisconnected) {
  // The prepare functions capture the fixture and look up form when they run, not when the table
  // is built, because Start creates the form they act on later, inside the loop.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int message;
  } cases[] = {
      {"busy port",
       [this] {
         sim.SetBusy(true);
         form->cbPort->UserSelect(1);
       },
       msgPortBusy},
      {"missing port", [this] { form->cbPort->UserSelect(0); }, msgNoSuchPort},
      {"settings refused",
       [this] {
         sim.FailService("SetCommState");
         form->cbPort->UserSelect(1);
       },
       msgSetCommStateFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim.SetBusy(false);
    sim.RestoreService("SetCommState");
    backend.Boxes.clear();
    Start();
    c.prepare();
    form->Zyvarn1->SetBaudRate(br110);  // step 1 sets it back from the list
    form->btnConnect->UserClick();
    ASSERT_EQ(backend.Boxes.size(), 1u);
    EXPECT_EQ(backend.Boxes[0].Text, ComMessage(c.message) + ".");
    EXPECT_EQ(backend.Boxes[0].Caption, "Terminal");
    ExpectState(*form, false);
    // The chosen port and rate stay in the component even though the open failed. The list holds
    // its preset 9600, so finding br9600 and not br110 shows that the settings are copied before
    // the failure.
    EXPECT_EQ(form->Zyvarn1->Port(), form->cbPort->Text());
    EXPECT_EQ(form->Zyvarn1->BaudRate(), br9600);
  }
}

TEST_F(BehaviourTest, AnEmptyPortListConnectsToTheEmptyNameAndFails) {
  registry.values.clear();
  Start();
  EXPECT_EQ(form->cbPort->ItemIndex(), -1);
  form->btnConnect->UserClick();
  ASSERT_EQ(backend.Boxes.size(), 1u);
  EXPECT_EQ(backend.Boxes[0].Text, ComMessage(msgNoSuchPort) + ".");
  ASSERT_EQ(sim.CallsTo("CreateFileA").size(), 1u);
  // Unescaped, the name is two backslashes, a dot and a backslash: the device prefix with nothing
  // after it. The attempt does reach the device.
  EXPECT_EQ(sim.CallsTo("CreateFileA")[0].text, "\\\\.\\");
  ExpectState(*form, false);
}

TEST_F(BehaviourTest, SendingTypedLines) {
  // sent is what the device must have received, and writes is the number of WriteFile calls that
  // carried it. "AT" with Enter gives one write of three bytes, so the carriage return travels
  // with the line and not after it.
  struct Case {
    const char* what;
    std::string typed;
    bool pressSend;
    std::string sent;
    std::size_t writes;
  } cases[] = {
      {"Enter sends the line and a carriage return", "AT\r", false, "AT\r", 1},
      {"Send sends the line alone", "AT", true, "AT", 1},
      {"an empty Send sends nothing", "", true, "", 0},
      {"Enter on an empty line sends the carriage return", "\r", false, "\r", 1},
      {"bytes are sent as typed", "\xC3\xA9\xFF", true, "\xC3\xA9\xFF", 1},
  };
  Start();
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim.TakeSent();
    sim.ClearCalls();
    form->btnSend->SetFocus();  // somewhere else, to see the focus come back
    form->Edit1->SetFocus();
    form->Edit1->UserType(c.typed);
    if (c.pressSend) form->btnSend->UserClick();
    EXPECT_EQ(sim.TakeSent(), c.sent);
    EXPECT_EQ(sim.CountOf("WriteFile"), c.writes);
    EXPECT_EQ(form->Edit1->Text(), "");
    EXPECT_EQ(form->ActiveControl(), form->Edit1);
  }
  EXPECT_TRUE(backend.Boxes.empty());
}

TEST_F(BehaviourTest, ReceivedChunksAndTheCrLfRule) {
  using namespace std::string_literals;
  // The rule looks at the last byte of a chunk. "ABC\r" ends in CR and becomes "ABC\r\n"; the next
  // chunk "\nD" is added as it is, which gives two line feeds in a row. In "AB\0CD\r" the text is
  // cut at byte 0, so the CR behind it is lost and brings no LF. Those literals carry the s suffix
  // because a plain C string would already end at the 0.
  struct Case {
    const char* what;
    bool crlf;
    std::vector<std::string> chunks;
    std::string shown;
  } cases[] = {
      {"a chunk ending in CR gets its LF even before one", true, {"ABC\r", "\nD"}, "ABC\r\n\nD"},
      {"a CR inside a chunk gets none", true, {"A\rB"}, "A\rB"},
      {"a lone CR", true, {"\r"}, "\r\n"},
      {"unchecked: bytes unchanged", false, {"ABC\r", "\nD", "E\r"}, "ABC\r\nDE\r"},
      {"a byte 0 cuts its chunk only", true, {"AB\0CD\r"s, "EF"}, "ABEF"},
      {"a chunk starting with 0 adds nothing", false, {"\0xyz"s, "q"}, "q"},
      {"any other byte arrives unchanged",
       false,
       {"\x01\xFF\x80\xC3", "\xA9"},
       "\x01\xFF\x80\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Connect();
    if (!c.crlf) form->cbCRLF->UserClick();
    ASSERT_EQ(form->cbCRLF->Checked(), c.crlf);
    for (const auto& chunk : c.chunks) Receive(chunk);
    EXPECT_EQ(form->Memo1->Text(), c.shown);
    EXPECT_TRUE(backend.Boxes.empty());
    form.reset();
  }
}

TEST_F(BehaviourTest, LampsFollowTheModemLines) {
  Start();
  Connect();
  struct Case {
    const char* name;
    DWORD status;
    bool cts, dsr, rlsd;
  } cases[] = {
      {"CTS", MS_CTS_ON, true, false, false},
      {"CTS and DSR", MS_CTS_ON | MS_DSR_ON, true, true, false},
      {"DSR and RLSD", MS_DSR_ON | MS_RLSD_ON, false, true, true},
      {"none", 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.SetModemStatus(c.status);
    // The lamps change after the monitor has reported and the main thread has handled it, so the
    // test serves until they match. Asking for WaitPending too lets the next row start with the
    // monitor waiting again, not still busy with this change.
    ASSERT_TRUE(Serve([&] {
      return LampOn(form->Image1) == c.cts && LampOn(form->Image2) == c.dsr &&
             LampOn(form->Image3) == c.rlsd && sim.WaitPending();
    })) << std::hex
        << c.status;
  }
}

TEST_F(BehaviourTest, ChangingTheBaudRateWhileConnectedReachesTheDevice) {
  Start();
  Connect();
  sim.ClearCalls();
  // Index 12 counts from 0 in the rate list: 110 is 0, 9600 is 6 and 115200 is 12. The pick must
  // lead to one SetCommState on the port, without closing it.
  form->cbBaudRate->UserSelect(12);
  auto calls = sim.CallsTo("SetCommState");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dcb.BaudRate, 115200u);
  EXPECT_EQ(sim.State().BaudRate, 115200u);
  EXPECT_TRUE(form->Zyvarn1->IsOpen());
  // Selecting from code is not a user's pick: nothing reaches the device.
  sim.ClearCalls();
  form->cbBaudRate->SetItemIndex(3);
  EXPECT_EQ(sim.CountOf("SetCommState"), 0u);
}

TEST_F(BehaviourTest, ReconnectingAfterRtsWasUncheckedRaisesRtsAgain) {
  Start();
  Connect();
  // The click unticks the box and lowers RTS. Disconnect keeps that mark, and the next Connect
  // ticks the box again, whose click handler then sends SETRTS.
  form->cbSetRTS->UserClick();
  EXPECT_FALSE(form->cbSetRTS->Checked());
  EXPECT_FALSE(sim.Rts());
  form->btnDisconnect->UserClick();
  ExpectState(*form, false);
  EXPECT_FALSE(form->cbSetRTS->Checked());  // the marks stay as they are
  sim.ClearCalls();
  form->btnConnect->UserClick();
  ExpectState(*form, true);
  EXPECT_TRUE(form->cbSetRTS->Checked());
  auto esc = sim.CallsTo("EscapeCommFunction");
  ASSERT_EQ(esc.size(), 1u);  // cbSetDTR was still checked: no click, no call
  EXPECT_EQ(esc[0].args, std::vector<std::uint64_t>{SETRTS});
  EXPECT_TRUE(sim.Rts());
  EXPECT_EQ(form->ActiveControl(), form->Edit1);
}

TEST_F(BehaviourTest, DisconnectKeepsTheTextsAndANewConnectAppends) {
  Start();
  Connect();
  Receive("hello");
  form->Edit1->UserType("draft");
  form->btnDisconnect->UserClick();
  ExpectState(*form, false);
  EXPECT_EQ(form->Memo1->Text(), "hello");
  EXPECT_EQ(form->Edit1->Text(), "draft");
  for (TImage* i : {form->Image1, form->Image2, form->Image3}) EXPECT_FALSE(LampOn(i));
  EXPECT_FALSE(sim.IsOpen());
  EXPECT_FALSE(sim.Dtr());
  EXPECT_FALSE(sim.Rts());
  form->btnConnect->UserClick();
  // The port is opened here by a bare click, so the test itself waits until the new monitor thread
  // is waiting before it feeds bytes.
  WaitMonitorWaiting();
  Receive(" again");
  EXPECT_EQ(form->Memo1->Text(), "hello again");
  form->btnClear->UserClick();
  EXPECT_EQ(form->Memo1->Text(), "");
  EXPECT_EQ(form->ActiveControl(), form->Edit1);
}

TEST_F(BehaviourTest, AFailingCloseKeepsTheWindowConnected) {
  // Both rows end in the same message, because with the device gone the close also stops at its
  // EscapeCommFunction call. The window must then keep its connected state, so that Disconnect can
  // be tried again.
  struct Case {
    const char* what;
    std::function<void(SimComm&)> fail;
  } cases[] = {
      {"line control refused", [](SimComm& s) { s.FailService("EscapeCommFunction"); }},
      {"device gone", [](SimComm& s) { s.Unplug(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim.RestoreService("EscapeCommFunction");
    sim.Replug();
    backend.Boxes.clear();
    Start();
    Connect();
    c.fail(sim);
    form->btnDisconnect->UserClick();
    ASSERT_EQ(backend.Boxes.size(), 1u);
    EXPECT_EQ(backend.Boxes[0].Text, ComMessage(msgEscapeFailed) + ".");
    ExpectState(*form, true);
    form.reset();  // the destructor still releases the device
    EXPECT_EQ(sim.LiveHandles(), 0u);
  }
  // With the service back, Disconnect works.
  sim.RestoreService("EscapeCommFunction");
  sim.Replug();
  Start();
  Connect();
  form->btnDisconnect->UserClick();
  ExpectState(*form, false);
}

TEST_F(BehaviourTest, AnExceptionInTheReceiveHandlerEndsMonitoringSilently) {
  Start();
  Connect();
  Receive("before ");
  TComThread* monitor = form->Zyvarn1->Monitor();
  ASSERT_NE(monitor, nullptr);
  // Set after the first delivery, so "before " arrives and the failure strikes the read of "lost".
  // The exception is then found in the monitor thread's FatalException, and the thread ends.
  sim.FailService("ReadFile");
  sim.Feed("lost");
  ASSERT_TRUE(Serve([&] { return monitor->Finished(); }));
  EXPECT_NE(monitor->FatalException(), nullptr);
  EXPECT_TRUE(backend.Boxes.empty());
  EXPECT_EQ(form->Memo1->Text(), "before ");
  ExpectState(*form, true);
  // Nothing arrives any more until a new Connect starts a new monitor.
  sim.RestoreService("ReadFile");
  form->btnDisconnect->UserClick();
  form->btnConnect->UserClick();
  WaitMonitorWaiting();
  Receive("after");
  EXPECT_EQ(form->Memo1->Text(), "before after");
}

TEST_F(BehaviourTest, AnAppendToTheMemoThatFailsLeavesReceptionRunningAndIsShownOnce) {
  // The memo's view cannot take text (out of memory) for three deliveries.
  class FailingView : public IControlView {
   public:
    void Changed(TControlChange) override {}
    void TextAppended(std::string_view) override {
      // Throws while failures is above 0 and counts down by one. At 0 the first test stops the
      // decrement, so appends go through and the counter does not go negative.
      if (failures > 0 && failures--) throw std::bad_alloc();
    }
    int failures = 3;
  };
  Start();
  auto view = std::make_unique<FailingView>();
  FailingView* failing = view.get();
  form->Memo1->SetView(std::move(view));
  Connect();
  TComThread* monitor = form->Zyvarn1->Monitor();
  for (const char* chunk : {"one ", "two ", "three "}) Receive(chunk);
  EXPECT_EQ(failing->failures, 0);
  // Reception goes on: the monitor still waits, and what comes next
  // reaches the memo.
  Receive("four");
  EXPECT_FALSE(monitor->Finished());
  // Compares the last four characters alone, since this test does not settle whether the text of
  // the three failed appends is kept.
  EXPECT_EQ(form->Memo1->Text().substr(form->Memo1->Text().size() - 4), "four");
  // The failure was shown once, in the standard error box, after the
  // delivery it happened in.
  ASSERT_TRUE(Serve([&] { return !backend.Boxes.empty(); }));
  // Handles messages still queued, so that a second box would have turned up before the count is
  // checked.
  Application->ProcessMessages();
  ASSERT_EQ(backend.Boxes.size(), 1u);
  EXPECT_EQ(backend.Boxes[0].Caption, "Terminal");
  EXPECT_NE(backend.Boxes[0].Text.find("out of memory"), std::string::npos) << LastBox();
  ExpectState(*form, true);
  // A later failure, after appends that worked, is shown again.
  failing->failures = 1;
  Receive("five");
  ASSERT_TRUE(Serve([&] { return backend.Boxes.size() == 2; }));
}

TEST_F(BehaviourTest, ALostDeviceEndsMonitoringWithoutABox) {
  Start();
  Connect();
  TComThread* monitor = form->Zyvarn1->Monitor();
  sim.Unplug();
  ASSERT_TRUE(Serve([&] { return monitor->Finished(); }));
  EXPECT_TRUE(backend.Boxes.empty());
  ExpectState(*form, true);
}

TEST_F(BehaviourTest, ClosingTheWindowWhileConnectedClosesThePort) {
  Start();
  SetApplicationMainForm(form.get());
  Connect();
  Receive("x");
  form->UserClose();
  EXPECT_TRUE(Application->Terminated());
  // The port is checked after the form is destroyed, so the test holds whether the close or the
  // destructor released the handle.
  form.reset();
  EXPECT_FALSE(sim.IsOpen());
  EXPECT_EQ(sim.LiveHandles(), 0u);
}

}  // namespace
