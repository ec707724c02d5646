// VEM_Event: one-slot post and wait, with and without an absolute deadline.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/vemevent.h"
#include "platform/xsv/xsv.h"

namespace {

// A deadline `ms` milliseconds from now on the clock the waits use.
timespec deadlineIn(long ms) {
  timespec t;
  SVC1_GetTime(&t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  } else if (t.tv_nsec < 0) {
    t.tv_sec -= 1;
    t.tv_nsec += 1000000000L;
  }
  return t;
}

TEST(VEMEvent, LaterPostOverwritesAndWaitConsumes) {
  VEM_Event event;
  VEM_PostEvent(&event, 1);
  VEM_PostEvent(&event, 2);
  int value = -1;
  errno = 99;
  EXPECT_EQ(VEM_WaitForEvent(&event, &value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(errno, 0);

  // The post was consumed: a timed wait now runs into its deadline.
  value = -1;
  timespec deadline = deadlineIn(50);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &deadline), VEM_TIMEDOUT);
  EXPECT_EQ(VEM_TIMEDOUT, 11);
  EXPECT_EQ(errno, 11);
  EXPECT_EQ(value, 0);
  // It really waited (the deadline is absolute on the realtime clock).
  timespec after;
  SVC1_GetTime(&after);
  EXPECT_TRUE(after.tv_sec > deadline.tv_sec ||
              (after.tv_sec == deadline.tv_sec && after.tv_nsec >= deadline.tv_nsec));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST(VEMEvent, PassedDeadlineTable) {
  const struct {
    const char* name;
    bool pending;
    long deadlineMs;
    int status;
    int value;
  } cases[] = {
      {"passed, nothing pending", false, -1000, 11, 0},
      {"passed, post pending wins", true, -1000, 0, 42},
      {"now, post pending wins", true, 0, 0, 42},
      {"far future, post pending", true, 3600 * 1000, 0, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VEM_Event event;
    if (c.pending) VEM_PostEvent(&event, 42);
    timespec deadline = deadlineIn(c.deadlineMs);
    int value = -1;
    errno = 99;
    EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &deadline), c.status);
    EXPECT_EQ(errno, c.status);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(event.posted, 0);
  }
}

TEST(VEMEvent, ExtremeDeadlines) {
  VEM_Event event;
  int value = -1;
  timespec epoch = {0, 0};
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &epoch), 11);
  timespec veryEarly = {LONG_MIN, 0};
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &veryEarly), 11);

  // A deadline at the end of time: the wait must neither overflow nor return early.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VEM_PostEvent(&event, 5);
  });
  timespec never = {LONG_MAX, 999999999};
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &never), 0);
  EXPECT_EQ(value, 5);
  poster.join();
}

TEST(VEMEvent, WaitBlocksUntilPosted) {
  VEM_Event event;
  std::atomic<bool> returned{false};
  int value = -1;
  std::thread waiter([&] {
    EXPECT_EQ(VEM_WaitForEvent(&event, &value), 0);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  VEM_PostEvent(&event, 77);
  waiter.join();
  EXPECT_EQ(value, 77);
}

TEST(VEMEvent, PostDuringTimedWaitIsDelivered) {
  VEM_Event event;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VEM_PostEvent(&event, 9);
  });
  timespec deadline = deadlineIn(10000);
  int value = -1;
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &deadline), 0);
  EXPECT_EQ(value, 9);
  poster.join();
}

// Posts race 1 ms deadlines. Whenever a wait consumes a post it must report status 0: a
// post taken together with a time-out would be a delivered value lost to the caller.
TEST(VEMEvent, PostRacingShortDeadlinesIsNeverLost) {
  VEM_Event event;
  constexpr int kRounds = 1000;
  int onTime = 0;
  int late = 0;
  for (int i = 1; i <= kRounds; ++i) {
    std::thread poster([&event, i] {
      // Spread the posts around the waiter's deadline.
      if (i % 4 == 1)
        std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 7) * 40));
      else if (i % 4 == 2)
        std::this_thread::yield();
      VEM_PostEvent(&event, i);
    });
    timespec deadline = deadlineIn(1);
    int value = -1;
    int status = VEM_TimedWaitForEvent(&event, &value, &deadline);
    if (status == 0) {
      ASSERT_EQ(value, i) << "round " << i;
      ++onTime;
    } else {
      ASSERT_EQ(status, 11) << "round " << i;
      ASSERT_EQ(value, 0) << "a timed-out wait handed out a value, round " << i;
      ++late;
      // The post was not consumed: it is still there for the next wait.
      ASSERT_EQ(VEM_WaitForEvent(&event, &value), 0);
      ASSERT_EQ(value, i) << "round " << i;
    }
    poster.join();
    ASSERT_EQ(event.posted, 0);
  }
  EXPECT_EQ(onTime + late, kRounds);
}

// With the clock replaced, deadlines are judged on the replaced clock.
std::atomic<time_t> g_fakeSec{0};
void fakeClock(timespec* now) {
  now->tv_sec = g_fakeSec.load();
  now->tv_nsec = 0;
}

TEST(VEMEvent, DeadlineFollowsTheInjectedClock) {
  g_fakeSec = 2000000000;  // 2033: a real-clock deadline of "now" is still far ahead
  SVC1_SetTimeSource(fakeClock);
  VEM_Event event;
  int value = -1;
  timespec past = {1999999999, 500000000};
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &past), 11);
  VEM_PostEvent(&event, 3);
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, &past), 0);
  EXPECT_EQ(value, 3);
  SVC1_SetTimeSource(nullptr);
}

TEST(VEMEvent, NullDeadlineWaitsForThePost) {
  VEM_Event event;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    VEM_PostEvent(&event, 4);
  });
  int value = -1;
  EXPECT_EQ(VEM_TimedWaitForEvent(&event, &value, nullptr), 0);
  EXPECT_EQ(value, 4);
  poster.join();
}

}  // namespace
