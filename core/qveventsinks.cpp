// Event-log sinks on the Linux stand-in: the system log and an event file.
#include "qveventlog.h"
#include "xevlog.h"

int SyslogEventSink::write(const std::string& source, uint32_t eventId, uint32_t type,
                           const std::vector<std::string>& strings) {
  return xevlog::syslogReport(source.c_str(), eventId, type, strings);
}

int FileEventSink::write(const std::string& source, uint32_t eventId, uint32_t type,
                         const std::vector<std::string>& strings) {
  int status = xevlog::fileReport(path_.c_str(), source.c_str(), eventId, type, strings);
  if (status == 0) return 0;
  return status == xevlog::kLogFull ? 6 : 7;
}
