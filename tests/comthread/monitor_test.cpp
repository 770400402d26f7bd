// The event monitor: what it tells the device, how a batch is delivered in
// each mode, failures that end it, stopping, and the device going away.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include "monitor_fixture.h"

using namespace zyvarn;

namespace {

const TSyncMethod kAllModes[] = {smThreadSync, smWindowSync, smNone};
constexpr DWORD kAllEvents =
    EV_RXCHAR | EV_TXEMPTY | EV_RING | EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RX80FULL;  // 0x5BD

// Open asks the device for all eight events, then the monitor makes its
// wait event and waits on [StopSignal, that event].
TEST_F(MonitorTest, OpenStartsAMonitorThatWatchesEveryEvent) {
  Watchdog dog;
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    sim.ClearCalls();
    port.SetSyncMethod(mode);
    port.Open();
    ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 1)) << ModeName(mode);
    ASSERT_NE(port.Monitor(), nullptr);
    EXPECT_EQ(port.Monitor()->Priority(), tpNormal);
    EXPECT_EQ(port.MonitorPriority(), tpNormal);
    EXPECT_EQ(port.NotifyWindow() != nullptr, mode == smWindowSync) << ModeName(mode);

    std::vector<std::string> tail;
    bool afterTimeouts = false;
    for (const auto& c : sim.Calls()) {
      if (c.service == "SetCommTimeouts") afterTimeouts = true;
      else if (afterTimeouts) tail.push_back(c.service);
    }
    EXPECT_EQ(tail,
              (std::vector<std::string>{"CreateEventA", "SetCommMask", "CreateEventA",
                                        "WaitCommEvent", "GetLastError", "WaitForMultipleObjects"}))
        << ModeName(mode);
    auto events = sim.CallsTo("CreateEventA");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].args, (std::vector<std::uint64_t>{1, 0})) << "StopSignal";
    EXPECT_EQ(events.back().args, (std::vector<std::uint64_t>{1, 1})) << "the wait's event";
    EXPECT_EQ(sim.CallsTo("SetCommMask").at(0).args, (std::vector<std::uint64_t>{kAllEvents}));
    auto waits = sim.CallsTo("WaitForMultipleObjects");
    EXPECT_EQ(waits.at(0).args, (std::vector<std::uint64_t>{2, 0, INFINITE}));
    EXPECT_TRUE(sim.WaitPending());
    EXPECT_EQ(sim.EventMask(), kAllEvents);

    port.Close();
    EXPECT_EQ(port.Monitor(), nullptr);
    EXPECT_EQ(port.NotifyWindow(), nullptr);
    EXPECT_EQ(sim.LiveHandles(), 0u) << ModeName(mode);
  }
}

// Events that arrive together go out as one batch in the fixed order,
// errors first, whatever order they happened in, in every mode. Each member
// is delivered exactly once (under smWindowSync: one message each).
TEST_F(MonitorTest, ABatchGoesOutInTheFixedOrderErrorsFirst) {
  Watchdog dog;
  WatchAll();
  const std::string bytes(1700, 'z');  // past 80 % of the 2048-byte queue
  const std::vector<std::string> expected = {"error:1", "rx:" + bytes, "txempty", "ring",
                                             "cts:1",   "dsr:1",       "rlsd:1",  "rx80full"};
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    // The monitor is held before its first WaitCommEvent, so everything
    // below is waiting for it there and arrives as one batch.
    MonitorHold hold(sim, "WaitCommEvent");
    port.SetSyncMethod(mode);
    port.Open();
    ASSERT_TRUE(hold.WaitHeld()) << ModeName(mode);
    sim.SetModemStatus(MS_RING_ON | MS_RLSD_ON | MS_DSR_ON | MS_CTS_ON);
    sim.RaiseEvents(EV_TXEMPTY);
    sim.Feed(bytes);
    sim.RaiseLineErrors(CE_FRAME);
    hold.Release();
    ASSERT_TRUE(WaitForLog(expected.size())) << ModeName(mode);
    // Nothing more comes: the batch was one wake-up.
    ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 2));
    Application->ProcessMessages();
    EXPECT_EQ(Log(), expected) << ModeName(mode);
    EXPECT_TRUE(shown.empty());
    port.Close();
    sim.SetModemStatus(0);
  }
}

