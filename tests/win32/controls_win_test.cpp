// The Win32 backend's subclassed controls on user32's real controls (under
// Wine): every kind whose messages the backend routes through its view (an
// edit line, the memo, a push button, a check box, a drop-down list) still
// answers its class's own messages through the control's own procedure,
// kept by the backend, and the focus the control takes reaches the model
// through the view. Once the form is gone, so are its windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls.h"
#include "forms.h"
#include "win32_backend.h"

using namespace zyvarn;

namespace {

class ControlsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    SetViewBackend(&backend);
    form = std::make_unique<TForm>(nullptr);
    form->SetBounds(0, 0, 388, 257);
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
    Application->ProcessMessages();
  }
  template <typename T>
  T* Add(int top) {
    auto* c = new T(form.get());
    c->SetParent(form.get());
    c->SetBounds(8, top, 120, 22);
    return c;
  }

  TWin32Backend backend;
  std::unique_ptr<TForm> form;
};

TEST_F(ControlsWinTest, SubclassedControlsAnswerTheirClassAndReportTheFocus) {
  auto* edit = Add<TEdit>(8);
  edit->SetText("line");
  auto* memo = Add<TMemo>(36);
  auto* button = Add<TButton>(64);
  button->SetCaption("Connect");
  auto* box = Add<TCheckBox>(92);
  box->SetChecked(true);
  auto* combo = Add<TComboBox>(120);
  combo->SetStyle(csDropDownList);
  combo->Items()->Add("COM1");
  combo->Items()->Add("COM2");
  combo->SetItemIndex(1);
  form->Show();
  Application->ProcessMessages();

  // Each a message only the control's own class answers so (DefWindowProc
  // gives 0 for every one of them).
  struct Case {
    const char* what;
    TWinControl* control;
    std::function<bool(HWND)> answers;
  } cases[] = {
      {"edit line", edit, [](HWND h) { return ::SendMessageA(h, EM_GETLIMITTEXT, 0, 0) > 0; }},
      {"memo", memo, [](HWND h) { return ::SendMessageA(h, EM_GETLINECOUNT, 0, 0) >= 1; }},
      {"push button", button,
       [](HWND h) {
         return (::SendMessageA(h, WM_GETDLGCODE, 0, 0) &
                 (DLGC_BUTTON | DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0;
       }},
      {"check box", box,
       [](HWND h) { return ::SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }},
      {"drop-down list", combo,
       [](HWND h) {
         return ::SendMessageA(h, CB_GETCOUNT, 0, 0) == 2 &&
                ::SendMessageA(h, CB_GETCURSEL, 0, 0) == 1;
       }},
  };
  std::vector<HWND> windows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND h = backend.WindowOf(c.control);
    ASSERT_NE(h, nullptr);
    windows.push_back(h);
    EXPECT_TRUE(c.answers(h));
    // The focus the window takes is the model's focus: the view saw it.
    ::SetFocus(h);
    Application->ProcessMessages();
    EXPECT_EQ(::GetFocus(), h);
    EXPECT_TRUE(c.control->Focused());
    // A second pass: the answer does not depend on the focus.
    EXPECT_TRUE(c.answers(h));
  }
  form.reset();
  Application->ProcessMessages();
  for (HWND h : windows) EXPECT_FALSE(::IsWindow(h));
}

}  // namespace
