// Claims of history files and progress keys among the threads of this process, and of
// history files among the processes that share them.
#include "client/exportclaim.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/xsv/xsv.h"

TRC_UNIT("exportclaim", "1.1");

namespace {
struct Holder {
  std::thread::id thread;
  int count = 0;
  int lockFd = -1;  // the flock of the name's lock file, held while the name is claimed
};
struct ClaimTable {
  std::mutex mutex;
  std::map<std::string, Holder> names;
};
// Never freed: an export thread may still release its claim while the process exits.
ClaimTable& claims() {
  static auto* table = new ClaimTable;
  return *table;
}

void releaseLocked(ClaimTable& table, const std::string& name) {
  auto it = table.names.find(name);
  if (it == table.names.end() || --it->second.count > 0) return;
  if (it->second.lockFd >= 0) ::close(it->second.lockFd);  // lets the flock go
  table.names.erase(it);
}

// Takes the lock file's flock without waiting: its descriptor; -1 with *taken false when
// another process holds it; -1 with *taken true when the file cannot be used (the claim
// then keeps out this process's threads only, as before there were lock files).
int lockAgainstOtherProcesses(const std::string& lockFile, bool* taken) {
  TRC_ENTRY("lockAgainstOtherProcesses");
  *taken = true;
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    TRC_ERR("Unable to open lock file %s, errno %d; other processes are not kept out", lockFile.c_str(),
            errno);
    return -1;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      *taken = false;
    } else {
      TRC_ERR("Unable to lock %s, errno %d; other processes are not kept out", lockFile.c_str(), err);
    }
    return -1;
  }
  return fd;
}
}  // namespace

ExportClaim::~ExportClaim() {
  ClaimTable& table = claims();
  std::lock_guard<std::mutex> g(table.mutex);
  for (const std::string& name : held_) releaseLocked(table, name);
}

bool ExportClaim::take(const std::vector<ClaimName>& names, std::string* busy) {
  ClaimTable& table = claims();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(table.mutex);
  const size_t first = held_.size();
  auto refuse = [&](const std::string& why) {
    if (busy) *busy = why;
    for (size_t i = first; i < held_.size(); ++i) releaseLocked(table, held_[i]);
    held_.resize(first);
    return false;
  };
  for (const ClaimName& name : names) {
    if (name.key.empty()) continue;
    auto it = table.names.find(name.key);
    if (it != table.names.end() && it->second.thread != self) return refuse(name.key + " in this process");
    int lockFd = -1;
    if (it == table.names.end() && !name.lockFile.empty()) {
      bool taken = true;
      lockFd = lockAgainstOtherProcesses(name.lockFile, &taken);
      if (!taken) return refuse(name.key + " in another process");
    }
    Holder& holder = table.names[name.key];
    holder.thread = self;
    if (lockFd >= 0) holder.lockFd = lockFd;
    ++holder.count;
    held_.push_back(name.key);
  }
  return true;
}

ClaimName historyFileClaim(const std::string& path) {
  if (path.empty()) return {};
  // Two spellings of one file are one claim.
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ignored);
  const std::string file = resolved.empty() ? path : resolved.string();
  return {"history file " + file, file + ".lock"};
}

ClaimName progressClaim(const char* objectName) {
  return {objectName && *objectName ? std::string("table ") + objectName : std::string(), {}};
}