// Each mode delivers in its own thread.
TEST_F(MonitorTest, HandlersRunInTheThreadTheModeSays) {
  Watchdog dog;
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    std::atomic<int> inMain{-1};
    port.OnTxEmpty = [&](TObject*) { inMain = IsMainThread() ? 1 : 0; };
    OpenWith(mode);
    sim.RaiseEvents(EV_TXEMPTY);
    ASSERT_TRUE(ServeUntil([&] { return inMain.load() >= 0; })) << ModeName(mode);
    EXPECT_EQ(inMain.load(), mode == smNone ? 0 : 1) << ModeName(mode);
    port.Close();
  }
}

// The hidden window's procedure calls the notifier of each EV_ code; other
// codes, and other messages, do nothing.
TEST_F(MonitorTest, TheWindowProcedureCallsTheNotifierOfEachCode) {
  Watchdog dog;
  WatchAll();
  // Keep the monitor out of the way: held before its first wait.
  MonitorHold hold(sim, "WaitCommEvent");
  port.SetSyncMethod(smWindowSync);
  port.Open();
  ASSERT_TRUE(hold.WaitHeld());
  const HWND wnd = port.NotifyWindow();
  ASSERT_NE(wnd, nullptr);
  struct Row {
    const char* name;
    UINT msg;
    WPARAM code;
    std::function<void()> setup;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"received bytes", WM_PORTEVENT, 1, [&] { sim.Feed("xy"); }, {"rx:xy"}},
      {"transmit queue empty", WM_PORTEVENT, 4, {}, {"txempty"}},
      {"CTS", WM_PORTEVENT, 8, [&] { sim.SetModemStatus(MS_CTS_ON); }, {"cts:1"}},
      {"DSR", WM_PORTEVENT, 16, [&] { sim.SetModemStatus(MS_DSR_ON); }, {"dsr:1"}},
      {"RLSD", WM_PORTEVENT, 32, [&] { sim.SetModemStatus(MS_RLSD_ON); }, {"rlsd:1"}},
      {"a line error", WM_PORTEVENT, 128, [&] { sim.RaiseLineErrors(CE_OVERRUN); }, {"error:4"}},
      {"ring", WM_PORTEVENT, 256, {}, {"ring"}},
      {"receive queue 80 % full", WM_PORTEVENT, 1024, {}, {"rx80full"}},
      {"the event character: no handler", WM_PORTEVENT, 2, {}, {}},
      {"a break: no handler", WM_PORTEVENT, 64, {}, {}},
      {"no code", WM_PORTEVENT, 0, {}, {}},
      {"every code at once: not one event", WM_PORTEVENT, 0x5BD, {}, {}},
      {"another message", WM_USER, 1, {}, {}},
      {"the message after it", WM_USER + 2, 1, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    if (row.setup) row.setup();
    EXPECT_EQ(SendMessageA(wnd, row.msg, row.code, 0), 0) << row.msg << "/" << row.code;
    EXPECT_EQ(Log(), row.expected) << row.msg << "/" << row.code;
  }
  EXPECT_TRUE(shown.empty());
  hold.Release();
  port.Close();
}

// Under smWindowSync each message is answered before its handler runs, so
// the monitor sends the next member while the previous handler still runs.
TEST_F(MonitorTest, WindowSyncRepliesBeforeTheHandlerRuns) {
  Watchdog dog;
  WakeProbe probe;
  bool nextQueuedDuringHandler = false;
  port.OnRing = [&](TObject*) {
    // The ring message itself and the CTS message after it.
    nextQueuedDuringHandler = probe.WaitQueued(10s, 2);
    Record("ring");
  };
  port.OnCTSChange = [&](TObject*, bool) { Record("cts"); };
  OpenWith(smWindowSync);
  probe.Reset();
  sim.SetModemStatus(MS_RING_ON | MS_CTS_ON);
  ASSERT_TRUE(WaitForLog(2));
  EXPECT_TRUE(nextQueuedDuringHandler);
  EXPECT_EQ(Log(), (std::vector<std::string>{"ring", "cts"}));
  port.Close();
}

TEST_F(MonitorTest, AnRlsdChangeAloneReachesItsNotifier) {
  Watchdog dog;
  WatchAll();
  OpenWith(smWindowSync);
  sim.SetModemStatus(MS_RLSD_ON);
  ASSERT_TRUE(WaitForLog(1));
  sim.SetModemStatus(0);
  ASSERT_TRUE(WaitForLog(2));
  // The call record starts after the first wait: two more, one per change.
  ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 2));
  Application->ProcessMessages();
  EXPECT_EQ(Log(), (std::vector<std::string>{"rlsd:1", "rlsd:0"}));
  port.Close();
}

