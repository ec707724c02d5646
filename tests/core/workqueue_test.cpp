// Work queue: order, limits, suspend and resume, draining and forced stops, reports, and
// the global queue's C functions, including calls racing its destruction.
#include "core/workqueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"

namespace {

// Records the requests the work function ran, in order; a request equal to `blocker`
// waits on the gate until it is opened.
struct Recorder {
  // Guards the vectors and flags while workers run. The work and discard functions both take it,
  // so a test that reads a vector while workers are alive must hold it too.
  std::mutex mutex;
  // Signals three different events: a request recorded, the blocker reached, the gate opened.
  // Waiters test different predicates, so it needs notify_all; notify_one could wake the wrong
  // waiter.
  std::condition_variable cond;
  std::vector<intptr_t> ran;
  std::vector<intptr_t> discarded;
  // The default of -1 matches no request, because the tests number theirs from 1. Tests that need
  // a blocker set it before they build the queue, so no worker reads it while it changes.
  intptr_t blocker = -1;
  bool gateOpen = false;
  bool blockerStarted = false;

  // A fatal assertion in a void helper returns from the helper only. After a timeout the test is
  // marked failed but its body still runs on.
  void waitForRuns(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(cond.wait_for(g, std::chrono::seconds(30), [&] { return ran.size() >= n; }));
  }
  void waitForBlocker() {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(cond.wait_for(g, std::chrono::seconds(30), [&] { return blockerStarted; }));
  }
  void open() {
    std::lock_guard<std::mutex> g(mutex);
    gateOpen = true;
    cond.notify_all();
  }
};
// A work function receives nothing but the request, so the recorder has to be reached through a
// global. The fixture points it at its own member before each test body.
Recorder* g_rec = nullptr;

// The request is an integer carried in a pointer and is never dereferenced. The wait releases the
// mutex, so open() and other workers can get in meanwhile. The blocker joins `ran` only after its
// wait ends, which keeps the recorded order equal to the order of completion.
int recordWork(void* request) {
  auto id = reinterpret_cast<intptr_t>(request);
  std::unique_lock<std::mutex> g(g_rec->mutex);
  if (id == g_rec->blocker) {
    g_rec->blockerStarted = true;
    g_rec->cond.notify_all();
    // Bounded: a test that fails before it opens the gate must not leave a worker (and
    // the queue's termination) blocked for ever.
    g_rec->cond.wait_for(g, 2 * kPatience, [] { return g_rec->gateOpen; });
  }
  g_rec->ran.push_back(id);
  g_rec->cond.notify_all();
  return 0;
}

void recordDiscard(void* request) {
  std::lock_guard<std::mutex> g(g_rec->mutex);
  g_rec->discarded.push_back(reinterpret_cast<intptr_t>(request));
}

// An id of 0 would become a null pointer, which the queue refuses, so ids start at 1.
void* req(intptr_t id) {
  return reinterpret_cast<void*>(id);
}

class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { g_rec = &rec; }
  void TearDown() override {
    // The global queue has to end before the recorder pointer is cleared, or a worker still
    // running could follow a null pointer. Queues local to a test body are already destroyed by
    // now.
    termWorkQueue();
    g_rec = nullptr;
  }
  Recorder rec;
};

// Waits until the queue reports that it is stopping (canQueue answers 2).
void waitUntilStopping(WorkQueue& q) {
  // Up to 30000 sleeps of 1 ms, so it gives up after at least 30 seconds. The assertion below then
  // tells a stopping queue from a timeout.
  for (int i = 0; i < 30000 && q.canQueue() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(q.canQueue(), 2);
}

// Atomic, so a test can move the time while another thread reads the clock.
std::atomic<time_t> g_fixedTime{0};
void fixedClock(struct timespec* now) {
  now->tv_sec = g_fixedTime.load();
  now->tv_nsec = 0;
}

}  // namespace

