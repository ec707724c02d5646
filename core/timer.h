// Timer manager: one process-wide timer thread runs periodic and one-shot timers. A timer
// calls a plain handler on the timer thread, or starts a QVTimerThread task's run() on a
// new thread at each firing. Timers fire after an interval, at the next whole clock time
// that fits the interval (aligned), or at an hour of the day. Callers name timers by
// 32-bit handles. Times come from SVC1_GetTime, so tests can drive the schedules with a
// clock of their own (and timerClockMoved after moving it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/qvthread.h"

// Options (stored unchanged; other bits are kept and traced only).
constexpr uint32_t TIMER_PERIODIC = 0x80000000u;        // re-arm after each firing
constexpr uint32_t TIMER_ALIGN_TO_CLOCK = 0x20000000u;  // 300/600/900/1800/3600 s on whole minutes
constexpr uint32_t TIMER_POP_AT_START = 0x10000000u;    // fire at once, then every interval
// State flags.
constexpr uint32_t TIMER_SUSPENDED = 0x80000000u;
constexpr uint32_t TIMER_HANDLER_ACTIVE = 0x40000000u;

using QVTimerHandler = void (*)(void* userData);

// A periodic task: each firing runs run() on a new detached thread, so runs may overlap
// when one lasts longer than the interval. The task must outlive its timer and its runs:
// stop it with stopTimer() (or deleteTimer and waitForRuns) before deleting it.
class QVTimerThread : public QVThread {
 public:
  QVTimerThread(int interval, int16_t startHour, const char* userData, uint32_t options, const char* name);
  ~QVTimerThread() override;

  // Adds the task's timer with its own settings; the handle goes to timerHandle. Returns
  // addTimer's result.
  int startTimer();
  // Deletes the timer and waits until no run is active. Returns deleteTimer's result.
  int stopTimer();

  // Runs in progress, and a wait until there are none.
  int activeRuns() const;
  void waitForRuns();

  // Called by the timer manager for one firing: the run was counted under the manager's
  // lock (reserveRun), so an owner waiting for runs cannot miss it.
  void reserveRun();
  // Starts the reserved run on a new detached thread; QVX_Success, or QVX_InternalError
  // when no thread could be made (the reservation is dropped).
  int startReservedRun();

  int interval;
  int16_t startHour;
  std::optional<std::string> userData;  // own copy, or none
  uint32_t options;
  std::string name;  // own copy ("unknown" when none was given); its timer shows it
  uint32_t timerHandle = 0;

 private:
  mutable std::mutex runMutex_;
  std::condition_variable runsDone_;
  int activeRuns_ = 0;
};

// Results of the timer functions: the timer manager's own numbers, not QVXStatus codes.
enum QVTimerResult : int {
  TIMER_Success = 0,
  TIMER_Failed = 1,       // the manager or the timer could not be made, or the call is refused
  TIMER_NoSuchTimer = 2,  // deleteTimer: the handle names no timer
  TIMER_NullHandle = 3,   // suspendTimer, resumeTimer: handle 0
  TIMER_NotFound = 4,     // suspendTimer, resumeTimer: no timer has the handle
};

// TIMER_Success; TIMER_Failed when the manager could not be created. After termTimerMgr
// it creates a fresh one.
int initTimerMgr();
// Stops the timer thread and deletes every timer. TIMER_Success; TIMER_Failed when called
// from a timer handler (it would wait for itself). Afterwards no call but initTimerMgr
// creates the manager again.
int termTimerMgr();
// TIMER_Success and the new handle; TIMER_Failed with handle 0 when the timer could not be
// made, the interval gives no schedule (0 or less without a start hour), the start hour is
// above 23, or the manager has been terminated.
int addTimer(QVTimerHandler handler, int interval, int16_t startHour, void* userData, uint32_t options,
             const char* name, uint32_t* handle);
int addTimer(QVTimerThread* task, int interval, int16_t startHour, void* userData, uint32_t options,
             const char* name, uint32_t* handle);
// TIMER_Success; TIMER_NoSuchTimer. A handler may delete its own timer; an element whose
// handler is running is freed when the handler returns.
int deleteTimer(uint32_t handle);
// TIMER_Success; TIMER_NullHandle; TIMER_NotFound. A suspended timer the loop is already
// waiting for still fires once at its old pop.
int suspendTimer(uint32_t handle);
// TIMER_Success; TIMER_NullHandle; TIMER_NotFound. The next pop is computed again from
// the clock.
int resumeTimer(uint32_t handle);
// Makes the timer thread choose its next timer again (as adding or resuming a timer does).
void wakeTimerMgr();
// Makes the timer thread's wait look at the clock again, without choosing its timer anew:
// what a real clock does when it reaches the deadline the thread waits for. For a test
// clock that was moved (SVC1_SetTimeSource), so schedules are checked without waiting.
void timerClockMoved();
// Firings the timer thread has completed (handler returned and the timer re-armed or
// removed); 0 without a manager.
uint64_t timerMgrFirings();
