// Timer manager: the loop thread and the timer list.
#include "core/timermanager.h"

#include <algorithm>
#include <ctime>
#include <new>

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

QVTimerElement::~QVTimerElement() {
  releaseHandle();
}

void QVTimerElement::releaseHandle() {
  if (timerHandle) ALX1_ReleaseAlias(timerHandle);
  timerHandle = 0;
}

QVTimer::QVTimer() = default;

QVTimer::~QVTimer() {
  TRC_ENTRY("~QVTimer");
  shutdownTimerManager();
  std::lock_guard<std::mutex> guard(listMutex_);
  timers_.clear();  // each element gives its handle up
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
  if (initInstance() != QVX_Success) {
    std::lock_guard<std::mutex> guard(listMutex_);
    running_ = false;
    return TIMER_Failed;
  }
  return TIMER_Success;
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

QVTimer::Timers::iterator QVTimer::findTimer(uint32_t handle) {
  TRC_ENTRY("findTimer");
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [handle](const QVTimerElement& e) { return !e.deleted && e.timerHandle == handle; });
  if (it == timers_.end()) TRC(TRC_DETAIL, "Unable to find timer %u", handle);
  return it;
}

QVTimer::Timers::iterator QVTimer::findSerial(uint64_t serial) {
  return std::find_if(timers_.begin(), timers_.end(),
                      [serial](const QVTimerElement& e) { return e.serial == serial; });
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
    return TIMER_Failed;
  }
  if (startHour > 23) {
    TRC_ERR("Timer \"%s\" refused: start hour %d is not an hour of the day", shownName, startHour);
    return TIMER_Failed;
  }
  // Made apart from the list and spliced in under the lock (splicing moves no element).
  Timers made;
  try {
    made.emplace_back();
  } catch (const std::bad_alloc&) {
    TRC_ERR("Timer \"%s\" refused: no memory for it", shownName);
    return TIMER_Failed;
  }
  QVTimerElement& e = made.back();
  QVTrackNew(&e, this, __FILE__, __LINE__, "QVTimerElement");
  e.interval = interval;
  e.startHour = startHour;
  e.options = options;
  e.handler = handler;
  e.task = task;
  e.userData = userData;
  e.name = shownName;
  bool ok = true;
  e.popTime = calcFirstStartTime(e.schedule(), SVC1_GetTime(nullptr), &ok);
  if (!ok) TRC(TRC_STATE, "mktime failed");
  if (ALX1_ReserveAlias(&e.timerHandle, &e) != 0) {
    e.timerHandle = 0;
    return TIMER_Failed;
  }
  if (e.startHour >= 0 || (e.options & TIMER_ALIGN_TO_CLOCK)) displayTimerPop("New start time is:", &e);
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    e.serial = nextSerial_++;
    if (handle) *handle = e.timerHandle;
    timers_.splice(timers_.end(), made);
  }
  wake();
  return TIMER_Success;
}

int QVTimer::deleteTimerElement(uint32_t handle) {
  TRC_ENTRY("deleteTimerElement");
  {
    // Resolved and removed under one lock: two deletes cannot both remove the element.
    std::lock_guard<std::mutex> guard(listMutex_);
    void* object = nullptr;
    if (handle == 0 || ALX1_ConvertAlias(handle, &object) != 0) return TIMER_NoSuchTimer;
    auto it = findTimer(handle);
    if (it == timers_.end() || &*it != object) return TIMER_NoSuchTimer;
    if (it->flags & TIMER_HANDLER_ACTIVE) {
      // The handler is running on the timer thread: it still uses the element. The
      // handle is gone now; the loop removes the element when the handler returns.
      it->releaseHandle();
      it->deleted = true;
    } else {
      timers_.erase(it);
    }
  }
  wake();
  return TIMER_Success;
}

int QVTimer::suspendTimerElement(uint32_t handle) {
  TRC_ENTRY("suspendTimerElement");
  std::lock_guard<std::mutex> guard(listMutex_);
  auto e = findTimer(handle);
  if (e == timers_.end()) {
    TRC(TRC_STATE, "Unable to suspend timer for %u", handle);
    return TIMER_NotFound;
  }
  // The loop is not woken: a timer it already waits for fires once at its old pop.
  e->popTime = kTimerNever;
  e->flags |= TIMER_SUSPENDED;
  displayTimerPop("Suspending timer.", &*e);
  return TIMER_Success;
}

int QVTimer::resumeTimerElement(uint32_t handle) {
  TRC_ENTRY("resumeTimerElement");
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    auto e = findTimer(handle);
    if (e == timers_.end()) {
      TRC(TRC_STATE, "Unable to restart timer %u", handle);
      return TIMER_NotFound;
    }
    e->flags &= ~TIMER_SUSPENDED;
    bool ok = true;
    e->popTime = calcFirstStartTime(e->schedule(), SVC1_GetTime(nullptr), &ok);
    if (!ok) TRC(TRC_STATE, "mktime failed");
    displayTimerPop("Restarting timer.", &*e);
  }
  wake();
  return TIMER_Success;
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
    const QVTimerElement* chosen = nullptr;
    for (const QVTimerElement& e : timers_) {
      if (e.deleted) continue;
      if (e.flags & TIMER_SUSPENDED) {
        traceSkip(e.timerHandle);
        continue;
      }
      // "<=": of equal pops the later element in the list wins.
      if (e.popTime <= static_cast<int64_t>(deadline.tv_sec)) {
        chosen = &e;
        deadline.tv_sec = static_cast<time_t>(e.popTime);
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
    auto e = findSerial(chosenSerial);
    if (e == timers_.end() || e->deleted) {
      traceGone(chosen);
      continue;
    }
    callHandler(&*e, guard);
    if (e->deleted || !(e->options & TIMER_PERIODIC)) {
      timers_.erase(e);  // deleted while its handler ran, or a one-shot timer
    } else if (!(e->flags & TIMER_SUSPENDED)) {
      e->popTime = calcRearmTime(e->schedule(), e->popTime, SVC1_GetTime(nullptr));
    }
    ++firings_;
  }
  guard.unlock();
  t_onTimerThread = false;
  VEM_PostEvent(&exit_, 1);  // the last act: the manager may be freed at once
  return QVX_Success;
}
