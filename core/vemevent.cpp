// One-slot event.
#include "core/vemevent.h"

#include <cerrno>
#include <chrono>

#include "platform/xsv/xsv.h"

void VEM_PostEvent(VEM_Event* event, int value) {
  std::lock_guard<std::mutex> guard(event->mutex);
  event->value = value;
  event->posted = 1;
  event->cond.notify_one();
}

namespace {
constexpr long long kLongestSpanSec = 86400;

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
    // A far deadline is waited for in spans of a day (the loop looks at the clock again),
    // so the nanosecond count cannot overflow.
    bool expired = deadline->tv_sec < now.tv_sec;
    long long remainingNs = 0;
    if (!expired) {
      long long remainingSec = static_cast<long long>(deadline->tv_sec) - now.tv_sec;
      if (remainingSec > kLongestSpanSec)
        remainingNs = kLongestSpanSec * 1000000000LL;
      else
        remainingNs = remainingSec * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
      expired = remainingNs <= 0;
    }
    if (expired) {
      if (value) *value = 0;
      errno = VEM_TIMEDOUT;
      return VEM_TIMEDOUT;
    }
    event->cond.wait_for(guard, std::chrono::nanoseconds(remainingNs));
  }
}
