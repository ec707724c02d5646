// Timer manager: the singleton TheTimerManager and the C interface.
#include <shared_mutex>

#include "core/timermanager.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("timerapi", "1.1");

namespace {
// Calls hold it shared while they use the manager; termTimerMgr takes the manager out
// under it exclusively, so no call ever meets a freed manager.
std::shared_mutex g_guard;
QVTimer* TheTimerManager = nullptr;
bool g_terminated = false;  // set by termTimerMgr, cleared by the next initTimerMgr
int g_initStatus = TIMER_Success;

// Creates and starts the manager unless one runs or (for the implicit creation of every
// other call) termTimerMgr ended it. Caller holds g_guard exclusively.
void createManagerLocked() {
  TRC_ENTRY("initTimerManagerOnce");
  if (g_terminated || TheTimerManager) return;
  auto* timer = QVNEW(QVTimer, "QVTimer");
  if (!timer) {
    TRC_ERR("The timer manager could not be allocated");
    g_initStatus = TIMER_Failed;
    return;
  }
  if (timer->start() != 0) {
    TRC_ERR("The timer manager's thread could not be started");
    delete timer;
    g_initStatus = TIMER_Failed;
    return;
  }
  g_initStatus = TIMER_Success;
  TheTimerManager = timer;
}

void ensureManager() {
  {
    std::shared_lock<std::shared_mutex> guard(g_guard);
    if (TheTimerManager || g_terminated) return;
  }
  std::unique_lock<std::shared_mutex> guard(g_guard);
  createManagerLocked();
}
}  // namespace

int initTimerMgr() {
  // An explicit start after termTimerMgr (a server or agent started again in the same
  // process) makes a fresh manager; the other calls never bring a terminated one back.
  std::unique_lock<std::shared_mutex> guard(g_guard);
  g_terminated = false;
  createManagerLocked();
  return g_initStatus;
}

int termTimerMgr() {
  TRC_ENTRY("termTimerMgr");
  if (QVTimer::onTimerThread()) {
    TRC_ERR("termTimerMgr called from a timer handler is refused: it would wait for itself");
    return TIMER_Failed;
  }
  QVTimer* timer;
  {
    std::unique_lock<std::shared_mutex> guard(g_guard);
    g_terminated = true;
    timer = TheTimerManager;
    TheTimerManager = nullptr;
  }
  delete timer;  // stops the loop, then frees the timers
  return TIMER_Success;
}

namespace {
template <typename Fn>
int withManager(int absent, Fn fn) {
  ensureManager();
  std::shared_lock<std::shared_mutex> guard(g_guard);
  if (!TheTimerManager) return absent;
  return fn(TheTimerManager);
}
}  // namespace

int addTimer(QVTimerHandler handler, int interval, int16_t startHour, void* userData, uint32_t options,
             const char* name, uint32_t* handle) {
  TRC_ENTRY("addTimer");
  if (handle) *handle = 0;
  return withManager(TIMER_Failed, [&](QVTimer* t) {
    return t->addTimerElement(handler, nullptr, interval, startHour, userData, options, name, handle);
  });
}

int addTimer(QVTimerThread* task, int interval, int16_t startHour, void* userData, uint32_t options,
             const char* name, uint32_t* handle) {
  TRC_ENTRY("addTimer");
  if (handle) *handle = 0;
  if (!task) return TIMER_Failed;
  return withManager(TIMER_Failed, [&](QVTimer* t) {
    return t->addTimerElement(nullptr, task, interval, startHour, userData, options, name, handle);
  });
}

int deleteTimer(uint32_t handle) {
  return withManager(TIMER_Success, [&](QVTimer* t) { return t->deleteTimerElement(handle); });
}

int suspendTimer(uint32_t handle) {
  TRC_ENTRY("suspendTimer");
  if (handle == 0) {
    TRC(TRC_STATE, "Input timer handle invalid.");
    return TIMER_NullHandle;
  }
  return withManager(TIMER_Success, [&](QVTimer* t) { return t->suspendTimerElement(handle); });
}

int resumeTimer(uint32_t handle) {
  TRC_ENTRY("resumeTimer");
  if (handle == 0) {
    TRC(TRC_STATE, "Input timer handle invalid.");
    return TIMER_NullHandle;
  }
  return withManager(TIMER_Success, [&](QVTimer* t) { return t->resumeTimerElement(handle); });
}

void wakeTimerMgr() {
  withManager(TIMER_Success, [](QVTimer* t) {
    t->wake();
    return TIMER_Success;
  });
}

void timerClockMoved() {
  withManager(TIMER_Success, [](QVTimer* t) {
    t->clockMoved();
    return TIMER_Success;
  });
}

uint64_t timerMgrFirings() {
  ensureManager();
  std::shared_lock<std::shared_mutex> guard(g_guard);
  return TheTimerManager ? TheTimerManager->firings() : 0;
}
