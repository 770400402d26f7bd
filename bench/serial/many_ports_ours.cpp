// The N-port benchmark's subject: one process, one TZyvarn per port, each
// OnRxChar taking what arrived with ReadText and answering a request with
// WriteText, as a terminal would.
//
//   many_ports_ours none|sync [--as-limit] <memfd> <port name>...
// Port names are relative to /dev ("pts/7"). "sync" is smThreadSync (the
// main thread runs Application->Run() and every handler runs there);
// "none" is smNone (handlers run in the ports' monitor threads, the main
// thread sleeps in the same Run()). --as-limit holds the process to 2 GiB
// of address space with one malloc arena, as a 32-bit process would be.
// Prints "ready" once every port is open, or "fail <port number> <why>".
#include <malloc.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <zyvarn/vcl/application.h>
#include <zyvarn/zyvarn.h>
#include "many_ports_shared.h"

using namespace zyvarn;

using namespace manyports;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool sync = std::string(argv[1]) == "sync";
  int first = 2;
  if (std::string(argv[first]) == "--as-limit") {
    mallopt(M_ARENA_MAX, 1);
    const rlimit space{rlim_t{2} << 30, rlim_t{2} << 30};
    if (setrlimit(RLIMIT_AS, &space) != 0) bench::Die("RLIMIT_AS");
    ++first;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::size_t n = std::size_t(argc - first - 1);
  Shared* sh = MapShared(std::atoi(argv[first]), n);
  if (!sh) bench::Die("mmap");
  sh->vmBeforeKb = VmSizeKb();
  Stream stream;

  struct Port {
    std::unique_ptr<TZyvarn> com;
    std::string text, answer;
  };
  std::vector<Port> ports(n);
  try {
    Application->Initialize();
    for (std::size_t i = 0; i < n; ++i) {
      Port& p = ports[i];
      p.com = std::make_unique<TZyvarn>(nullptr);
      p.com->SetPort(argv[first + 1 + i]);
      p.com->SetBaudRate(br256000);
      p.com->SetSyncMethod(sync ? smThreadSync : smNone);
      p.com->OnRxChar = [&sh, &stream, &p, i](TObject*, int count) {
        int got = p.com->ReadText(p.text, count);
        if (got <= 0) return;
        bool end = Take(sh, stream, i, p.text.data(), std::size_t(got), [&](unsigned char b) {
          p.answer.assign(1, char(b));
          p.com->WriteText(p.answer);
        });
        if (end) Application->Terminate();
      };
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "many_ports_ours: %s\n", e.what());
    return 2;
  }
  for (std::size_t i = 0; i < n; ++i) {
    try {
      ports[i].com->Open();
    } catch (const std::exception& e) {
      std::string why = e.what();
      for (char& c : why)
        if (c == '\n') c = ' ';
      bench::Say("fail " + std::to_string(i + 1) + " " + why);
      for (std::size_t j = 0; j < i; ++j) ports[j].com->Close();
      return 1;
    }
  }
  bench::Say("ready");
  Application->Run();
  for (auto& p : ports) p.com->Close();
  ports.clear();
  Application->DestroyComponents();
  return 0;
}
