// The control model's rules: handlers that run and those that do not,
// focus, texts that stop at a byte 0, the memo's append, and item lists.
#include <limits>
#include <memory>
#include <stdexcept>

#include "forms_support.h"

using namespace zyvarn;

namespace {

// The form owns all the other controls, so a test works with plain pointers and frees only what it
// deletes on purpose. Button, box and combo sit in the panel, edit and memo directly on the form;
// disabling or deleting the panel therefore touches the first three and leaves the other two
// alone. The form starts hidden, and a test that needs focus or acts as the user shows it first.
class ControlsTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    // The base installs the headless backend and the title "Terminal", which has to be in place
    // before the first form is built.
    HeadlessFixture::SetUp();
    form = std::make_unique<TForm>(nullptr);
    form->SetBounds(0, 0, 300, 200);
    panel = new TPanel(form.get());
    panel->SetParent(form.get());
    panel->SetBounds(0, 0, 300, 50);
    button = new TButton(form.get());
    button->SetParent(panel);
    box = new TCheckBox(form.get());
    box->SetParent(panel);
    combo = new TComboBox(form.get());
    combo->SetParent(panel);
    edit = new TEdit(form.get());
    edit->SetParent(form.get());
    memo = new TMemo(form.get());
    memo->SetParent(form.get());
  }
  // As a member of the derived class the form is destroyed before the base's backend object,
  // though after TearDown has already unset that backend.
  std::unique_ptr<TForm> form;
  TPanel* panel = nullptr;
  TButton* button = nullptr;
  TCheckBox* box = nullptr;
  TComboBox* combo = nullptr;
  TEdit* edit = nullptr;
  TMemo* memo = nullptr;
};

TEST_F(ControlsTest, CheckingFromCodeRunsClickOnlyWhenTheMarkChanges) {
  int clicks = 0;
  // The handler refers to a local of the test body while the box lives on until the fixture goes,
  // so nothing may click the box after the body returns.
  box->OnClick = [&](TObject* sender) {
    EXPECT_EQ(sender, box);
    ++clicks;
  };
  box->SetChecked(true);
  EXPECT_EQ(clicks, 1);
  box->SetChecked(true);
  EXPECT_EQ(clicks, 1);
  box->SetChecked(false);
  EXPECT_EQ(clicks, 2);
}

TEST_F(ControlsTest, UserClickTogglesTheBoxOnceAndIgnoresDisabledControls) {
  form->Show();
  std::vector<bool> seen;
  // Recording Checked() inside the handler shows that the mark has already changed when OnClick
  // runs: two clicks give true, then false.
  box->OnClick = [&](TObject*) { seen.push_back(box->Checked()); };
  box->UserClick();
  box->UserClick();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  box->SetEnabled(false);
  box->UserClick();
  // Panel first, then the box enabled again: the next click is refused by the parent's state
  // alone, not by the box's own.
  panel->SetEnabled(false);
  box->SetEnabled(true);
  box->UserClick();  // its panel is disabled
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(box->Checked());
}

TEST_F(ControlsTest, SelectingFromCodeRunsNoChangeHandlerButPickingDoes) {
  int changes = 0;
  combo->OnChange = [&](TObject*) { ++changes; };
  combo->Items()->SetItems({"a", "b", "c"});
  combo->SetItemIndex(1);
  EXPECT_EQ(combo->ItemIndex(), 1);
  EXPECT_EQ(combo->Text(), "b");
  // The index and the text have both moved to "b" by now, so the zero means the handler was left
  // out, not that nothing happened.
  EXPECT_EQ(changes, 0);
  form->Show();
  combo->UserSelect(2);
  EXPECT_EQ(combo->ItemIndex(), 2);
  EXPECT_EQ(combo->Text(), "c");
  EXPECT_EQ(changes, 1);
}

