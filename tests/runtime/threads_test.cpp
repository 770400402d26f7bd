// TThread: suspended creation, Synchronize, fatal exceptions, and waits of
// the main thread that serve what other threads hand over.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zyvarn/vcl/messages.h>
#include "runtime_support.h"

using namespace zyvarn;

namespace {

TEST(Thread, SynchronizeRunsTheCallInTheMainThread) {
  Watchdog dog;
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranIn, callerId;
  bool callerIsMain = true;
  LambdaThread t([&](LambdaThread& self) {
    callerId = std::this_thread::get_id();
    callerIsMain = IsMainThread();
    self.Synchronize([&] { ranIn = std::this_thread::get_id(); });
  });
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_FALSE(callerIsMain);
  EXPECT_NE(callerId, mainId);
  EXPECT_EQ(ranIn, mainId);
  EXPECT_TRUE(IsMainThread());
}

TEST(Thread, SynchronizeFromTheMainThreadRunsAtOnce) {
  bool ran = false;
  TThread::Synchronize(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// An exception raised by the handed-over call comes back in the caller,
// with its own type.
TEST(Thread, SynchronizeRaisesTheCallsExceptionAgainInTheCaller) {
  Watchdog dog;
  auto what = [](std::exception_ptr e) -> std::string {
    try {
      std::rethrow_exception(e);
    } catch (const EInvalidOperation& x) {
      return "EInvalidOperation:" + x.Message();
    } catch (const std::runtime_error& x) {
      return std::string("runtime_error:") + x.what();
    } catch (int x) {
      return "int:" + std::to_string(x);
    } catch (...) {
      return "other";
    }
  };
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  const Row rows[] = {
      {"an Exception", [] { throw EInvalidOperation("boom"); }, "EInvalidOperation:boom"},
      {"a standard exception", [] { throw std::runtime_error("std"); }, "runtime_error:std"},
      {"an int", [] { throw 7; }, "int:7"},
  };
  for (const auto& [name, raise, expected] : rows) {
    SCOPED_TRACE(name);
    std::string caught;
    bool caughtInCaller = false;
    LambdaThread t([&](LambdaThread& self) {
      try {
        self.Synchronize(raise);
      } catch (...) {
        caught = what(std::current_exception());
        caughtInCaller = !IsMainThread();
      }
    });
    t.WaitFor();
    EXPECT_EQ(caught, expected);
    EXPECT_TRUE(caughtInCaller) << expected;
    EXPECT_FALSE(t.FatalException()) << expected;
  }
}

TEST(Thread, AnExceptionThatLeavesExecuteIsKeptAsTheFatalException) {
  Watchdog dog;
  LambdaThread quiet([](LambdaThread&) {});
  quiet.WaitFor();
  EXPECT_FALSE(quiet.FatalException());

  auto* t = new LambdaThread([](LambdaThread&) { throw EInvalidOperation("fatal"); });
  t->WaitFor();
  ASSERT_TRUE(t->FatalException());
  try {
    std::rethrow_exception(t->FatalException());
  } catch (const EInvalidOperation& e) {
    EXPECT_EQ(e.Message(), "fatal");
  }
  delete t;  // discards it; nothing is shown
}

// The object is complete before Execute can see it, and a thread freed
// without being resumed never runs Execute.
TEST(Thread, ASuspendedThreadRunsNothingUntilResumed) {
  Watchdog dog;
  int setAfterConstruction = 0;  // deliberately not atomic
  int seen = -1;
  LambdaThread t([&](LambdaThread&) { seen = setAfterConstruction; }, true);
  EXPECT_TRUE(t.Suspended());
  setAfterConstruction = 42;
  t.Resume();
  EXPECT_FALSE(t.Suspended());
  t.WaitFor();
  EXPECT_EQ(seen, 42);

  bool ran = false;
  {
    LambdaThread never([&](LambdaThread&) { ran = true; }, true);
    EXPECT_FALSE(never.Finished());
    EXPECT_THROW(never.WaitFor(), EThread);
  }
  EXPECT_FALSE(ran);
}

TEST(Thread, TerminateOnlySetsTheFlag) {
  Watchdog dog;
  Signal go;
  bool sawTerminated = false;
  LambdaThread t([&](LambdaThread& self) {
    go.Wait();
    sawTerminated = self.Terminated();
  });
  EXPECT_FALSE(t.Terminated());
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  EXPECT_FALSE(t.Finished());
  go.Raise();
  t.WaitFor();
  EXPECT_TRUE(sawTerminated);
}

TEST(Thread, WaitForItselfRaisesAndOtherThreadsMayWait) {
  Watchdog dog;
  bool raised = false;
  LambdaThread self([&](LambdaThread& me) {
    try {
      me.WaitFor();
    } catch (const EThread&) {
      raised = true;
    }
  });
  self.WaitFor();
  EXPECT_TRUE(raised);

  // A thread that is not the main one waits without serving anything.
  Signal release;
  std::atomic<bool> firstDone{false};
  LambdaThread first([&](LambdaThread&) {
    release.Wait();
    firstDone = true;
  });
  bool sawFirstDone = false;
  LambdaThread second([&](LambdaThread&) {
    first.WaitFor();
    sawFirstDone = firstDone;
  });
  release.Raise();
  second.WaitFor();
  EXPECT_TRUE(sawFirstDone);
}

// The main thread frees a thread that is blocked handing a call over: the
// wait serves the call, so neither side deadlocks.
TEST(Thread, TheDestructorServesAPendingSynchronize) {
  Watchdog dog;
  WakeProbe probe;
  bool ran = false;
  bool returned = false;
  auto* t = new LambdaThread([&](LambdaThread& self) {
    self.Synchronize([&] { ran = true; });
    returned = true;
  });
  ASSERT_TRUE(probe.WaitQueued());
  EXPECT_FALSE(ran);
  delete t;
  EXPECT_TRUE(ran);
  EXPECT_TRUE(returned);
}

// Several threads hand calls over at once: each call runs once in the main
// thread, in its caller's order, and each caller gets back its own result
// or its own exception.
TEST(Thread, ConcurrentSynchronizeCallsKeepTheirOrderResultAndException) {
  Watchdog dog;
  constexpr int kThreads = 4, kCalls = 300;
  std::vector<std::vector<int>> ranInMain(kThreads);  // touched in the main thread only
  std::vector<int> wrong(kThreads, 0), raised(kThreads, 0);
  bool allInMain = true;
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<LambdaThread>([&, t](LambdaThread& self) {
      for (int i = 0; i < kCalls; ++i) {
        int result = -1;
        try {
          self.Synchronize([&] {
            allInMain = allInMain && IsMainThread();
            ranInMain[t].push_back(i);
            if (i % 7 == 3) throw t * 1000 + i;
            result = t * 1000 + i;
          });
          if (i % 7 == 3 || result != t * 1000 + i) ++wrong[t];
        } catch (int e) {
          if (i % 7 == 3 && e == t * 1000 + i) ++raised[t];
          else ++wrong[t];
        }
      }
    }));
  }
  for (auto& th : threads) th->WaitFor();
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ranInMain[t], expected);
    EXPECT_EQ(wrong[t], 0);
    EXPECT_EQ(raised[t], (kCalls + 3) / 7);
  }
  EXPECT_TRUE(allInMain);
}

