// Work queue: the queue, its workers and stopping.
#include "core/workqueue.h"

#include <chrono>
#include <system_error>

#include "platform/xsv/xsv.h"

// Passes queued request pointers to a fixed group of worker threads and shuts those threads down
// in order. queue() appends under mutex_ and wakes one worker; workerLoop takes the oldest request
// under the same mutex but runs the work function without it, so work can call back into the
// queue. The suspend and stop flags are also guarded by mutex_, and a worker looks at them before
// each request. stop() sets its flags, lifts a suspension, joins the workers and only then hands
// leftover requests to the discard function.
TRC_UNIT("workqueue", "1.1");

namespace {
constexpr int kDefaultThreads = 10;

// Set on a worker thread whose work function destroyed the worker's own queue: the worker
// then ends without touching the queue again.
thread_local const WorkQueue* t_destroyedQueue = nullptr;

// Milliseconds of a monotonic wall clock (the statistics measure elapsed time, not CPU).
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Workers live long: their trace lines take the settings of the moment from entry blocks
// of their own.
void traceNullWork(int id) {
  TRC_ENTRY("workerLoop");
  TRC(TRC_DETAIL, "Worker thread with thread id %d received NULL work request.", id);
}

void traceWorkerExit(const WorkQueue::WorkerStatistics& ws) {
  TRC_ENTRY("workerLoop");
  if (TRC_ON(TRC_STATE)) {
    std::string report = WorkQueue::status(ws);
    TRC(TRC_STATE, "Thread Status for worker thread %d:\n%s", ws.id, report.c_str());
  }
  TRC(TRC_STATE, "Worker thread with thread id %d is exiting.", ws.id);
}

// A negative minimum means that nothing was measured yet, so the first value replaces it; the
// maximum starts at -1, which an elapsed time of 0 already exceeds.
void measure(double ms, double* total, double* maxTime, double* minTime) {
  *total += ms;
  if (ms > *maxTime) *maxTime = ms;
  if (*minTime < 0 || ms < *minTime) *minTime = ms;
}
}  // namespace

WorkQueue::WorkQueue(int nThreads, WorkFunction work, uint32_t maxLength, const char* name,
                     bool collectStatistics, DiscardFunction discard)
    : workFunction_(work),
      maxLength_(maxLength),
      name_(name ? name : ""),
      collectStatistics_(collectStatistics),
      discard_(discard),
      startTime_(SVC1_GetTime(nullptr)) {
  TRC_ENTRY("WorkQueue");
  if (nThreads < 1) {
    // A queue without workers would accept requests that never run.
    TRC(TRC_STATE, "The work queue named %s was given %d worker threads; using %d.", name_.c_str(), nThreads,
        kDefaultThreads);
    nThreads = kDefaultThreads;
  }
  workers_.reserve(static_cast<size_t>(nThreads));
  for (int i = 0; i < nThreads; ++i) initThread();
}

// The flag is read under the mutex, but stop() is called after releasing it because stop() takes
// the same mutex. If a stop already began, joinWorkers waits on joinMutex_ until that stop has
// finished joining, then joins a worker that had stopped the queue from its own work function.
WorkQueue::~WorkQueue() {
  TRC_ENTRY("~WorkQueue");
  bool stopped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped = stopping_;
  }
  if (!stopped) stop(true);
  joinWorkers();  // workers a self-stop left running
  for (Worker& w : workers_) {
    if (!w.thread.joinable()) continue;
    // Only the calling thread is left: a work function destroyed its own queue.
    TRC(TRC_STATE, "Thread with thread id %d destroyed its own work queue and ends unjoined.", w.id);
    // A thread cannot join itself, and destroying a joinable std::thread terminates the program,
    // so it is detached. The thread-local mark then tells workerLoop, further up this same call
    // stack, that its queue no longer exists.
    w.thread.detach();
    t_destroyedQueue = this;
  }
}

void WorkQueue::initThread() {
  TRC_ENTRY("initThread");
  // Ids start at 1 and follow the number of threads created, so a failed creation uses up no id:
  // if the third attempt fails, the next thread that starts gets id 3.
  int id = static_cast<int>(workers_.size()) + 1;
  try {
    workers_.push_back({id, std::thread(&WorkQueue::workerLoop, this, id)});
  } catch (const std::system_error& e) {
    TRC_ERR("Couldn't create a worker thread for the work queue named %s: %s", name_.c_str(), e.what());
    return;
  }
  TRC(TRC_STATE, "Worker thread with thread id %d initialized for the work queue named %s.", id,
      name_.c_str());
}

