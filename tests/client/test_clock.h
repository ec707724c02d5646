// A clock the test moves, for the timer manager's schedules (SVC1_SetTimeSource): the event
// timers of the status manager fire when the test moves the clock past their pop.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "core/timer.h"
#include "platform/xsv/xsv.h"

class TestClock {
 public:
  // Starts at the real time: history stamps written now stay recent on it.
  TestClock() {
    now().store(std::time(nullptr));
    SVC1_SetTimeSource(&read);
  }
  ~TestClock() { SVC1_SetTimeSource(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves the clock on and makes the timer thread look at it.
  void advance(int seconds) {
    now() += seconds;
    timerClockMoved();
  }
  time_t seconds() const { return now().load(); }

 private:
  static std::atomic<time_t>& now() {
    static std::atomic<time_t> value{0};
    return value;
  }
  static void read(struct timespec* ts) {
    ts->tv_sec = now().load();
    ts->tv_nsec = 0;
  }
};

// Polls `ready` every 5 ms for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