// smWindowSync: the exception is shown, the rest of the batch is still
// delivered, and monitoring goes on.
TEST_F(MonitorTest, WindowSyncShowsAHandlersExceptionAndGoesOn) {
  Watchdog dog;
  WatchAll();
  port.OnError = [this](TObject*, TComErrors) {
    Record("error");
    throw EInvalidOperation("handler failed");
  };
  MonitorHold hold(sim, "WaitCommEvent");
  port.SetSyncMethod(smWindowSync);
  port.Open();
  ASSERT_TRUE(hold.WaitHeld());
  sim.RaiseLineErrors(CE_FRAME);
  sim.Feed("ab");
  hold.Release();
  ASSERT_TRUE(WaitForLog(2));
  EXPECT_EQ(Log(), (std::vector<std::string>{"error", "rx:ab"}));
  EXPECT_EQ(shown, std::vector<std::string>{"handler failed"});
  sim.Feed("c");
  ASSERT_TRUE(WaitForLog(3));
  EXPECT_EQ(Log().back(), "rx:c");
  EXPECT_FALSE(port.Monitor()->Finished());
  port.Close();
}

// smThreadSync and smNone: the exception ends the monitor thread without
// being shown; the rest of the batch is not delivered, the port stays open
// and hears nothing more, and the monitor keeps the exception until Close.
// A new Open watches again.
TEST_F(MonitorTest, ThreadSyncAndNoneEndMonitoringSilentlyOnAnException) {
  Watchdog dog;
  for (TSyncMethod mode : {smThreadSync, smNone}) {
    SCOPED_TRACE(ModeName(mode));
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    WatchAll();
    port.OnError = [this](TObject*, TComErrors) {
      Record("error");
      throw EInvalidOperation("handler failed");
    };
    {
      MonitorHold hold(sim, "WaitCommEvent");
      port.SetSyncMethod(mode);
      port.Open();
      ASSERT_TRUE(hold.WaitHeld());
      device = port.Handle();
      sim.RaiseLineErrors(CE_FRAME);
      sim.Feed("ab");
      sim.ClearCalls();
      hold.Release();
      ASSERT_TRUE(WaitMonitorEnded()) << ModeName(mode);
    }
    EXPECT_EQ(Log(), std::vector<std::string>{"error"}) << ModeName(mode);
    EXPECT_TRUE(shown.empty()) << ModeName(mode);
    EXPECT_TRUE(port.IsOpen());
    ASSERT_TRUE(port.Monitor()->FatalException());
    EXPECT_THROW(std::rethrow_exception(port.Monitor()->FatalException()), EInvalidOperation);
    // The thread ended inside its loop: the steps after it did not run.
    EXPECT_EQ(sim.CountOf("SetCommMask"), 0u) << ModeName(mode);
    EXPECT_EQ(sim.CountOf("PurgeComm"), 0u) << ModeName(mode);

    sim.Feed("c");
    Application->ProcessMessages();
    EXPECT_EQ(LogSize(), 1u) << ModeName(mode) << ": nothing more is delivered";

    port.Close();
    EXPECT_EQ(sim.LiveHandles(), 0u) << ModeName(mode) << ": both events released once";
    port.OnError = nullptr;
    OpenWith(mode);
    sim.Feed("d");
    ASSERT_TRUE(WaitForLog(2)) << ModeName(mode);
    EXPECT_EQ(Log().back(), "rx:d");
    port.Close();
  }
}

// A failed GetOverlappedResult for a wait that was pending drops that batch
// only; the monitor waits again.
TEST_F(MonitorTest, AFailedOverlappedResultDropsOnlyThatBatch) {
  Watchdog dog;
  WatchAll();
  OpenWith(smNone);
  sim.FailService("GetOverlappedResult");
  sim.Feed("a");
  // Waiting again (the call record starts after the first wait).
  ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 1));
  EXPECT_EQ(sim.CountOf("GetOverlappedResult"), 1u);
  EXPECT_EQ(LogSize(), 0u);
  sim.RestoreService("GetOverlappedResult");
  sim.Feed("b");
  ASSERT_TRUE(WaitForLog(1));
  EXPECT_EQ(Log(), std::vector<std::string>{"rx:ab"});
  port.Close();
}

// A device that refuses the mask that ends the monitor's last wait keeps
// that wait until it is closed, and then completes it: into memory that is
// still the monitor's (a sanitizer build sees any write to freed memory),
// and signalling an event that is still open, kept for the device.
TEST_F(MonitorTest, AWaitTheDeviceKeepsAfterARefusedMaskStaysValid) {
  Watchdog dog;
  OpenWith(smNone);
  sim.FailService("SetCommMask");
  port.Close();
  sim.RestoreService("SetCommMask");
  EXPECT_EQ(sim.CallsTo("SetCommMask").size(), 1u);
  EXPECT_FALSE(sim.WaitPending()) << "closing the device completed the wait";
  EXPECT_EQ(sim.LiveHandles(), 1u) << "the wait's event stays with the device";
}

