// Event-log sinks on the Linux stand-in: the system log and an event file.
#include <cstring>

#include "core/qveventlog.h"
#include "platform/evlog/xevlog.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qveventsinks", "1.1");

int SyslogEventSink::write(const std::string& source, uint32_t eventId, uint32_t type,
                           const std::vector<std::string>& strings) {
  return xevlog::syslogReport(source.c_str(), eventId, type, strings);
}

int FileEventSink::write(const std::string& source, uint32_t eventId, uint32_t type,
                         const std::vector<std::string>& strings) {
  TRC_ENTRY("FileEventSink::write");
  int status = xevlog::fileReport(path_.c_str(), source.c_str(), eventId, type, strings);
  if (status == 0) return EVLOG_Success;
  if (status == xevlog::kLogFull) return EVLOG_LogFull;
  // The event log reports 7; the file's own failure is kept here.
  TRC_ERR("Event file %s could not be written - status = %d (%s)", path_.c_str(), status,
          std::strerror(status));
  return EVLOG_Failed;
}
