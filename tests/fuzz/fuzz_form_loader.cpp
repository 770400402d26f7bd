// Stored form descriptions from arbitrary text: the reader must either load
// or raise EReadError (or the component's own exception from a setter),
// never crash, hang or leave a half-loaded object behind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/sim_comm.h"
#include "streaming.h"
#include "zyvarn.h"

namespace {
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SimComm sim;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TFuzzRoot root;
  try {
    ReadComponent(root, text);
    // What loaded must store and load again to the same text.
    const std::string stored = WriteComponent(root);
    TFuzzRoot again;
    ReadComponent(again, stored);
    if (WriteComponent(again) != stored) __builtin_trap();
  } catch (const Exception&) {
  }
  TZyvarn port(nullptr, &sim);
  try {
    ReadComponent(port, text);
  } catch (const Exception&) {
  }
  if (port.IsOpen() || sim.IsOpen()) __builtin_trap();  // loading never opens
  return 0;
}
