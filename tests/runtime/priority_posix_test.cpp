// Thread priorities as nice values, and a thread that cannot be created.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "runtime_support.h"

using namespace zyvarn;

namespace {

int NiceOfCallingThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

struct PriorityRow {
  const char* name;
  TThreadPriority priority;
  int nice;
};

TEST(ThreadPriority, EachLevelIsANiceValueAndNormalIsZero) {
  Watchdog dog;
  const bool privileged = geteuid() == 0;
  const PriorityRow rows[] = {
      {"tpIdle", tpIdle, 19},
      {"tpLowest", tpLowest, 10},
      {"tpLower", tpLower, 5},
      {"tpNormal", tpNormal, 0},
      {"tpHigher", tpHigher, -5},
      {"tpHighest", tpHighest, -10},
      {"tpTimeCritical", tpTimeCritical, -20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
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

// The system refuses a new thread (its default stack cannot be mapped): the
// constructor raises the system's error, and nothing is left behind.
TEST(ThreadCreation, AFailureRaisesEOSError) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  unsigned long code = 0;
  bool created = false;
  try {
    LambdaThread t([](LambdaThread&) {});
    created = true;
  } catch (const EOSError& e) {
    code = e.ErrorCode();
  }
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_FALSE(created);
  EXPECT_TRUE(code == EAGAIN || code == ENOMEM) << code;
  // Threads can be made again.
  bool ran = false;
  LambdaThread t([&](LambdaThread&) { ran = true; });
  t.WaitFor();
  EXPECT_TRUE(ran);
}

}  // namespace