// Turns a failed lock into an empty guard instead of an exception, so callers must test the guard
// before they touch shared state.
std::unique_lock<std::mutex> WorkQueue::lockQueue() noexcept {
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  try {
    guard.lock();
  } catch (const std::system_error&) {
    // The guard holds nothing: the caller reports the failure in its own way.
  }
  return guard;
}

WorkQueue::Result WorkQueue::queue(void* request) {
  TRC_ENTRY("queue");
  if (!request) {
    TRC(TRC_DETAIL, "The work request passed to the work queue was NULL.");
    return NullRequest;
  }
  {
    std::unique_lock<std::mutex> guard = lockQueue();
    if (!guard) return LockFailed;
    if (stopping_) {
      TRC(TRC_STATE, "The work queue named %s is stopping and cannot take any more work requests.",
          name_.c_str());
      return Stopping;
    }
    requests_.push_back(request);
    if (collectStatistics_) {
      auto length = static_cast<int32_t>(requests_.size());
      if (length > stats_.maxQueueSize) stats_.maxQueueSize = length;
      // The limit is only counted here, not enforced: with maxLength 1000, the request that makes
      // the queue 1001 long is still accepted and raises this counter.
      if (maxLength_ != 0 && requests_.size() > maxLength_) stats_.illegalQueues++;
    }
    stats_.totalQueued++;
  }
  workAvailable_.notify_one();
  TRC(TRC_DETAIL, "The work request passed to the work queue named %s was queued successfully.",
      name_.c_str());
  return Accepted;
}

WorkQueue::Result WorkQueue::canQueue() {
  TRC_ENTRY("canQueue");
  std::unique_lock<std::mutex> guard = lockQueue();
  if (!guard) return LockFailed;
  if (stopping_) {
    TRC(TRC_DETAIL, "The work queue named %s is stopping and cannot take any more work requests.",
        name_.c_str());
    return Stopping;
  }
  // Full means already above the limit: with maxLength 1000, a queue of exactly 1000 still answers
  // Accepted. The answer reserves no place, so other threads may queue or stop before the caller
  // acts on it.
  if (maxLength_ != 0 && requests_.size() > maxLength_) {
    stats_.rejectedRequests++;
    TRC(TRC_DETAIL, "The work queue named %s is full.", name_.c_str());
    return Full;
  }
  TRC(TRC_DETAIL, "The work queue named %s is accepting work.", name_.c_str());
  return Accepted;
}

void WorkQueue::suspend(bool suspend) {
  TRC_ENTRY("suspend");
  {
    std::unique_lock<std::mutex> guard = lockQueue();
    if (!guard) {
      TRC_ERR("Unable to lock or block on the work queue.");
      return;
    }
    if (suspend == suspended_) {
      TRC(TRC_STATE,
          "An attempt was made to place the work queue named %s into a state that it was already in.",
          name_.c_str());
      return;
    }
    // Refusing this keeps workers from being parked again after stop() has resumed them, which
    // would leave its join waiting.
    if (suspend && stopping_) {
      TRC(TRC_STATE, "The work queue named %s is stopping and cannot be suspended.", name_.c_str());
      return;
    }
    suspended_ = suspend;
    if (suspend) stats_.suspensions++;
  }
  if (suspend) {
    TRC(TRC_STATE,
        "Signaling all worker threads to stop waiting for additional work from the work queue named %s and "
        "then suspend.",
        name_.c_str());
    // Idle workers sleep on workAvailable_, so they are woken to loop round, see suspended_ and
    // park on resumed_ instead. A worker busy with a request finishes it first.
    workAvailable_.notify_all();
  } else {
    TRC(TRC_STATE, "Signaling all worker threads to resume work on the work queue named %s.", name_.c_str());
    resumed_.notify_all();
  }
}

void WorkQueue::stop(bool force) {
  TRC_ENTRY("stop");
  {
    std::unique_lock<std::mutex> guard = lockQueue();
    if (!guard) {
      TRC_ERR("Unable to lock or block on the work queue during a stop request.");
      return;
    }
    if (stopping_) {
      TRC(TRC_STATE,
          "The work queue named %s is already stopping. Additional attempts to stop the queue will be "
          "ignored.",
          name_.c_str());
      return;
    }
    stopping_ = true;
    TRC(TRC_STATE, "Attempting to stop the work queue named %s.", name_.c_str());
    if (force) {
      forceStop_ = true;
      TRC(TRC_STATE, "Forcing the queue named %s to stop before queue work is processed.", name_.c_str());
    }
  }
  // Workers test suspended_ before stopping_, so parked ones must be resumed before they can see
  // the stop. The notify_all after it reaches the idle ones, since suspend(false) returns early
  // when the queue was not suspended.
  suspend(false);
  workAvailable_.notify_all();
  joinWorkers();

  // Requests a forced stop leaves go back to their owner.
  std::deque<void*> left;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Taking the requests out under the lock lets the discard function run without it, so that
    // function may call the queue itself.
    left.swap(requests_);
  }
  if (!left.empty()) {
    TRC(TRC_STATE, "%zu work requests were left unprocessed in the work queue named %s.", left.size(),
        name_.c_str());
    if (discard_)
      for (void* request : left) discard_(request);
  }
  if (TRC_ON(TRC_STATE)) {
    // status() locks mutex_ through statistics(), so it must be called with the mutex released.
    std::string report = status();
    TRC(TRC_STATE, "Queue Status:\n\n%s", report.c_str());
  }
  TRC(TRC_STATE, "The work queue named %s has been stopped.", name_.c_str());
}

