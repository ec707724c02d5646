// One-slot event.
#include "vemevent.h"

#include <cerrno>
#include <chrono>

#include "xsv.h"

void VEM_PostEvent(VEM_Event* event, int value) {
  std::lock_guard<std::mutex> guard(event->mutex);
  event->value = value;
  event->posted = 1;
  event->cond.notify_one();
}

namespace {
int take(VEM_Event* event, int* value, int status) {
  if (value) *value = event->value;
  event->value = 0;
  event->posted = 0;
  errno = status;
  return status;
}
}  // namespace

int VEM_WaitForEvent(VEM_Event* event, int* value) {
  std::unique_lock<std::mutex> guard(event->mutex);
  event->cond.wait(guard, [event] { return event->posted != 0; });
  return take(event, value, 0);
}

int VEM_TimedWaitForEvent(VEM_Event* event, int* value, const struct timespec* deadline) {
  std::unique_lock<std::mutex> guard(event->mutex);
  for (;;) {
    // A pending post wins over the deadline, whenever the waiter looks.
    if (event->posted) return take(event, value, 0);
    if (!deadline) {
      event->cond.wait(guard);
      continue;
    }
    // Deadlines are on the SVC1_GetTime clock (which tests may replace): wait for the
    // remaining span on the steady clock and look at the clock again.
    struct timespec now;
    SVC1_GetTime(&now);
    long long remainingNs = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                            (deadline->tv_nsec - now.tv_nsec);
    if (remainingNs <= 0) {
      if (value) *value = 0;
      errno = VEM_TIMEDOUT;
      return VEM_TIMEDOUT;
    }
    event->cond.wait_for(guard, std::chrono::nanoseconds(remainingNs));
  }
}
