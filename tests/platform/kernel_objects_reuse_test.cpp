// What the cheap paths of the kernel objects must keep: the short lock
// excludes and lets a blocked thread in once it is given back, an event made
// in the storage of a closed one starts with its own state, and a request
// whose event was closed while it ran completes without signalling anything.
#include "common/kernel_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bounded_wait.h"

using namespace zyvarn;

TEST(ShortLock, KeepsEveryOtherThreadOutOfItsSection) {
  ShortLock lock;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // plain: only the lock keeps the increments apart
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(ShortLock, ABlockedThreadGetsInOnceTheHolderLeaves) {
  ShortLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock()) << "taken";
  std::atomic<bool> started{false}, entered{false};
  std::thread other([&] {
    started = true;
    lock.lock();
    entered = true;
    lock.unlock();
  });
  ASSERT_TRUE(zvtest::WaitUntil([&] { return started.load(); }));
  // However long the holder stays, the other thread stays out.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  lock.unlock();
  EXPECT_TRUE(zvtest::WaitUntil([&] { return entered.load(); })) << "the waiter was never let in";
  other.join();
  EXPECT_TRUE(lock.try_lock()) << "free again";
  lock.unlock();
}

// Events are made in storage that closed events leave behind; each must
// start as it was asked for, whatever its predecessor was.
TEST(KernelObjects, AnEventMadeAfterOthersClosedStartsWithItsOwnState) {
  KernelObjects k;
  struct Row {
    const char* name;
    bool manual, initial;
    DWORD first, second;  // two zero-time waits
  } rows[] = {
      {"manual, set", true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"auto, set", false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"manual, clear", true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto, clear", false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& before : rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(before.name) + " closed, then " + r.name);
      // The predecessor ends in the opposite state to the one it began with.
      HANDLE old = k.CreateEvent(before.manual, before.initial);
      if (before.initial) k.ResetEvent(old);
      else k.SetEvent(old);
      ASSERT_TRUE(k.Remove(old));
      HANDLE e = k.CreateEvent(r.manual, r.initial);
      EXPECT_NE(e, old);
      EXPECT_EQ(k.Wait(1, &old, false, 0), WAIT_FAILED) << "the closed handle stays closed";
      EXPECT_EQ(k.Wait(1, &e, false, 0), r.first);
      EXPECT_EQ(k.Wait(1, &e, false, 0), r.second);
      ASSERT_TRUE(k.Remove(e));
    }
  }
  EXPECT_EQ(k.Count(), 0u);
}

// A thread blocked on a closed event is woken and fails; an event made
// right after in the freed storage is not the one it waited for.
TEST(KernelObjects, AWaitOnAClosedEventFailsAndANewEventDoesNotWakeIt) {
  KernelObjects k;
  HANDLE e = k.CreateEvent(true, false);
  std::atomic<DWORD> result{WAIT_TIMEOUT - 1};
  std::thread waiter([&] { result = k.Wait(1, &e, false, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(k.Remove(e));
  ASSERT_TRUE(zvtest::WaitUntil([&] { return result.load() != WAIT_TIMEOUT - 1; }));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
  HANDLE f = k.CreateEvent(true, true);
  EXPECT_EQ(k.Wait(1, &f, false, 0), WAIT_OBJECT_0);
  k.Remove(f);
}

// The event a request started with is kept with it: completing the request
// after that event was closed sets the status words and signals nothing,
// neither the closed event nor one made since.
TEST(KernelObjects, ARequestWhoseEventClosedCompletesWithoutSignalling) {
  KernelObjects k;
  OVERLAPPED ov{};
  ov.hEvent = k.CreateEvent(true, true);
  KernelObjects::RequestEvent started = k.Begin(&ov);
  ASSERT_TRUE(started);
  ASSERT_TRUE(k.Remove(ov.hEvent));
  HANDLE later = k.CreateEvent(true, false);
  k.Complete(&ov, started, kStatusSuccess, 5);
  DWORD n = 0;
  EXPECT_TRUE(k.Result(&ov, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(k.Wait(1, &later, false, 0), WAIT_TIMEOUT) << "an event made since was signalled";
  EXPECT_EQ(k.Wait(1, &ov.hEvent, false, 0), WAIT_FAILED);

  // A request with no event at all completes all the same.
  OVERLAPPED bare{};
  KernelObjects::RequestEvent none = k.Begin(&bare);
  EXPECT_FALSE(none);
  k.Complete(&bare, none, kStatusCancelled, 0);
  EXPECT_FALSE(k.Result(&bare, &n));
  EXPECT_EQ(LastErrorCode(), ERROR_OPERATION_ABORTED);
  k.Remove(later);
}
