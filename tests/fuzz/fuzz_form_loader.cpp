// Stored form descriptions from arbitrary text, read into three roots: a
// plain component, a serial component, and a form that knows the handler
// names of the terminal's main window (so the window's own description,
// a seed, loads whole and its mutations reach every control class).
//
// The reader must either load or raise EReadError, never crash, hang, run
// out of stack or leave a half-loaded object behind:
//   - what loaded stores, loads again into a fresh root, and stores the same;
//   - what was refused left the root as it was: no child was created, and
//     (plain and serial roots) every stored setting is unchanged;
//   - loading never opens the port.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controls.h"
#include "forms.h"
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/vcl/streaming.h>
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

namespace {
SimComm& Sim() {
  static SimComm sim;
  return sim;
}

class TFuzzRoot : public TComponent {
 public:
  TFuzzRoot() : TComponent(nullptr) {}
  const char* ClassName() const override { return "TFuzzRoot"; }
  void GetChildren(std::vector<TComponent*>& children) const override {
    for (int i = 0; i < ComponentCount(); ++i) children.push_back(Components(i));
  }
  std::span<const TMethodEntry> MethodTable() const override {
    static const TMethodEntry table[] = {
        PublishedMethod<&TFuzzRoot::RxChar>("RxChar"),
        PublishedMethod<&TFuzzRoot::Signal>("Signal"),
    };
    return table;
  }
  void RxChar(TObject*, int) {}
  void Signal(TObject*, bool) {}
};

// Stands in for the main window: same class name and handler names, none of
// its behaviour.
class TFuzzForm : public TForm {
 public:
  TFuzzForm() : TForm(nullptr) {}
  const char* ClassName() const override { return "TMainForm"; }
  std::span<const TMethodEntry> MethodTable() const override {
    static const TMethodEntry table[] = {
        PublishedMethod<&TFuzzForm::Notify>("FormCreate"),
        PublishedMethod<&TFuzzForm::Notify>("btnConnectClick"),
        PublishedMethod<&TFuzzForm::Notify>("btnDisconnectClick"),
        PublishedMethod<&TFuzzForm::Notify>("btnSendClick"),
        PublishedMethod<&TFuzzForm::RxChar>("Zyvarn1RxChar"),
        PublishedMethod<&TFuzzForm::KeyPress>("Edit1KeyPress"),
        PublishedMethod<&TFuzzForm::Notify>("cbBaudRateChange"),
        PublishedMethod<&TFuzzForm::Notify>("btnClearClick"),
        PublishedMethod<&TFuzzForm::Signal>("Zyvarn1CTSChange"),
        PublishedMethod<&TFuzzForm::Signal>("Zyvarn1DSRChange"),
        PublishedMethod<&TFuzzForm::Signal>("Zyvarn1RLSDChange"),
        PublishedMethod<&TFuzzForm::Notify>("cbSetRTSClick"),
        PublishedMethod<&TFuzzForm::Notify>("cbSetDTRClick"),
    };
    return table;
  }
  void Notify(TObject*) {}
  void RxChar(TObject*, int) {}
  void KeyPress(TObject*, char&) {}
  void Signal(TObject*, bool) {}
};

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// Reads text into a root from make(); traps on any broken promise. Any
// exception other than EReadError escapes and ends the run: a finding.
template <class Root>
void ReadInto(std::string_view text, std::unique_ptr<Root> (*make)(), bool compareSettings) {
  std::unique_ptr<Root> root = make();
  const std::string pristine = WriteComponent(*root);
  try {
    ReadComponent(*root, text);
  } catch (const EReadError&) {
    Check(root->ComponentCount() == 0);
    // A form's PixelsPerInch and TextHeight look at their value only when
    // it is set, so a form's own settings are not compared.
    if (compareSettings) Check(WriteComponent(*root) == pristine);
    return;
  }
  const std::string stored = WriteComponent(*root);
  std::unique_ptr<Root> again = make();
  ReadComponent(*again, stored);
  Check(WriteComponent(*again) == stored);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    RegisterControlClasses();
    // Every serial component the reader creates runs on the simulated
    // device, so no input can reach a real one.
    RegisterComponentClass("TZyvarn", [](TComponent* owner) { return new TZyvarn(owner, &Sim()); });
    return true;
  }();
  (void)registered;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadInto<TFuzzRoot>(
      text, [] { return std::make_unique<TFuzzRoot>(); }, true);
  ReadInto<TFuzzForm>(
      text, [] { return std::make_unique<TFuzzForm>(); }, false);
  ReadInto<TZyvarn>(
      text, [] { return std::make_unique<TZyvarn>(nullptr, &Sim()); }, true);
  Check(!Sim().IsOpen());  // loading never opens
  return 0;
}
