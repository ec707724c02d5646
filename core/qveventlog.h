// QVEventLog: the server's one event-log source ("Pellam Vantrel"). Events go to sinks;
// the default sink is the system log (facility daemon, the source as its identifier,
// the event id and type kept in the text). When ZPA_EVENTLOG_FILE names a file, events are
// also appended there; ZPA_EVENTLOG_SYSLOG=0 (or "no", "off") leaves the system log out,
// for installations and test runs whose events belong in that file only. Every reporter goes through
// TheEventLog, which is null while there is no instance (the client library, or a server before start-up).
//
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/zpamem.h"

// The events reported in the system and their types.
enum QVEventId : uint32_t {
  EVENT_RegistryAccess = 10,  // one string: what happened to which value
  EVENT_ErrorSummary = 11,    // the failure's summary
  EVENT_ErrorMessage = 12,    // the summary and the message
  EVENT_ErrorSource = 13,     // source file, line and function of the reporter
};
enum QVEventType : uint32_t {
  EVENT_TypeDetail = 1,  // a successful registry query; where a failure was reported
  EVENT_TypeFailure = 3,
};

// Results of the event log: its own numbers, not QVXStatus codes.
enum QVEventLogResult : int {
  EVLOG_Success = 0,
  EVLOG_NoMemory = 1,  // initEventLog: TheEventLog could not be allocated
  EVLOG_LogFull = 6,
  EVLOG_Failed = 7,
};

// Receives each reported event.
class QVEventSink {
 public:
  virtual ~QVEventSink() = default;
  // Returns EVLOG_Success, EVLOG_LogFull or EVLOG_Failed.
  virtual int write(const std::string& source, uint32_t eventId, uint32_t type,
                    const std::vector<std::string>& strings) = 0;
};

// The system log: always succeeds (EVLOG_Success).
class SyslogEventSink : public QVEventSink {
 public:
  int write(const std::string& source, uint32_t eventId, uint32_t type,
            const std::vector<std::string>& strings) override;
};

// Appends one line per event to a file: EVLOG_Success, EVLOG_LogFull when the disk is
// full, EVLOG_Failed for other failures.
class FileEventSink : public QVEventSink {
 public:
  explicit FileEventSink(std::string path) : path_(std::move(path)) {}
  int write(const std::string& source, uint32_t eventId, uint32_t type,
            const std::vector<std::string>& strings) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class QVEventLog {
 public:
  // Starts with the system-log sink (unless ZPA_EVENTLOG_SYSLOG is 0, "no" or "off"), plus
  // a file sink when ZPA_EVENTLOG_FILE is set.
  explicit QVEventLog(const char* sourceName);
  ~QVEventLog();
  static void* operator new(std::size_t size) noexcept { return QVMemoryObject::operator new(size); }
  static void operator delete(void* p) noexcept { QVMemoryObject::operator delete(p); }

  // count strings follow (at most 10). Returns EVLOG_Success; EVLOG_LogFull when a log is
  // full (after printing "Warning!  Event Log is Full.  Error reporting disabled" - nothing
  // is disabled); EVLOG_Failed for any other failure. Failures are traced as "ReportEvent
  // failed - status = %d".
  int reportEvent(uint32_t eventId, uint32_t type, int count, ...);
  int reportEventStrings(uint32_t eventId, uint32_t type, int count, const char* const* strings);
  // Formats one string of at most 255 characters (longer text is cut) and reports it.
  int formatReportEvent(uint32_t eventId, uint32_t type, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Registers the source's message file in the registry store: EventMessageFile (the
  // directory and file name joined as given) and TypesSupported 3. Returns EVLOG_Success.
  int setupEnvironment(const char* sourceName, const char* directory, const char* fileName);

  // Replaces the sinks (tests install a memory sink; operators may add a file sink).
  void setSinks(std::vector<std::shared_ptr<QVEventSink>> sinks);
  void addSink(std::shared_ptr<QVEventSink> sink);
  std::vector<std::shared_ptr<QVEventSink>> sinks() const;
  const std::string& sourceName() const { return source_; }

 private:
  std::string source_;
  struct Sinks;
  std::shared_ptr<Sinks> sinks_;
};

extern QVEventLog* TheEventLog;

// Creates TheEventLog when there is none (keeping one made earlier, and again after
// termEventLog): EVLOG_Success, or EVLOG_NoMemory.
int initEventLog();
// Deletes TheEventLog; later reports go nowhere. Returns EVLOG_Success.
int termEventLog();

// Reports through TheEventLog when it exists; returns EVLOG_Success when there is none.
int reportToEventLog(uint32_t eventId, uint32_t type, int count, const char* const* strings);