// A new mask only starts the end of the wait; the device ends it later from
// a thread of its own (as Wine does). Close waits for that before the wait's
// block and event go, in every mode.
TEST_F(MonitorTest, AWaitTheDeviceEndsLateAfterTheNewMaskFindsItsBlockAndEvent) {
  Watchdog dog;
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    sim.HoldWaitEnds(true);
    OpenWith(mode);
    std::atomic<bool> ended{false}, eventOpen{false};
    std::thread device([&] {
      // The device gets to the wait some time after the new mask.
      zvtest::WaitUntil([&] { return sim.CountOf("SetCommMask") > 0; });
      std::this_thread::sleep_for(100ms);
      bool open = false;
      ended = sim.EndHeldWait(&open);
      eventOpen = open;
    });
    port.Close();
    device.join();
    sim.HoldWaitEnds(false);
    EXPECT_TRUE(ended) << "the wait was still pending when the device ended it";
    EXPECT_TRUE(eventOpen) << "the wait's event was closed under the device";
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(sim.LiveHandles(), 0u);
  }
}

// Closing the port from inside one of its own handlers is refused with an
// exception, in every mode: the monitor would wait for itself (smNone) or
// the main thread for a monitor that waits for this very handler
// (smThreadSync). The exception goes where any handler's exception goes.
TEST_F(MonitorTest, CloseFromInsideAHandlerRaisesInsteadOfHangingOrKilling) {
  Watchdog dog;
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    shown.clear();
    port.OnRxChar = [this](TObject*, int) {
      try {
        port.Close();
        Record("closed");
      } catch (const EInvalidOperation&) {
        Record("refused");
        throw;
      }
    };
    OpenWith(mode);
    sim.Feed("a");
    ASSERT_TRUE(WaitForLog(1));
    EXPECT_EQ(Log(), std::vector<std::string>{"refused"});
    EXPECT_TRUE(port.IsOpen());
    if (mode == smWindowSync) {
      EXPECT_TRUE(ServeUntil([&] { return shown.size() == 1; }));
      EXPECT_FALSE(port.Monitor()->Finished());
    } else {
      ASSERT_TRUE(WaitMonitorEnded());
      EXPECT_THROW(std::rethrow_exception(port.Monitor()->FatalException()), EInvalidOperation);
      EXPECT_TRUE(shown.empty());
    }
    port.OnRxChar = nullptr;
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(sim.LiveHandles(), 0u);
  }
}

// A stop and a device event signalled together end the loop; the event is
// not delivered. Then the mask is cleared and the queues purged.
TEST_F(MonitorTest, AStopThatCoincidesWithAnEventWins) {
  Watchdog dog;
  WatchAll();
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    // Held as it enters its wait (already recorded), until Close has
    // signalled the stop (SignalStop's Sleep comes after its SetEvent).
    MonitorHold hold(sim, "WaitForMultipleObjects", "Sleep");
    port.SetSyncMethod(mode);
    port.Open();
    ASSERT_TRUE(hold.WaitHeld()) << ModeName(mode);
    device = port.Handle();
    sim.Feed("x");
    EXPECT_FALSE(sim.WaitPending()) << "the wait has completed: its event is signalled";
    sim.ClearCalls();
    port.Close();
    Application->ProcessMessages();
    EXPECT_TRUE(Log().empty()) << ModeName(mode);

    std::vector<std::string> names;
    for (const auto& c : sim.Calls())
      if (c.service != "GetLastError") names.push_back(c.service);
    // After the new mask and the purge, the monitor makes sure the device
    // has ended the wait (its event) before the wait's block goes.
    EXPECT_EQ(names, (std::vector<std::string>{"EscapeCommFunction", "EscapeCommFunction",
                                               "PurgeComm", "SetEvent", "Sleep", "SetCommMask",
                                               "PurgeComm", "WaitForSingleObject", "CloseHandle",
                                               "CloseHandle", "CloseHandle"}))
        << ModeName(mode);
    auto masks = sim.CallsTo("SetCommMask");
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].args, std::vector<std::uint64_t>{0});
    auto purges = sim.CallsTo("PurgeComm");
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[1].args, std::vector<std::uint64_t>{PURGE_TXCLEAR | PURGE_RXCLEAR});
    EXPECT_EQ(sim.CallsTo("CloseHandle").back().handle, device) << "the device goes last";
    EXPECT_EQ(sim.LiveHandles(), 0u);
  }
}