// Calls queued by different threads while the main thread serves nothing
// run in the order they were queued.
TEST(Thread, CallsFromSeveralThreadsRunInTheOrderTheyWereQueued) {
  Watchdog dog;
  WakeProbe probe;
  constexpr int kThreads = 5;
  std::vector<int> ran;  // main thread only
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<LambdaThread>(
        [&, t](LambdaThread& self) { self.Synchronize([&] { ran.push_back(t); }); }));
    ASSERT_TRUE(probe.WaitQueued(10s, t + 1));
  }
  EXPECT_TRUE(ran.empty());
  for (auto& th : threads) th->WaitFor();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A handed-over call that waits in the main thread for another thread
// serves that thread's call from its nested wait; both callers come back.
TEST(Thread, ACallQueuedWhileTheMainThreadWaitsInAHandedOverCallIsServed) {
  Watchdog dog;
  std::vector<std::string> order;  // main thread only
  LambdaThread outer([&](LambdaThread& self) {
    self.Synchronize([&] {
      order.push_back("outer begins");
      LambdaThread inner(
          [&](LambdaThread& me) { me.Synchronize([&] { order.push_back("inner"); }); });
      inner.WaitFor();
      order.push_back("outer ends");
    });
    self.Synchronize([&] { order.push_back("outer again"); });
  });
  outer.WaitFor();
  EXPECT_EQ(order,
            (std::vector<std::string>{"outer begins", "inner", "outer ends", "outer again"}));
}

