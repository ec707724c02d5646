// Timer manager: the loop thread and the timer list.
#include "core/timermanager.h"

#include <ctime>

#include "platform/xsv/xsv.h"

TRC_UNIT("timermanager", "1.1");

namespace {
constexpr int64_t kIdleWait = 8640000;  // 100 days
thread_local bool t_onTimerThread = false;

// The loop runs for the life of the process: its trace lines take the trace settings of
// the moment from entry blocks of their own.
void traceSkip(uint32_t handle) {
  TRC_ENTRY("run");
  TRC(TRC_DETAIL, "Skipping suspended timer, handle %u", handle);
}
void traceSelection(const struct timespec& now, const struct timespec& deadline, const void* chosen) {
  TRC_ENTRY("run");
  TRC(TRC_DETAIL, "Current time = %d, Wait time = %d, Timer = 0x%p", static_cast<int>(now.tv_sec),
      static_cast<int>(deadline.tv_sec - now.tv_sec), chosen);
}
void traceGone(const void* chosen) {
  TRC_ENTRY("run");
  TRC(TRC_DETAIL, "Current Timer element = %p no longer on timer chain", chosen);
}
}  // namespace

bool QVTimer::onTimerThread() {
  return t_onTimerThread;
}

QVTimer::QVTimer() {
  sentinel_.next = &sentinel_;
  sentinel_.prev = &sentinel_;
}

QVTimer::~QVTimer() {
  TRC_ENTRY("~QVTimer");
  shutdownTimerManager();
  std::lock_guard<std::mutex> guard(listMutex_);
  while (sentinel_.next != &sentinel_) {
    QVTimerElement* e = sentinel_.next;
    unlink(e);
    freeElement(e);
  }
}

void QVTimer::shutdownTimerManager() {
  TRC_ENTRY("shutdownTimerManager");
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    if (!running_) return;
    running_ = false;
    // A flag, not the wake value: a later post cannot overwrite it.
    leaving_ = true;
  }
  VEM_PostEvent(&wake_, 2);
  int value = 0;
  VEM_WaitForEvent(&exit_, &value);
}

int QVTimer::start() {
  TRC_ENTRY("start");
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    running_ = true;
  }
  if (initInstance() != 0) {
    std::lock_guard<std::mutex> guard(listMutex_);
    running_ = false;
    return 1;
  }
  return 0;
}

void QVTimer::wake() {
  VEM_PostEvent(&wake_, 1);
}

void QVTimer::clockMoved() {
  // A wake-up without a post: the timed wait reads the clock again and either times out
  // (the deadline has passed) or waits on. Taken under the event's mutex, so a wait that is
  // about to start reads the new time anyway.
  std::lock_guard<std::mutex> guard(wake_.mutex);
  wake_.cond.notify_all();
}

uint64_t QVTimer::firings() {
  std::lock_guard<std::mutex> guard(listMutex_);
  return firings_;
}

void QVTimer::queueTimerElement(QVTimerElement* e) {
  e->prev = sentinel_.prev;
  e->next = &sentinel_;
  sentinel_.prev->next = e;
  sentinel_.prev = e;
}

void QVTimer::unlink(QVTimerElement* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

void QVTimer::freeElement(QVTimerElement* e) {
  if (e->timerHandle) ALX1_ReleaseAlias(e->timerHandle);
  delete e;
}

QVTimerElement* QVTimer::findTimer(uint32_t handle) {
  TRC_ENTRY("findTimer");
  for (QVTimerElement* e = sentinel_.next; e != &sentinel_; e = e->next)
    if (e->timerHandle == handle) return e;
  TRC(TRC_DETAIL, "Unable to find timer %u", handle);
  return nullptr;
}

QVTimerElement* QVTimer::findSerial(uint64_t serial) {
  for (QVTimerElement* e = sentinel_.next; e != &sentinel_; e = e->next)
    if (e->serial == serial) return e;
  return nullptr;
}

void QVTimer::displayTimerPop(const char* heading, const QVTimerElement* e) {
  TRC_ENTRY("displayTimerPop");
  if (!TRC_ON(TRC_STATE)) return;
  if (heading) TRC(TRC_STATE, "%s", heading);
  std::string when = timerTimeText(e->popTime);
  TRC(TRC_STATE, "Timer \"%s\", handle %u, set to %s, options 0x%X, flags 0x%X", e->name, e->timerHandle,
      when.c_str(), e->options, e->flags);
}

int QVTimer::addTimerElement(QVTimerHandler handler, QVTimerThread* task, int interval, int16_t startHour,
                             void* userData, uint32_t options, const char* name, uint32_t* handle) {
  TRC_ENTRY("addTimerElement");
  if (handle) *handle = 0;
  const char* shownName = name ? name : "unknown";
  if (interval <= 0 && startHour < 0) {
    TRC_ERR("Timer \"%s\" refused: an interval of %d seconds gives no schedule", shownName, interval);
    return 1;
  }
  if (startHour > 23) {
    TRC_ERR("Timer \"%s\" refused: start hour %d is not an hour of the day", shownName, startHour);
    return 1;
  }
  QVTimerElement* e = new QVTimerElement;
  if (!e) return 1;
  QVTrackNew(e, this, __FILE__, __LINE__, "QVTimerElement");
  e->interval = interval;
  e->startHour = startHour;
  e->options = options;
  e->handler = handler;
  e->task = task;
  e->userData = userData;
  e->name = shownName;
  bool ok = true;
  e->popTime = calcFirstStartTime(e->schedule(), SVC1_GetTime(nullptr), &ok);
  if (!ok) TRC(TRC_STATE, "mktime failed");
  if (ALX1_ReserveAlias(&e->timerHandle, e) != 0) {
    delete e;
    return 1;
  }
  if (e->startHour >= 0 || (e->options & TIMER_ALIGN_TO_CLOCK)) displayTimerPop("New start time is:", e);
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    e->serial = nextSerial_++;
    queueTimerElement(e);
    if (handle) *handle = e->timerHandle;
  }
  wake();
  return 0;
}