// Close while the monitor waits for the main thread to take its delivery:
// Close serves it, and the monitor has finished its loop (mask cleared,
// queues purged) and its events are closed before the device is.
TEST_F(MonitorTest, CloseServesTheDeliveryTheMonitorIsWaitingOn) {
  Watchdog dog;
  WatchAll();
  const int threadsBefore = LiveThreadCount();
  // No SCOPED_TRACE here: on Windows GoogleTest starts a watcher thread for
  // the first trace of a thread, which the count of threads at the end
  // would take for one of ours. Each check names the mode instead.
  for (TSyncMethod mode : {smThreadSync, smWindowSync}) {
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    WakeProbe probe;
    OpenWith(mode);
    probe.Reset();
    // Not received bytes: under smWindowSync the handler runs after its
    // early reply, when the ending monitor may have purged the queue.
    sim.RaiseEvents(EV_TXEMPTY);
    ASSERT_TRUE(probe.WaitQueued()) << ModeName(mode);
    EXPECT_TRUE(Log().empty()) << "not yet served, " << ModeName(mode);
    port.Close();
    EXPECT_EQ(Log(), std::vector<std::string>{"txempty"}) << ModeName(mode);
    EXPECT_EQ(port.Monitor(), nullptr) << ModeName(mode);

    std::vector<std::string> tail;
    for (const auto& c : sim.Calls())
      if (c.service == "SetCommMask" || c.service == "CloseHandle" ||
          (c.service == "PurgeComm" && c.args == std::vector<std::uint64_t>{12}))
        tail.push_back(c.service + (c.handle == device ? "(device)" : ""));
    EXPECT_EQ(tail, (std::vector<std::string>{"SetCommMask(device)", "PurgeComm(device)",
                                              "CloseHandle", "CloseHandle", "CloseHandle(device)"}))
        << ModeName(mode);
    EXPECT_EQ(sim.LiveHandles(), 0u) << ModeName(mode);
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

// The device goes away: the pending wait fails (that batch is dropped),
// the next WaitCommEvent fails at once, and the monitor ends instead of
// spinning on its still-signalled event. Close then fails at its first
// line step and leaves the port open; the destructor releases everything.
TEST_F(MonitorTest, WhenTheDeviceGoesAwayTheMonitorEndsAndCostsNothing) {
  Watchdog dog;
  for (TSyncMethod mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    auto p = std::make_unique<TZyvarn>(nullptr, &sim);
    p->SetSyncMethod(mode);
    p->Open();
    ASSERT_TRUE(WaitForCalls("WaitForMultipleObjects", 1));
    sim.ClearCalls();
    sim.Unplug();
    // (EXPECT: after a failure the port is still freed, which stops a
    // spinning monitor.)
    EXPECT_TRUE(ServeUntil([&] { return p->Monitor()->Finished(); }, 5s)) << ModeName(mode);

    std::vector<std::string> names;
    for (const auto& c : sim.Calls()) names.push_back(c.service);
    EXPECT_EQ(names, (std::vector<std::string>{"GetOverlappedResult", "WaitCommEvent",
                                               "GetLastError", "SetCommMask", "PurgeComm"}))
        << ModeName(mode);

    // The ended monitor costs no processor time. A spinning loop would use
    // all of one core.
    const zvtest::CpuMeter meter;
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(meter.Taken().Share(), 0.25) << ModeName(mode);

    EXPECT_COM_MESSAGE(p->Close(), msgEscapeFailed);
    EXPECT_TRUE(p->IsOpen());
    sim.ClearCalls();
    p.reset();
    // The destructor's stop signal reaches a StopSignal that is still open,
    // which is then closed exactly once.
    auto calls = sim.Calls();
    auto set = std::find_if(calls.begin(), calls.end(),
                            [](const SimComm::Call& c) { return c.service == "SetEvent"; });
    ASSERT_NE(set, calls.end());
    const HANDLE stop = set->handle;
    EXPECT_EQ(std::count_if(set, calls.end(),
                            [&](const SimComm::Call& c) {
                              return c.service == "CloseHandle" && c.handle == stop;
                            }),
              1);
    EXPECT_EQ(sim.LiveHandles(), 0u) << ModeName(mode);
    sim.Replug();
  }
}

}  // namespace
