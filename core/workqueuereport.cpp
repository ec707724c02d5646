// Work queue: the queue and worker report texts.
#include <cstdio>
#include <ctime>

#include "core/workqueue.h"
#include "platform/xsv/xsv.h"

namespace {
// Builds the text reports for the whole queue and for a single worker by appending labelled lines
// to a string. The queue report reads a snapshot from statistics(), while the worker report uses
// just the record passed in, so it needs no lock. Labels carry their own tabs to line up the
// values.
const char kQueueRule[] = "\n\n=======================================================\n\n";
const char kWorkerRule[] = "\n\n===========================================================\n\n";

// The 24-character calendar text and its newline, day of month zero-padded
// ("Wed Jan 02 02:03:55 1980\n").
std::string calendarText(time_t t) {
  struct tm local;
  char text[64];
  // strftime returns 0 when the text does not fit, so both failures give a placeholder that keeps
  // the trailing newline callers rely on.
  if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &local) == 0)
    return "?\n";
  return text;
}

void line(std::string& out, const char* label, long long value) {
  out += label;
  out += std::to_string(value);
  out += "\n";
}

void seconds(std::string& out, const char* label, double ms) {
  char text[64];
  // Converts milliseconds to seconds with at most six significant digits: 2500 prints as 2.5 and
  // 1234567 as 1234.57. The -1 of a value not measured yet prints as -0.001.
  std::snprintf(text, sizeof text, "%g", ms / 1000);
  out += label;
  out += text;
  out += "\t\tseconds\n";
}
}  // namespace

std::string WorkQueue::status() {
  // This call takes the queue's mutex, so the caller must not hold it. Copying first keeps the
  // counters consistent with each other and lets the text be built without the lock.
  Statistics s = statistics();
  std::string out = kQueueRule;
  out += "Queue status for the " + name_ + " work queue\n\n";
  out += "Current time: " + calendarText(SVC1_GetTime(nullptr));
  out += "\n";
  out += "Queue start time: " + calendarText(startTime_);
  out += "\n\n";
  line(out, "\tTotal work queued:\t\t", s.totalQueued);
  line(out, "\tTotal work unqueued:\t\t", s.totalUnqueued);
  line(out, "\tTotal rejected requests:\t", s.rejectedRequests);
  line(out, "\tTotal illegal queues:\t\t", s.illegalQueues);
  line(out, "\tMax queue size:\t\t\t", s.maxQueueSize);
  line(out, "\tTotal suspensions:\t\t", s.suspensions);
  out += kQueueRule;
  return out;
}

std::string WorkQueue::status(const WorkerStatistics& w) {
  std::string out = kWorkerRule;
  out += "Thread status for thread " + std::to_string(w.id) + ".\n";
  line(out, "\tTotal suspensions:\t\t", w.suspensions);
  line(out, "\tEmpty queue occurences:\t\t", w.emptyQueueOccurrences);
  line(out, "\tNull work occurences:\t\t", w.nullWorkOccurrences);
  line(out, "\tTotal waits:\t\t\t", w.totalWaits);
  seconds(out, "\tTotal wait time:\t\t", w.totalWaitTime);
  seconds(out, "\tMax wait time:\t\t\t", w.maxWaitTime);
  seconds(out, "\tMin wait time:\t\t\t", w.minWaitTime);
  line(out, "\tTotal executions:\t\t", w.totalExecutions);
  seconds(out, "\tTotal execution time:\t\t", w.totalExecutionTime);
  seconds(out, "\tMax execution time:\t\t", w.maxExecutionTime);
  seconds(out, "\tMin execution time:\t\t", w.minExecutionTime);
  out += kWorkerRule;
  return out;
}
