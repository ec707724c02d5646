// Timer tasks: periodic work on a new thread at each firing.
#include <system_error>
#include <thread>

#include "core/timer.h"
#include "platform/xsv/xsv.h"

// Runs a task on a new detached thread and counts its runs, so that an owner can wait until none
// is left. reserveRun raises the count before startReservedRun launches the thread; the end of the
// run, or a failed launch, lowers it again.
TRC_UNIT("timertask", "1.1");

QVTimerThread::QVTimerThread(int interval_, int16_t startHour_, const char* userData_, uint32_t options_,
                             const char* name_)
    : interval(interval_),
      startHour(startHour_),
      userData(userData_ ? std::optional<std::string>(userData_) : std::nullopt),
      options(options_),
      name(name_ ? name_ : "unknown") {}

QVTimerThread::~QVTimerThread() = default;

int QVTimerThread::startTimer() {
  // Null stands for absent user data, which keeps that case apart from an empty string.
  return addTimer(this, interval, startHour, userData ? userData->data() : nullptr, options, name.c_str(),
                  &timerHandle);
}

// Deletes the timer before waiting for the runs already counted. It must not be called from run(),
// whose own count would keep the wait from ending.
int QVTimerThread::stopTimer() {
  int rc = deleteTimer(timerHandle);
  timerHandle = 0;
  waitForRuns();
  return rc;
}

int QVTimerThread::activeRuns() const {
  std::lock_guard<std::mutex> guard(runMutex_);
  return activeRuns_;
}

void QVTimerThread::waitForRuns() {
  std::unique_lock<std::mutex> guard(runMutex_);
  runsDone_.wait(guard, [this] { return activeRuns_ == 0; });
}

void QVTimerThread::reserveRun() {
  std::lock_guard<std::mutex> guard(runMutex_);
  ++activeRuns_;
}

int QVTimerThread::startReservedRun() {
  TRC_ENTRY("startReservedRun");
  auto finish = [](QVTimerThread* self) {
    std::lock_guard<std::mutex> guard(self->runMutex_);
    // Notifying under the mutex keeps a waiter from returning, and the owner from deleting the
    // task, while this thread still uses the condition variable.
    if (--self->activeRuns_ == 0) self->runsDone_.notify_all();
  };
  try {
    std::thread([this, finish] {
      try {
        run();
      } catch (...) {
        // A run's own failure ends only that run.
      }
      finish(this);  // the last touch: the owner may delete the task once runs are 0
    }).detach();
  } catch (const std::system_error& e) {
    TRC_ERR("Timer task \"%s\" could not start a thread: %s", name.c_str(), e.what());
    finish(this);
    return QVX_InternalError;
  }
  return QVX_Success;
}
