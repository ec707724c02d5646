// Event-log stand-in on Linux: events go to the system log (the default) or are appended
// to a file that operators choose. An event is an identifier, a type and up to 10 texts;
// both forms keep the identifier and the type in the text:
//   "event <id> type <type>: <text 1> | <text 2> | ..."
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xevlog {

// The platform status of a full log (the file's disk or quota is exhausted).
constexpr int kLogFull = 1502;

// Event types: 1 error, 2 warning, 4 information; 3 is the system's own error-report type.
// Returns the syslog priority: LOG_ERR for 1 and 3, LOG_WARNING for 2, LOG_INFO for 4,
// LOG_NOTICE for anything else.
int priorityOf(uint32_t type);

// "event <id> type <type>: s1 | s2 | s3" (just "event <id> type <type>" without texts).
// Line breaks inside the texts become blanks, so that one event is one line.
std::string formatEvent(uint32_t eventId, uint32_t type, const std::vector<std::string>& strings);

// Writes the event to the system log under `source` (opened once per process with
// LOG_PID and the LOG_DAEMON facility; the first source name stays). The system log
// reports no failure: returns 0.
int syslogReport(const char* source, uint32_t eventId, uint32_t type,
                 const std::vector<std::string>& strings);

// What syslogReport hands to the system for one event: the identifier, openlog's option
// and facility, the priority and the text. setSyslogWriter replaces the system log with
// another writer (tests see the exact call without writing to the host's log); null
// restores the system log.
typedef void (*SyslogWriter)(const char* ident, int option, int facility, int priority, const char* text);
void setSyslogWriter(SyslogWriter writer);

// Appends "<local time> <source>[<pid>]: event ..." and a line feed to the file (created
// with mode 0640). Returns 0, kLogFull when the disk or quota is full, else the errno.
int fileReport(const char* path, const char* source, uint32_t eventId, uint32_t type,
               const std::vector<std::string>& strings);

}  // namespace xevlog