TEST_F(WorkQueueTest, OneWorkerRunsRequestsInOrder) {
  WorkQueue q(1, recordWork, 0, "ORDER", true);
  // Suspending first makes all 100 requests pile up, so the maximum length is exactly 100 and does
  // not depend on how fast the worker takes them.
  q.suspend(true);
  for (intptr_t i = 1; i <= 100; ++i) ASSERT_EQ(q.queue(req(i)), 0);
  q.suspend(false);
  rec.waitForRuns(100);
  std::vector<intptr_t> expected;
  for (intptr_t i = 1; i <= 100; ++i) expected.push_back(i);
  EXPECT_EQ(rec.ran, expected);
  // The worker's figures are read from finishedWorkers(), so the stop has to complete before they
  // are examined.
  q.stop(false);
  WorkQueue::Statistics s = q.statistics();
  EXPECT_EQ(s.totalQueued, 100);
  EXPECT_EQ(s.totalUnqueued, 100);
  EXPECT_EQ(s.suspensions, 1);
  EXPECT_EQ(s.maxQueueSize, 100);
  auto workers = q.finishedWorkers();
  ASSERT_EQ(workers.size(), 1u);
  const WorkQueue::WorkerStatistics& w = workers[0];
  EXPECT_EQ(w.id, 1);
  EXPECT_EQ(w.totalExecutions, 100);
  EXPECT_EQ(w.nullWorkOccurrences, 0);
  EXPECT_GE(w.emptyQueueOccurrences, 1);  // the draining stop found it empty
  EXPECT_GE(w.minExecutionTime, 0);
  EXPECT_LE(w.minExecutionTime, w.maxExecutionTime);
  // Holds because the total is a sum of non-negative times that includes the longest one.
  EXPECT_GE(w.totalExecutionTime, w.maxExecutionTime);
  EXPECT_GE(w.endTime, w.startTime);
}

TEST_F(WorkQueueTest, LimitIsAdvisoryAndCountsOverLengthQueues) {
  WorkQueue q(2, recordWork, 1000, "LIMIT", true);
  q.suspend(true);
  for (intptr_t i = 1; i <= 1000; ++i) ASSERT_EQ(q.queue(req(i)), 0);
  // A queue exactly at its limit still answers 0. Only a length above it gives 1, as the 1001st
  // request shows.
  EXPECT_EQ(q.canQueue(), 0);
  EXPECT_EQ(q.queue(req(1001)), 0);  // never refused for length
  EXPECT_EQ(q.canQueue(), 1);
  WorkQueue::Statistics s = q.statistics();
  // The two counters are separate: canQueue() answering 1 adds a rejected request, while queue()
  // going past the limit adds an illegal one. Each happened once here.
  EXPECT_EQ(s.rejectedRequests, 1);
  EXPECT_EQ(s.illegalQueues, 1);
  EXPECT_EQ(s.maxQueueSize, 1001);
  // Null is refused with 3, which keeps it apart from the 2 given once the queue is stopping. It
  // is not recorded, so 1001 runs are still the full count.
  EXPECT_EQ(q.queue(nullptr), 3);
  q.suspend(false);
  rec.waitForRuns(1001);
  q.stop(false);
  EXPECT_EQ(q.queue(req(5)), 2);
  EXPECT_EQ(q.canQueue(), 2);
}

