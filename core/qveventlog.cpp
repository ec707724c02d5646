// Event log: one process-wide source whose events go to its sinks.
#include "core/qveventlog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

#include "core/qvstatus.h"
#include "core/registry.h"
#include "platform/xsv/xsv.h"

// Turns one reported event into a write on each installed sink and manages the process-wide
// instance that does so. The varargs and formatting entry points reduce their arguments to a
// string array for reportEventStrings, which copies the texts, takes a snapshot of the sink list
// and writes to the sinks in turn. initEventLog and termEventLog create and delete TheEventLog
// under an exclusive lock, while reportToEventLog uses it under a shared one and simply succeeds
// when there is no instance.
TRC_UNIT("qveventlog", "1.1");

// The mutex sits beside the list it guards and is reached through a pointer, so the const method
// sinks() can lock it too.
struct QVEventLog::Sinks {
  std::mutex mutex;
  std::vector<std::shared_ptr<QVEventSink>> list;
};

QVEventLog* TheEventLog = nullptr;

namespace {
// Reporters hold it shared while they use TheEventLog; termEventLog holds it exclusively.
std::shared_mutex g_eventLogGuard;
}  // namespace

QVEventLog::QVEventLog(const char* sourceName)
    : source_(sourceName ? sourceName : ""), sinks_(std::make_shared<Sinks>()) {
  TRC_ENTRY("QVEventLog");
  const char* useSyslog = SVC1_GetEnv("ZPA_EVENTLOG_SYSLOG", nullptr);
  // An unset variable, or any value other than these three, keeps the system log.
  if (useSyslog && (strcasecmp(useSyslog, "0") == 0 || strcasecmp(useSyslog, "no") == 0 ||
                    strcasecmp(useSyslog, "off") == 0))
    TRC(TRC_STATE, "Events of %s are not written to the system log (ZPA_EVENTLOG_SYSLOG=%s)", source_.c_str(),
        useSyslog);
  else
    sinks_->list.push_back(std::make_shared<SyslogEventSink>());
  const char* file = SVC1_GetEnv("ZPA_EVENTLOG_FILE", nullptr);
  if (file && *file) {
    sinks_->list.push_back(std::make_shared<FileEventSink>(file));
    TRC(TRC_STATE, "Events of %s are also written to %s", source_.c_str(), file);
  }
}

QVEventLog::~QVEventLog() = default;

void QVEventLog::setSinks(std::vector<std::shared_ptr<QVEventSink>> sinks) {
  std::lock_guard<std::mutex> guard(sinks_->mutex);
  sinks_->list = std::move(sinks);
}

void QVEventLog::addSink(std::shared_ptr<QVEventSink> sink) {
  std::lock_guard<std::mutex> guard(sinks_->mutex);
  sinks_->list.push_back(std::move(sink));
}

std::vector<std::shared_ptr<QVEventSink>> QVEventLog::sinks() const {
  std::lock_guard<std::mutex> guard(sinks_->mutex);
  return sinks_->list;
}

int QVEventLog::reportEventStrings(uint32_t eventId, uint32_t type, int count, const char* const* strings) {
  TRC_ENTRY("reportEvent");
  if (count < 0) count = 0;
  if (count > 10) count = 10;
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) texts.emplace_back(strings && strings[i] ? strings[i] : "");
  // The sinks are written from a copy of the list, so a slow sink does not block addSink or
  // setSinks. The shared pointers keep a sink alive if it is replaced meanwhile; it may still
  // receive this event after setSinks has returned.
  std::vector<std::shared_ptr<QVEventSink>> sinks;
  {
    std::lock_guard<std::mutex> guard(sinks_->mutex);
    sinks = sinks_->list;
  }
  int result = EVLOG_Success;
  for (auto& sink : sinks) {
    int rc = sink->write(source_, eventId, type, texts);
    // A failing sink does not stop the others. The first failure is the one kept: results 0, 6, 7
    // give 6.
    if (rc != EVLOG_Success && result == EVLOG_Success) result = rc;
  }
  if (result != EVLOG_Success) {
    // 1502 is the platform status of a full log.
    TRC_ERR("ReportEvent failed - status = %d", result == EVLOG_LogFull ? 1502 : result);
    if (result == EVLOG_LogFull) {
      std::printf("Warning!  Event Log is Full.  Error reporting disabled\n");
      std::fflush(stdout);
    } else {
      result = EVLOG_Failed;
    }
  }
  return result;
}

int QVEventLog::reportEvent(uint32_t eventId, uint32_t type, int count, ...) {
  const char* strings[10] = {};
  // The cap must come before the loop, because strings has 10 slots; arguments beyond the tenth
  // are never read. A negative count reads none and becomes 0 in reportEventStrings.
  if (count > 10) count = 10;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) strings[i] = va_arg(args, const char*);
  va_end(args);
  return reportEventStrings(eventId, type, count, strings);
}

int QVEventLog::formatReportEvent(uint32_t eventId, uint32_t type, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const char* strings[1] = {text};
  return reportEventStrings(eventId, type, 1, strings);
}

int QVEventLog::setupEnvironment(const char* sourceName, const char* directory, const char* fileName) {
  TRC_ENTRY("setupEnvironment");
  std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
  key += sourceName ? sourceName : "";
  // The directory and the file name are joined as given (the caller supplies any separator).
  std::string messageFile = std::string(directory ? directory : "") + (fileName ? fileName : "");
  Registry registry(HKEY_LOCAL_MACHINE, key.c_str(), REGISTRY_CREATE, nullptr);
  // TypesSupported is written only after the message file was stored. Neither outcome reaches the
  // caller.
  if (registry.setValue("EventMessageFile", messageFile.c_str(), static_cast<uint32_t>(messageFile.size())) ==
      QVX_Success)
    registry.setValue("TypesSupported", 3u);
  return EVLOG_Success;
}

int initEventLog() {
  // Creates the instance whenever there is none, so that a server started again after
  // termEventLog reports its events again (a one-time call would leave it silent).
  std::unique_lock<std::shared_mutex> guard(g_eventLogGuard);
  if (TheEventLog) return EVLOG_Success;
  TheEventLog = QVNEW(QVEventLog, "QVEventLog", "Pellam Vantrel");
  // After a failed allocation the pointer stays null, so reports are dropped and the next call
  // tries again.
  return TheEventLog ? EVLOG_Success : EVLOG_NoMemory;
}

int termEventLog() {
  // The exclusive lock waits for reports running through reportToEventLog, so none of them is
  // still using the object when it is deleted.
  std::unique_lock<std::shared_mutex> guard(g_eventLogGuard);
  if (TheEventLog) {
    delete TheEventLog;
    TheEventLog = nullptr;
  }
  return EVLOG_Success;
}

int reportToEventLog(uint32_t eventId, uint32_t type, int count, const char* const* strings) {
  // The shared lock is held while the sinks write. A sink must therefore not call initEventLog or
  // termEventLog, which would wait for its own thread.
  std::shared_lock<std::shared_mutex> guard(g_eventLogGuard);
  if (!TheEventLog) return EVLOG_Success;
  return TheEventLog->reportEventStrings(eventId, type, count, strings);
}
