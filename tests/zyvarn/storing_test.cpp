// Storing and loading a component's published properties.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/watchdog.h"
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/vcl/streaming.h>
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace {
// The exact text for a component with initial values. Order, two-space indentation and the dotted
// names of the timeouts are all part of the comparison, and a property equal to its initial value
// is still written.
const char* kNewComponent =
    "object Zyvarn1: TZyvarn\n"
    "  BaudRate = br9600\n"
    "  ByteSize = bs8\n"
    "  InBufSize = 2048\n"
    "  OutBufSize = 2048\n"
    "  Parity = paNone\n"
    "  Port = 'COM2'\n"
    "  SyncMethod = smThreadSync\n"
    "  StopBits = sb1\n"
    "  Timeouts.ReadInterval = -1\n"
    "  Timeouts.ReadTotalMultiplier = 0\n"
    "  Timeouts.ReadTotalConstant = 0\n"
    "  Timeouts.WriteTotalMultiplier = 100\n"
    "  Timeouts.WriteTotalConstant = 1000\n"
    "end\n";

// A form-like root whose published methods handlers bind to.
class TTestRoot : public TComponent {
 public:
  // The name appears in the stored text as the outer object, so both roots in the round trip need
  // the same one.
  TTestRoot() : TComponent(nullptr) { SetName("Root"); }
  const char* ClassName() const override { return "TTestRoot"; }
  // Reports the owned components in their order of ownership, which lets the writer nest them
  // inside the root.
  void GetChildren(std::vector<TComponent*>& children) const override {
    for (int i = 0; i < ComponentCount(); ++i) children.push_back(Components(i));
  }
  // Links handler names in the text to methods. The writer looks up a bound method's name and the
  // reader looks up a method by name, so a handler missing from the table cannot be stored or
  // loaded.
  std::span<const TMethodEntry> MethodTable() const override {
    // The table is static because the returned span only refers to it and must stay valid after
    // the call.
    static const TMethodEntry table[] = {
        PublishedMethod<&TTestRoot::PortRxChar>("PortRxChar"),
        PublishedMethod<&TTestRoot::PortCTS>("PortCTS"),
        PublishedMethod<&TTestRoot::PortRing>("PortRing"),
    };
    return table;
  }
  void PortRxChar(TObject*, int count) { received += count; }
  void PortCTS(TObject*, bool) {}
  void PortRing(TObject*) { ++rings; }
  int received = 0;
  int rings = 0;
};

// A component's stored settings as plain values, without its name and handlers. The defaulted
// comparison covers each field and all five timeouts, so one check shows whether a failed load
// changed any of them.
struct Snapshot {
  TBaudRate baud;
  TByteSize size;
  std::int32_t in, out;
  TParity parity;
  std::string port;
  TSyncMethod sync;
  TStopBits stop;
  std::int32_t t[5];
  bool operator==(const Snapshot&) const = default;
};

// Fills the fields by position, so the order here must follow the declaration above.
Snapshot Take(const TZyvarn& z) {
  auto* t = z.Timeouts();
  return {z.BaudRate(),
          z.ByteSize(),
          z.InBufSize(),
          z.OutBufSize(),
          z.Parity(),
          z.Port(),
          z.SyncMethod(),
          z.StopBits(),
          {t->ReadInterval(), t->ReadTotalMultiplier(), t->ReadTotalConstant(),
           t->WriteTotalMultiplier(), t->WriteTotalConstant()}};
}
}  // namespace

TEST(Storing, ANewComponentStoresEverySettingInOrder) {
  SimComm sim;
  TZyvarn z(nullptr, &sim);
  z.SetName("Zyvarn1");
  EXPECT_EQ(WriteComponent(z), kNewComponent);
  EXPECT_TRUE(sim.Calls().empty());
}

