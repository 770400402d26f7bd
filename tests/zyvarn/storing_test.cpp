// Storing and loading a component's published properties.
#include <gtest/gtest.h>

#include "sim/sim_comm.h"
#include "streaming.h"
#include "zyvarn.h"

namespace {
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
  TTestRoot() : TComponent(nullptr) { SetName("Root"); }
  const char* ClassName() const override { return "TTestRoot"; }
  void GetChildren(std::vector<TComponent*>& children) const override {
    for (int i = 0; i < ComponentCount(); ++i) children.push_back(Components(i));
  }
  std::span<const TMethodEntry> MethodTable() const override {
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

Snapshot Take(const TZyvarn& z) {
  auto* t = z.Timeouts();
  return {z.BaudRate(), z.ByteSize(), z.InBufSize(), z.OutBufSize(), z.Parity(), z.Port(), z.SyncMethod(), z.StopBits(),
          {t->ReadInterval(), t->ReadTotalMultiplier(), t->ReadTotalConstant(), t->WriteTotalMultiplier(),
           t->WriteTotalConstant()}};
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
  a->SetPort("it's\x01");
  a->SetSyncMethod(smNone);
  a->SetInBufSize(4096);
  a->Timeouts()->SetReadTotalConstant(-2);
  a->OnRxChar = Bind<&TTestRoot::PortRxChar>(&root);
  a->OnRing = Bind<&TTestRoot::PortRing>(&root);
  const std::string text = WriteComponent(root);
  EXPECT_NE(text.find("    OnRing = PortRing\n    OnRxChar = PortRxChar\n  end\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("OnCTSChange"), std::string::npos) << "unassigned handlers are not stored";

  TTestRoot root2;
  ReadComponent(root2, text);
  ASSERT_EQ(root2.ComponentCount(), 1);
  auto* b = dynamic_cast<TZyvarn*>(root2.FindComponent("Zyvarn1"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(*a), Take(*b));
  ASSERT_TRUE(b->OnRxChar.Assigned());
  EXPECT_EQ(b->OnRxChar.Data(), &root2);
  b->OnRxChar(b, 5);
  b->OnRing(b);
  EXPECT_EQ(root2.received, 5);
  EXPECT_EQ(root2.rings, 1);
  EXPECT_FALSE(b->OnCTSChange.Assigned());
  EXPECT_EQ(WriteComponent(root2), text);
}

TEST(Storing, AHandlerThatIsNotAPublishedMethodCannotBeStored) {
  SimComm sim;
  TTestRoot root;
  auto* z = new TZyvarn(&root, &sim);
  z->SetName("Zyvarn1");
  z->OnRxChar = [](TObject*, int) {};
  EXPECT_THROW(WriteComponent(root), EReadError);
}

TEST(Storing, ReadComponentRoundTripsThroughText) {
  SimComm sim;
  TZyvarn a(nullptr, &sim), b(nullptr, &sim);
  a.SetName("Zyvarn1");
  a.SetStopBits(sb2);
  a.SetByteSize(bs5);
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

TEST(Storing, MalformedDescriptionsNameTheLineAndChangeNothing) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"object Zyvarn1: TZyvarn\n  BaudRate = br9600\n  Colour = 3\nend\n",
       "Form description line 3: unknown property 'Colour' of TZyvarn"},
      {"object Zyvarn1: TZyvarn\n  BaudRate = br9601\nend\n",
       "Form description line 2: BaudRate: 'br9601' is not a member"},
      {"object Zyvarn1: TZyvarn\n  Port = 'COM1\nend\n", "Form description line 2: unterminated string"},
      {"object Zyvarn1: TZyvarn\n  InBufSize = 99999999999\nend\n",
       "Form description line 2: InBufSize: the integer is out of range"},
      {"object Zyvarn1: TZyvarn\n  InBufSize 12\nend\n",
       "Form description line 2: 'Property = value' expected"},
      {"object Zyvarn1: TZyvarn\n  Port = 'COM1'\n", "Form description line 2: 'end' expected before the end of the text"},
      {"object Zyvarn1: TZyvarn\n  OnRxChar = Nowhere\nend\n",
       "Form description line 2: OnRxChar: unknown method 'Nowhere'"},
      {"object Zyvarn1: TOther\nend\n", "Form description line 1: the description is of TOther, not TZyvarn"},
      {"object Zyvarn1: TZyvarn\n  Timeouts = 3\nend\n",
       "Form description line 2: unknown property 'Timeouts' of TZyvarn"},
      {"object Zyvarn1: TZyvarn\n  Port = 'A'\nend\nend\n", "Form description line 4: text after the end of the outer object"},
      {"object Zyvarn1: TZyvarn\n  Port = 'A'#256\nend\n", "Form description line 2: a character code #0..#255 is expected"},
      {"", "Form description line 1: the description is empty"},
  };
  for (const auto& r : rows) {
    SimComm sim;
    TZyvarn z(nullptr, &sim);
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
  EXPECT_EQ(z.Port(), "a'b\r\nc");
  EXPECT_EQ(z.Timeouts()->ReadInterval(), -7);
  EXPECT_EQ(z.Parity(), paSpace);
}
