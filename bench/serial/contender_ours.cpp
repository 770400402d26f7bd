// Ours: TZyvarn on the platform's own device services, through the full
// event path. The monitor turns each arrival into OnRxChar(count), and the
// handler calls ReadText(count), as the terminal does.
//
//   variant "sync": smThreadSync. The main thread runs Application->Run(),
//     which serves the monitor's deliveries; every handler runs there.
//   variant "none": smNone. Handlers run in the monitor thread; the main
//     thread sleeps in the same Run() until a handler ends it.
//
// Writes (tx) are WriteText calls of 4 KiB from the main thread; under
// smThreadSync the main thread serves its queue between two writes, as an
// event loop would between two sends.
#include <string>

#include <zyvarn/vcl/application.h>
#include "bench_common.h"
#include <zyvarn/zyvarn.h>

using namespace zyvarn;

using namespace bench;

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  const bool sync = a.variant != "none";
  // The device layer names ports relative to /dev.
  std::string name = a.path;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);

  try {
    Application->Initialize();
    Pattern pattern;
    Checker check(pattern);
    std::uint64_t count = 0;
    std::string text;

    TZyvarn port(nullptr);
    port.SetPort(name);
    port.SetBaudRate(br115200);
    port.SetSyncMethod(sync ? smThreadSync : smNone);
    port.OnRxChar = [&](TObject*, int n) {
      std::int64_t t = NowNs();
      int got = port.ReadText(text, n);
      switch (a.mode) {
        case Mode::kRx:
          check.Add(text.data(), std::size_t(got));
          if (check.Bytes() >= a.n) {
            SayDone(check.Bytes(), check.Ok(), check.Calls());
            Application->Terminate();
          }
          break;
        case Mode::kLat:
          for (int k = 0; k < got; ++k, ++count) SayTime(t);
          if (count >= a.n) {
            SayDone(count, true);
            Application->Terminate();
          }
          break;
        case Mode::kEcho:
          if (got > 0 && port.WriteText(text) != got) {
            std::fprintf(stderr, "contender: short echo\n");
            std::exit(2);
          }
          count += std::uint64_t(got);
          if (count >= a.n) {
            SayDone(count, true);
            Application->Terminate();
          }
          break;
        case Mode::kIdle:
          if (got > 0) {
            SayDone(0, true);
            Application->Terminate();
          }
          break;
        case Mode::kTx: break;
      }
    };
    port.Open();
    Say("ready");

    if (a.mode == Mode::kTx) {
      AwaitGo();
      std::string chunk;
      for (std::uint64_t off = 0; off < a.n; off += kTxChunk) {
        chunk.assign(pattern.Slice(off), kTxChunk);
        std::int32_t done = port.WriteText(chunk);
        if (done != std::int32_t(kTxChunk)) {
          std::fprintf(stderr, "contender: WriteText took %d of %zu\n", done, kTxChunk);
          return 2;
        }
        if (sync) Application->ProcessMessages();
      }
      SayDone(a.n, true);
    } else {
      Application->Run();
    }
    AwaitRelease();
    port.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "contender: %s\n", e.what());
    return 2;
  }
  return 0;
}
