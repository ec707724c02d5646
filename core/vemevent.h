// VEM_Event: a one-slot event. One thread posts an integer value, another waits for it,
// with or without an absolute deadline. A second post before the wait overwrites the
// value; every wait consumes the pending post.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>

struct VEM_Event {
  std::condition_variable cond;
  std::mutex mutex;
  int value = 0;
  int posted = 0;
};

// Status of a wait whose deadline passed.
constexpr int VEM_TIMEDOUT = 11;

void VEM_PostEvent(VEM_Event* event, int value);
// Waits without a deadline. Returns 0; stores the value (0 when nothing was posted) and
// sets errno to the status.
int VEM_WaitForEvent(VEM_Event* event, int* value);
// Waits until `deadline`, an absolute time as SVC1_GetTime gives it. Returns 0 with the
// posted value, or VEM_TIMEDOUT with value 0 when the deadline passed with nothing
// posted. A post that is pending when the waiter wakes always wins over the time-out. A
// null deadline waits without a limit. errno is set to the status returned.
int VEM_TimedWaitForEvent(VEM_Event* event, int* value, const struct timespec* deadline);
