// System services: run-once, clock override, environment, memory and locks.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"

namespace {

// Checks the SVC1 services: run-once initialization, a replaceable clock, environment lookup with
// a default, memory and locks. The threaded cases let many threads compete for one object and
// compare counters with exact totals. The run-once callback gets nothing but its argument, so it
// records what happened in a file-scope probe, which the test examines from the racing threads and
// again after joining them.
struct OnceProbe {
  std::atomic<int> runs{0};
  std::atomic<int> argument{-1};
  std::atomic<bool> finished{false};
};
OnceProbe g_probe;

void onceCallback(void* argument) {
  g_probe.runs++;
  // The argument is a small thread index carried in the pointer itself, never dereferenced. The
  // initial -1 means that no callback has stored one.
  g_probe.argument = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  // Stay inside long enough for the other callers to arrive and wait.
  for (int i = 0; i < 200; ++i) std::this_thread::yield();
  // Set last, so a caller that finds it false came back while the callback was still running.
  g_probe.finished = true;
}

}  // namespace

TEST(InitializeOnce, SixteenThreadsRunItOnceAndAllWaitForIt) {
  static SVC1_Once once;
  std::atomic<int> arrived{0};
  std::atomic<int> returnedEarly{0};
  std::vector<std::thread> threads;
  for (intptr_t t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      arrived++;
      while (arrived.load() < 16) std::this_thread::yield();
      EXPECT_EQ(SVC1_InitializeOnce(&once, onceCallback, reinterpret_cast<void*>(t), __FILE__, __LINE__), 0);
      if (!g_probe.finished.load()) returnedEarly++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_probe.runs.load(), 1);
  EXPECT_EQ(returnedEarly.load(), 0) << "every caller returns only after the callback ended";
  // Any of the threads may win the race, so the test accepts every index from 0 to 15.
  EXPECT_GE(g_probe.argument.load(), 0);
  EXPECT_LT(g_probe.argument.load(), 16);
  EXPECT_LT(once.word.load(), 0);

  // A spent once never runs again, whatever the argument.
  int before = g_probe.argument.load();
  SVC1_InitializeOnce(&once, onceCallback, reinterpret_cast<void*>(99), __FILE__, __LINE__);
  EXPECT_EQ(g_probe.runs.load(), 1);
  EXPECT_EQ(g_probe.argument.load(), before);
}

TEST(InitializeOnce, FirstCallersArgumentWins) {
  static SVC1_Once once;
  // Static, so the lambda can use it without a capture; only a captureless lambda converts to the
  // plain function pointer the call takes.
  static std::vector<int> seen;
  auto record = [](void* argument) { seen.push_back(*static_cast<int*>(argument)); };
  int first = 1, second = 2;
  // The word is 0 before the first run and negative once it is spent, as the last check shows.
  EXPECT_EQ(once.word.load(), 0);
  SVC1_InitializeOnce(&once, record, &first, __FILE__, __LINE__);
  SVC1_InitializeOnce(&once, record, &second, __FILE__, __LINE__);
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_LT(once.word.load(), 0);
}

namespace {
void fixedClock(struct timespec* now) {
  now->tv_sec = 1141394709;  // 3 Mar 2006 14:05:09 UTC
  now->tv_nsec = 123456789;
}
}  // namespace

TEST(Clock, TimeSourceOverrideAndRestore) {
  SVC1_SetTimeSource(fixedClock);
  struct timespec ts {};
  EXPECT_EQ(SVC1_GetTime(&ts), 1141394709);
  EXPECT_EQ(ts.tv_sec, 1141394709);
  EXPECT_EQ(ts.tv_nsec, 123456789);
  // A null pointer is accepted: the seconds still come back as the result.
  EXPECT_EQ(SVC1_GetTime(nullptr), 1141394709);

  // Bounds read from the same clock as the service: time() reads a coarser clock that may
  // still show the previous second when clock_gettime has passed into the next.
  SVC1_SetTimeSource(nullptr);
  struct timespec bound {};
  clock_gettime(CLOCK_REALTIME, &bound);
  time_t before = bound.tv_sec;
  // This reading lies between two readings of the same clock, so its seconds must lie between
  // theirs, ends included.
  time_t now = SVC1_GetTime(&ts);
  clock_gettime(CLOCK_REALTIME, &bound);
  time_t after = bound.tv_sec;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(ts.tv_sec, now);
  EXPECT_GE(ts.tv_nsec, 0);
  EXPECT_LT(ts.tv_nsec, 1000000000);
}

TEST(Environment, ValueOrDefault) {
  setenv("XSV_TEST_VALUE", "abc", 1);
  EXPECT_STREQ(SVC1_GetEnv("XSV_TEST_VALUE", "dflt"), "abc");
  unsetenv("XSV_TEST_VALUE");
  EXPECT_STREQ(SVC1_GetEnv("XSV_TEST_VALUE", "dflt"), "dflt");
  // The default is handed back as it is, even when it is null.
  EXPECT_EQ(SVC1_GetEnv("XSV_TEST_VALUE", nullptr), nullptr);
  EXPECT_STREQ(SVC1_GetEnv(nullptr, "dflt"), "dflt");
}

TEST(Memory, GetMemGivesAreaAndStatus) {
  void* area = nullptr;
  int status = -1;
  void* p = SVC1_GetMem(64, &area, &status);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(area, p);
  EXPECT_EQ(status, 0);
  // The caller owns the area and releases it with free.
  std::free(p);
}

TEST(Locks, MutualExclusion) {
  SVC1_Lock lock;
  SVC1_InitializeLock(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SVC1_GetLock(&lock);
        // Read and write are separate steps, so without exclusion two threads could both read 5
        // and both write 6, leaving the total short of 160000.
        long v = counter;
        counter = v + 1;
        SVC1_ReleaseLock(&lock);
      }
    });
  }
  for (auto& th : threads) th.join();
  SVC1_DestroyLock(&lock);
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(InitializeOnce, NullArgumentsAreRefused) {
  static SVC1_Once once;
  EXPECT_EQ(SVC1_InitializeOnce(
                nullptr, [](void*) {}, nullptr, __FILE__, __LINE__),
            1);
  EXPECT_EQ(SVC1_InitializeOnce(&once, nullptr, nullptr, __FILE__, __LINE__), 1);
  // A refused call must not spend the once.
  EXPECT_EQ(once.word.load(), 0);
}