TEST_F(WorkQueueTest, DrainingStopRunsEverythingQueued) {
  // Holding request 1 inside the only worker keeps 2 to 6 in the queue when the stop begins.
  rec.blocker = 1;
  WorkQueue q(1, recordWork, 0, "DRAIN", true);
  ASSERT_EQ(q.queue(req(1)), 0);
  rec.waitForBlocker();
  for (intptr_t i = 2; i <= 6; ++i) ASSERT_EQ(q.queue(req(i)), 0);
  // stop() does not return until the worker has finished, and the worker waits for the gate.
  // Calling it on this thread would leave nobody to open the gate in time.
  std::thread stopper([&] { q.stop(false); });
  waitUntilStopping(q);
  rec.open();
  stopper.join();
  EXPECT_EQ(rec.ran, (std::vector<intptr_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(WorkQueueTest, ForcedStopRunsOnlyTheTakenRequestAndHandsBackTheRest) {
  // The capture starts before the queue is built, because the worker's initialization message is
  // among those expected.
  TraceCapture trace("0xFF");
  rec.blocker = 1;
  WorkQueue q(1, recordWork, 0, "FORCE", true, recordDiscard);
  ASSERT_EQ(q.queue(req(1)), 0);
  rec.waitForBlocker();
  for (intptr_t i = 2; i <= 6; ++i) ASSERT_EQ(q.queue(req(i)), 0);
  std::thread stopper([&] { q.stop(true); });
  // The gate may open only once the stop has taken hold. Otherwise the worker could finish request
  // 1 and take request 2 before it sees the forced stop.
  waitUntilStopping(q);
  rec.open();
  stopper.join();
  EXPECT_EQ(rec.ran, (std::vector<intptr_t>{1}));
  // Request 1 was already taken, so it runs to its end. The other five of the six go to the
  // discard function in queue order, which is also the 5 in the trace line below.
  EXPECT_EQ(rec.discarded, (std::vector<intptr_t>{2, 3, 4, 5, 6}));
  for (const char* line :
       {"Worker thread with thread id 1 initialized for the work queue named FORCE.",
        "Attempting to stop the work queue named FORCE.",
        "Forcing the queue named FORCE to stop before queue work is processed.",
        "Worker thread with thread id 1 is exiting.", "Thread with thread id 1 was joined successfully.",
        "Thread status for the thread with id 1 was null.",
        "5 work requests were left unprocessed in the work queue named FORCE.",
        "The work queue named FORCE has been stopped."})
    EXPECT_TRUE(trace.contains(line)) << line;
  EXPECT_TRUE(trace.containsSubstring("Thread Status for worker thread 1:\n\n\n====="));
  EXPECT_TRUE(trace.containsSubstring("\tTotal executions:\t\t1\n"));
  EXPECT_TRUE(trace.containsSubstring("Queue Status:\n\n\n\n=====")) << "the queue report follows";
  EXPECT_TRUE(trace.containsSubstring("Queue status for the FORCE work queue"));
  // A second stop is ignored.
  trace.clear();
  // The trace was cleared just before, so the message can only come from this second call.
  q.stop(false);
  EXPECT_TRUE(
      trace.contains("The work queue named FORCE is already stopping. Additional attempts to stop the queue "
                     "will be ignored."));
  // Requests handed back by a forced stop do not count as unqueued; only request 1 does.
  EXPECT_EQ(q.statistics().totalUnqueued, 1);
}

TEST_F(WorkQueueTest, SuspendTwiceThenResumeRunsThePiledUpWork) {
  TraceCapture trace("0xFF");
  ASSERT_EQ(createWorkQueue(0, 3, recordWork), QVX_Success);
  ASSERT_EQ(suspendWorkQueue(), QVX_Success);
  // Suspending a suspended queue still reports success, but it is traced and not counted, so the
  // suspensions stay at 1 below.
  ASSERT_EQ(suspendWorkQueue(), QVX_Success);
  EXPECT_TRUE(
      trace.contains("An attempt was made to place the work queue named ZPA_WORK_QUEUE into a state that it "
                     "was already in."));
  EXPECT_TRUE(
      trace.contains("Signaling all worker threads to stop waiting for additional work from the work "
                     "queue named ZPA_WORK_QUEUE and then suspend."));
  for (intptr_t i = 1; i <= 20; ++i) {
    // A limit of 0 sets no limit: the answer stays a success even with 19 requests already
    // waiting.
    ASSERT_EQ(canQueueWork(), QVX_Success);
    ASSERT_EQ(queueWork(req(i)), QVX_Success);
  }
  EXPECT_EQ(currentWorkQueue()->statistics().length, 20u);
  EXPECT_EQ(currentWorkQueue()->statistics().suspensions, 1);
  {
    // The three workers are still alive, so the vector is read under the lock.
    std::lock_guard<std::mutex> g(rec.mutex);
    EXPECT_TRUE(rec.ran.empty());
  }
  ASSERT_EQ(resumeWorkQueue(), QVX_Success);
  EXPECT_TRUE(
      trace.contains("Signaling all worker threads to resume work on the work queue named ZPA_WORK_QUEUE."));
  rec.waitForRuns(20);
  // Three workers may finish in any order, so the ids are compared as a set. Twenty distinct ids
  // mean none was run in place of another.
  EXPECT_EQ(std::set<intptr_t>(rec.ran.begin(), rec.ran.end()).size(), 20u);
}

TEST_F(WorkQueueTest, ManyProducersEachRequestRunsOnce) {
  constexpr int kProducers = 8, kEach = 1000;
  WorkQueue q(4, recordWork, 0, "MANY", true);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      // The id formula gives each producer its own range: producer 0 sends 1 to 1000, producer 7
      // sends 7001 to 8000. No id repeats and none is null.
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(q.queue(req(p * kEach + i + 1)), 0);
    });
  // All producers must be done before the stop, since queue() answers 2 once stopping has begun
  // and their assertions would fail.
  for (auto& t : producers) t.join();
  q.stop(false);
  ASSERT_EQ(rec.ran.size(), static_cast<size_t>(kProducers * kEach));
  // A total of 8000 runs together with 8000 distinct ids shows that each request ran exactly once.
  EXPECT_EQ(std::set<intptr_t>(rec.ran.begin(), rec.ran.end()).size(),
            static_cast<size_t>(kProducers * kEach));
  WorkQueue::Statistics s = q.statistics();
  EXPECT_EQ(s.totalQueued, kProducers * kEach);
  EXPECT_EQ(s.totalUnqueued, s.totalQueued);
  int32_t executions = 0;
  for (const auto& w : q.finishedWorkers()) executions += w.totalExecutions;
  EXPECT_EQ(executions, kProducers * kEach);
  EXPECT_EQ(q.finishedWorkers().size(), 4u);
}

TEST_F(WorkQueueTest, QueueReportLayout) {
  // The report prints calendar times, so the zone is fixed to make the expected text the same on
  // every machine.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  g_fixedTime = 315626635;  // Wed Jan 02 02:03:55 1980 UTC
  // The clock goes in before the queue is built, because the queue notes its start time then.
  SVC1_SetTimeSource(fixedClock);
  {
    WorkQueue q(1, recordWork, 2, "GOLDEN", true);
    q.suspend(true);
    // With a limit of 2 the third request is the one illegal queue, and canQueue() at length 3
    // then adds the one rejected request.
    for (intptr_t i = 1; i <= 3; ++i) q.queue(req(i));
    q.canQueue();
    // Only the current time moves; the report must keep the start time taken at construction.
    g_fixedTime.fetch_add(86400 * 10 + 3600);  // Sat Jan 12 03:03:55 1980
    EXPECT_EQ(q.status(),
              "\n\n=======================================================\n\n"
              "Queue status for the GOLDEN work queue\n\n"
              "Current time: Sat Jan 12 03:03:55 1980\n\n"
              "Queue start time: Wed Jan 02 02:03:55 1980\n\n\n"
              "\tTotal work queued:\t\t3\n"
              "\tTotal work unqueued:\t\t0\n"
              "\tTotal rejected requests:\t1\n"
              "\tTotal illegal queues:\t\t1\n"
              "\tMax queue size:\t\t\t3\n"
              "\tTotal suspensions:\t\t1\n"
              "\n\n=======================================================\n\n");
    q.stop(true);
  }
  // The inner scope has already destroyed the queue, so none of its workers can be reading the
  // clock while it is switched.
  SVC1_SetTimeSource(nullptr);
}

TEST(WorkQueueReport, WorkerReportLayout) {
  WorkQueue::WorkerStatistics w;
  w.id = 7;
  w.suspensions = 2;
  w.emptyQueueOccurrences = 3;
  w.totalWaits = 3;
  // Times are held in milliseconds and printed in seconds: 1500 appears as 1.5 and 0.25 as
  // 0.00025. The execution times are left unset here, and their initial -1 appears as -0.001.
  w.totalWaitTime = 1500;
  w.maxWaitTime = 1000;
  w.minWaitTime = 0.25;
  w.totalExecutions = 0;
  EXPECT_EQ(WorkQueue::status(w),
            "\n\n===========================================================\n\n"
            "Thread status for thread 7.\n"
            "\tTotal suspensions:\t\t2\n"
            "\tEmpty queue occurences:\t\t3\n"
            "\tNull work occurences:\t\t0\n"
            "\tTotal waits:\t\t\t3\n"
            "\tTotal wait time:\t\t1.5\t\tseconds\n"
            "\tMax wait time:\t\t\t1\t\tseconds\n"
            "\tMin wait time:\t\t\t0.00025\t\tseconds\n"
            "\tTotal executions:\t\t0\n"
            "\tTotal execution time:\t\t0\t\tseconds\n"
            "\tMax execution time:\t\t-0.001\t\tseconds\n"
            "\tMin execution time:\t\t-0.001\t\tseconds\n"
            "\n\n===========================================================\n\n");
}

TEST_F(WorkQueueTest, GlobalQueueStatuses) {
  EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
  EXPECT_EQ(canQueueWork(), QVX_NoWorkQueue);
  EXPECT_EQ(queueWork(req(1)), QVX_NoWorkQueue);
  EXPECT_EQ(suspendWorkQueue(), QVX_NoWorkQueue);
  EXPECT_EQ(resumeWorkQueue(), QVX_NoWorkQueue);
  EXPECT_EQ(stopWorkQueue(false), QVX_NoWorkQueue);
  EXPECT_EQ(destroyWorkQueue(), QVX_NoWorkQueue);

  ASSERT_EQ(createWorkQueue(1, 2, recordWork), QVX_Success);
  std::shared_ptr<WorkQueue> first = currentWorkQueue();
  // The new limit and thread count are ignored when a queue exists, yet the call succeeds. The
  // worker count below stays at 2.
  EXPECT_EQ(createWorkQueue(50, 5, recordWork), QVX_Success);
  EXPECT_EQ(currentWorkQueue(), first) << "an existing queue is kept";
  EXPECT_EQ(first->name(), "ZPA_WORK_QUEUE");
  EXPECT_EQ(first->workerCount(), 2);
  // Drops the test's own reference, which would otherwise keep the queue object alive past
  // termWorkQueue().
  first.reset();
  EXPECT_EQ(workQueueExists(), QVX_Success);
  EXPECT_EQ(queueWork(nullptr), QVX_InvalidParameter);

  ASSERT_EQ(suspendWorkQueue(), QVX_Success);
  EXPECT_EQ(queueWork(req(1)), QVX_Success);
  EXPECT_EQ(canQueueWork(), QVX_Success);  // 1 queued, limit 1
  EXPECT_EQ(queueWork(req(2)), QVX_Success);
  // Two requests against a limit of 1 make it full; one request was still within it.
  EXPECT_EQ(canQueueWork(), QVX_WorkQueueFull);
  // Stopping leaves the queue in place, so later calls answer that it is stopping. They answer
  // that there is none only after termWorkQueue().
  EXPECT_EQ(stopWorkQueue(false), QVX_Success);
  {
    TraceCapture trace("0x10");
    EXPECT_EQ(suspendWorkQueue(), QVX_Success);  // refused: the queue is stopping
    EXPECT_TRUE(trace.contains("The work queue named ZPA_WORK_QUEUE is stopping and cannot be suspended."));
    EXPECT_EQ(queueWork(req(3)), QVX_WorkQueueStopping);
    EXPECT_TRUE(trace.contains(
        "The work queue named ZPA_WORK_QUEUE is stopping and cannot take any more work requests."));
  }
  EXPECT_EQ(canQueueWork(), QVX_WorkQueueStopping);
  EXPECT_EQ(queueWork(req(3)), QVX_WorkQueueStopping);
  EXPECT_EQ(rec.ran.size(), 2u) << "the draining stop resumed the queue";

  EXPECT_EQ(termWorkQueue(), QVX_Success);
  EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
  EXPECT_EQ(canQueueWork(), QVX_NoWorkQueue);
  EXPECT_EQ(termWorkQueue(), QVX_NoWorkQueue);
}

TEST_F(WorkQueueTest, InitReadsSettingsAndMendsNonPositiveThreadCounts) {
  TraceCapture trace("0xFF");
  ScopedEnv length("ZPA_QUEUE_LENGTH", "25");
  ScopedEnv threads("ZPA_EXPORT_THREADS", "0");
  // Flushed before the switch so earlier buffered output does not land in the file, and again
  // afterwards so the printed text reaches it before descriptor 1 is restored.
  std::fflush(stdout);
  char path[] = "/tmp/wqoutXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  int rc = initWorkQueue(recordWork);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string printed(256, '\0');
  // Descriptors joined by dup2 share one file offset, which the printing has moved to the end, so
  // it is set back before reading.
  lseek(fd, 0, SEEK_SET);
  printed.resize(static_cast<size_t>(read(fd, printed.data(), printed.size())));
  close(fd);
  unlink(path);
  // Checked only after standard output is restored, so a failure here cannot leave the rest of the
  // run writing to the file.
  ASSERT_EQ(rc, QVX_Success);
  // The configured 0 threads is replaced by 10, and the printed line shows the replaced value.
  EXPECT_EQ(printed, "Queue length set to 25 \nExport threads set to 10 \n");
  EXPECT_EQ(currentWorkQueue()->workerCount(), 10);
  EXPECT_TRUE(trace.containsSubstring("ZPA_EXPORT_THREADS"));

  // A directly built queue with no workers gets the default too.
  WorkQueue q(-3, recordWork, 0, "NONE", false);
  EXPECT_EQ(q.workerCount(), 10);
  ASSERT_EQ(q.queue(req(9)), 0);
  rec.waitForRuns(1);
}

TEST_F(WorkQueueTest, CallsRacingTerminationNeverTouchAFreedQueue) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(createWorkQueue(0, 2, recordWork, recordDiscard), QVX_Success);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
      callers.emplace_back([&go, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
          // Adding the thread number shifts the pattern, so at any given step some threads ask
          // while others queue. At step 0, threads 0 and 3 ask and the other four queue.
          int rc = (i + t) % 3 == 0 ? canQueueWork() : queueWork(req(1 + i));
          // Which answer comes back depends on how far the termination has got, so each of these
          // is valid; anything else fails.
          ASSERT_TRUE(rc == QVX_Success || rc == QVX_NoWorkQueue || rc == QVX_WorkQueueStopping ||
                      rc == QVX_WorkQueueFull)
              << rc;
          // Happens at steps 0, 50 and so on up to 250, six times per thread, so suspending and
          // resuming race the termination too.
          if (i % 50 == 0) {
            suspendWorkQueue();
            resumeWorkQueue();
          }
        }
      });
    std::thread terminator([&go] {
      while (!go.load()) std::this_thread::yield();
      termWorkQueue();
    });
    // Every thread spins on this flag, so the calls and the termination start together instead of
    // in order of creation.
    go = true;
    for (auto& c : callers) c.join();
    terminator.join();
    termWorkQueue();  // requests queued after the first termination
    // The queue must be gone before the next round, because createWorkQueue() would keep an
    // existing one.
    EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
  }
}

