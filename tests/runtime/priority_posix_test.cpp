// Thread priorities as nice values, and a thread that cannot be created.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "runtime_support.h"

namespace {

int NiceOfCallingThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

struct PriorityRow {
  TThreadPriority priority;
  int nice;
};

TEST(ThreadPriority, EachLevelIsANiceValueAndNormalIsZero) {
  Watchdog dog;
  const bool privileged = geteuid() == 0;
  const PriorityRow rows[] = {{tpIdle, 19},   {tpLowest, 10},  {tpLower, 5},
                              {tpNormal, 0},  {tpHigher, -5},  {tpHighest, -10},
                              {tpTimeCritical, -20}};
  for (const auto& row : rows) {
    int seen = 99;
    LambdaThread t([&](LambdaThread&) { seen = NiceOfCallingThread(); }, true);
    EXPECT_EQ(t.Priority(), tpNormal);
    if (row.nice < 0 && !privileged) {
      EXPECT_THROW(t.SetPriority(row.priority), EOSError) << row.nice;
      EXPECT_EQ(t.Priority(), tpNormal);
      t.Resume();
      t.WaitFor();
      EXPECT_EQ(seen, 0);
      continue;
    }
    t.SetPriority(row.priority);
    EXPECT_EQ(t.Priority(), row.priority);
    t.Resume();
    t.WaitFor();
    EXPECT_EQ(seen, row.nice) << "priority " << int(row.priority);
  }
}

// A thread made by a thread running below normal starts there too; asking
// for tpNormal then needs a privilege it may not have, and is no error.
TEST(ThreadPriority, NormalIsNeverRefused) {
  Watchdog dog;
  int seen = 99;
  bool raised = false;
  std::thread low([&] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10), 0);
    LambdaThread t([&](LambdaThread&) { seen = NiceOfCallingThread(); }, true);
    try {
      t.SetPriority(tpNormal);
    } catch (...) {
      raised = true;
    }
    t.Resume();
    t.WaitFor();
  });
  low.join();
  EXPECT_FALSE(raised);
  EXPECT_EQ(seen, geteuid() == 0 ? 0 : 10);
}

// The system refuses a new thread (no address space left for its stack):
// the constructor raises the system's error.
TEST(ThreadCreation, AFailureRaisesEOSError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_AS, &limit);
        int code = 1;
        try {
          LambdaThread t([](LambdaThread&) {});
          code = 2;
        } catch (const EOSError& e) {
          code = e.ErrorCode() == 0 ? 3 : 0;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
