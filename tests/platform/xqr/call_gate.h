// Test helper: a server stub that holds every call until the gate opens, counting the
// calls that run at once, so a test can fill the call threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/xqr/xqr.h"

struct CallGate {
  std::mutex m;
  std::condition_variable cv;
  int active = 0;
  int peak = 0;
  bool open = false;

  static CallGate*& current() {
    static CallGate* gate = nullptr;
    return gate;
  }
  // The stub of the current gate.
  static uint32_t stub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char**,
                       uint32_t*) {
    CallGate* g = current();
    std::unique_lock<std::mutex> l(g->m);
    ++g->active;
    g->peak = std::max(g->peak, g->active);
    g->cv.notify_all();
    // Bounded: a test that fails before it opens the gate must not leave call threads
    // blocked for ever.
    g->cv.wait_for(l, std::chrono::seconds(20), [g] { return g->open; });
    --g->active;
    return 0;
  }
  // Lets every held call go on.
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
};
