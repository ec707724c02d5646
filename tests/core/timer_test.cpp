// Timer manager on an injected clock: schedules, ordering, suspension, tasks, deletion
// while handlers run, and termination.
#include "core/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/timerschedule.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"

namespace {

std::atomic<int64_t> g_now{0};
void testClock(struct timespec* ts) {
  ts->tv_sec = static_cast<time_t>(g_now.load());
  ts->tv_nsec = 0;
}

// Seconds of a UTC calendar time.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

struct Fire {
  int id;
  int64_t at;
};

// Firings seen by the handlers, with a wait that gives up after a generous real time.
struct FireLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Fire> fires;

  void add(int id) {
    std::lock_guard<std::mutex> g(mutex);
    fires.push_back({id, g_now.load()});
    cond.notify_all();
  }
  // Waits for n logged firings, and until the timer thread has finished them (re-armed
  // or removed their timers), so that the test's next clock move meets settled timers.
  bool waitFor(size_t n) {
    {
      std::unique_lock<std::mutex> g(mutex);
      if (!cond.wait_for(g, std::chrono::seconds(30), [&] { return fires.size() >= n; })) return false;
    }
    for (int i = 0; i < 30000; ++i) {
      if (timerMgrFirings() >= count()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::vector<Fire> snapshot() {
    std::lock_guard<std::mutex> g(mutex);
    return fires;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return fires.size();
  }
};
FireLog* g_log = nullptr;

struct Tag {
  int id;
};
void recordHandler(void* userData) {
  g_log->add(static_cast<Tag*>(userData)->id);
}

// Waits until the timer thread has completed n firings.
bool waitFirings(uint64_t n) {
  for (int i = 0; i < 30000; ++i) {
    if (timerMgrFirings() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Sets the clock and lets the timer thread's wait look at it, as a real clock reaching the
// deadline would (no re-selection of the timer it waits for).
void advanceTo(int64_t t) {
  g_now = t;
  timerClockMoved();
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tz = std::make_unique<ScopedEnv>("TZ", "UTC");
    tzset();
    g_now = utc(2026, 3, 2, 10, 7, 42);
    SVC1_SetTimeSource(testClock);
    g_log = &log;
    ASSERT_EQ(initTimerMgr(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(termTimerMgr(), 0);
    SVC1_SetTimeSource(nullptr);
    g_log = nullptr;
  }
  std::unique_ptr<ScopedEnv> tz;
  FireLog log;
};

// A one-shot timer that fires after everything due before it: once it has fired, the
// timer thread has dealt with every earlier pop.
void fence(int64_t at, Tag* tag) {
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, static_cast<int>(at - g_now.load()), -1, tag, 0, "fence", &h), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Schedules (pure functions)
// ---------------------------------------------------------------------------------------

TEST(TimerSchedule, FirstPopsAndRearms) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  const int64_t at1007 = utc(2026, 3, 2, 10, 7, 42);
  const struct {
    const char* what;
    TimerSchedule s;
    int64_t now;
    int64_t first;
    int64_t second;  // after a firing at `first`
  } cases[] = {
      {"aligned 5 min",
       {300, -1, TIMER_ALIGN_TO_CLOCK | TIMER_PERIODIC},
       at1007,
       utc(2026, 3, 2, 10, 10, 0),
       utc(2026, 3, 2, 10, 15, 0)},
      {"aligned on the minute",
       {300, -1, TIMER_ALIGN_TO_CLOCK},
       utc(2026, 3, 2, 10, 10, 0),
       utc(2026, 3, 2, 10, 15, 0),
       utc(2026, 3, 2, 10, 20, 0)},
      {"aligned to the next hour",
       {300, -1, TIMER_ALIGN_TO_CLOCK},
       utc(2026, 3, 2, 10, 59, 59),
       utc(2026, 3, 2, 11, 0, 0),
       utc(2026, 3, 2, 11, 5, 0)},
      {"aligned hourly",
       {3600, -1, TIMER_ALIGN_TO_CLOCK},
       at1007,
       utc(2026, 3, 2, 11, 0, 0),
       utc(2026, 3, 2, 12, 0, 0)},
      {"aligned 30 min",
       {1800, -1, TIMER_ALIGN_TO_CLOCK},
       at1007,
       utc(2026, 3, 2, 10, 30, 0),
       utc(2026, 3, 2, 11, 0, 0)},
      {"start hour later today",
       {86400, 2, TIMER_PERIODIC},
       utc(2026, 3, 2, 1, 30, 0),
       utc(2026, 3, 2, 2, 0, 0),
       utc(2026, 3, 3, 2, 0, 0)},
      {"start hour now",
       {86400, 2, TIMER_PERIODIC},
       utc(2026, 3, 2, 2, 0, 0),
       utc(2026, 3, 3, 2, 0, 0),
       utc(2026, 3, 4, 2, 0, 0)},
      {"start hour passed",
       {86400, 2, TIMER_PERIODIC},
       at1007,
       utc(2026, 3, 3, 2, 0, 0),
       utc(2026, 3, 4, 2, 0, 0)},
      {"start hour beats alignment",
       {300, 12, TIMER_ALIGN_TO_CLOCK | TIMER_PERIODIC},
       at1007,
       utc(2026, 3, 2, 12, 0, 0),
       utc(2026, 3, 2, 12, 5, 0)},
      {"pop at start", {300, -1, 0x90000000u}, at1007, at1007, at1007 + 300},
      {"pop at start with a start hour",
       {86400, 2, 0x90000000u},
       at1007,
       utc(2026, 3, 3, 2, 0, 0),
       utc(2026, 3, 4, 2, 0, 0)},
      {"start hour without an interval: daily",
       {0, 3, TIMER_PERIODIC},
       at1007,
       utc(2026, 3, 3, 3, 0, 0),
       utc(2026, 3, 4, 3, 0, 0)},
      {"plain interval", {60, -1, TIMER_PERIODIC}, at1007, at1007 + 60, at1007 + 120},
      {"interval without alignment", {7000, -1, TIMER_ALIGN_TO_CLOCK}, at1007, at1007, at1007 + 7000},
  };
  for (const auto& c : cases) {
    bool ok = false;
    int64_t first = calcFirstStartTime(c.s, c.now, &ok);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(first, c.first) << c.what << ": " << timerTimeText(first);
    int64_t second = calcRearmTime(c.s, first, first);
    EXPECT_EQ(second, c.second) << c.what << ": " << timerTimeText(second);
  }
  // Missed firings are skipped and the phase is kept.
  EXPECT_EQ(calcTimerPop(1000, 60, 1000 + 60 * 5 + 7), 1000 + 60 * 6);
  EXPECT_EQ(calcTimerPop(5000, 60, 1000), 5000);
  EXPECT_EQ(timerTimeText(kTimerNever), "never");
  EXPECT_EQ(timerTimeText(utc(1980, 1, 2, 2, 3, 55)), "Wed Jan 02 02:03:55 1980");
}

TEST(TimerSchedule, StartHourStaysOnTheHourAcrossDaylightSaving) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  ASSERT_EQ(timerTimeText(utc(2026, 7, 1, 0, 0, 0)), "Wed Jul 01 02:00:00 2026") << "time zone data missing";
  // 2026-03-29: clocks go from 02:00 CET to 03:00 CEST; 2026-10-25 back from 03:00 to 02:00.
  TimerSchedule daily{86400, 4, TIMER_PERIODIC};
  int64_t before = utc(2026, 3, 28, 3, 0, 0);  // 04:00 CET
  int64_t next = calcRearmTime(daily, before, before);
  EXPECT_EQ(next, utc(2026, 3, 29, 2, 0, 0)) << timerTimeText(next);  // 04:00 CEST, 23 hours later
  int64_t autumn = utc(2026, 10, 24, 2, 0, 0);                        // 04:00 CEST
  next = calcRearmTime(daily, autumn, autumn);
  EXPECT_EQ(next, utc(2026, 10, 25, 3, 0, 0)) << timerTimeText(next);  // 04:00 CET, 25 hours later
  // A clock far ahead: the next start hour after now, not a firing per missed day.
  next = calcRearmTime(daily, before, before + 86400 * 40 + 5);
  EXPECT_GT(next, before + 86400 * 40 + 5);
  EXPECT_LE(next, before + 86400 * 41 + 3600);
}

// ---------------------------------------------------------------------------------------
// The timer thread on the injected clock
// ---------------------------------------------------------------------------------------

TEST_F(TimerTest, PeriodicTimerFiresOnItsPopsAndSkipsMissedOnes) {
  const int64_t t0 = g_now;
  Tag tag{1}, f{99};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 60, -1, &tag, TIMER_PERIODIC, "periodic", &h), 0);
  EXPECT_NE(h, 0u);
  advanceTo(t0 + 59);
  advanceTo(t0 + 60);
  ASSERT_TRUE(log.waitFor(1));
  advanceTo(t0 + 200);  // two pops missed: one firing
  ASSERT_TRUE(log.waitFor(2));
  fence(t0 + 230, &f);  // before the next pop at t0 + 240
  advanceTo(t0 + 230);
  ASSERT_TRUE(log.waitFor(3));
  auto fires = log.snapshot();
  ASSERT_EQ(fires.size(), 3u);
  EXPECT_EQ(fires[0].id, 1);
  EXPECT_EQ(fires[0].at, t0 + 60);
  EXPECT_EQ(fires[1].id, 1);
  EXPECT_EQ(fires[2].id, 99);
  advanceTo(t0 + 240);
  ASSERT_TRUE(log.waitFor(4));
  EXPECT_EQ(log.snapshot()[3].at, t0 + 240);
}

TEST_F(TimerTest, AlignedTimerFiresOnWholeMinutes) {
  Tag tag{1};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 300, -1, &tag, TIMER_PERIODIC | TIMER_ALIGN_TO_CLOCK, "aligned", &h), 0);
  advanceTo(utc(2026, 3, 2, 10, 10, 0));
  ASSERT_TRUE(log.waitFor(1));
  advanceTo(utc(2026, 3, 2, 10, 15, 0));
  ASSERT_TRUE(log.waitFor(2));
  auto fires = log.snapshot();
  EXPECT_EQ(fires[0].at, utc(2026, 3, 2, 10, 10, 0));
  EXPECT_EQ(fires[1].at, utc(2026, 3, 2, 10, 15, 0));
}

TEST_F(TimerTest, EqualPopsFireLaterTimerFirstAndOneShotsGo) {
  Tag first{1}, second{2};
  uint32_t h1 = 0, h2 = 0;
  ASSERT_EQ(addTimer(recordHandler, 30, -1, &first, 0, "first", &h1), 0);
  ASSERT_EQ(addTimer(recordHandler, 30, -1, &second, 0, "second", &h2), 0);
  advanceTo(g_now + 30);
  ASSERT_TRUE(log.waitFor(2));
  auto fires = log.snapshot();
  EXPECT_EQ(fires[0].id, 2);
  EXPECT_EQ(fires[1].id, 1);
  EXPECT_EQ(deleteTimer(h1), 2) << "a one-shot timer is gone after it fired";
  EXPECT_EQ(deleteTimer(h2), 2);
}

TEST_F(TimerTest, PopAtStartFiresAtOnce) {
  Tag tag{7};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 300, -1, &tag, 0x90000000u, "POP3 Client", &h), 0);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.snapshot()[0].at, g_now.load());
  advanceTo(g_now + 300);
  ASSERT_TRUE(log.waitFor(2));
}

