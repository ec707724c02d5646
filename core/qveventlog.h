// QVEventLog: the server's one event-log source ("Pellam Vantrel"). Events go to sinks;
// the default sink is the system log. Every reporter goes through TheEventLog, which is
// null while there is no instance (the client library, or a server before start-up).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zpamem.h"

// Receives each reported event.
class QVEventSink {
 public:
  virtual ~QVEventSink() = default;
  // Returns 0, 6 when the log is full, 7 for any other failure.
  virtual int write(const std::string& source, uint32_t eventId, uint32_t type,
                    const std::vector<std::string>& strings) = 0;
};

class QVEventLog {
 public:
  explicit QVEventLog(const char* sourceName);
  ~QVEventLog();
  static void* operator new(std::size_t size) noexcept { return QVMemoryObject::operator new(size); }
  static void operator delete(void* p) noexcept { QVMemoryObject::operator delete(p); }

  // count strings follow (at most 10). Returns 0, 6 (log full) or 7.
  int reportEvent(uint32_t eventId, uint32_t type, int count, ...);
  int reportEventStrings(uint32_t eventId, uint32_t type, int count, const char* const* strings);
  int formatReportEvent(uint32_t eventId, uint32_t type, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  int setupEnvironment(const char* sourceName, const char* directory, const char* fileName);

  // Replaces the sinks (tests install a memory sink; operators may add a file sink).
  void setSinks(std::vector<std::shared_ptr<QVEventSink>> sinks);
  void addSink(std::shared_ptr<QVEventSink> sink);
  const std::string& sourceName() const { return source_; }

 private:
  std::string source_;
  struct Sinks;
  std::shared_ptr<Sinks> sinks_;
};

extern QVEventLog* TheEventLog;

int initEventLog();
int termEventLog();

// Reports through TheEventLog when it exists; returns 0 when there is none.
int reportToEventLog(uint32_t eventId, uint32_t type, int count, const char* const* strings);