namespace {
std::atomic<int> g_selfStopRuns{0};
int stopFromWorker(void*) {
  g_selfStopRuns++;
  stopWorkQueue(false);  // must not join its own thread
  return 0;
}
}  // namespace

TEST_F(WorkQueueTest, StopFromAWorkFunctionDoesNotJoinItself) {
  TraceCapture trace("0xFF");
  ASSERT_EQ(createWorkQueue(0, 1, stopFromWorker), QVX_Success);
  ASSERT_EQ(queueWork(req(1)), QVX_Success);
  for (int i = 0; i < 30000 && g_selfStopRuns.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(g_selfStopRuns.load(), 1);
  // The counter rises before the worker calls stopWorkQueue(), so seeing the run is not enough;
  // the stopping state needs its own wait.
  for (int i = 0; i < 30000 && canQueueWork() != QVX_WorkQueueStopping; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(termWorkQueue(), QVX_Success);  // joins the worker that stopped the queue
  EXPECT_EQ(queueWork(req(2)), QVX_NoWorkQueue);
}

namespace {
// Stays negative until the worker's termWorkQueue() call has returned, which is what the test
// polls for.
std::atomic<int> g_selfDestroyResult{-1};
int destroyFromWorker(void*) {
  g_selfDestroyResult = termWorkQueue();  // the last reference: the queue is freed here
  return 0;
}
}  // namespace

TEST_F(WorkQueueTest, AWorkFunctionMayDestroyItsOwnQueue) {
  // With two workers, one destroys the queue from inside its work function while the other still
  // belongs to it.
  ASSERT_EQ(createWorkQueue(0, 2, destroyFromWorker), QVX_Success);
  ASSERT_EQ(queueWork(req(1)), QVX_Success);
  for (int i = 0; i < 30000 && g_selfDestroyResult.load() < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_selfDestroyResult.load(), QVX_Success);
  EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
  EXPECT_EQ(queueWork(req(2)), QVX_NoWorkQueue);
}

TEST_F(WorkQueueTest, DestructorStopsRunningWorkers) {
  auto q = std::make_unique<WorkQueue>(3, recordWork, 0, "DTOR", true, recordDiscard);
  // Suspended before anything is queued, so none of the three workers can take a request. The
  // forced stop in the destructor must not resume them, unlike a draining stop.
  q->suspend(true);
  for (intptr_t i = 1; i <= 4; ++i) q->queue(req(i));
  q.reset();  // a forced stop: nothing ran, everything handed back
  EXPECT_TRUE(rec.ran.empty());
  EXPECT_EQ(rec.discarded.size(), 4u);
}