TEST_F(TimerTest, StatusesOfHandlesAndRefusedSchedules) {
  TraceCapture trace("0x10");
  Tag tag{1};
  uint32_t h = 77;
  EXPECT_EQ(addTimer(recordHandler, 0, -1, &tag, TIMER_PERIODIC, "zero", &h), 1);
  EXPECT_EQ(h, 0u);
  h = 77;
  EXPECT_EQ(addTimer(recordHandler, -1, -1, &tag, TIMER_PERIODIC, "Orphaned QVRPCSource Handles", &h), 1);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(trace.containsSubstring("Orphaned QVRPCSource Handles"));
  EXPECT_EQ(addTimer(recordHandler, 60, 24, &tag, TIMER_PERIODIC, "hour 24", &h), 1);
  EXPECT_EQ(addTimer(static_cast<QVTimerThread*>(nullptr), 60, -1, nullptr, 0, "no task", &h), 1);

  trace.clear();
  EXPECT_EQ(suspendTimer(0), 3);
  EXPECT_EQ(resumeTimer(0), 3);
  EXPECT_EQ(trace.lines(),
            (std::vector<std::string>{"Input timer handle invalid.", "Input timer handle invalid."}));
  EXPECT_EQ(suspendTimer(12345), 4);
  EXPECT_EQ(resumeTimer(12345), 4);
  EXPECT_TRUE(trace.contains("Unable to suspend timer for 12345"));
  EXPECT_TRUE(trace.contains("Unable to restart timer 12345"));
  EXPECT_EQ(deleteTimer(12345), 2);
  EXPECT_EQ(deleteTimer(0), 2);
  ASSERT_EQ(addTimer(recordHandler, 60, -1, &tag, TIMER_PERIODIC, "live", &h), 0);
  EXPECT_EQ(suspendTimer(h), 0);
  EXPECT_EQ(resumeTimer(h), 0);
  EXPECT_EQ(deleteTimer(h), 0);
  EXPECT_EQ(deleteTimer(h), 2);
  EXPECT_EQ(suspendTimer(h), 4);
}

