// System services: environment, run-once, locks, clock, sleep and memory.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/xsv/xsv.h"

namespace {
// Wraps environment lookup, one-time initialisation, locking, time, sleeping and allocation behind
// plain functions, mostly over the standard library. The one piece of shared state is this
// replaceable clock, which SVC1_SetTimeSource stores and SVC1_GetTime loads on each call.
std::atomic<SVC1_TimeSource> g_timeSource{nullptr};
}

const char* SVC1_GetEnv(const char* name, const char* defaultValue) {
  if (!name) return defaultValue;
  const char* v = std::getenv(name);
  return v ? v : defaultValue;
}

int SVC1_InitializeOnce(SVC1_Once* once, void (*callback)(void*), void* argument, const char* /*file*/,
                        int /*line*/) {
  if (!once || !callback) return 1;
  // Fast path: the acquire pairs with the release store below, so a caller that sees -1 also sees
  // everything the callback wrote.
  if (once->word.load(std::memory_order_acquire) < 0) return 0;
  std::call_once(once->flag, [&] {
    callback(argument);
    once->word.store(-1, std::memory_order_release);
  });
  return 0;
}

int SVC1_InitializeLock(SVC1_Lock*) {
  return 0;
}
int SVC1_DestroyLock(SVC1_Lock*) {
  return 0;
}
int SVC1_GetLock(SVC1_Lock* lock) {
  lock->mutex.lock();
  return 0;
}
int SVC1_ReleaseLock(SVC1_Lock* lock) {
  lock->mutex.unlock();
  return 0;
}

time_t SVC1_GetTime(struct timespec* now) {
  // Filled locally first, so the seconds can be returned even when `now` is null.
  struct timespec ts;
  SVC1_TimeSource source = g_timeSource.load(std::memory_order_acquire);
  if (source)
    source(&ts);
  else
    clock_gettime(CLOCK_REALTIME, &ts);
  if (now) *now = ts;
  return ts.tv_sec;
}

void SVC1_SetTimeSource(SVC1_TimeSource source) {
  g_timeSource.store(source, std::memory_order_release);
}

void SVC1_Sleep(int seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void* SVC1_GetMem(size_t size, void** area, int* status) {
  // malloc(0) may return null, which would read as status 3; asking for one byte keeps null for
  // real failure.
  void* p = std::malloc(size ? size : 1);
  if (area) *area = p;
  if (status) *status = p ? 0 : 3;
  return p;
}
