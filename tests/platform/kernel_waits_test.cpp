// Waits of the kernel objects: closing during a wait, wait-all, many
// handles, and waits that a device's driver serves in place.
#include "common/kernel_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/bounded_wait.h"

using namespace zyvarn;

namespace {
// Upper bound for waits that should end much sooner: a lost wake-up then shows as WAIT_TIMEOUT
// instead of hanging the test.
constexpr DWORD kPatienceMs = static_cast<DWORD>(zvtest::kPatience.count());

// A device that serves a bound request when a waiter lets it: it either
// completes the request at once, refuses to serve, or holds the waiter
// until something wakes it.
class FakeDriver final : public WaitDriver, private WakeTarget {
 public:
  enum class Mode { kComplete, kRefuse, kHold };
  FakeDriver(KernelObjects& k, OVERLAPPED* ov, Mode mode) : k_(k), ov_(ov), mode_(mode) {}

  // Runs on the waiting thread. False means the driver did not serve and the waiter must block by
  // itself; true sends it back to look at its events. The count goes up before the mode is
  // examined, so a test can see that the waiter arrived even when it is refused or held. The
  // deadline is ignored here.
  bool DriveWait(KernelWaiter& waiter, std::optional<Clock::time_point>) override {
    ++calls;
    switch (mode_) {
      case Mode::kRefuse: return false;
      case Mode::kComplete: k_.Complete(ov_, kStatusSuccess, 5); return true;
      case Mode::kHold: {
        // A true Hold makes this object the one to wake and must be paired with Release; on false
        // the driver returns without blocking.
        if (!waiter.Hold(this)) return true;
        std::unique_lock lock(mutex_);
        // Testing the count keeps a wake that arrives between Hold and this line from being lost.
        woken_.wait(lock, [this] { return wakes > 0; });
        // WakeWaiter takes the same mutex from another thread, so it is given up before Release.
        lock.unlock();
        waiter.Release();
        return true;
      }
    }
    return false;
  }
  void WakeWaiter() override {
    std::lock_guard lock(mutex_);
    ++wakes;
    woken_.notify_all();
  }

  std::atomic<int> calls{0};
  // Guarded by mutex_ and not reset: after one wake, a later hold on the same driver would end at
  // once.
  int wakes = 0;

 private:
  // The driver borrows the kernel objects and the request, so both must outlive its use; the tests
  // declare them before it.
  KernelObjects& k_;
  OVERLAPPED* ov_;
  Mode mode_;
  std::mutex mutex_;
  std::condition_variable woken_;
};
}  // namespace

TEST(KernelWaits, ClosingAnEventDuringAWaitFailsTheWait) {
  KernelObjects k;
  HANDLE a = k.CreateEvent(true, false);
  HANDLE b = k.CreateEvent(true, false);
  std::atomic<DWORD> result{0xFFFF};
  std::atomic<DWORD> error{0};
  std::thread waiter([&] {
    HANDLE list[] = {a, b};
    result = k.Wait(2, list, false, kPatienceMs);
    error = LastErrorCode();
  });
  // Gives the waiter time to block. Should the removal still come first, the wait meets a closed
  // handle and fails with the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(k.Remove(b));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), ERROR_INVALID_HANDLE);
  k.Remove(a);
}