TEST(Thread, WaitForServesAPendingSentMessage) {
  Watchdog dog;
  WakeProbe probe;
  TMessage seen{};
  BOOL inSend = FALSE;
  HWND wnd = AllocateHWnd([&](TMessage& m) {
    seen = m;
    inSend = InSendMessage();
    m.Result = 7;
  });
  LRESULT result = 0;
  LambdaThread t([&](LambdaThread&) { result = SendMessageA(wnd, WM_USER + 5, 11, 22); });
  ASSERT_TRUE(probe.WaitQueued());
  t.WaitFor();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(seen.Msg, WM_USER + 5);
  EXPECT_EQ(seen.WParam, 11u);
  EXPECT_EQ(seen.LParam, 22);
  EXPECT_TRUE(inSend);
  DeallocateHWnd(wnd);
}

// Every item queued for the main thread wakes the backend's loop, from the
// thread that queued it.
TEST(Thread, QueuingWakesTheEventLoopFromTheQueuingThread) {
  Watchdog dog;
  std::mutex m;
  std::vector<std::thread::id> wokenFrom;
  TEventLoop loop;
  loop.Wake = [&] {
    std::lock_guard lock(m);
    wokenFrom.push_back(std::this_thread::get_id());
  };
  Application->SetEventLoop(std::move(loop));
  std::thread::id callerId;
  LambdaThread t([&](LambdaThread& self) {
    callerId = std::this_thread::get_id();
    self.Synchronize([] {});
  });
  t.WaitFor();
  Application->SetEventLoop({});
  std::lock_guard lock(m);
  ASSERT_EQ(wokenFrom.size(), 1u);
  EXPECT_EQ(wokenFrom[0], callerId);
}

TEST(Thread, AQueuedCallRunsLaterInTheMainThreadInOrderAndItsExceptionIsShown) {
  Watchdog dog;
  const auto mainId = std::this_thread::get_id();
  std::vector<int> ran;
  std::thread::id ranIn;
  std::vector<std::string> shown;
  Application->SetShowExceptionHook([&](const Exception& e) { shown.push_back(e.Message()); });
  // From another thread: the caller does not wait for the main thread,
  // which serves nothing until CheckSynchronize below.
  std::thread caller([&] {
    TThread::Queue(nullptr, [&] {
      ranIn = std::this_thread::get_id();
      ran.push_back(1);
    });
    TThread::Queue(nullptr, [&] { throw Exception("queued call failed"); });
  });
  caller.join();
  EXPECT_TRUE(ran.empty());
  // From the main thread: queued too, behind what came before.
  TThread::Queue(nullptr, [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(Application->CheckSynchronize());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranIn, mainId);
  EXPECT_EQ(shown, (std::vector<std::string>{"queued call failed"}));
  Application->SetShowExceptionHook(nullptr);
}

TEST(Thread, CheckSynchronizeRunsWhatIsQueued) {
  Watchdog dog;
  WakeProbe probe;
  EXPECT_FALSE(Application->CheckSynchronize());
  int runs = 0;
  LambdaThread t([&](LambdaThread& self) { self.Synchronize([&] { ++runs; }); });
  ASSERT_TRUE(probe.WaitQueued());
  EXPECT_TRUE(Application->CheckSynchronize());
  EXPECT_EQ(runs, 1);
  t.WaitFor();
  EXPECT_FALSE(Application->CheckSynchronize());
}

}  // namespace
