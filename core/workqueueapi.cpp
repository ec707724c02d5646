// Work queue: the global queue "ZPA_WORK_QUEUE" and its C functions.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "core/workqueue.h"
#include "platform/xsv/xsv.h"

// Owns the process-wide work queue and maps its results to QVX statuses. Most functions take their
// own shared reference through currentWorkQueue and then work without g_guard, so a slow stop does
// not block other callers. A stopped queue stays in place and refuses work; destroyWorkQueue has
// to remove it before createWorkQueue can build a new one.
TRC_UNIT("workqueueapi", "1.1");

namespace {
constexpr const char* kQueueName = "ZPA_WORK_QUEUE";

// Every call copies the pointer under the guard and holds that reference while it works,
// so destroyWorkQueue never frees the queue under a caller.
std::mutex g_guard;
std::shared_ptr<WorkQueue> g_queue;
// atoi of the setting, clamped to the int range instead of overflowing.
int clampedInt(const char* text) {
  // Text without leading digits, or a null pointer, gives 0, and parsing ends at the first other
  // character: "12x" gives 12. "5000000000" becomes INT_MAX.
  long long n = std::strtoll(text ? text : "", nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}
}  // namespace

std::shared_ptr<WorkQueue> currentWorkQueue() {
  std::lock_guard<std::mutex> guard(g_guard);
  return g_queue;
}

int initWorkQueue(WorkQueue::WorkFunction work, WorkQueue::DiscardFunction discard) {
  TRC_ENTRY("initWorkQueue");
  int length = clampedInt(SVC1_GetEnv("ZPA_QUEUE_LENGTH", "1000"));
  // Zero passes this check and means no limit to the queue.
  if (length < 0) {
    TRC(TRC_STATE, "Setting ZPA_QUEUE_LENGTH of %d is negative; using 1000", length);
    length = 1000;
  }
  int threads =
      positiveSetting(clampedInt(SVC1_GetEnv("ZPA_EXPORT_THREADS", "10")), 10, "ZPA_EXPORT_THREADS");
  std::printf("Queue length set to %d \n", length);
  std::printf("Export threads set to %d \n", threads);
  std::fflush(stdout);
  return createWorkQueue(static_cast<uint32_t>(length), threads, work, discard);
}

int createWorkQueue(uint32_t maxLength, int nThreads, WorkQueue::WorkFunction work,
                    WorkQueue::DiscardFunction discard) {
  TRC_ENTRY("createWorkQueue");
  // The guard is held through construction, so two concurrent callers cannot both create a queue.
  // When one exists, its settings stay and the arguments are ignored.
  std::lock_guard<std::mutex> guard(g_guard);
  if (g_queue) return QVX_Success;
  try {
    g_queue = std::make_shared<WorkQueue>(nThreads, work, maxLength, kQueueName, true, discard);
  } catch (const std::bad_alloc&) {
    TRC_ERR("The work queue named %s could not be allocated.", kQueueName);
    return QVX_NoMemory;
  }
  return QVX_Success;
}

// Answers with a status, not a truth value, and reports success for a stopped queue too, until it
// is destroyed.
int workQueueExists() {
  return currentWorkQueue() ? QVX_Success : QVX_NoWorkQueue;
}

int canQueueWork() {
  std::shared_ptr<WorkQueue> q = currentWorkQueue();
  if (!q) return QVX_NoWorkQueue;
  switch (q->canQueue()) {
    case WorkQueue::Accepted:
      return QVX_Success;
    case WorkQueue::Full:
      return QVX_WorkQueueFull;
    case WorkQueue::Stopping:
      return QVX_WorkQueueStopping;
    default:
      return QVX_InternalError;
  }
}

int queueWork(void* request) {
  std::shared_ptr<WorkQueue> q = currentWorkQueue();
  if (!q) return QVX_NoWorkQueue;
  switch (q->queue(request)) {
    case WorkQueue::Accepted:
      return QVX_Success;
    case WorkQueue::Stopping:
      return QVX_WorkQueueStopping;
    case WorkQueue::NullRequest:
      return QVX_InvalidParameter;
    default:
      return QVX_InternalError;
  }
}

int suspendWorkQueue() {
  std::shared_ptr<WorkQueue> q = currentWorkQueue();
  if (!q) return QVX_NoWorkQueue;
  q->suspend(true);
  return QVX_Success;
}

int resumeWorkQueue() {
  std::shared_ptr<WorkQueue> q = currentWorkQueue();
  if (!q) return QVX_NoWorkQueue;
  q->suspend(false);
  return QVX_Success;
}

int stopWorkQueue(bool force) {
  std::shared_ptr<WorkQueue> q = currentWorkQueue();
  if (!q) return QVX_NoWorkQueue;
  q->stop(force);
  return QVX_Success;
}

int destroyWorkQueue() {
  TRC_ENTRY("destroyWorkQueue");
  std::shared_ptr<WorkQueue> q;
  {
    std::lock_guard<std::mutex> guard(g_guard);
    // Emptying the global pointer first makes new calls see no queue while the old one is still
    // stopping.
    q.swap(g_queue);
  }
  if (!q) return QVX_NoWorkQueue;
  // This runs without g_guard because it joins the workers, and a work function calling queueWork
  // needs that guard to finish. When a work function itself gets here and holds the last
  // reference, the destructor runs on that worker and detaches it.
  q->stop(true);
  // The queue is freed here, or by the last call still holding it.
  return QVX_Success;
}

int termWorkQueue() {
  return destroyWorkQueue();
}
