// The clock that request ages are measured with: monotonic seconds, so that a wall-clock
// step never rejects or sweeps a request early. Logs and the 16-digit stamps keep using
// the wall clock. Tests install a clock of their own.
#pragma once

#include <cstdint>

typedef int64_t (*QVRequestClock)();

// Seconds of the monotonic clock (or of the installed test clock).
int64_t requestClockNow();
// Installs a clock; null restores the monotonic one.
void setRequestClock(QVRequestClock clock);