TEST(Storing, LoadingTheStoredTextGivesTheSameFieldsAndHandlers) {
  SimComm sim;
  TTestRoot root;
  auto* a = new TZyvarn(&root, &sim);
  a->SetName("Zyvarn1");
  a->SetBaudRate(br115200);
  a->SetParity(paMark);
  // A quote and a control byte cannot stand as they are in a quoted string, so this name tests the
  // escaping in both directions.
  a->SetPort("it's\x01");
  a->SetSyncMethod(smNone);
  a->SetInBufSize(4096);
  a->Timeouts()->SetReadTotalConstant(-2);
  a->OnRxChar = Bind<&TTestRoot::PortRxChar>(&root);
  a->OnRing = Bind<&TTestRoot::PortRing>(&root);
  const std::string text = WriteComponent(root);
  // Looking for the handlers and the closing end as one piece also shows that nothing is written
  // after them.
  EXPECT_NE(text.find("    OnRing = PortRing\n    OnRxChar = PortRxChar\n  end\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("OnCTSChange"), std::string::npos) << "unassigned handlers are not stored";

  TTestRoot root2;
  // The second root starts empty, so the reader has to create the child itself before setting its
  // properties.
  ReadComponent(root2, text);
  ASSERT_EQ(root2.ComponentCount(), 1);
  auto* b = dynamic_cast<TZyvarn*>(root2.FindComponent("Zyvarn1"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(*a), Take(*b));
  ASSERT_TRUE(b->OnRxChar.Assigned());
  // The name PortRxChar must be resolved in the root being loaded. A handler still bound to the
  // first root would count its bytes in the wrong object.
  EXPECT_EQ(b->OnRxChar.Data(), &root2);
  b->OnRxChar(b, 5);
  b->OnRing(b);
  EXPECT_EQ(root2.received, 5);
  EXPECT_EQ(root2.rings, 1);
  EXPECT_FALSE(b->OnCTSChange.Assigned());
  // Storing the loaded tree again catches anything the snapshot leaves out, such as names and
  // handlers.
  EXPECT_EQ(WriteComponent(root2), text);
}

TEST(Storing, AHandlerThatIsNotAPublishedMethodCannotBeStored) {
  SimComm sim;
  TTestRoot root;
  auto* z = new TZyvarn(&root, &sim);
  z->SetName("Zyvarn1");
  // A lambda has no entry in the method table and thus no name to write. The writer raises instead
  // of leaving the handler out unnoticed.
  z->OnRxChar = [](TObject*, int) {};
  EXPECT_THROW(WriteComponent(root), EReadError);
}

TEST(Storing, ReadComponentRoundTripsThroughText) {
  SimComm sim;
  TZyvarn a(nullptr, &sim), b(nullptr, &sim);
  a.SetName("Zyvarn1");
  a.SetStopBits(sb2);
  a.SetByteSize(bs5);
  // Five bytes with a zero in the middle and a quote: the stored text must keep the full length,
  // not stop at the zero.
  a.SetPort(std::string("x\0y'z", 5));
  a.SetOutBufSize(-4);
  a.Timeouts()->SetWriteTotalMultiplier(0x7FFFFFFF);
  const std::string text = WriteComponent(a);
  ReadComponent(b, text);
  EXPECT_EQ(Take(a), Take(b));
  EXPECT_EQ(b.Name(), "Zyvarn1");
  EXPECT_EQ(WriteComponent(b), text);
  EXPECT_TRUE(sim.Calls().empty()) << "loading opens nothing";
}

// A description is checked to its end before anything is applied, so an error on a late line
// leaves the component as it was. Each message gives the line where the fault was noticed.
TEST(Storing, MalformedDescriptionsNameTheLineAndChangeNothing) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;
  } rows[] = {
      {"an unknown property", "object Zyvarn1: TZyvarn\n  BaudRate = br9600\n  Colour = 3\nend\n",
       "Form description line 3: unknown property 'Colour' of TZyvarn"},
      {"not a member of the enumeration", "object Zyvarn1: TZyvarn\n  BaudRate = br9601\nend\n",
       "Form description line 2: BaudRate: 'br9601' is not a member"},
      {"an unterminated string", "object Zyvarn1: TZyvarn\n  Port = 'COM1\nend\n",
       "Form description line 2: unterminated string"},
      {"an integer out of range", "object Zyvarn1: TZyvarn\n  InBufSize = 99999999999\nend\n",
       "Form description line 2: InBufSize: the integer is out of range"},
      {"no equals sign", "object Zyvarn1: TZyvarn\n  InBufSize 12\nend\n",
       "Form description line 2: 'Property = value' expected"},
      {"no end", "object Zyvarn1: TZyvarn\n  Port = 'COM1'\n",
       "Form description line 2: 'end' expected before the end of the text"},
      {"an unknown method", "object Zyvarn1: TZyvarn\n  OnRxChar = Nowhere\nend\n",
       "Form description line 2: OnRxChar: unknown method 'Nowhere'"},
      {"another class", "object Zyvarn1: TOther\nend\n",
       "Form description line 1: the description is of TOther, not TZyvarn"},
      {"a value for an object property", "object Zyvarn1: TZyvarn\n  Timeouts = 3\nend\n",
       "Form description line 2: unknown property 'Timeouts' of TZyvarn"},
      {"text after the end", "object Zyvarn1: TZyvarn\n  Port = 'A'\nend\nend\n",
       "Form description line 4: text after the end of the outer object"},
      {"a character code past 255", "object Zyvarn1: TZyvarn\n  Port = 'A'#256\nend\n",
       "Form description line 2: a character code #0..#255 is expected"},
      {"empty", "", "Form description line 1: the description is empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SimComm sim;
    TZyvarn z(nullptr, &sim);
    // Taken before loading and compared afterwards, also for rows whose error comes only after
    // valid properties.
    const Snapshot before = Take(z);
    // Lines before the faulty one must not have been applied either.
    try {
      ReadComponent(z, std::string("// settings\n") + r.text);
      ADD_FAILURE() << "no error for: " << r.text;
    } catch (const EReadError& e) {
      std::string expected = r.error;
      // The comment line shifts every line number by one.
      auto pos = expected.find("line ") + 5;
      int n = std::stoi(expected.substr(pos));
      expected.replace(pos, std::to_string(n).size(), std::to_string(n + 1));
      EXPECT_EQ(e.Message(), expected);
    }
    EXPECT_EQ(Take(z), before) << r.text;
    EXPECT_TRUE(sim.Calls().empty());
  }
}

TEST(Storing, ValuesOfEveryKindParse) {
  SimComm sim;
  TZyvarn z(nullptr, &sim);
  ReadComponent(z,
                "object Z: TZyvarn\n"
                "  port = 'a''b'#13#10'c'\n"  // names are case-insensitive
                "  Timeouts.readinterval = -7\n"
                "  PARITY = paspace\n"
                "end");
  // The doubled quote stands for a single one, and #13#10 adds a carriage return and a line feed
  // between the quoted pieces. The text also ends right after end, without a newline.
  EXPECT_EQ(z.Port(), "a'b\r\nc");
  // Property names and enumeration members are matched without regard to case, including the part
  // after the dot.
  EXPECT_EQ(z.Timeouts()->ReadInterval(), -7);
  EXPECT_EQ(z.Parity(), paSpace);
}

TEST(Storing, OutOfRangeEnumerationsAreRefusedNamingTheLine) {
  // The reader takes enumerations by member name only: an ordinal, or a
  // name past the last member, never reaches a setter.
  struct Row {
    const char* name;
    const char* line;
    const char* error;
  } rows[] = {
      {"rate by ordinal", "BaudRate = 15", "BaudRate: a member name is expected"},
      {"rate past the table", "BaudRate = br512000", "BaudRate: 'br512000' is not a member"},
      {"byte size", "ByteSize = bs9", "ByteSize: 'bs9' is not a member"},
      {"negative parity", "Parity = -1", "Parity: a member name is expected"},
      {"stop bits", "StopBits = sb3", "StopBits: 'sb3' is not a member"},
      {"sync method", "SyncMethod = smAll", "SyncMethod: 'smAll' is not a member"},
      {"huge ordinal", "StopBits = 99999999999999999999", "malformed number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimComm sim;
    TZyvarn z(nullptr, &sim);
    const Snapshot before = Take(z);
    try {
      ReadComponent(
          z, std::string("object Z: TZyvarn\n  BaudRate = br300\n  ") + row.line + "\nend\n");
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), std::string("Form description line 3: ") + row.error);
    }
    EXPECT_EQ(Take(z), before);
    EXPECT_TRUE(sim.Calls().empty());
  }
}

namespace {
// Root, then `depth - 1` components each inside the one before.
std::string Nested(int depth) {
  std::string text = "object Root: TTestRoot\n";
  for (int i = 1; i < depth; ++i) text += "object Z" + std::to_string(i) + ": TZyvarn\n";
  for (int i = 0; i < depth; ++i) text += "end\n";
  return text;
}
}  // namespace

// Each object opens on its own line, so the first one past the limit is on line kMaxObjectNesting
// + 1. The message is the same for one level too many and for 100,000, which shows that reading
// stops there.
TEST(Storing, ObjectsNestedTooDeeplyAreRefusedAtTheirLine) {
  struct Row {
    const char* name;
    int depth;
    bool loads;
  } rows[] = {
      {"at the limit", kMaxObjectNesting, true},
      {"one past the limit", kMaxObjectNesting + 1, false},
      // Once deep enough to run the reader out of stack.
      {"100,000 deep", 100000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTestRoot root;
    try {
      ReadComponent(root, Nested(row.depth));
      EXPECT_TRUE(row.loads) << "no error";
      // A nested object belongs to the root, not to the object around it, so a depth of n gives
      // the root n - 1 components.
      EXPECT_EQ(root.ComponentCount(), row.depth - 1) << "every child is owned by the root";
    } catch (const EReadError& e) {
      EXPECT_FALSE(row.loads) << e.Message();
      EXPECT_EQ(e.Message(), "Form description line " + std::to_string(kMaxObjectNesting + 1) +
                                 ": objects are nested more than " +
                                 std::to_string(kMaxObjectNesting) + " deep");
      // The refusal has to come before any child is created, although the levels up to the limit
      // were well formed.
      EXPECT_EQ(root.ComponentCount(), 0);
    }
  }
}

// Checks that loading, name lookup and freeing cope with very many children of one owner.
// Comparing each new name with all earlier ones would take billions of steps here.
TEST(Storing, AHundredThousandSiblingsLoadAndAreFreed) {
  constexpr int kCount = 100000;
  std::string text = "object Root: TTestRoot\n";
  for (int i = 0; i < kCount; ++i)
    text += "  object Z" + std::to_string(i) + ": TZyvarn\n    StopBits = sb2\n  end\n";
  text += "end\n";
  // The bound is far above what the work takes: it catches a blow-up, not slowness.
  zvtest::Watchdog dog(std::chrono::seconds(90));
  // Declared after the watchdog and so destroyed before it, which puts the freeing of the children
  // under the time limit too.
  auto root = std::make_unique<TTestRoot>();
  ReadComponent(*root, text);
  ASSERT_EQ(root->ComponentCount(), kCount);
  // The names run from Z0 to Z99999, and the lower-case z shows that the lookup ignores case in a
  // large set as well.
  auto* last = dynamic_cast<TZyvarn*>(root->FindComponent("z99999"));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last, root->Components(kCount - 1));
  EXPECT_EQ(last->StopBits(), sb2);
  EXPECT_EQ(root->FindComponent("Z100000"), nullptr);
  // A duplicate after them all is still found before anything is applied.
  TTestRoot again;
  std::string twice = text;
  // The last four characters are the root's "end" and its newline, so the second Z7 is inserted as
  // the root's last child.
  twice.insert(twice.size() - 4, "  object Z7: TZyvarn\n  end\n");
  try {
    ReadComponent(again, twice);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description line " + std::to_string(3 * kCount + 2) +
                               ": A component named Z7 already exists");
  }
  EXPECT_EQ(again.ComponentCount(), 0);
}