TEST_F(ControlsTest, ItemIndexOutsideTheListSelectsNothing) {
  // Valid indexes run from 0 to the count less one. Anything else, such as 0 in an empty list, 1
  // in a list of one, or -5, reads back as -1 with an empty text.
  struct Case {
    const char* name;
    std::vector<std::string> items;
    int index;
    int expected;
    const char* text;
  } cases[] = {
      {"an empty list", {}, 0, -1, ""},
      {"the only item", {"x"}, 0, 0, "x"},
      {"one past the only item", {"x"}, 1, -1, ""},
      {"a negative index", {"x", "y"}, -5, -1, ""},
      {"the last item", {"x", "y"}, 1, 1, "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    combo->Items()->SetItems(c.items);
    // Drops the selection of the row before, so that an old index cannot pass for this row's
    // result.
    combo->SetItemIndex(-1);
    combo->SetItemIndex(c.index);
    EXPECT_EQ(combo->ItemIndex(), c.expected) << c.index;
    EXPECT_EQ(combo->Text(), c.text) << c.index;
  }
}

TEST_F(ControlsTest, ReplacingOrClearingTheItemsDropsTheSelection) {
  auto view = std::make_unique<RecordingView>();
  // SetView takes over the view, so the test keeps a plain pointer to read the records. It is
  // valid only while the control holds that view.
  RecordingView* v = view.get();
  combo->SetView(std::move(view));
  combo->Items()->SetItems({"a", "b"});
  combo->SetItemIndex(1);
  TStringList other;
  other.SetItems({"c", "d"});
  combo->Items()->Assign(&other);
  EXPECT_EQ(combo->ItemIndex(), -1);
  EXPECT_EQ(combo->Text(), "");
  combo->SetItemIndex(0);
  combo->Items()->Clear();
  EXPECT_EQ(combo->ItemIndex(), -1);
  // SetItems, Assign and Clear each report the items at least once; the lower bound leaves room
  // for an operation that reports in several steps.
  EXPECT_GE(v->Count(TControlChange::Items), 3);
  // Only the two SetItemIndex calls count here. A selection lost because the list was replaced or
  // cleared is not reported as ItemIndex, so a view has to reread the selection when it hears of
  // Items.
  EXPECT_EQ(v->Count(TControlChange::ItemIndex), 2);
}

TEST_F(ControlsTest, FocusingADisabledOrHiddenControlRaisesThePlatformMessage) {
  form->Show();
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"disabled", [&] { edit->SetEnabled(false); }},
      {"hidden", [&] { edit->SetVisible(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous row's state. Without this the edit would still be disabled in the
    // "hidden" row, and that row would pass for the wrong reason.
    edit->SetEnabled(true);
    edit->SetVisible(true);
    c.prepare();
    try {
      edit->SetFocus();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EInvalidOperation& e) {
      EXPECT_EQ(e.Message(), "Cannot focus a disabled or invisible window") << c.what;
    }
  }
  // The button itself stays enabled; its disabled parent is enough to refuse the focus, and
  // enabling the parent again is enough to allow it.
  panel->SetEnabled(false);
  EXPECT_THROW(button->SetFocus(), EInvalidOperation);
  panel->SetEnabled(true);
  button->SetFocus();
  EXPECT_TRUE(button->Focused());
}

TEST_F(ControlsTest, FocusingOnAHiddenFormRaises) {
  EXPECT_THROW(edit->SetFocus(), EInvalidOperation);
}

TEST_F(ControlsTest, DisablingTheFocusedControlOrItsParentLeavesNoFocus) {
  form->Show();
  button->SetFocus();
  ASSERT_EQ(form->ActiveControl(), button);
  // The focused button is not touched here. Disabling its parent must clear the form's active
  // control as well, or keys would go on to a control that cannot take them.
  panel->SetEnabled(false);
  EXPECT_EQ(form->ActiveControl(), nullptr);
  // The panel is still disabled, but the edit sits directly on the form and can take the focus.
  edit->SetFocus();
  edit->SetEnabled(false);
  EXPECT_EQ(form->ActiveControl(), nullptr);
}

TEST_F(ControlsTest, TextsStopAtTheFirstZeroByte) {
  using namespace std::string_literals;
  // The s suffix keeps all five bytes. A plain literal would already be cut at its 0 on the way
  // into the call, and the test would prove nothing about SetText.
  edit->SetText("ab\0cd"s);
  EXPECT_EQ(edit->Text(), "ab");
  button->SetCaption("\0x"s);
  EXPECT_EQ(button->Caption(), "");
  memo->SetText("one\0two"s);
  EXPECT_EQ(memo->Text(), "one");
}

TEST_F(ControlsTest, AppendingToTheMemoTellsTheViewOnlyTheNewBytes) {
  using namespace std::string_literals;
  auto view = std::make_unique<RecordingView>();
  RecordingView* v = view.get();
  memo->SetView(std::move(view));
  memo->AppendText("abc");
  // Only "de" is appended. The next two calls, one starting with a 0 and one empty, add nothing
  // and must not reach the view at all, so five calls leave three records.
  memo->AppendText("de\0fg"s);
  memo->AppendText("\0zz"s);
  memo->AppendText("");
  // These two bytes are not valid UTF-8 and still have to come through unchanged: the memo holds
  // bytes, not decoded characters.
  memo->AppendText("\xff\x80");
  EXPECT_EQ(memo->Text(), "abcde\xff\x80");
  EXPECT_EQ(v->appended, (std::vector<std::string>{"abc", "de", "\xff\x80"}));
  EXPECT_EQ(v->Count(TControlChange::Text), 0);
  memo->Clear();
  EXPECT_EQ(memo->Text(), "");
  EXPECT_EQ(v->Count(TControlChange::Text), 1);
}

TEST_F(ControlsTest, TheMemoKeepsEveryShapeOfReceivedTextExactly) {
  using namespace std::string_literals;
  // Every byte value, 0 among them, in an order where the 0 falls at a
  // different place of each chunk.
  std::string bytes;
  // 167 is odd, so it shares no factor with 256 and the 256 steps give each byte value exactly
  // once. The 0 comes at i = 213, since 213 * 167 + 13 = 35584 = 139 * 256. Cut into chunks of
  // 1000, the first chunk keeps 213 bytes and the second, which starts 232 bytes into the pattern,
  // keeps 237.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xFF);
  struct Row {
    const char* name;
    std::string stream;  // what arrives, cut into chunks of `chunk` bytes
    std::size_t chunk;
  };
  // The streams run to megabytes so that the memo's limit can come into play. The last row is the
  // opposite case: 30000 bytes in chunks of 3, each starting with a 0, add nothing, so the
  // expected text is empty and the view hears nothing.
  const Row rows[] = {
      {"no line break", Repeated("the quick brown fox ", 3u << 20), 1024},
      {"a line of 2 MiB, then CR LF",
       Repeated("0123456789", 2u << 20) + "\r\n" + Repeated("x", 5000), 4096},
      {"CR only", Repeated("line of text\r", 1u << 20), 1000},
      {"LF only", Repeated("line of text\n", 1u << 20), 777},
      {"CR LF", Repeated("line of text\r\n", 1u << 20), 1024},
      {"CR and LF apart", Repeated("a\r\r\n\n\rb\n\r", 1u << 20), 333},
      {"every byte value", Repeated(bytes, 1u << 20), 1000},
      {"a byte 0 first in every chunk", Repeated("\0zz"s, 30000), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing comes before the new view is attached; otherwise its Text change would be counted
    // by the check at the end of the loop that expects none.
    memo->Clear();
    auto view = std::make_unique<RecordingView>();
    RecordingView* v = view.get();
    memo->SetView(std::move(view));
    // The model's rule: each chunk up to its first byte 0, appended.
    std::string expected;
    std::size_t told = 0;
    for (std::size_t at = 0; at < row.stream.size(); at += row.chunk) {
      const std::string chunk = row.stream.substr(at, row.chunk);
      // Without a 0 in the chunk, find gives npos and substr takes the whole chunk; with a 0 in
      // front it takes nothing.
      expected += chunk.substr(0, chunk.find('\0'));
      memo->AppendText(chunk);
    }
    // It keeps the newest part of them, its scrollback, and tells the view
    // of every byte it cut.
    const std::string& text = memo->Text();
    // Has to stop the test on failure: the comparison below subtracts these unsigned sizes, and a
    // longer text would wrap the start position around.
    ASSERT_LE(text.size(), expected.size());
    EXPECT_LE(text.size(), memo->ScrollbackMost());
    EXPECT_TRUE(expected.compare(expected.size() - text.size(), text.size(), text) == 0)
        << "the text differs from the newest of the chunks' bytes before their first 0";
    // Bytes cut and bytes kept add up to everything appended, so a view that follows both calls
    // can keep its own copy in step.
    EXPECT_EQ(v->cut + text.size(), expected.size());
    if (expected.size() <= memo->ScrollbackMost()) {
      EXPECT_EQ(v->cut, 0u);
    }
    // The view heard of exactly those bytes, appended, and never of a
    // change of the whole text.
    std::string heard;
    // The view is told of appended bytes even when they, or older ones, are later cut, so the
    // records join up to the full expected text and not just to what the memo still holds.
    for (const auto& a : v->appended) {
      EXPECT_FALSE(a.empty());
      told += a.size();
      heard += a;
    }
    EXPECT_EQ(told, expected.size());
    // Compared as a truth value, so a failure does not print megabytes of text.
    EXPECT_TRUE(heard == expected);
    EXPECT_EQ(v->Count(TControlChange::Text), 0);
  }
}

TEST_F(ControlsTest, KeyPressHandlerSeesEveryKeyAndMayChangeOrSwallowIt) {
  form->Show();
  std::string seen;
  // The key comes by reference, and the edit acts on what the handler leaves in it; 0 leaves
  // nothing to type. It is recorded before it is changed, so the x shows in the record though it
  // never reaches the text.
  edit->OnKeyPress = [&](TObject*, char& key) {
    seen += key;
    if (key == 'x') key = 0;
    if (key == 'a') key = 'A';
  };
  edit->UserType("abx\b\rc");
  EXPECT_EQ(seen, "abx\b\rc");
  // a -> A, b, x swallowed, backspace removes b, CR changes nothing.
  EXPECT_EQ(edit->Text(), "Ac");
}

TEST_F(ControlsTest, AnExceptionFromAUserActionIsShownAndEndsTheHandler) {
  form->Show();
  bool after = false;
  button->OnClick = [&](TObject*) {
    throw EInvalidOperation("Boom");
    after = true;
  };
  button->UserClick();
  EXPECT_FALSE(after);
  // Has to stop the test on failure, because the next lines index into the list.
  ASSERT_EQ(backend.Boxes.size(), 1u);
  EXPECT_EQ(backend.Boxes[0].Caption, "Terminal");
  // The box adds a full stop to "Boom", while "key." below already ends in one and stays as it is.
  EXPECT_EQ(backend.Boxes[0].Text, "Boom.");
  EXPECT_EQ(backend.Boxes[0].Icon, TMsgBoxIcon::Error);
  EXPECT_EQ(backend.Boxes[0].Buttons, std::vector<TMsgBoxButton>{TMsgBoxButton::Ok});

  combo->Items()->SetItems({"a"});
  // An exception from outside the library's own hierarchy is caught as well and shown with its
  // what() text.
  combo->OnChange = [](TObject*) { throw std::runtime_error("not an Exception"); };
  combo->UserSelect(0);
  edit->OnKeyPress = [](TObject*, char&) { throw EInvalidOperation("key."); };
  edit->UserKeyPress('q');
  EXPECT_EQ(edit->Text(), "");  // the key never reached the text
  ASSERT_EQ(backend.Boxes.size(), 3u);
  EXPECT_EQ(backend.Boxes[1].Text, "not an Exception.");
  EXPECT_EQ(backend.Boxes[2].Text, "key.");
}

TEST_F(ControlsTest, AnExceptionFromCodeReachesTheCaller) {
  box->OnClick = [](TObject*) { throw EInvalidOperation("from code"); };
  // The same kind of handler failure as in a user action, but started by code: it passes through
  // SetChecked to the caller and no box appears.
  EXPECT_THROW(box->SetChecked(true), EInvalidOperation);
  EXPECT_TRUE(box->Checked());  // what changed before the failure stays changed
  EXPECT_TRUE(backend.Boxes.empty());
}

TEST_F(ControlsTest, ViewsHearOfEveryStateChange) {
  auto view = std::make_unique<RecordingView>();
  RecordingView* v = view.get();
  box->SetView(std::move(view));
  box->SetEnabled(false);
  // Repeats the value already set, so it reports nothing: seven calls leave six records, in the
  // order of the calls. SetBounds changes four numbers and still reports once.
  box->SetEnabled(false);
  box->SetCaption("Set RTS");
  box->SetChecked(true);
  box->SetColor(clWindow);
  box->Font()->SetHeight(-13);
  box->SetBounds(1, 2, 3, 4);
  EXPECT_EQ(v->changes, (std::vector<TControlChange>{
                            TControlChange::Enabled, TControlChange::Text, TControlChange::Checked,
                            TControlChange::Color, TControlChange::Font, TControlChange::Bounds}));
}

TEST_F(ControlsTest, ColourAndFontFollowTheParentUntilSetOwnValues) {
  form->SetColor(clBtnFace);
  EXPECT_EQ(panel->Color(), clBtnFace);
  EXPECT_EQ(edit->Color(), clWindow);  // an edit has its own colour
  auto view = std::make_unique<RecordingView>();
  RecordingView* v = view.get();
  button->SetView(std::move(view));
  panel->Font()->SetName("Other");
  // The button has no font of its own yet, so it takes the panel's name, and its view hears of a
  // change made on the parent.
  EXPECT_EQ(button->EffectiveFont().Name(), "Other");
  EXPECT_EQ(v->Count(TControlChange::Font), 1);
  // Changing one attribute gives the button its own font, starting from the one in effect: it
  // keeps the name "Other" and no longer follows the panel, so "Third" neither reaches it nor
  // tells its view.
  button->Font()->SetHeight(-20);
  panel->Font()->SetName("Third");
  EXPECT_EQ(button->EffectiveFont().Name(), "Other");
  EXPECT_EQ(button->EffectiveFont().Height(), -20);
  EXPECT_EQ(v->Count(TControlChange::Font), 2);
}

TEST_F(ControlsTest, DestroyingAParentDestroysTheControlsInside) {
  const int before = form->ComponentCount();
  delete panel;
  // The panel and the three controls inside it leave the owner's list too, so the form does not
  // destroy them a second time. Edit and memo remain.
  EXPECT_EQ(form->ComponentCount(), before - 4);
  EXPECT_EQ(form->ControlCount(), 2);
}

TEST_F(ControlsTest, AlignedPlacesBeyondTheIntRangeAreHeldAtItsEdge) {
  // Two panels of the greatest height already reach past what an int holds;
  // the layout adds in a wider type and holds each place at the edge of the
  // int range, so nothing wraps around to the other side.
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 200);
  // Each call lays the form out again, and panels of the same alignment stack in the order they
  // were added.
  auto add = [&](TAlign align, int width, int height) {
    auto* p = new TPanel(&f);
    p->SetParent(&f);
    p->SetBounds(0, 0, width, height);
    p->SetAlign(align);
    return p;
  };
  TPanel* top1 = add(alTop, 10, kMax);
  TPanel* top2 = add(alTop, 10, kMax);
  TPanel* top3 = add(alTop, 10, 5);
  TPanel* bottom1 = add(alBottom, 10, kMax);
  TPanel* bottom2 = add(alBottom, 10, kMax);
  TPanel* left = add(alLeft, kMax, 10);
  TPanel* right = add(alRight, kMax, 10);
  TPanel* client = add(alClient, 10, 10);
  // The third top panel would start at twice kMax and is held at kMax. The second bottom panel
  // would start at 200 - 2 * kMax and is held at kMin. The top panels use up the height, so left,
  // right and client start at kMax with height 0; the left panel uses up the width in the same
  // way, so the client's width is 0 too.
  struct Row {
    const char* name;
    TControl* c;
    int l, t, w, h;
  } rows[] = {
      {"first top", top1, 0, 0, 300, kMax},
      {"second top", top2, 0, kMax, 300, kMax},
      {"third top", top3, 0, kMax, 300, 5},
      {"first bottom", bottom1, 0, 200 - kMax, 300, kMax},
      {"second bottom", bottom2, 0, kMin, 300, kMax},
      {"left", left, 0, kMax, kMax, 0},
      {"right", right, 300 - kMax, kMax, kMax, 0},
      {"client", client, kMax, kMax, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.c->Left(), row.l);
    EXPECT_EQ(row.c->Top(), row.t);
    EXPECT_EQ(row.c->Width(), row.w);
    EXPECT_EQ(row.c->Height(), row.h);
  }
  // Ordinary sizes still lay out as before once the giants are gone.
  for (TPanel* p : {top1, top2, bottom1, bottom2, left, right}) delete p;
  // Each deletion lays out the remaining panels, so no further call is needed: 5 rows go to the
  // top panel and 200 - 5 = 195 to the client.
  EXPECT_EQ(top3->Top(), 0);
  EXPECT_EQ(top3->Height(), 5);
  EXPECT_EQ(client->Left(), 0);
  EXPECT_EQ(client->Top(), 5);
  EXPECT_EQ(client->Width(), 300);
  EXPECT_EQ(client->Height(), 195);
}

}  // namespace
