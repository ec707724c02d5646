// QVGLBTester: the location-broker probe of the client library, a timer task that asks
// the broker for the export server at its start and every interval after, until the
// broker answers; then it records that the broker was detected and deletes its own timer.
// It does not route anything: each export resolves its own server.
#pragma once

#include <cstddef>

#include "core/timer.h"

class QVGLBTester : public QVTimerThread {
 public:
  static constexpr int kInterval = 300;
  static constexpr uint32_t kOptions = TIMER_PERIODIC | TIMER_POP_AT_START;

  QVGLBTester(int interval, const char* userData, uint32_t options, const char* name);
  // One probe: 0 or 73 (the broker answered; detected), 49 or 74 (try again later).
  int run() override;
};

// The first registered export server address that converts, as "ip:a.b.c.d[port]" in a
// buffer of `size` bytes (128 suffice). 0; 73 the broker answered without an entry; 74 the
// broker did not answer; 49 no entry converts (the buffer is left as it was).
int lookupVantrel(char* buffer, size_t size);
