// The Windows half of the memo benchmark (run under Wine).
//   win32: a shown form with a memo drawn by the Win32 backend on user32's
//          edit control; the message loop runs after every chunk.
//   flood: the same memo fed by a thread through TThread::Synchronize, the
//          way the monitor delivers received bytes, 2 KiB (the terminal's
//          receive queue) per delivery, back to back; a no-op message
//          posted to a window of the main thread every 10 ms reports how
//          long it waited.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "memo_bench.h"
#include <zyvarn/vcl/threads.h>
#include "win32_backend.h"

using namespace zyvarn;

long ResidentBytes() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c);
  return static_cast<long>(c.WorkingSetSize);
}

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& f) {
    return ((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

double NowSeconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

namespace {

bool Always() { return true; }

// Between chunks: the main loop for a screen update's worth of time at
// most (its timer is due again after each turn, so running it until no
// message waits would show all that waits), the view pacing its turns.
void RunPending(void*) {
  const double until = NowSeconds() + 0.02;
  MSG msg;
  while (NowSeconds() < until && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

// Between chunks: the main loop, then the control gets the chunk at once,
// as it does when chunks come slower than the screen updates (the view
// itself hands text over once per update, so chunks back to back would
// otherwise be shown only in part).
void ShowEach(void* backend) {
  Application->ProcessMessages();
  static_cast<TWin32Backend*>(backend)->FlushMemos();
}

struct Shown {
  std::unique_ptr<TForm> form;
  TMemo* memo = nullptr;
};

Shown MakeForm() {
  Shown s;
  s.form = std::make_unique<TForm>(nullptr);
  s.form->SetBounds(0, 0, 388, 257);
  s.memo = new TMemo(s.form.get());
  s.memo->SetParent(s.form.get());
  s.memo->SetAlign(alClient);
  s.memo->SetScrollBars(ssVertical);
  s.memo->Font()->SetName("Courier New");
  s.memo->Font()->SetHeight(-13);
  s.form->Show();
  Application->ProcessMessages();
  return s;
}

MemoRun RunWin32(const MemoShape& shape, std::size_t total) {
  Application->Initialize();
  TWin32Backend backend;
  SetViewBackend(&backend);
  MemoRun r;
  {
    Shown s = MakeForm();
    r = AppendShape(*s.memo, shape, total, g_viewPaced ? RunPending : ShowEach, &backend);
    // What is still gathered is part of the run.
    const double t0 = NowSeconds();
    backend.FlushMemos();
    Application->ProcessMessages();
    r.seconds += NowSeconds() - t0;
    r.shownBytes = static_cast<std::size_t>(::GetWindowTextLengthA(backend.WindowOf(s.memo)));
  }
  SetViewBackend(nullptr);
  Application->ProcessMessages();
  return r;
}

constexpr UINT kProbe = WM_APP + 1;
std::mutex g_mutex;
std::vector<double>* g_waits = nullptr;

LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kProbe) {
    LARGE_INTEGER t;
    t.LowPart = static_cast<DWORD>(wParam);
    t.HighPart = static_cast<LONG>(lParam);
    static const double frequency = [] {
      LARGE_INTEGER f;
      ::QueryPerformanceFrequency(&f);
      return static_cast<double>(f.QuadPart);
    }();
    const double waited = (NowSeconds() - static_cast<double>(t.QuadPart) / frequency) * 1000.0;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_waits) g_waits->push_back(waited);
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

FloodResult FloodWin32(const MemoShape& shape, double seconds, double rate) {
  FloodResult f;
  Application->Initialize();
  TWin32Backend backend;
  SetViewBackend(&backend);
  WNDCLASSA wc{};
  wc.lpfnWndProc = ProbeProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = "ZvMemoBenchProbe";
  ::RegisterClassA(&wc);
  HWND probe = ::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
  {
    Shown s = MakeForm();
    std::vector<double> waits;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_waits = &waits;
    }
    std::atomic<bool> stop{false};
    const auto& chunks = ChunksOf(shape);
    std::size_t delivered = 0;
    std::atomic<bool> feederDone{false};
    // The feeder ends its deliveries at the flood's end. The loop below is
    // the terminal's own (GetMessage and dispatch, which also serves the
    // handed-over calls), so it looks at the clock after every message:
    // ProcessMessages would not come back while the memo still had text
    // gathered, as its screen updates always find their timer due.
    const double until = NowSeconds() + seconds;
    std::thread feeder([&] {
      std::size_t i = 0, fed = 0;
      std::string pair;  // what is left of the pair of chunks being fed
      const double start = NowSeconds();
      while (!stop.load() && NowSeconds() < until) {
        if (pair.empty()) {
          pair = chunks[i % chunks.size()] + chunks[(i + 1) % chunks.size()];
          i += 2;
        }
        std::size_t n = pair.size();
        if (rate > 0) {
          // At `rate` bytes a second: what is due, in 10 ms ticks, as a
          // port at that rate delivers it. Delivering whatever is due the
          // moment a delivery returns would hand the memo a few bytes at a
          // time, thousands of times a second, and measure the hand-over.
          const double due = (NowSeconds() - start) * rate - static_cast<double>(fed);
          if (due < rate / 100) {
            ::Sleep(10);
            continue;
          }
          n = std::min(n, static_cast<std::size_t>(due));
        }
        const std::string chunk = pair.substr(0, n);
        pair.erase(0, n);
        fed += n;
        TThread::Synchronize(nullptr, [&] {
          s.memo->AppendText(chunk);
          delivered += chunk.size();
        });
      }
      feederDone.store(true);
    });
    std::thread prober([&] {
      while (!stop.load()) {
        LARGE_INTEGER t;
        ::QueryPerformanceCounter(&t);
        ::PostMessageA(probe, kProbe, t.LowPart, t.HighPart);
        ::Sleep(10);
      }
    });
    const long rss0 = ResidentBytes();
    const double t0 = NowSeconds(), c0 = CpuSeconds();
    while (!feederDone.load() && NowSeconds() - t0 < seconds) {
      MSG msg;
      if (::GetMessageA(&msg, nullptr, 0, 0) <= 0) break;
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
    f.seconds = NowSeconds() - t0;
    f.cpuSeconds = CpuSeconds() - c0;
    f.rssGrowth = ResidentBytes() - rss0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      f.answerMs = waits;
      g_waits = nullptr;
    }
    stop.store(true);
    // The feeder may wait in Synchronize: serve it until it ends.
    while (!feederDone.load()) {
      MSG msg;
      if (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
      } else {
        ::Sleep(1);
      }
    }
    feeder.join();
    prober.join();
    // Catching up: the control comes to hold the model's whole text.
    const double ended = NowSeconds();
    HWND window = backend.WindowOf(s.memo);
    while (NowSeconds() - ended < 10) {
      MSG msg;
      while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
        if (NowSeconds() - ended >= 10) break;
      }
      std::string shown(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
      shown.resize(static_cast<std::size_t>(
          ::GetWindowTextA(window, shown.data(), static_cast<int>(shown.size()))));
      if (shown == s.memo->Text()) {
        f.caughtUp = true;
        break;
      }
      ::Sleep(1);
    }
    f.catchUpSeconds = NowSeconds() - ended;
    f.received = delivered;
    f.how = "Synchronize deliveries of 2 KiB from a feeder thread";
  }
  ::DestroyWindow(probe);
  SetViewBackend(nullptr);
  Application->ProcessMessages();
  return f;
}

}  // namespace

const std::vector<MemoView>& MemoViews() {
  static const std::vector<MemoView> views = {{"win32", Always, RunWin32}};
  return views;
}

const std::vector<FloodView>& FloodViews() {
  static const std::vector<FloodView> views = {{"win32", Always, FloodWin32}};
  return views;
}
