// WorkQueue: a first-in-first-out queue of opaque request pointers served by a fixed set
// of worker threads, each passing the oldest request to one work function. It has an
// advisory length limit, suspend and resume, a draining or forced stop, and statistics
// with two text reports. The server has one global instance, "ZPA_WORK_QUEUE", reached
// through the C functions at the end of this header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WorkQueue {
 public:
  using WorkFunction = int (*)(void* request);
  // What queue() and canQueue() answer: the queue's own numbers, which the C functions
  // below turn into statuses.
  enum Result : int { Accepted = 0, Full = 1, Stopping = 2, NullRequest = 3, LockFailed = 4 };
  // Receives each request that a forced stop leaves unprocessed, so that its owner can
  // release it.
  using DiscardFunction = void (*)(void* request);

  // Queue counters (a snapshot).
  struct Statistics {
    int32_t totalQueued = 0;
    int32_t totalUnqueued = 0;
    int32_t rejectedRequests = 0;
    int32_t illegalQueues = 0;
    int32_t maxQueueSize = 0;
    int32_t suspensions = 0;
    size_t length = 0;  // requests in the FIFO now
  };

  // One worker's record, kept by the worker and reported when it exits. Times are
  // milliseconds of a wall clock; -1 for a maximum or minimum not measured yet.
  struct WorkerStatistics {
    int id = 0;
    time_t startTime = 0;
    time_t endTime = 0;
    int32_t suspensions = 0;
    int32_t emptyQueueOccurrences = 0;
    int32_t nullWorkOccurrences = 0;
    int32_t totalWaits = 0;
    double totalWaitTime = 0;
    double maxWaitTime = -1;
    double minWaitTime = -1;
    int32_t totalExecutions = 0;
    double totalExecutionTime = 0;
    double maxExecutionTime = -1;
    double minExecutionTime = -1;
  };

  // Starts nThreads workers (fewer than 1 means 10, with a trace). maxLength 0 is
  // unlimited.
  WorkQueue(int nThreads, WorkFunction work, uint32_t maxLength, const char* name, bool collectStatistics,
            DiscardFunction discard = nullptr);
  // Stops the queue (forced) when nobody did, so no worker outlives it.
  virtual ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Accepted, NullRequest, Stopping or LockFailed. The limit never refuses here.
  Result queue(void* request);
  // Accepted; Full (more than maxLength queued); Stopping; LockFailed.
  Result canQueue();
  void suspend(bool suspend);
  // Draining (force false) or forced stop; joins every worker, except the calling one
  // when a work function stops its own queue.
  void stop(bool force);

  // The queue report and a worker report, in their fixed layouts.
  std::string status();
  static std::string status(const WorkerStatistics& worker);

  Statistics statistics() const;
  // Records of the workers that have exited, in exit order.
  std::vector<WorkerStatistics> finishedWorkers() const;
  int workerCount() const { return static_cast<int>(workers_.size()); }
  const std::string& name() const { return name_; }
  void setDiscardFunction(DiscardFunction discard);

 private:
  struct Worker {
    int id;
    std::thread thread;
  };
  void initThread();
  // Takes the queue's mutex; the guard holds no lock when taking it failed.
  std::unique_lock<std::mutex> lockQueue() noexcept;
  void workerLoop(int id);
  void joinWorkers();

  WorkFunction workFunction_;
  uint32_t maxLength_;
  std::string name_;
  bool collectStatistics_;
  DiscardFunction discard_;
  std::deque<void*> requests_;
  std::vector<Worker> workers_;  // written only by the constructor
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable resumed_;
  bool suspended_ = false;
  bool stopping_ = false;
  bool forceStop_ = false;
  Statistics stats_;
  time_t startTime_;
  std::vector<WorkerStatistics> finished_;
  std::mutex joinMutex_;  // one stop joins at a time
};

// ---------------------------------------------------------------------------------------
// The global queue "ZPA_WORK_QUEUE". Every function except initWorkQueue and
// createWorkQueue returns QVX_NoWorkQueue when there is no queue. Each call holds a
// reference to the queue for its whole duration, so a call racing destroyWorkQueue sees
// either the queue or QVX_NoWorkQueue, never freed memory. The others return QVX_Success
// unless said otherwise.
// ---------------------------------------------------------------------------------------

// Reads ZPA_QUEUE_LENGTH (default 1000; negative -> 1000) and ZPA_EXPORT_THREADS
// (default 10; below 1 -> 10), prints both and creates the queue with `work`.
int initWorkQueue(WorkQueue::WorkFunction work, WorkQueue::DiscardFunction discard = nullptr);
// QVX_Success when the queue exists or was created; QVX_NoMemory when it could not be
// allocated.
int createWorkQueue(uint32_t maxLength, int nThreads, WorkQueue::WorkFunction work,
                    WorkQueue::DiscardFunction discard = nullptr);
int workQueueExists();
// QVX_Success, QVX_WorkQueueFull, QVX_WorkQueueStopping, or QVX_InternalError when the
// queue's lock failed.
int canQueueWork();
// QVX_Success, QVX_WorkQueueStopping, QVX_InvalidParameter for a null request, or
// QVX_InternalError when the queue's lock failed.
int queueWork(void* request);
int suspendWorkQueue();
int resumeWorkQueue();
int stopWorkQueue(bool force);
int destroyWorkQueue();  // forced stop, then the queue is freed once no call uses it
int termWorkQueue();
// The global queue, or null (for reports).
std::shared_ptr<WorkQueue> currentWorkQueue();