int QVTimer::deleteTimerElement(uint32_t handle) {
  TRC_ENTRY("deleteTimerElement");
  {
    // Resolved and unlinked under one lock: two deletes cannot both free the element.
    std::lock_guard<std::mutex> guard(listMutex_);
    void* object = nullptr;
    if (handle == 0 || ALX1_ConvertAlias(handle, &object) != 0) return 2;
    QVTimerElement* e = findTimer(handle);
    if (!e || e != object) return 2;
    unlink(e);
    if (e->flags & TIMER_HANDLER_ACTIVE) {
      // The handler is running on the timer thread: it still uses the element. The
      // handle is gone now; the loop frees the element when the handler returns.
      ALX1_ReleaseAlias(e->timerHandle);
      e->timerHandle = 0;
      e->deleted = true;
    } else {
      freeElement(e);
    }
  }
  wake();
  return 0;
}

int QVTimer::suspendTimerElement(uint32_t handle) {
  TRC_ENTRY("suspendTimerElement");
  std::lock_guard<std::mutex> guard(listMutex_);
  QVTimerElement* e = findTimer(handle);
  if (!e) {
    TRC(TRC_STATE, "Unable to suspend timer for %u", handle);
    return 4;
  }
  // The loop is not woken: a timer it already waits for fires once at its old pop.
  e->popTime = kTimerNever;
  e->flags |= TIMER_SUSPENDED;
  displayTimerPop("Suspending timer.", e);
  return 0;
}

int QVTimer::resumeTimerElement(uint32_t handle) {
  TRC_ENTRY("resumeTimerElement");
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    QVTimerElement* e = findTimer(handle);
    if (!e) {
      TRC(TRC_STATE, "Unable to restart timer %u", handle);
      return 4;
    }
    e->flags &= ~TIMER_SUSPENDED;
    bool ok = true;
    e->popTime = calcFirstStartTime(e->schedule(), SVC1_GetTime(nullptr), &ok);
    if (!ok) TRC(TRC_STATE, "mktime failed");
    displayTimerPop("Restarting timer.", e);
  }
  wake();
  return 0;
}

void QVTimer::callHandler(QVTimerElement* e, std::unique_lock<std::mutex>& guard) {
  TRC_ENTRY("callHandler");
  if (e->flags & TIMER_HANDLER_ACTIVE) {
    TRC(TRC_STATE, "Timer Handler \"%s\" Active", e->name);
    return;
  }
  e->flags |= TIMER_HANDLER_ACTIVE;
  QVTimerThread* task = e->task;
  if (task) task->reserveRun();  // counted before the owner can delete the timer
  guard.unlock();
  if (TRC_ON(TRC_STATE)) {
    std::string when = timerTimeText(SVC1_GetTime(nullptr));
    TRC(TRC_STATE, "Calling Timer Handler for ID \"%s\" at %s", e->name, when.c_str());
  }
  if (task)
    task->startReservedRun();
  else if (e->handler)
    e->handler(e->userData);
  guard.lock();
  e->flags &= ~TIMER_HANDLER_ACTIVE;
}

int QVTimer::run() {
  t_onTimerThread = true;
  std::unique_lock<std::mutex> guard(listMutex_);
  while (!leaving_) {
    struct timespec now;
    SVC1_GetTime(&now);
    struct timespec deadline = now;
    deadline.tv_sec += kIdleWait;
    QVTimerElement* chosen = nullptr;
    for (QVTimerElement* e = sentinel_.next; e != &sentinel_; e = e->next) {
      if (e->flags & TIMER_SUSPENDED) {
        traceSkip(e->timerHandle);
        continue;
      }
      // "<=": of equal pops the later element in the list wins.
      if (e->popTime <= static_cast<int64_t>(deadline.tv_sec)) {
        chosen = e;
        deadline.tv_sec = static_cast<time_t>(e->popTime);
        deadline.tv_nsec = 0;
      }
    }
    uint64_t chosenSerial = chosen ? chosen->serial : 0;
    guard.unlock();

    traceSelection(now, deadline, chosen);
    int value = 0;
    int rc = VEM_TimedWaitForEvent(&wake_, &value, &deadline);

    guard.lock();
    if (leaving_) break;
    if (rc == 0 || !chosen) continue;  // woken: select again
    QVTimerElement* e = findSerial(chosenSerial);
    if (!e) {
      traceGone(chosen);
      continue;
    }
    callHandler(e, guard);
    if (e->deleted) {
      freeElement(e);  // deleted while its handler ran
    } else if (e->options & TIMER_PERIODIC) {
      if (!(e->flags & TIMER_SUSPENDED))
        e->popTime = calcRearmTime(e->schedule(), e->popTime, SVC1_GetTime(nullptr));
    } else {
      unlink(e);
      freeElement(e);
    }
    ++firings_;
  }
  guard.unlock();
  t_onTimerThread = false;
  VEM_PostEvent(&exit_, 1);  // the last act: the manager may be freed at once
  return 0;
}
