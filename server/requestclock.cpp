// Monotonic seconds for request ages.
#include "server/requestclock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<QVRequestClock> g_clock{nullptr};
}

int64_t requestClockNow() {
  if (QVRequestClock clock = g_clock.load(std::memory_order_acquire)) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setRequestClock(QVRequestClock clock) {
  g_clock.store(clock, std::memory_order_release);
}