void WorkQueue::joinWorkers() {
  TRC_ENTRY("joinWorkers");
  // Joining runs under its own mutex, not mutex_, because workers need mutex_ to take their last
  // requests and to store their records.
  std::lock_guard<std::mutex> joinGuard(joinMutex_);
  for (Worker& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      // A work function stopped its own queue: the worker ends when it returns and is
      // joined by a later stop or by the destructor.
      TRC(TRC_STATE, "Thread with thread id %d is the stopping thread and is not joined now.", w.id);
      continue;
    }
    try {
      w.thread.join();
      TRC(TRC_STATE, "Thread with thread id %d was joined successfully.", w.id);
      TRC(TRC_DETAIL, "Thread status for the thread with id %d was null.", w.id);
    } catch (const std::system_error&) {
      TRC_ERR("Thread with thread id %d could not be joined.", w.id);
    }
  }
}

void WorkQueue::workerLoop(int id) {
  TRC_ENTRY("workerLoop");
  WorkerStatistics ws;
  ws.id = id;
  ws.startTime = SVC1_GetTime(nullptr);
  for (;;) {
    std::unique_lock<std::mutex> guard = lockQueue();
    if (!guard) {
      TRC_ERR("Unable to lock or block on the work queue. Thread %d will now terminate.", id);
      break;
    }
    // The loop tests the flag again after each wake-up, which also covers spurious ones. Every
    // pass counts as a suspension in the worker's record.
    while (suspended_) {
      ws.suspensions++;
      resumed_.wait(guard);
    }
    if (requests_.empty()) {
      ws.emptyQueueOccurrences++;
      // A draining stop ends here: workers keep taking requests after stopping_ is set and leave
      // only once the queue is empty.
      if (stopping_) break;
      ws.totalWaits++;
      double start = nowMs();
      // The wait has no predicate because the loop starts over and checks suspension, requests and
      // stopping again. The mutex is held from those checks until the wait begins, so a change
      // made under it cannot slip in between.
      workAvailable_.wait(guard);
      measure(nowMs() - start, &ws.totalWaitTime, &ws.maxWaitTime, &ws.minWaitTime);
      continue;
    }
    // On a forced stop the remaining requests stay queued for stop() to discard; a request already
    // being worked on is completed.
    if (forceStop_) break;
    void* request = requests_.front();
    requests_.pop_front();
    stats_.totalUnqueued++;
    guard.unlock();
    if (!request) {
      ws.nullWorkOccurrences++;
      traceNullWork(id);
      continue;
    }
    ws.totalExecutions++;
    double start = nowMs();
    workFunction_(request);
    // This must come before any member access, including the next loop pass, because the work
    // function may have destroyed the queue. Clearing the mark and returning skips the exit
    // record, which would have been stored in the queue.
    if (t_destroyedQueue == this) {
      t_destroyedQueue = nullptr;
      return;  // the queue is gone
    }
    measure(nowMs() - start, &ws.totalExecutionTime, &ws.maxExecutionTime, &ws.minExecutionTime);
  }
  ws.endTime = SVC1_GetTime(nullptr);
  traceWorkerExit(ws);
  // The loop's guard was released by leaving its scope, so locking again cannot block on this
  // thread itself. Storing the record before the thread ends makes it visible to whoever joins the
  // worker.
  std::lock_guard<std::mutex> guard(mutex_);
  finished_.push_back(ws);
}

WorkQueue::Statistics WorkQueue::statistics() const {
  std::lock_guard<std::mutex> guard(mutex_);
  Statistics s = stats_;
  // The length is not kept as a running counter; it is filled in here under the same lock, so it
  // agrees with the other numbers of the snapshot.
  s.length = requests_.size();
  return s;
}

std::vector<WorkQueue::WorkerStatistics> WorkQueue::finishedWorkers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return finished_;
}

void WorkQueue::setDiscardFunction(DiscardFunction discard) {
  std::lock_guard<std::mutex> guard(mutex_);
  discard_ = discard;
}
