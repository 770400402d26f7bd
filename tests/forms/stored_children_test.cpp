// The children of a stored description: made by the component it is read
// into when that component makes their class itself, else by their
// registered class; the one reading only, never another component's.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forms_support.h"
#include <zyvarn/vcl/streaming.h>

using namespace zyvarn;

namespace {

// A component class of this suite's own: who made it, one stored property,
// and how many are alive.
class TProbe : public TComponent {
 public:
  TProbe(TComponent* owner, std::string madeBy) : TComponent(owner), MadeBy(std::move(madeBy)) {
    ++live;
  }
  ~TProbe() override { --live; }
  TProbe(const TProbe&) = delete;
  TProbe& operator=(const TProbe&) = delete;
  const char* ClassName() const override { return "TProbe"; }
  void GetProperties(std::vector<TPropInfo>& props) override {
    props.push_back(StringProp(
        "Tag", [this] { return Tag; }, [this](const std::string& v) { Tag = v; }));
  }

  std::string MadeBy;
  std::string Tag;
  static inline int live = 0;
};

int g_registryMade = 0;  // TProbes the class registry made
const bool kProbeRegistered = [] {
  RegisterComponentClass("TProbe", [](TComponent* owner) {
    ++g_registryMade;
    return new TProbe(owner, "registry");
  });
  return true;
}();

// A form that makes the TProbes of its description itself, and notes the
// owner it was asked to make each child for.
class TMakingForm : public TForm {
 public:
  explicit TMakingForm(std::string_view description) : TForm(nullptr) { InitForm(description); }
  const char* ClassName() const override { return "TMakingForm"; }
  TComponent* MakeChild(const std::string& ClassName, TComponent* AOwner) override {
    asked.push_back(AOwner);
    if (ClassName == "TProbe") return new TProbe(AOwner, "form");
    return TForm::MakeChild(ClassName, AOwner);
  }
  std::vector<TComponent*> asked;
};

constexpr std::string_view kMakingFormDescription =
    "object F: TMakingForm\n"
    "  object P1: TProbe\n"
    "    Tag = 'one'\n"
    "    object P2: TProbe\n"
    "      Tag = 'two'\n"
    "    end\n"
    "  end\n"
    "  object Go: TButton\n"
    "  end\n"
    "end\n";

class StoredChildrenTest : public HeadlessFixture {};

TEST_F(StoredChildrenTest, AFormThatMakesAClassItselfMakesEveryChildOfItAtAnyDepth) {
  ASSERT_TRUE(kProbeRegistered);
  const int registryBefore = g_registryMade;
  const int liveBefore = TProbe::live;
  {
    TMakingForm form(kMakingFormDescription);
    for (const char* name : {"P1", "P2"}) {
      SCOPED_TRACE(name);
      auto* p = dynamic_cast<TProbe*>(form.FindComponent(name));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->MadeBy, "form");
      EXPECT_EQ(p->Owner(), &form);
    }
    EXPECT_EQ(dynamic_cast<TProbe*>(form.FindComponent("P1"))->Tag, "one");
    EXPECT_EQ(dynamic_cast<TProbe*>(form.FindComponent("P2"))->Tag, "two");
    // A class the form leaves alone is the registry's.
    EXPECT_NE(dynamic_cast<TButton*>(form.FindComponent("Go")), nullptr);
    EXPECT_EQ(g_registryMade, registryBefore);
    // Asked for each of the three children twice: the scratch object the
    // description is checked on (no owner), then the one that stays.
    const std::vector<TComponent*> expected = {nullptr, nullptr, nullptr, &form, &form, &form};
    EXPECT_EQ(form.asked, expected);
    // The scratch objects are gone; the two that stay are the form's.
    EXPECT_EQ(TProbe::live, liveBefore + 2);
  }
  EXPECT_EQ(TProbe::live, liveBefore);
}

TEST_F(StoredChildrenTest, AClassNeitherTheFormNorTheRegistryKnowsIsRefusedAtItsLine) {
  try {
    TMakingForm form("object F: TMakingForm\n  object X: TNoSuchThing\n  end\nend\n");
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description line 2: unknown class TNoSuchThing");
  }
}

TEST_F(StoredChildrenTest, AnotherComponentStillGetsTheRegistrysWhileAMakingFormLives) {
  TMakingForm making(kMakingFormDescription);
  struct Row {
    const char* name;
    std::unique_ptr<TComponent> root;
    const char* description;
  };
  Row rows[] = {
      {"a plain form", std::make_unique<TForm>(nullptr),
       "object O: TForm\n  object P3: TProbe\n    Tag = 'three'\n  end\nend\n"},
      {"a component", std::make_unique<TComponent>(nullptr),
       "object C: TComponent\n  object P3: TProbe\n    Tag = 'three'\n  end\nend\n"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int registryBefore = g_registryMade;
    ReadComponent(*row.root, row.description);
    auto* p = dynamic_cast<TProbe*>(row.root->FindComponent("P3"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->MadeBy, "registry");
    EXPECT_EQ(p->Tag, "three");
    EXPECT_EQ(p->Owner(), row.root.get());
    EXPECT_EQ(g_registryMade, registryBefore + 2);  // the scratch object and the one that stays
  }
  EXPECT_EQ(making.asked.size(), 6u);  // never asked for the other readings
}

}  // namespace
