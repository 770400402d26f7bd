// The GTK half of the memo benchmark.
//   gtk:   a shown form with a memo drawn by the GTK backend; the main loop
//          runs after every chunk, as between deliveries.
//   flood: the terminal's own window (TMainForm, the platform's devices, the
//          real monitor) connected to a pty whose far end a peer thread
//          writes at full speed; a no-op posted to the GTK main loop every
//          10 ms reports how long it waited.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "gtk_backend.h"
#include "gtk_no_hyphens.h"
#include "main_form.h"
#include "memo_bench.h"
#include "screen_text.h"

#include <gtk/gtk.h>

using namespace zyvarn;

namespace {

bool GtkAvailable() {
  static const bool ok = TGtkBackend::InitToolkit();
  return ok;
}

void RunPending(void*) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Between chunks of a view's run: the view shows what it was handed (its
// turns are paced by time, which the run does not wait for), unless the
// run lets it pace its own turns; then the loop runs.
void ShowAndRunPending(void* backend) {
  if (!g_viewPaced) static_cast<TGtkBackend*>(backend)->FlushViews();
  RunPending(nullptr);
}

// The loop's pending work for at most `seconds`: after a flood GTK may
// still be laying out what it holds in the background for a long while
// (binary text lays out slowly), which nobody waits for.
void RunPendingFor(double seconds) {
  const double until = NowSeconds() + seconds;
  while (gtk_events_pending() && NowSeconds() < until) gtk_main_iteration_do(FALSE);
}

MemoRun RunGtk(const MemoShape& shape, std::size_t total) {
  Application->Initialize();
  TGtkBackend backend;
  SetViewBackend(&backend);
  MemoRun r;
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
    RunPending(nullptr);
    r = AppendShape(*memo, shape, total, ShowAndRunPending, &backend);
    // What the view still holds back for later turns is part of the run.
    const double t0 = NowSeconds(), c0 = CpuSeconds();
    backend.FlushViews();
    RunPending(nullptr);
    r.seconds += NowSeconds() - t0;
    r.cpuSeconds += CpuSeconds() - c0;
    r.shownBytes = backend.ShownText(memo).size();
  }
  SetViewBackend(nullptr);
  RunPending(nullptr);
  return r;
}

struct Probe {
  double posted;
  std::mutex* mutex;
  std::vector<double>* waits;
};

FloodResult FloodGtk(const MemoShape& shape, double seconds, double rate) {
  FloodResult f;
  int master = -1, slave = -1;
  char name[64] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    f.how = "no pty";
    return f;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::string port = std::string(name).substr(5);  // "pts/N" below /dev

  Application->Initialize();
  TGtkBackend backend;
  backend.InstallEventLoop();
  SetViewBackend(&backend);
  {
    TMainForm form(nullptr);
    SetApplicationMainForm(&form);
    form.Show();
    RunPending(nullptr);
    form.cbPort->Items()->Add(port);
    form.cbPort->SetItemIndex(form.cbPort->Items()->Count() - 1);
    form.btnConnect->UserClick();
    if (!form.Zyvarn1->IsOpen()) {
      f.how = "could not connect to " + port;
    } else {
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> sent{0};
      const auto& chunks = ChunksOf(shape);
      // The peer: the far end written as fast as the terminal takes it, or
      // at `rate` bytes a second in 10 ms ticks.
      std::thread peer([&] {
        std::size_t i = 0, at = 0;
        const double start = NowSeconds();
        while (!stop.load()) {
          std::size_t most = chunks[i % chunks.size()].size() - at;
          if (rate > 0) {
            const double due = (NowSeconds() - start) * rate - static_cast<double>(sent.load());
            if (due < 1) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              continue;
            }
            most = std::min(most, static_cast<std::size_t>(due));
          }
          const std::string& c = chunks[i % chunks.size()];
          const ssize_t n = write(master, c.data() + at, most);
          if (n > 0) {
            at += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
            if (at == c.size()) at = 0, ++i;
          } else {
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 20);
          }
        }
      });
      std::mutex mutex;
      std::vector<double> waits;
      // The prober: a no-op for the main loop every 10 ms, stamped with the
      // time it was posted.
      std::thread prober([&] {
        while (!stop.load()) {
          auto* p = new Probe{NowSeconds(), &mutex, &waits};
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              +[](gpointer data) -> gboolean {
                std::unique_ptr<Probe> p(static_cast<Probe*>(data));
                const double waited = (NowSeconds() - p->posted) * 1000.0;
                std::lock_guard<std::mutex> lock(*p->mutex);
                p->waits->push_back(waited);
                return G_SOURCE_REMOVE;
              },
              p, nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      const long rss0 = ResidentBytes();
      const unsigned long layouts0 = LayoutsKeptFromHyphenating();
      const double t0 = NowSeconds(), c0 = CpuSeconds();
      g_timeout_add(
          static_cast<guint>(seconds * 1000),
          +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      gtk_main();
      f.seconds = NowSeconds() - t0;
      f.cpuSeconds = CpuSeconds() - c0;
      f.rssGrowth = ResidentBytes() - rss0;
      f.layouts = LayoutsKeptFromHyphenating() - layouts0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        f.answerMs = waits;
      }
      stop.store(true);
      peer.join();
      prober.join();
      // Catching up: the terminal reads what the pty still holds, and the
      // memo's buffer comes to hold the model's whole text.
      const double ended = NowSeconds();
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(backend.WidgetOf(form.Memo1)));
      while (NowSeconds() - ended < 10) {
        RunPendingFor(0.01);
        int queued = 0;
        if (ioctl(slave, FIONREAD, &queued) == 0 && queued == 0) {
          GtkTextIter a, z;
          gtk_text_buffer_get_bounds(buffer, &a, &z);
          gchar* t = gtk_text_buffer_get_text(buffer, &a, &z, TRUE);
          const bool same = BytesToUtf8(form.Memo1->Text()) == t;
          g_free(t);
          if (same) {
            f.caughtUp = true;
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      f.catchUpSeconds = NowSeconds() - ended;
      f.received = sent.load();
      // Settling: the loop runs until it has had nothing to do for 100 ms
      // (at most 30 s).
      {
        const double s0 = NowSeconds(), sc0 = CpuSeconds();
        double quiet = s0;
        while (NowSeconds() - quiet < 0.1 && NowSeconds() - s0 < 30) {
          if (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
            quiet = NowSeconds();
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        f.settleSeconds = quiet - s0;
        f.settleCpuSeconds = CpuSeconds() - sc0;
      }
      form.btnDisconnect->UserClick();
      f.how = "pty peer, TMainForm, real monitor";
    }
    SetApplicationMainForm(nullptr);
  }
  SetViewBackend(nullptr);
  RunPending(nullptr);
  close(master);
  close(slave);
  return f;
}

}  // namespace

const std::vector<MemoView>& MemoViews() {
  static const std::vector<MemoView> views = {{"gtk", GtkAvailable, RunGtk}};
  return views;
}

const std::vector<FloodView>& FloodViews() {
  static const std::vector<FloodView> views = {{"gtk", GtkAvailable, FloodGtk}};
  return views;
}
