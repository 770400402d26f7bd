// The application object: title, the event loop and its backend hooks, and
// HandleException.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime_support.h"

using namespace zyvarn;

namespace {

TEST(Application, HasATitleAndTheMainThread) {
  Application->SetTitle("Terminal");
  EXPECT_EQ(Application->Title(), "Terminal");
  EXPECT_TRUE(IsMainThread());
  bool otherIsMain = true;
  std::thread([&] { otherIsMain = IsMainThread(); }).join();
  EXPECT_FALSE(otherIsMain);
}

// Run uses the backend's loop when one is registered and the headless loop
// otherwise; Terminate from another thread reaches either, and the
// backend's Quit runs in the main thread. Terminated stays set, so both
// loops are tried in one test.
TEST(Application, RunServesTheQueueUntilTerminate) {
  Watchdog dog;
  ASSERT_FALSE(Application->Terminated());

  // A backend loop of the kind a toolkit has: it sleeps until woken, and
  // serves the queue when it is.
  std::mutex m;
  std::condition_variable cv;
  bool woken = false, quit = false;
  int processEvents = 0;
  std::thread::id quitIn;
  TEventLoop loop;
  loop.Wake = [&] {
    {
      std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_all();
  };
  loop.Run = [&] {
    std::unique_lock lock(m);
    while (!quit) {
      cv.wait(lock, [&] { return woken || quit; });
      woken = false;
      lock.unlock();
      Application->CheckSynchronize();
      lock.lock();
    }
  };
  loop.Quit = [&] {
    quitIn = std::this_thread::get_id();
    std::lock_guard lock(m);
    quit = true;
  };
  loop.ProcessEvents = [&] { ++processEvents; };
  Application->SetEventLoop(loop);
  Application->ProcessMessages();
  EXPECT_EQ(processEvents, 1);

  std::vector<int> served;
  LambdaThread t([&](LambdaThread& self) {
    self.Synchronize([&] { served.push_back(1); });
    self.Synchronize([&] { served.push_back(2); });
    Application->Terminate();
  });
  Application->Run();
  t.WaitFor();
  EXPECT_EQ(served, (std::vector<int>{1, 2}));
  EXPECT_EQ(quitIn, std::this_thread::get_id());
  EXPECT_TRUE(Application->Terminated());

  // Terminated: Run returns at once, with either loop.
  Application->Run();
  Application->SetEventLoop({});
  Application->Run();
}

TEST(Application, TheHeadlessLoopSleepsUntilSomethingIsQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The headless loop returns at once once terminated (the previous test
  // may have run in this process), so it is tried in a child of its own.
  EXPECT_EXIT(
      {
        std::vector<int> served;
        {
          LambdaThread t([&](LambdaThread& self) {
            self.Synchronize([&] { served.push_back(1); });
            Application->Terminate();
          });
          if (!Application->Terminated()) Application->Run();
        }
        std::exit(served == std::vector<int>{1} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Application, HandleExceptionShowsTheExceptionBeingHandled) {
  std::vector<std::string> shown;
  Application->SetShowExceptionHook([&](const Exception& e) { shown.push_back(e.Message()); });
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  const Row rows[] = {
      {"an Exception",
       [] { throw EInvalidOperation("Cannot focus a disabled or invisible window"); },
       "Cannot focus a disabled or invisible window"},
      {"a standard exception", [] { throw std::runtime_error("not an Exception"); },
       "not an Exception"},
      {"anything else", [] { throw 3; }, "Unknown exception"},
  };
  for (const auto& [name, raise, expected] : rows) {
    SCOPED_TRACE(name);
    shown.clear();
    try {
      raise();
    } catch (...) {
      Application->HandleException(nullptr);
    }
    EXPECT_EQ(shown, std::vector<std::string>{expected});
  }
  shown.clear();
  Application->HandleException(nullptr);  // nothing being handled
  EXPECT_TRUE(shown.empty());
  Application->SetShowExceptionHook(nullptr);

  // Without a hook the message goes to stderr.
  ::testing::internal::CaptureStderr();
  try {
    throw Exception("to the console");
  } catch (...) {
    Application->HandleException(nullptr);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the console\n");
}

TEST(Application, DestroyComponentsFreesWhatItOwns) {
  int freed = 0;
  struct Owned : TComponent {
    Owned(TComponent* owner, int& freed) : TComponent(owner), freed(freed) {}
    ~Owned() override { ++freed; }
    int& freed;
  };
  new Owned(Application, freed);
  new Owned(Application, freed);
  EXPECT_EQ(Application->ComponentCount(), 2);
  Application->DestroyComponents();
  EXPECT_EQ(Application->ComponentCount(), 0);
  EXPECT_EQ(freed, 2);
}

}  // namespace
