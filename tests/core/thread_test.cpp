// QVThread: run() on detached threads, repeated starts, deletion that does not wait, and
// a run() that throws.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvthread.h"
#include "core/vemevent.h"
#include "tests/support/capture.h"

namespace {

// State shared between a test and its thread objects; it outlives every object, so a
// run() that goes on after its object was deleted still has somewhere to report.
struct Shared {
  VEM_Event started;   // posted by run() when it begins
  VEM_Event release;   // run() blocks on it
  VEM_Event finished;  // run()'s last act
  std::atomic<int> runs{0};
  std::atomic<int> detachedRuns{0};
  std::atomic<std::thread::id> lastThread{};
};

// Waits up to 10 s for a post; a hang fails the test instead of blocking ctest.
int waitFor(VEM_Event* event) {
  timespec deadline;
  SVC1_GetTime(&deadline);
  deadline.tv_sec += 10;
  int value = -1;
  int status = VEM_TimedWaitForEvent(event, &value, &deadline);
  EXPECT_EQ(status, 0) << "timed out";
  return value;
}

class BlockingTask : public QVThread {
 public:
  explicit BlockingTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  int run() override {
    // Copy what run() needs first: the owner may delete the object while run() blocks.
    std::shared_ptr<Shared> shared = shared_;
    int n = ++shared->runs;
    shared->lastThread = std::this_thread::get_id();
    VEM_PostEvent(&shared->started, n);
    // Bounded: a test that fails before the release must not leave the thread blocked.
    timespec limit;
    SVC1_GetTime(&limit);
    limit.tv_sec += 20;
    int ignored = 0;
    VEM_TimedWaitForEvent(&shared->release, &ignored, &limit);
    // initInstance has returned by now, so the thread has been detached.
    pthread_attr_t attr;
    int detachState = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getdetachstate(&attr, &detachState);
      pthread_attr_destroy(&attr);
    }
    if (detachState == PTHREAD_CREATE_DETACHED) ++shared->detachedRuns;
    VEM_PostEvent(&shared->finished, n);
    return 0;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(QVThread, RunExecutesOnADetachedThread) {
  auto shared = std::make_shared<Shared>();
  auto* task = new BlockingTask(shared);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->initInstance(), 0);
  EXPECT_EQ(waitFor(&shared->started), 1);
  EXPECT_NE(shared->lastThread.load(), std::this_thread::get_id());
  VEM_PostEvent(&shared->release, 1);
  EXPECT_EQ(waitFor(&shared->finished), 1);
  EXPECT_EQ(shared->detachedRuns.load(), 1);
  delete task;
}

TEST(QVThread, InitInstanceTwiceRunsRunTwice) {
  auto shared = std::make_shared<Shared>();
  auto* task = new BlockingTask(shared);
  EXPECT_EQ(task->initInstance(), 0);
  waitFor(&shared->started);
  std::thread::id first = shared->lastThread.load();
  EXPECT_EQ(task->initInstance(), 0);
  waitFor(&shared->started);
  EXPECT_EQ(shared->runs.load(), 2);
  EXPECT_NE(shared->lastThread.load(), first) << "each start runs on its own thread";
  for (int i = 0; i < 2; ++i) {
    VEM_PostEvent(&shared->release, 1);
    waitFor(&shared->finished);
  }
  EXPECT_EQ(shared->detachedRuns.load(), 2);
  delete task;
}

TEST(QVThread, DeletingDoesNotWaitForRun) {
  auto shared = std::make_shared<Shared>();
  auto* task = new BlockingTask(shared);
  ASSERT_EQ(task->initInstance(), 0);
  waitFor(&shared->started);
  // run() is blocked on `release`; deleting the object must return at once.
  auto start = std::chrono::steady_clock::now();
  delete task;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The thread lives on and ends normally once released.
  VEM_PostEvent(&shared->release, 1);
  EXPECT_EQ(waitFor(&shared->finished), 1);
}

class ThrowingTask : public QVThread {
 public:
  explicit ThrowingTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  int run() override {
    std::shared_ptr<Shared> shared = shared_;
    VEM_PostEvent(&shared->started, 1);
    throw std::runtime_error("history file vanished");
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(QVThread, ExceptionFromRunEndsOnlyThatThread) {
  TraceCapture trace("0");
  auto shared = std::make_shared<Shared>();
  auto* task = new ThrowingTask(shared);
  ASSERT_EQ(task->initInstance(), 0);
  waitFor(&shared->started);
  // The trace line is the thread entry's last act: wait for it.
  for (int i = 0; i < 1000 && !trace.contains("Thread ended by exception: history file vanished"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(trace.contains("Thread ended by exception: history file vanished"));
  delete task;
}

TEST(QVThread, OwnLockGuardsSubclassState) {
  auto shared = std::make_shared<Shared>();
  BlockingTask task(shared);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        task.lock();
        ++counter;
        task.unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 20000);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
class IdleTask : public QVThread {
 public:
  int run() override { return 0; }
};

// Size of the address space in use, from /proc/self/statm (pages).
long addressSpaceBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

// When no thread can be created, initInstance says so (4) instead of pretending success.
// The child process caps its address space so that no thread stack fits (the sanitizers
// reserve their shadow memory up front and cannot run under such a cap).
TEST(QVThreadDeathTest, FailedThreadCreationReturns4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* task = new IdleTask;
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(addressSpaceBytes() + (1 << 20));
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
        int status = task->initInstance();
        _exit(status);
      },
      ::testing::ExitedWithCode(4), "");
}
#endif

}  // namespace