TEST_F(TimerTest, SuspendedTimerFiresOnceAtItsOldPopThenWaitsForResume) {
  TraceCapture trace("0x11");  // state and detail: the loop's selection and the display lines
  const int64_t t0 = g_now;
  Tag tag{1}, f1{98}, f2{99};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 60, -1, &tag, TIMER_PERIODIC, "suspended", &h), 0);
  // The loop has chosen the timer and waits for its pop.
  for (int i = 0; i < 30000 && !trace.containsSubstring("Wait time = 60, Timer = 0x"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(trace.containsSubstring("Wait time = 60, Timer = 0x"));
  advanceTo(t0 + 50);
  // Suspended 10 seconds before its pop: suspending does not wake the loop.
  ASSERT_EQ(suspendTimer(h), 0);
  EXPECT_TRUE(trace.contains("Suspending timer."));
  EXPECT_TRUE(trace.contains("Timer \"suspended\", handle " + std::to_string(h) +
                             ", set to never, options 0x80000000, flags 0x80000000"));
  advanceTo(t0 + 60);  // the loop's wait ends at the old pop
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.snapshot()[0].id, 1);
  EXPECT_EQ(log.snapshot()[0].at, t0 + 60);
  fence(t0 + 130, &f1);  // past the pop at t0 + 120 the timer would have had
  advanceTo(t0 + 130);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.snapshot()[1].id, 98) << "suspended: no further firing";
  // Resuming computes the next pop from the clock (t0 + 210), not from the old phase
  // (t0 + 180).
  advanceTo(t0 + 150);
  trace.clear();
  ASSERT_EQ(resumeTimer(h), 0);
  EXPECT_TRUE(trace.contains("Restarting timer."));
  EXPECT_TRUE(trace.contains("Timer \"suspended\", handle " + std::to_string(h) + ", set to " +
                             timerTimeText(t0 + 210) + ", options 0x80000000, flags 0x0"));
  advanceTo(t0 + 180);
  fence(t0 + 210, &f2);
  advanceTo(t0 + 210);
  ASSERT_TRUE(log.waitFor(4));
  auto fires = log.snapshot();
  EXPECT_EQ(fires[2].id, 99) << "equal pops: the later timer first";
  EXPECT_EQ(fires[3].id, 1);
  EXPECT_EQ(fires[3].at, t0 + 210);
  EXPECT_EQ(deleteTimer(h), 0);
}

