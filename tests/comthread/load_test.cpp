// The monitor under load: many events, and many open/close cycles while the
// far end floods the device. Nothing may deadlock, and threads and handles
// come back to where they started.
#include <condition_variable>

#include "monitor_fixture.h"

using namespace zyvarn;

namespace {

TEST_F(MonitorTest, AHundredThousandEventsGoThroughTheMonitor) {
  Watchdog dog(300s);
  const int threadsBefore = LiveThreadCount();
  constexpr int kEvents = 100000;
  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  int deliveries = 0;
  port.OnRxChar = [&](TObject*, int n) {
    std::string s;
    port.ReadText(s, n);
    {
      std::lock_guard lock(m);
      received += static_cast<int>(s.size());
      ++deliveries;
    }
    cv.notify_all();
  };
  OpenWith(smNone);
  sim.SetRecording(false);
  // One byte at a time, each read before the next arrives: every byte is
  // an event of its own.
  for (int i = 1; i <= kEvents; ++i) {
    sim.Feed("x");
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return received >= i; })) << "event " << i;
  }
  EXPECT_EQ(received, kEvents);
  EXPECT_EQ(deliveries, kEvents);
  port.Close();
  EXPECT_EQ(sim.LiveHandles(), 0u);
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

TEST_F(MonitorTest, AThousandOpenCloseCyclesWhileTheFarEndFloods) {
  Watchdog dog(300s);
  sim.SetRecording(false);
  const int threadsBefore = LiveThreadCount();
  std::atomic<long> bytes{0}, signals{0};
  port.OnRxChar = [&](TObject*, int n) {
    std::string s;
    port.ReadText(s, n);
    bytes += static_cast<long>(s.size());
  };
  port.OnCTSChange = [&](TObject*, bool) { ++signals; };
  port.OnError = [&](TObject*, TComErrors) { ++signals; };

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      sim.Feed("0123456789");
      sim.SetModemStatus(i & 1 ? MS_CTS_ON : 0);
      if (i % 7 == 0) sim.RaiseLineErrors(CE_FRAME);
      std::this_thread::yield();
    }
  });
  const int threadsWithFlood = threadsBefore + 1;
  const TSyncMethod modes[] = {smThreadSync, smWindowSync, smNone};
  for (int i = 0; i < 1000; ++i) {
    port.SetSyncMethod(modes[i % 3]);
    port.Open();
    Application->ProcessMessages();
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // let some deliveries happen
    Application->ProcessMessages();
    port.Close();
    ASSERT_FALSE(port.IsOpen());
  }
  stop = true;
  flood.join();
  Application->ProcessMessages();
  EXPECT_GT(bytes.load(), 0);
  EXPECT_GT(signals.load(), 0);
  EXPECT_EQ(sim.LiveHandles(), 0u);
  EXPECT_TRUE(ThreadsBackTo(threadsBefore))
      << LiveThreadCount() << " threads, " << threadsBefore << " before (" << threadsWithFlood
      << " with the flood)";
}

}  // namespace
