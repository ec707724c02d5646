// QVTimer: the timer manager's loop thread and its list of timers (internal to the timer
// manager; callers use timer.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/timer.h"
#include "core/timerschedule.h"
#include "core/vemevent.h"

// One timer. Its handle names it until the element is destroyed.
struct QVTimerElement {
  QVTimerElement() = default;
  ~QVTimerElement();
  QVTimerElement(const QVTimerElement&) = delete;
  QVTimerElement& operator=(const QVTimerElement&) = delete;
  // Gives the handle up now (the element stays, e.g. while its handler runs).
  void releaseHandle();

  int interval = 0;
  int16_t startHour = -1;
  uint32_t flags = 0;
  uint32_t options = 0;
  int64_t popTime = 0;
  QVTimerHandler handler = nullptr;
  QVTimerThread* task = nullptr;
  void* userData = nullptr;
  const char* name = "unknown";  // the caller's text, not copied
  uint32_t timerHandle = 0;
  uint64_t serial = 0;   // unique per element, never reused
  bool deleted = false;  // deleted while its handler ran: the loop removes it afterwards

  TimerSchedule schedule() const { return {interval, startHour, options}; }
};

class QVTimer : public QVThread {
 public:
  QVTimer();
  // Stops the loop (when it still runs) and then frees every element.
  ~QVTimer() override;

  int run() override;
  // Starts the loop thread: TIMER_Success, or TIMER_Failed when no thread could be made.
  int start();

  // Element set-up and list operations of the C interface.
  int addTimerElement(QVTimerHandler handler, QVTimerThread* task, int interval, int16_t startHour,
                      void* userData, uint32_t options, const char* name, uint32_t* handle);
  int deleteTimerElement(uint32_t handle);
  int suspendTimerElement(uint32_t handle);
  int resumeTimerElement(uint32_t handle);
  void wake();
  // Wakes the loop's wait without a post, so it only compares the clock with its deadline.
  void clockMoved();
  // Firings handled so far (handler returned, timer re-armed or removed).
  uint64_t firings();
  // Tells the loop to leave and waits until it has. Never call it on the timer thread.
  void shutdownTimerManager();

  // True on the timer thread (handlers run there).
  static bool onTimerThread();

 private:
  using Timers = std::list<QVTimerElement>;

  // The timer of a handle, or end(); deleted timers are never found.
  Timers::iterator findTimer(uint32_t handle);
  Timers::iterator findSerial(uint64_t serial);
  // Fires the element (list mutex held on entry and on return; released while the
  // handler runs).
  void callHandler(QVTimerElement* e, std::unique_lock<std::mutex>& guard);
  void displayTimerPop(const char* heading, const QVTimerElement* e);

  Timers timers_;  // in the order added; guarded by listMutex_
  VEM_Event wake_;
  VEM_Event exit_;
  std::mutex listMutex_;
  bool leaving_ = false;
  bool running_ = false;
  uint64_t nextSerial_ = 1;
  uint64_t firings_ = 0;
};
