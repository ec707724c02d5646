// VEM_Event: one-slot post and wait, with and without an absolute deadline.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/vemevent.h"
#include "platform/xsv/xsv.h"
#include "tests/support/bounded.h"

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

struct WaitResult {
  int status;
  int value;
  int error;  // errno after the wait
};

// Waits on the event from a thread of its own (VEM_WaitForEvent, or the timed wait when a
// deadline is given), at most kPatience: what the wait returned, or nothing when it never
// returned. The event is shared, so a wait that never returns outlives the test safely.
std::optional<WaitResult> waitWithin(const std::shared_ptr<VEM_Event>& event,
                                     std::optional<timespec> deadline = std::nullopt) {
  return callWithin(kPatience, [event, deadline] {
    WaitResult r{0, -1, 99};
    errno = 99;
    r.status = deadline ? VEM_TimedWaitForEvent(event.get(), &r.value, &*deadline)
                        : VEM_WaitForEvent(event.get(), &r.value);
    r.error = errno;
    return r;
  });
}

TEST(VEMEvent, LaterPostOverwritesAndWaitConsumes) {
  auto shared = std::make_shared<VEM_Event>();
  VEM_Event& event = *shared;
  VEM_PostEvent(&event, 1);
  VEM_PostEvent(&event, 2);
  std::optional<WaitResult> waited = waitWithin(shared);
  ASSERT_TRUE(waited) << "a wait for a pending post never returned";
  EXPECT_EQ(waited->status, 0);
  EXPECT_EQ(waited->value, 2);
  EXPECT_EQ(waited->error, 0);
  int value = -1;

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
  auto shared = std::make_shared<VEM_Event>();
  auto poster = startThread([shared] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VEM_PostEvent(shared.get(), 5);
  });
  std::optional<WaitResult> waited = waitWithin(shared, timespec{LONG_MAX, 999999999});
  ASSERT_TRUE(waited) << "the post did not end a wait with a deadline at the end of time";
  EXPECT_EQ(waited->status, 0);
  EXPECT_EQ(waited->value, 5);
  EXPECT_EQ(poster.wait_for(kPatience), std::future_status::ready);
}

TEST(VEMEvent, WaitBlocksUntilPosted) {
  auto event = std::make_shared<VEM_Event>();
  auto waiter = startThread([event] {
    int value = -1;
    int status = VEM_WaitForEvent(event.get(), &value);
    return WaitResult{status, value, 0};
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "the wait returned before anything was posted";
  VEM_PostEvent(event.get(), 77);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready) << "the post did not wake the waiter";
  WaitResult r = waiter.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.value, 77);
}

TEST(VEMEvent, PostDuringTimedWaitIsDelivered) {
  auto event = std::make_shared<VEM_Event>();
  auto poster = startThread([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VEM_PostEvent(event.get(), 9);
  });
  std::optional<WaitResult> waited = waitWithin(event, deadlineIn(10000));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 0);
  EXPECT_EQ(waited->value, 9);
  EXPECT_EQ(poster.wait_for(kPatience), std::future_status::ready);
}

// Posts race 1 ms deadlines. Whenever a wait consumes a post it must report status 0: a
// post taken together with a time-out would be a delivered value lost to the caller.
TEST(VEMEvent, PostRacingShortDeadlinesIsNeverLost) {
  auto shared = std::make_shared<VEM_Event>();
  VEM_Event& event = *shared;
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
      poster.join();
      std::optional<WaitResult> waited = waitWithin(shared);
      ASSERT_TRUE(waited) << "the post of round " << i << " was lost";
      ASSERT_EQ(waited->status, 0);
      ASSERT_EQ(waited->value, i) << "round " << i;
      ASSERT_EQ(event.posted, 0);
      continue;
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
  auto event = std::make_shared<VEM_Event>();
  auto poster = startThread([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    VEM_PostEvent(event.get(), 4);
  });
  std::optional<WaitResult> waited = callWithin(kPatience, [event] {
    int value = -1;
    int status = VEM_TimedWaitForEvent(event.get(), &value, nullptr);
    return WaitResult{status, value, 0};
  });
  ASSERT_TRUE(waited) << "the post did not end a wait without a deadline";
  EXPECT_EQ(waited->status, 0);
  EXPECT_EQ(waited->value, 4);
  EXPECT_EQ(poster.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
