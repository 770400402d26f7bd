/*
 * Checks the events and request bookkeeping of KernelObjects, with a fresh instance per test so
 * that no handle carries over. Most waits pass a zero timeout, which makes Wait a probe: it
 * reports the state at once, and on an auto-reset event it also takes the signal. A request runs
 * through Begin, Complete and Result in that order, and the event in its OVERLAPPED is reset and
 * set along the way.
 */
#include "common/kernel_objects.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zyvarn;

TEST(KernelObjects, EventResetModesAndInitialState) {
  KernelObjects k;
  struct Row {
    const char* name;
    bool manual, initial;
    // The second wait tells the two modes apart: a set auto-reset event gives WAIT_OBJECT_0 and
    // then WAIT_TIMEOUT.
    DWORD first, second;  // results of two zero-time waits
  } rows[] = {
      {"manual, set: stays signalled", true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"auto, set: consumed by the wait", false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"manual, not set", true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto, not set", false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HANDLE e = k.CreateEvent(r.manual, r.initial);
    EXPECT_EQ(k.Wait(1, &e, false, 0), r.first) << r.manual << r.initial;
    EXPECT_EQ(k.Wait(1, &e, false, 0), r.second) << r.manual << r.initial;
    k.Remove(e);
  }
}

TEST(KernelObjects, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyIt) {
  KernelObjects k;
  HANDLE a = k.CreateEvent(false, false);
  HANDLE b = k.CreateEvent(false, true);
  HANDLE c = k.CreateEvent(false, true);
  HANDLE list[] = {a, b, c};
  EXPECT_EQ(k.Wait(3, list, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(k.Wait(3, list, false, 0), WAIT_OBJECT_0 + 2);  // b was consumed, c was not
  EXPECT_EQ(k.Wait(3, list, false, 0), WAIT_TIMEOUT);
  k.SetEvent(c);
  // Set after c, yet index 0 is reported: the place in the list decides, not the order of setting.
  k.SetEvent(a);
  EXPECT_EQ(k.Wait(3, list, false, 0), WAIT_OBJECT_0);
}

TEST(KernelObjects, BlockedWaiterWakesOnSetFromAnotherThread) {
  KernelObjects k;
  HANDLE e = k.CreateEvent(true, false);
  // The set may come before or after the wait starts; a manual-reset event stays set, so both
  // orders end the wait.
  std::thread setter([&] { k.SetEvent(e); });
  EXPECT_EQ(k.Wait(1, &e, false, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(KernelObjects, StaleAndClosedHandlesFail) {
  KernelObjects k;
  HANDLE e = k.CreateEvent(true, true);
  ASSERT_TRUE(k.Remove(e));
  EXPECT_FALSE(k.Remove(e));
  EXPECT_FALSE(k.SetEvent(e));
  EXPECT_EQ(k.Wait(1, &e, false, 0), WAIT_FAILED);
  EXPECT_EQ(LastErrorCode(), ERROR_INVALID_HANDLE);
  HANDLE f = k.CreateEvent(true, true);
  EXPECT_NE(f, e) << "handles are never reused";
}

TEST(KernelObjects, OverlappedBeginCompleteResult) {
  KernelObjects k;
  OVERLAPPED ov{};
  // Made set, so that the timeout after Begin proves the reset.
  ov.hEvent = k.CreateEvent(true, true);
  k.Begin(&ov);
  DWORD n = 99;
  EXPECT_EQ(k.Wait(1, &ov.hEvent, false, 0), WAIT_TIMEOUT) << "starting resets the event";
  EXPECT_FALSE(k.Result(&ov, &n));
  EXPECT_EQ(LastErrorCode(), ERROR_IO_INCOMPLETE);
  k.Complete(&ov, kStatusSuccess, 7);
  EXPECT_EQ(k.Wait(1, &ov.hEvent, false, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(k.Result(&ov, &n));
  EXPECT_EQ(n, 7u);
  // The same OVERLAPPED serves again. A cancelled request is finished, so Result fails with the
  // aborted error rather than the incomplete one.
  k.Begin(&ov);
  k.Complete(&ov, kStatusCancelled, 0);
  EXPECT_FALSE(k.Result(&ov, &n));
  EXPECT_EQ(LastErrorCode(), ERROR_OPERATION_ABORTED);
}
