// QVTimer: the timer manager's loop thread and its list of timers (internal to the timer
// manager; callers use timer.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/timer.h"
#include "core/timerschedule.h"
#include "core/vemevent.h"

// One timer.
struct QVTimerElement : public QVMemoryObject {
  QVTimerElement* next = nullptr;
  QVTimerElement* prev = nullptr;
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
  bool deleted = false;  // unlinked while its handler ran: freed by the loop

  TimerSchedule schedule() const { return {interval, startHour, options}; }
};

class QVTimer : public QVThread {
 public:
  QVTimer();
  // Stops the loop (when it still runs) and then frees every element.
  ~QVTimer() override;

  int run() override;
  // Starts the loop thread: 0, or 1 when no thread could be made.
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
  void queueTimerElement(QVTimerElement* e);
  void unlink(QVTimerElement* e);
  void freeElement(QVTimerElement* e);
  QVTimerElement* findTimer(uint32_t handle);
  QVTimerElement* findSerial(uint64_t serial);
  // Fires the element (list mutex held on entry and on return; released while the
  // handler runs).
  void callHandler(QVTimerElement* e, std::unique_lock<std::mutex>& guard);
  void displayTimerPop(const char* heading, const QVTimerElement* e);

  QVTimerElement sentinel_;  // list head; next/prev point to itself when empty
  VEM_Event wake_;
  VEM_Event exit_;
  std::mutex listMutex_;
  bool leaving_ = false;
  bool running_ = false;
  uint64_t nextSerial_ = 1;
  uint64_t firings_ = 0;
};