TEST_F(TimerTest, StartHourTimerFiresAtTheHourEachDay) {
  Tag tag{5};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 86400, 2, &tag, TIMER_PERIODIC, "QAL Emailer", &h), 0);
  advanceTo(utc(2026, 3, 3, 1, 59, 59));
  advanceTo(utc(2026, 3, 3, 2, 0, 0));
  ASSERT_TRUE(log.waitFor(1));
  advanceTo(utc(2026, 3, 4, 2, 0, 0));
  ASSERT_TRUE(log.waitFor(2));
  auto fires = log.snapshot();
  EXPECT_EQ(fires[0].at, utc(2026, 3, 3, 2, 0, 0));
  EXPECT_EQ(fires[1].at, utc(2026, 3, 4, 2, 0, 0));
}

TEST_F(TimerTest, ResumedAlignedTimerIsPlacedFromTheClock) {
  TraceCapture trace("0x11");  // the loop's selection
  Tag tag{1};
  uint32_t h = 0;
  ASSERT_EQ(addTimer(recordHandler, 300, -1, &tag, TIMER_PERIODIC | TIMER_ALIGN_TO_CLOCK, "aligned", &h), 0);
  // Suspend only once the loop waits for the pop at 10:10: a timer suspended while the loop
  // waits for it still fires once at that old pop.
  for (int i = 0; i < 30000 && !trace.containsSubstring("Wait time = 138, Timer = 0x"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(trace.containsSubstring("Wait time = 138, Timer = 0x"));
  ASSERT_EQ(suspendTimer(h), 0);
  advanceTo(utc(2026, 3, 2, 10, 21, 13));
  ASSERT_TRUE(log.waitFor(1));
  ASSERT_EQ(resumeTimer(h), 0);
  // Placed from the clock on resuming: next whole five minutes is 10:25, so nothing fires
  // before the fence at 10:22.
  Tag f{99};
  fence(utc(2026, 3, 2, 10, 22, 0), &f);
  advanceTo(utc(2026, 3, 2, 10, 22, 0));
  ASSERT_TRUE(log.waitFor(2));
  advanceTo(utc(2026, 3, 2, 10, 25, 0));
  ASSERT_TRUE(log.waitFor(3));
  auto fires = log.snapshot();
  ASSERT_EQ(fires.size(), 3u);
  EXPECT_EQ(fires[0].id, 1);
  EXPECT_EQ(fires[0].at, utc(2026, 3, 2, 10, 21, 13));
  EXPECT_EQ(fires[1].id, 99);
  EXPECT_EQ(fires[2].id, 1);
  EXPECT_EQ(fires[2].at, utc(2026, 3, 2, 10, 25, 0));
}

namespace {
struct SelfDelete {
  uint32_t handle = 0;
  int result = -1;
  std::atomic<int> runs{0};
};
void deleteOwnTimer(void* userData) {
  auto* s = static_cast<SelfDelete*>(userData);
  s->runs++;
  s->result = deleteTimer(s->handle);
  g_log->add(1);
}
}  // namespace

TEST_F(TimerTest, HandlerDeletesItsOwnTimer) {
  SelfDelete s;
  ASSERT_EQ(addTimer(deleteOwnTimer, 10, -1, &s, TIMER_PERIODIC, "self", &s.handle), 0);
  advanceTo(g_now + 10);
  ASSERT_TRUE(log.waitFor(1));
  Tag f{99};
  fence(g_now + 30, &f);
  advanceTo(g_now + 30);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(deleteTimer(s.handle), 2);
}

namespace {
struct Blocking {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
  bool release = false;
  bool finished = false;
  int runs = 0;
};
void blockingHandler(void* userData) {
  auto* b = static_cast<Blocking*>(userData);
  std::unique_lock<std::mutex> g(b->mutex);
  b->runs++;
  b->started = true;
  b->cond.notify_all();
  // Bounded: a test that fails before its release must not leave the timer thread (and
  // the termination that waits for it) blocked for ever.
  b->cond.wait_for(g, 2 * kPatience, [b] { return b->release; });
  b->finished = true;
}
}  // namespace

TEST_F(TimerTest, DeleteFromAnotherThreadWhileTheHandlerRuns) {
  auto b = std::make_unique<Blocking>();
  uint32_t h = 0;
  ASSERT_EQ(addTimer(blockingHandler, 10, -1, b.get(), TIMER_PERIODIC, "busy", &h), 0);
  advanceTo(g_now + 10);
  {
    std::unique_lock<std::mutex> g(b->mutex);
    ASSERT_TRUE(b->cond.wait_for(g, std::chrono::seconds(30), [&] { return b->started; }));
  }
  EXPECT_EQ(deleteTimer(h), 0);  // the handler still runs
  EXPECT_EQ(deleteTimer(h), 2);  // the handle is gone at once
  EXPECT_EQ(suspendTimer(h), 4);
  {
    std::lock_guard<std::mutex> g(b->mutex);
    b->release = true;
    b->cond.notify_all();
  }
  Tag f{99};
  fence(g_now + 50, &f);
  advanceTo(g_now + 50);
  ASSERT_TRUE(log.waitFor(1));
  std::lock_guard<std::mutex> g(b->mutex);
  EXPECT_EQ(b->runs, 1);
}

TEST_F(TimerTest, TerminationWhileAHandlerRunsWaitsForIt) {
  auto b = std::make_unique<Blocking>();
  uint32_t h = 0;
  ASSERT_EQ(addTimer(blockingHandler, 10, -1, b.get(), TIMER_PERIODIC, "busy", &h), 0);
  advanceTo(g_now + 10);
  {
    std::unique_lock<std::mutex> g(b->mutex);
    ASSERT_TRUE(b->cond.wait_for(g, std::chrono::seconds(30), [&] { return b->started; }));
  }
  std::thread releaser([&] {
    // Releases the handler once termTimerMgr has taken the manager out (addTimer then
    // answers 1), so that the termination waits for the running handler.
    uint32_t probe = 0;
    for (int i = 0; i < 30000; ++i) {
      if (addTimer(recordHandler, 10, -1, nullptr, 0, "probe", &probe) == 1) break;
      deleteTimer(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> g(b->mutex);
    b->release = true;
    b->cond.notify_all();
  });
  EXPECT_EQ(termTimerMgr(), 0);
  {
    std::lock_guard<std::mutex> g(b->mutex);
    EXPECT_TRUE(b->finished) << "termination returned while the handler still ran";
  }
  releaser.join();
  uint32_t late = 5;
  EXPECT_EQ(addTimer(recordHandler, 10, -1, nullptr, 0, "late", &late), 1);
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(addTimer(recordHandler, 10, -1, nullptr, 0, "late", &late), 1);  // not brought back
  // An explicit start after the termination (a server started again) makes a fresh one.
  EXPECT_EQ(initTimerMgr(), 0);
  EXPECT_EQ(addTimer(recordHandler, 10, -1, nullptr, 0, "restarted", &late), 0);
  EXPECT_NE(late, 0u);
}

namespace {
int g_termFromHandler = -1;
void terminateFromHandler(void*) {
  g_termFromHandler = termTimerMgr();
  g_log->add(1);
}
}  // namespace

TEST_F(TimerTest, TerminationFromAHandlerIsRefused) {
  uint32_t h = 0;
  ASSERT_EQ(addTimer(terminateFromHandler, 10, -1, nullptr, 0, "terminator", &h), 0);
  advanceTo(g_now + 10);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(g_termFromHandler, 1);
}

TEST_F(TimerTest, TerminationRacingAddTimerNeverHangs) {
  std::atomic<bool> go{false};
  std::vector<std::thread> adders;
  Tag tag{1};
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 250; ++i) {
        uint32_t h = 1;
        int rc = addTimer(recordHandler, 5 + i, -1, &tag, TIMER_PERIODIC, "racer", &h);
        ASSERT_TRUE((rc == 0 && h != 0) || (rc == 1 && h == 0));
        if (rc == 0 && i % 3 == 0) deleteTimer(h);
        if (rc == 0 && i % 5 == 0) resumeTimer(h);
      }
    });
  go = true;
  std::this_thread::yield();
  EXPECT_EQ(termTimerMgr(), 0);
  for (auto& a : adders) a.join();
}

namespace {
// A task whose runs wait for a release, so that two runs overlap.
class SlowTask : public QVTimerThread {
 public:
  SlowTask() : QVTimerThread(10, -1, "user data", TIMER_PERIODIC, "slow task") {}
  int run() override {
    std::unique_lock<std::mutex> g(mutex);
    started++;
    cond.notify_all();
    cond.wait_for(g, 2 * kPatience, [this] { return release; });  // bounded, as above
    finished++;
    return 0;
  }
  std::mutex mutex;
  std::condition_variable cond;
  int started = 0;
  int finished = 0;
  bool release = false;
};
}  // namespace

TEST_F(TimerTest, TaskWithoutNameOrUserDataIsUnknownAndPassesNone) {
  struct Quiet : QVTimerThread {
    Quiet() : QVTimerThread(10, -1, nullptr, TIMER_PERIODIC, nullptr) {}
    int run() override { return 0; }
  } task;
  EXPECT_EQ(task.name, "unknown");
  EXPECT_FALSE(task.userData.has_value());
}

TEST_F(TimerTest, TaskRunsOverlapAndAreCounted) {
  auto task = std::make_unique<SlowTask>();
  ASSERT_EQ(task->startTimer(), 0);
  EXPECT_NE(task->timerHandle, 0u);
  EXPECT_EQ(task->name, "slow task");
  EXPECT_EQ(task->userData, "user data");
  advanceTo(g_now + 10);
  {
    std::unique_lock<std::mutex> g(task->mutex);
    ASSERT_TRUE(task->cond.wait_for(g, std::chrono::seconds(30), [&] { return task->started == 1; }));
  }
  ASSERT_TRUE(waitFirings(1));  // re-armed for the next pop
  advanceTo(g_now + 10);
  {
    std::unique_lock<std::mutex> g(task->mutex);
    ASSERT_TRUE(task->cond.wait_for(g, std::chrono::seconds(30), [&] { return task->started == 2; }));
  }
  EXPECT_EQ(task->activeRuns(), 2);
  const uint32_t handle = task->timerHandle;
  std::thread releaser([&] {
    // Releases the runs once stopTimer has deleted the timer: it then waits for them.
    for (int i = 0; i < 30000 && suspendTimer(handle) != 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(task->mutex);
    task->release = true;
    task->cond.notify_all();
  });
  EXPECT_EQ(task->stopTimer(), 0);  // deletes the timer and waits for both runs
  EXPECT_EQ(task->activeRuns(), 0);
  {
    std::lock_guard<std::mutex> g(task->mutex);
    EXPECT_EQ(task->finished, 2);
  }
  releaser.join();
  EXPECT_EQ(deleteTimer(task->timerHandle), 2);
  task.reset();
}
