// Event-log stand-in: system log and event file.
#include "platform/evlog/xevlog.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace xevlog {

// Turns an event into one line of text and delivers it either through a syslog writer or by
// appending it to a file. Both reporters take the text from formatEvent, while the priority from
// priorityOf goes only to the syslog writer. That writer is a process-wide atomic pointer which
// may be swapped while other threads report; when it is null, systemLog is used and opens the log
// on its first call.
int priorityOf(uint32_t type) {
  switch (type) {
    case 1:
    case 3:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    case 4:
      return LOG_INFO;
    default:
      return LOG_NOTICE;
  }
}

std::string formatEvent(uint32_t eventId, uint32_t type, const std::vector<std::string>& strings) {
  std::string text = "event " + std::to_string(eventId) + " type " + std::to_string(type);
  for (size_t i = 0; i < strings.size(); ++i) {
    // Event 7 of type 2 with the texts a and b becomes "event 7 type 2: a | b".
    text += i == 0 ? ": " : " | ";
    for (char ch : strings[i]) text += (ch == '\n' || ch == '\r') ? ' ' : ch;
  }
  return text;
}

namespace {
std::once_flag g_openOnce;
std::string g_ident;  // openlog keeps the pointer: it must live as long as the process
std::atomic<SyslogWriter> g_writer{nullptr};

void systemLog(const char* ident, int option, int facility, int priority, const char* text) {
  std::call_once(g_openOnce, [ident, option, facility] {
    g_ident = ident ? ident : "";
    openlog(g_ident.c_str(), option, facility);
  });
  // The text is passed as an argument, not as the format, because event texts may contain percent
  // signs.
  syslog(priority, "%s", text);
}
}  // namespace

void setSyslogWriter(SyslogWriter writer) {
  g_writer.store(writer);
}

int syslogReport(const char* source, uint32_t eventId, uint32_t type,
                 const std::vector<std::string>& strings) {
  std::string text = formatEvent(eventId, type, strings);
  // Loaded once into a local, so a concurrent reset to null cannot slip in between the test and
  // the call.
  SyslogWriter writer = g_writer.load();
  (writer ? writer : systemLog)(source ? source : "", LOG_PID, LOG_DAEMON, priorityOf(type), text.c_str());
  return 0;
}

namespace {
// Closes a descriptor on scope exit.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

int fileReport(const char* path, const char* source, uint32_t eventId, uint32_t type,
               const std::vector<std::string>& strings) {
  if (!path || !*path) return EINVAL;
  FileDescriptor file{open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640)};
  if (file.fd < 0) return errno;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "?";
  // If the local time cannot be determined, the stamp stays "?" and the event is still written.
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + (source ? source : "") + "[" + std::to_string(getpid()) +
                     "]: " + formatEvent(eventId, type, strings) + "\n";
  // One write per event keeps concurrent writers' lines whole.
  size_t done = 0;
  // A short write continues from the first unwritten byte.
  while (done < line.size()) {
    ssize_t n = write(file.fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) ? kLogFull : errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace xevlog