TEST(Storing, ANameClashChangesNothing) {
  // Children at any depth are owned by the root, so their names must differ
  // from each other's and from the root's own components, ignoring case.
  struct Row {
    const char* name;
    const char* existing;  // a component the root owns before loading, or none
    const char* text;
    const char* error;
  } rows[] = {
      {"siblings", nullptr,
       "object Root: TZyvarn\n  BaudRate = br300\n  object Z1: TZyvarn\n    Port = 'A'\n  end\n"
       "  object z1: TZyvarn\n  end\nend\n",
       "Form description line 6: A component named z1 already exists"},
      {"across levels", nullptr,
       "object Root: TZyvarn\n  Parity = paOdd\n  object Outer: TZyvarn\n    object Inner: "
       "TZyvarn\n    end\n"
       "  end\n  object INNER: TZyvarn\n  end\nend\n",
       "Form description line 7: A component named INNER already exists"},
      {"one the root owns", "Kept",
       "object Root: TZyvarn\n  StopBits = sb2\n  object New: TZyvarn\n  end\n  object kept: "
       "TZyvarn\n  end\nend\n",
       "Form description line 5: A component named kept already exists"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimComm sim;
    TZyvarn root(nullptr, &sim);
    root.SetName("Root");
    TZyvarn* kept = nullptr;
    if (row.existing) {
      // Owned by the root from the start, so it is freed with it, and it has to survive the failed
      // load.
      kept = new TZyvarn(&root, &sim);
      kept->SetName(row.existing);
    }
    const Snapshot before = Take(root);
    try {
      ReadComponent(root, row.text);
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), row.error);
    }
    // Each text sets a property of the root before the clash, so applying while reading would show
    // up here.
    EXPECT_EQ(Take(root), before) << "the root's settings were applied";
    EXPECT_EQ(root.ComponentCount(), row.existing ? 1 : 0) << "children were created";
    if (kept && root.ComponentCount() > 0) {
      // The count alone would not tell the original component from a newly loaded one that
      // replaced it.
      EXPECT_EQ(root.Components(0), kept);
    }
  }
}

TEST(Storing, RenamingTheRootToANameItsOwnerHoldsIsRefusedFirst) {
  SimComm sim;
  TComponent owner(nullptr);
  auto* other = new TZyvarn(&owner, &sim);
  other->SetName("Taken");
  // Both components belong to the owner on the stack, which frees them when the test ends.
  auto* root = new TZyvarn(&owner, &sim);
  root->SetName("Mine");
  try {
    ReadComponent(
        *root, "object TAKEN: TZyvarn\n  BaudRate = br300\n  object Child: TZyvarn\n  end\nend\n");
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Form description line 1: A component named TAKEN already exists");
  }
  EXPECT_EQ(root->Name(), "Mine");
  EXPECT_EQ(root->BaudRate(), br9600);
  EXPECT_EQ(root->ComponentCount(), 0);
}
