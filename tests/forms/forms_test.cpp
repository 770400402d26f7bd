// Forms: building one from a stored description, the error box, tab order,
// alignment and the main form's close.
#include <memory>
#include <string>

#include "forms_support.h"
#include <zyvarn/vcl/streaming.h>

using namespace zyvarn;

namespace {

// A small form class with handlers and fields, the way a program's form is
// written.
class TTestForm : public TForm {
 public:
  // InitForm must run in this body and not in the base constructor: only here do virtual calls
  // reach this class's MethodTable and BindFields, and only here are the fields past their own
  // initialisers, which would otherwise reset what BindFields stored. The failure flag is set
  // before it because FormCreate runs during InitForm.
  TTestForm(TComponent* owner, std::string_view description, bool failInCreate = false)
      : TForm(owner), failInCreate_(failInCreate) {
    InitForm(description);
  }
  const char* ClassName() const override { return "TTestForm"; }
  // Ties the handler names of a description to methods. The table is static because the returned
  // span only points at it. A handler name missing from it makes the description fail to load, as
  // the "unknown handler" row below shows.
  std::span<const TMethodEntry> MethodTable() const override {
    static const TMethodEntry methods[] = {
        PublishedMethod<&TTestForm::FormCreate>("FormCreate"),
        PublishedMethod<&TTestForm::BoxClick>("BoxClick"),
        PublishedMethod<&TTestForm::ListChange>("ListChange"),
    };
    return methods;
  }
  void FormCreate(TObject*) {
    created = true;
    // Sits between the two flags, so a test can tell a handler that was cut short from one that
    // never ran.
    if (failInCreate_) throw EInvalidOperation("Creation failed");
    afterFailure = true;
  }
  void BoxClick(TObject*) { ++boxClicks; }
  void ListChange(TObject*) { ++listChanges; }

  // The form owns the components; these pointers only refer to them and stay null until BindFields
  // runs.
  TPanel* Top = nullptr;
  TCheckBox* Box = nullptr;
  TComboBox* List = nullptr;
  TButton* Go = nullptr;
  TEdit* Line = nullptr;
  TMemo* Text = nullptr;
  TPanel* Bottom = nullptr;
  bool created = false, afterFailure = false;
  int boxClicks = 0, listChanges = 0;

 protected:
  // Each lookup goes by component name and raises if the name is missing or the component has
  // another class. Top is looked up first, which is why an empty description complains about Top
  // and not about a later field.
  void BindFields() override {
    Top = FieldComponent<TPanel>("Top");
    Box = FieldComponent<TCheckBox>("Box");
    List = FieldComponent<TComboBox>("List");
    Go = FieldComponent<TButton>("Go");
    Line = FieldComponent<TEdit>("Line");
    Text = FieldComponent<TMemo>("Text");
    Bottom = FieldComponent<TPanel>("Bottom");
  }

 private:
  // Declared after the public fields, yet still initialised before the constructor body, where
  // FormCreate reads it.
  bool failInCreate_;
};

// The client area is 200 by 100. The controls in Top are deliberately useful out of order: Box is
// written first with TabOrder 2, so file order and tab order differ. Text, the client control, is
// written before Bottom, so the layout cannot simply follow file order either.
const char* const kDescription = R"(object TestForm: TTestForm
  BorderIcons = [biSystemMenu, biMinimize]
  BorderStyle = bsSingle
  Caption = 'Test'
  ClientHeight = 100
  ClientWidth = 200
  OnCreate = FormCreate
  object Top: TPanel
    Height = 30
    Align = alTop
    BevelOuter = bvNone
    TabOrder = 0
    object Box: TCheckBox
      Left = 1
      Top = 2
      Width = 3
      Height = 4
      Caption = 'Box'
      Checked = True
      TabOrder = 2
      OnClick = BoxClick
    end
    object List: TComboBox
      Style = csDropDownList
      Items = ('a' 'b')
      TabOrder = 0
      OnChange = ListChange
    end
    object Go: TButton
      Caption = 'Go'
      TabOrder = 1
    end
  end
  object Text: TMemo
    Align = alClient
    Color = clBtnFace
    Font.Name = 'Courier New'
    Font.Height = -13
    ScrollBars = ssVertical
    TabOrder = 1
  end
  object Bottom: TPanel
    Height = 20
    Align = alBottom
    TabOrder = 2
    object Line: TEdit
      TabOrder = 0
    end
  end
end
)";

