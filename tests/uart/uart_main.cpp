// The real-UART suite's main: the runtime's main thread and the far end
// first, then every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <zyvarn/vcl/application.h>
#include "uart_fixture.h"

using namespace zyvarn;

namespace zvuart {
namespace {
std::unique_ptr<FarEndLink> g_far;
}
FarEndLink& Far() { return *g_far; }
}  // namespace zvuart

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Application->Initialize();
  zvuart::g_far = std::make_unique<zvuart::FarEndLink>(zvuart::kControlDevice);
  if (!zvuart::g_far->ok()) {
    std::fprintf(stderr, "no far end on %s\n", zvuart::kControlDevice);
    return 2;
  }
  return RUN_ALL_TESTS();
}