TEST(KernelWaits, WaitAllEndsOnlyWhenEveryEventIsSetAndConsumesTheAutoResetOnes) {
  KernelObjects k;
  HANDLE manual = k.CreateEvent(true, false);
  HANDLE autoReset = k.CreateEvent(false, false);
  HANDLE list[] = {manual, autoReset, manual};  // a handle twice is one event
  EXPECT_EQ(k.Wait(3, list, true, 0), WAIT_TIMEOUT);
  k.SetEvent(manual);
  // This failed wait must leave the manual event set, because the waiter below needs it together
  // with autoReset.
  EXPECT_EQ(k.Wait(3, list, true, 0), WAIT_TIMEOUT) << "one of two is not all";
  std::atomic<DWORD> result{0xFFFF};
  std::thread waiter([&] { result = k.Wait(3, list, true, kPatienceMs); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  k.SetEvent(autoReset);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(k.Wait(1, &autoReset, false, 0), WAIT_TIMEOUT) << "consumed by the wait-all";
  EXPECT_EQ(k.Wait(1, &manual, false, 0), WAIT_OBJECT_0) << "a manual event stays set";
}

TEST(KernelWaits, ManyHandlesStayDistinctAndNoneIsReused) {
  KernelObjects k;
  std::vector<HANDLE> first;
  for (int i = 0; i < 700; ++i) first.push_back(k.CreateEvent(true, false));
  EXPECT_EQ(k.Count(), 700u);
  EXPECT_EQ(std::set<HANDLE>(first.begin(), first.end()).size(), first.size());
  for (HANDLE h : first) {
    ASSERT_TRUE(k.SetEvent(h));
    ASSERT_EQ(k.Wait(1, &h, false, 0), WAIT_OBJECT_0);
  }
  for (HANDLE h : first) ASSERT_TRUE(k.Remove(h));
  EXPECT_EQ(k.Count(), 0u);
  std::set<HANDLE> old(first.begin(), first.end());
  // As many new events as were closed, so freed storage has its chance to be used again while the
  // old handles are still known.
  for (int i = 0; i < 700; ++i) {
    HANDLE h = k.CreateEvent(true, true);
    EXPECT_EQ(old.count(h), 0u) << "a freed slot got an old handle back";
  }
  // The new events were made set, so a wrong hit would not show in their state; the return value
  // has to reveal it.
  for (HANDLE h : first) EXPECT_FALSE(k.SetEvent(h)) << "a stale handle reached a new event";
}

TEST(KernelWaits, ABoundRequestIsServedByTheWaiterUntilItCompletes) {
  KernelObjects k;
  OVERLAPPED ov{};
  ov.hEvent = k.CreateEvent(true, false);
  auto driver = std::make_shared<FakeDriver>(k, &ov, FakeDriver::Mode::kComplete);
  k.Begin(&ov);
  // Bind comes after Begin because it attaches the driver to the request now in progress.
  k.Bind(&ov, driver);
  // The event is clear, so the wait calls the driver, which completes the request with 5 bytes on
  // this same thread; that sets the event and the wait reports index 0.
  EXPECT_EQ(k.Wait(1, &ov.hEvent, false, kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(driver->calls.load(), 1);
  DWORD n = 0;
  EXPECT_TRUE(k.Result(&ov, &n));
  EXPECT_EQ(n, 5u);
  // Completing unbound it: the next request's wait does not reach it.
  k.Begin(&ov);
  // A timeout above zero makes this a real wait, one that would call the driver if it were still
  // bound.
  EXPECT_EQ(k.Wait(1, &ov.hEvent, false, 20), WAIT_TIMEOUT);
  EXPECT_EQ(driver->calls.load(), 1);
  k.Complete(&ov, kStatusSuccess, 0);
}

TEST(KernelWaits, AWaitTheDriverRefusesOrHoldsStillEndsOnItsOtherEvents) {
  // When refused, the waiter blocks by itself and sees stop directly; when held, it sits inside
  // the driver, and setting stop has to reach it through WakeWaiter.
  for (auto mode : {FakeDriver::Mode::kRefuse, FakeDriver::Mode::kHold}) {
    SCOPED_TRACE(mode == FakeDriver::Mode::kRefuse ? "refused" : "held");
    KernelObjects k;
    OVERLAPPED ov{};
    ov.hEvent = k.CreateEvent(true, false);
    HANDLE stop = k.CreateEvent(false, false);
    auto driver = std::make_shared<FakeDriver>(k, &ov, mode);
    k.Begin(&ov);
    k.Bind(&ov, driver);
    std::atomic<DWORD> result{0xFFFF};
    std::thread waiter([&] {
      HANDLE list[] = {ov.hEvent, stop};
      result = k.Wait(2, list, false, kPatienceMs);
    });
    // Stop is set after the driver has been called; otherwise the wait could end on stop without
    // ever trying the driver.
    EXPECT_TRUE(zvtest::WaitUntil([&] { return driver->calls.load() > 0; }))
        << "the waiter never let the driver serve";
    k.SetEvent(stop);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(k.Wait(1, &stop, false, 0), WAIT_TIMEOUT)
        << "the reported auto-reset event is consumed";
    // Neither mode completes the request, so it is ended here before its OVERLAPPED goes out of
    // scope.
    k.Complete(&ov, kStatusCancelled, 0);
  }
}
