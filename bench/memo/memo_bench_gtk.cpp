// The GTK half of the memo benchmark: a shown form with a memo drawn by the
// GTK backend; the main loop runs after every chunk, as between deliveries.
#include <chrono>
#include <memory>

#include "gtk_backend.h"
#include "memo_bench.h"

#include <gtk/gtk.h>

bool RunGtk(std::size_t total, MemoRun& out) {
  static const bool ok = TGtkBackend::InitToolkit();
  if (!ok) return false;
  Application->Initialize();
  TGtkBackend backend;
  SetViewBackend(&backend);
  {
    TForm form(nullptr);
    form.SetBounds(0, 0, 388, 257);
    auto* memo = new TMemo(&form);
    memo->SetParent(&form);
    memo->SetAlign(alClient);
    memo->SetScrollBars(ssVertical);
    memo->Font()->SetName("Courier New");
    memo->Font()->SetHeight(-13);
    form.Show();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    const long before = ResidentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t done = 0, i = 0; done < total; done += 1024, ++i) {
      memo->AppendText(Chunks()[i % Chunks().size()]);
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    const auto t1 = std::chrono::steady_clock::now();
    out.seconds = std::chrono::duration<double>(t1 - t0).count();
    out.textBytes = backend.ShownText(memo).size();
    out.modelBytes = memo->Capacity();
    out.rssGrowth = ResidentBytes() - before;
  }
  SetViewBackend(nullptr);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return true;
}