using FormsTest = HeadlessFixture;

TEST_F(FormsTest, BuildsTheFormFromItsDescription) {
  TTestForm form(nullptr, kDescription);
  EXPECT_TRUE(form.created);
  EXPECT_EQ(form.Caption(), "Test");
  EXPECT_EQ(form.BorderStyle(), bsSingle);
  EXPECT_EQ(form.BorderIcons(), (TBorderIcons{biSystemMenu, biMinimize}));
  EXPECT_EQ(form.Box->Parent(), form.Top);
  EXPECT_EQ(form.Line->Parent(), form.Bottom);
  EXPECT_EQ(form.Text->Parent(), &form);
  // Checked while loading runs no handler; the handler is bound by name.
  EXPECT_TRUE(form.Box->Checked());
  EXPECT_EQ(form.boxClicks, 0);
  // The first change after loading, and the first to run the handler that the description named.
  form.Box->SetChecked(false);
  EXPECT_EQ(form.boxClicks, 1);
  EXPECT_EQ(form.List->Items()->Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(form.Text->EffectiveFont().Name(), "Courier New");
  // Neither the button, its panel nor the form sets a font, so this is the form's default coming
  // down through two parents.
  EXPECT_EQ(form.Go->EffectiveFont().Name(), "MS Sans Serif");
}

TEST_F(FormsTest, AlignedControlsShareTheClientArea) {
  TTestForm form(nullptr, kDescription);
  // Top takes 30 rows and Bottom 20, which leaves 100 - 30 - 20 = 50 for Text even though it comes
  // before Bottom in the description. Box has no alignment and keeps its stored bounds, counted
  // from its panel.
  struct Case {
    TControl* c;
    int l, t, w, h;
  } cases[] = {
      {form.Top, 0, 0, 200, 30},
      {form.Text, 0, 30, 200, 50},
      {form.Bottom, 0, 80, 200, 20},
      {form.Box, 1, 2, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c->Name());
    EXPECT_EQ(c.c->Left(), c.l) << c.c->Name();
    EXPECT_EQ(c.c->Top(), c.t) << c.c->Name();
    EXPECT_EQ(c.c->Width(), c.w) << c.c->Name();
    EXPECT_EQ(c.c->Height(), c.h) << c.c->Name();
  }
  // Twenty more rows all go to the client control, 120 - 30 - 20 = 70, while Bottom keeps its
  // height and moves to 120 - 20 = 100.
  form.SetClientHeight(120);
  EXPECT_EQ(form.Text->Height(), 70);
  EXPECT_EQ(form.Bottom->Top(), 100);
}

// A form going away lays nothing out again and tells no view of a change:
// each removal of an aligned control would otherwise resize the client
// control (a memo holding megabytes would re-wrap on every step).
TEST_F(FormsTest, DestroyingTheFormTellsNoViewOfAChange) {
  struct TLog {
    std::vector<std::string> lines;
  } log;
  class TLoggingView : public IControlView {
   public:
    TLoggingView(TLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    // Writes to the log while the form is being destroyed, so the log has to outlive the form. The
    // name was copied when the view was made and does not depend on the control still having it.
    ~TLoggingView() override { log_.lines.push_back(name_ + " gone"); }
    void Changed(TControlChange what) override {
      log_.lines.push_back(name_ + " changed " + std::to_string(static_cast<int>(what)));
    }
    void TextAppended(std::string_view) override { log_.lines.push_back(name_ + " appended"); }

   private:
    TLog& log_;
    std::string name_;
  };
  auto* form = new TTestForm(nullptr, kDescription);
  // Six controls get a view, which is where the six lines expected at the end come from.
  for (TControl* c : std::initializer_list<TControl*>{form, form->Top, form->Text, form->Bottom,
                                                      form->Box, form->Line})
    c->SetView(std::make_unique<TLoggingView>(log, c->Name()));
  form->Text->SetBounds(0, 0, 10, 10);  // a live form still tells its views
  // Proves that the views do report, since silence during the deletion would otherwise mean
  // nothing.
  ASSERT_FALSE(log.lines.empty());
  log.lines.clear();
  delete form;
  for (const std::string& line : log.lines)
    EXPECT_NE(line.find(" gone"), std::string::npos) << line;
  // Together with the loop above: one "gone" line for each view and nothing else, so every view
  // was also freed with its control.
  EXPECT_EQ(log.lines.size(), 6u);
}

TEST_F(FormsTest, StoredTabOrderIsTheOrderOfTheParentsList) {
  TTestForm form(nullptr, kDescription);
  EXPECT_EQ(form.List->TabOrder(), 0);
  EXPECT_EQ(form.Go->TabOrder(), 1);
  EXPECT_EQ(form.Box->TabOrder(), 2);
  form.Show();
  // Showing focuses the first tab stop; Tab then walks the flattened order
  // and wraps around.
  std::vector<TWinControl*> seen{form.ActiveControl()};
  // Panels are not stops themselves; their children are visited in their place: List, Go, Box in
  // Top, then Text, then Line in Bottom. Five steps from the first stop therefore end on List
  // again.
  for (int i = 0; i < 5; ++i) {
    form.UserTab(true);
    seen.push_back(form.ActiveControl());
  }
  EXPECT_EQ(seen, (std::vector<TWinControl*>{form.List, form.Go, form.Box, form.Text, form.Line,
                                             form.List}));
  // Backwards from the first stop wraps to the last.
  form.UserTab(false);
  EXPECT_EQ(form.ActiveControl(), form.Line);
  // Moving Go to the front pushes List from 0 to 1, so positions in a parent stay distinct without
  // the caller renumbering them.
  form.Go->SetTabOrder(0);
  EXPECT_EQ(form.List->TabOrder(), 1);
  form.Text->SetEnabled(false);
  form.Go->SetFocus();
  form.UserTab(true);
  form.UserTab(true);
  form.UserTab(true);
  EXPECT_EQ(form.ActiveControl(), form.Line);  // List, Box, then Line: Text is skipped
}

TEST_F(FormsTest, AnExceptionInOnCreateIsShownAndCreationGoesOn) {
  // The third argument makes FormCreate throw. The constructor still returns, unlike with a bad
  // description, where the error leaves it.
  TTestForm form(nullptr, kDescription, true);
  EXPECT_TRUE(form.created);
  EXPECT_FALSE(form.afterFailure);
  ASSERT_EQ(backend.Boxes.size(), 1u);
  EXPECT_EQ(backend.Boxes[0].Text, "Creation failed.");
  // The fields are bound in spite of the failed handler, so the rest of the program can use the
  // form.
  EXPECT_NE(form.Line, nullptr);
}

TEST_F(FormsTest, BadDescriptionsRaiseNamingTheLine) {
  // Lines count from 1, and a missing 'end' is reported at the last line there is. The two rows
  // about the form's fields carry no line number, because they concern the finished set of
  // components and name the form's class instead.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"unknown property",
       "object TestForm: TTestForm\n  object Go: TButton\n    Flavour = 3\n  end\nend\n",
       "Form description line 3: unknown property 'Flavour' of TButton"},
      {"unknown class", "object TestForm: TTestForm\n  object X: TNoSuchThing\n  end\nend\n",
       "Form description line 2: unknown class TNoSuchThing"},
      {"unknown handler", "object TestForm: TTestForm\n  OnCreate = Nothing\nend\n",
       "Form description line 2: OnCreate: unknown method 'Nothing'"},
      {"missing end", "object TestForm: TTestForm\n  Caption = 'x'\n",
       "Form description line 2: 'end' expected before the end of the text"},
      {"bad colour", "object TestForm: TTestForm\n  Color = clPurpleHaze\nend\n",
       "Form description line 2: Color: 'clPurpleHaze' is not a colour"},
      {"missing field's component", "object TestForm: TTestForm\nend\n",
       "Form description of TTestForm: there is no component Top"},
      {"alignment past its members",
       "object TestForm: TTestForm\n  object Go: TButton\n    Align = alMiddle\n  end\nend\n",
       "Form description line 3: Align: 'alMiddle' is not a member"},
      {"field of another class", "object TestForm: TTestForm\n  object Top: TButton\n  end\nend\n",
       "Form description of TTestForm: Top is a TButton, not the class of the form's field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // The error comes out of the constructor, so no form is left behind for the caller to use.
      TTestForm form(nullptr, c.text);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
  }
  // Loading errors go to the caller only; the box is kept for failures inside handlers.
  EXPECT_TRUE(backend.Boxes.empty());
}

TEST_F(FormsTest, AControlNameClashLeavesTheFormAsItWas) {
  // The clash sits in the last object: the form's caption, the panel and
  // the button before it must not have been applied or created.
  RegisterControlClasses();  // read here without a form class's InitForm
  TForm form(nullptr);
  form.SetCaption("Before");
  try {
    // The names Go and GO differ only in case and still clash. They also sit under different
    // parents, so a name has to be unique in the whole form and not just in its panel.
    ReadComponent(form,
                  "object F: TForm\n"
                  "  Caption = 'After'\n"
                  "  object Top: TPanel\n"
                  "    Align = alTop\n"
                  "    object Go: TButton\n"
                  "    end\n"
                  "  end\n"
                  "  object GO: TLabel\n"
                  "  end\n"
                  "end\n");
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description line 8: A component named GO already exists");
  }
  EXPECT_EQ(form.Caption(), "Before");
  // Even the name F from the first line was not taken over.
  EXPECT_EQ(form.Name(), "");
  EXPECT_EQ(form.ComponentCount(), 0);
  EXPECT_EQ(form.ControlCount(), 0);
}

// A value the form refuses is refused while the description is checked:
// the settings before it are not applied either.
TEST_F(FormsTest, AValueTheFormRefusesLeavesTheFormAsItWas) {
  RegisterControlClasses();
  struct Row {
    const char* name;
    const char* line;
  } rows[] = {{"no pixels per inch", "PixelsPerInch = 0"},
              {"negative text height", "TextHeight = -1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TForm form(nullptr);
    form.SetCaption("Before");
    try {
      ReadComponent(form,
                    std::string("object F: TForm\n  Caption = 'After'\n  ") + row.line + "\nend\n");
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      // Searching backwards from position 0 can only match at the very start, so this checks the
      // line number and leaves the wording after it open.
      EXPECT_EQ(e.Message().rfind("Form description line 3: ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(form.Caption(), "Before");
    EXPECT_EQ(form.Name(), "");
  }
}

TEST_F(FormsTest, PanelsNestedToTheLimitLoadAndEachFillsItsParent) {
  RegisterControlClasses();
  // The form counts as the first level, so a depth of 3 writes the form, P1 and P2, followed by
  // three closing lines. No panel is closed before the next one opens, which puts each inside the
  // one before.
  auto nested = [](int depth) {
    std::string text = "object F: TForm\n  ClientWidth = 200\n  ClientHeight = 100\n";
    for (int i = 1; i < depth; ++i)
      text += "object P" + std::to_string(i) + ": TPanel\nAlign = alClient\n";
    for (int i = 0; i < depth; ++i) text += "end\n";
    return text;
  };
  TForm form(nullptr);
  ReadComponent(form, nested(kMaxObjectNesting));
  // However deep a panel sits, the form owns it directly, so the count is the limit less the form
  // itself.
  ASSERT_EQ(form.ComponentCount(), kMaxObjectNesting - 1);
  auto* deepest =
      dynamic_cast<TPanel*>(form.FindComponent("P" + std::to_string(kMaxObjectNesting - 1)));
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->Width(), 200);
  EXPECT_EQ(deepest->Height(), 100);
  // Starts at 1 for the form, which has no parent; each step up from the deepest panel adds one.
  int depth = 1;
  for (TControl* c = deepest; c->Parent(); c = c->Parent()) ++depth;
  EXPECT_EQ(depth, kMaxObjectNesting);

  TForm deeper(nullptr);
  // A size unlike the 200 by 100 of the description, so the check at the end can tell whether any
  // of it was applied.
  deeper.SetBounds(0, 0, 50, 40);
  try {
    ReadComponent(deeper, nested(kMaxObjectNesting + 1));
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    // Three lines of the form's own, then two per panel.
    EXPECT_EQ(e.Message(),
              "Form description line " + std::to_string(3 + 2 * (kMaxObjectNesting - 1) + 1) +
                  ": objects are nested more than " + std::to_string(kMaxObjectNesting) + " deep");
  }
  EXPECT_EQ(deeper.ComponentCount(), 0);
  EXPECT_EQ(deeper.Width(), 50) << "the form's own settings were applied";
}

TEST_F(FormsTest, WritingAFormGivesADescriptionThatBuildsTheSameForm) {
  TTestForm first(nullptr, kDescription);
  // A value that is not in the original description, so it can reach the second form only through
  // the written text.
  first.Line->SetText("typed");
  const std::string text = WriteComponent(first);
  EXPECT_NE(text.find("object Box: TCheckBox"), std::string::npos);
  EXPECT_NE(text.find("Font.Name = 'Courier New'"), std::string::npos);
  TTestForm second(nullptr, text);
  // Comparing the two texts checks every property the writer puts out at once, without listing
  // them here.
  EXPECT_EQ(WriteComponent(second), text);
  EXPECT_EQ(second.Line->Text(), "typed");
  // The default font must come back as an inherited one.
  EXPECT_EQ(second.Go->EffectiveFont().Name(), "MS Sans Serif");
}

TEST_F(FormsTest, ClosingTheMainFormEndsTheApplicationLoop) {
  // Created with new because its destruction is part of what is tested, in the last two lines.
  auto* form = new TTestForm(nullptr, kDescription);
  SetApplicationMainForm(form);
  form->Show();
  EXPECT_FALSE(Application->Terminated());
  bool closed = false;
  form->Go->OnClick = [&](TObject*) {
    closed = true;
    // Closes the form from inside a click on its own button. The form must outlive the handler,
    // and Close leaves it to be deleted below.
    form->Close();
  };
  form->Go->UserClick();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Application->Terminated());
  Application->Run();  // returns at once: already terminated
  delete form;
  // The application's pointer is cleared when the main form is destroyed, so it does not dangle.
  EXPECT_EQ(ApplicationMainForm(), nullptr);
}

// The rule looks only at the last byte and compares it with the full stop, code 46. A space (32),
// ')' (41) or '-' (45) lies below it and stays alone; '/' (47) and '5' (53) lie above and get a
// full stop. The byte must be compared as unsigned: 0xF2 is 242, but as a signed char it would be
// -14 and the Windows-1251 row would fail. An empty message has no last byte and stays empty.
TEST(ErrorBoxText, AddsAFullStopOnlyAfterACodeAboveThatOfAFullStop) {
  struct Case {
    const char* name;
    std::string message, shown;
  } cases[] = {
      {"empty", "", ""},
      {"a letter", "Failed", "Failed."},
      {"a full stop", "Failed.", "Failed."},
      {"a space", "Failed ", "Failed "},
      {"an exclamation mark", "Failed!", "Failed!"},
      {"a parenthesis", "(code 5)", "(code 5)"},
      {"a comma", "a,", "a,"},
      {"a hyphen, below the full stop", "a-", "a-"},
      {"a slash, above the full stop", "a/", "a/."},
      {"a digit", "5", "5."},
      {"Windows-1251 letters, codes above 127", "\xCF\xEE\xF0\xF2", "\xCF\xEE\xF0\xF2."},
      {"the highest code", "\xFF", "\xFF."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorBoxText(c.message), c.shown);
  }
}

}  // namespace
