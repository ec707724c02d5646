// Private temporary files for request rows.
#include "server/rpctempfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/qvexporterbase.h"
#include "platform/xsv/xsv.h"

// Creates row files in a per-user directory and clears out those whose process has gone. Creation
// checks the directory, then builds a name from the cleaned object name, a time stamp and the
// process id. Cleanup reads that id back from the name, so the name pattern and pidOfFile must
// change together. Both paths get the directory from rpcTempDirectory.
TRC_UNIT("rpctemp", "1.1");

namespace {

// 0 when the directory exists (or was made) as a private directory of this user.
int ensurePrivateDirectory(const std::string& dir) {
  TRC_ENTRY("ensurePrivateDirectory");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test. An existing
  // directory must pass the same checks as a new one: mode 0750 leaves 050 under the 077 mask and
  // is refused.
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    TRC_ERR("Temporary directory %s is not a private directory of this user", dir.c_str());
    return EPERM;
  }
  return 0;
}

// The pid in "<name>.<pid>.<random>", or 0.
long pidOfFile(const char* name) {
  const char* last = std::strrchr(name, '.');
  if (!last || last == name) return 0;
  const char* p = last - 1;
  while (p > name && *p >= '0' && *p <= '9') --p;
  if (*p != '.' || p + 1 == last) return 0;
  return std::strtol(p + 1, nullptr, 10);
}

}  // namespace

std::string sanitizeObjectName(const char* objectName) {
  std::string out;
  // At most 64 bytes are kept and a null name counts as empty. Replacement goes byte by byte:
  // "../a" becomes "_._a", since a dot is refused only in first place.
  for (const char* p = objectName ? objectName : ""; *p && out.size() < 64; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || (c == '.' && !out.empty());
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out[0] == '.') out.insert(0, "object");
  return out;
}

std::string rpcTempDirectory() {
  const char* temp = SVC1_GetEnv("TEMP", nullptr);
  std::string dir = temp && *temp ? temp : ".";
  if (dir.back() != '/') dir += '/';
  // The effective user id matches the owner check. With TEMP set to "/tmp" and user 1000 this
  // gives "/tmp/zpaxtmp.1000".
  return dir + "zpaxtmp." + std::to_string(::geteuid());
}

RpcTempFile createRpcTempFile(const char* objectName) {
  TRC_ENTRY("createRpcTempFile");
  RpcTempFile file;
  const std::string dir = rpcTempDirectory();
  if (int e = ensurePrivateDirectory(dir)) {
    file.error = e;
    return file;
  }
  char stamp[17] = {};
  QVExporterBase::genTimestamp(0, 0, 0, 0, stamp);
  std::string pattern =
      dir + "/" + sanitizeObjectName(objectName) + stamp + "." + std::to_string(::getpid()) + ".XXXXXX";
  // mkostemp creates with O_CREAT|O_EXCL and mode 0600: a link planted under the name makes
  // it fail instead of being followed.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    file.error = errno;
    TRC_ERR("Temporary file in %s not created: %s", dir.c_str(), std::strerror(errno));
    return file;
  }
  file.fd = fd;
  // mkostemp has replaced the X characters in place, so pattern now holds the real name. The
  // descriptor stays open and passes to the caller, as RpcTempFile does not close it.
  file.path = pattern;
  return file;
}

int removeStaleRpcTempFiles() {
  TRC_ENTRY("removeStaleRpcTempFiles");
  const std::string dir = rpcTempDirectory();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long pid = pidOfFile(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the process gone; EPERM, for example,
    // means it exists under another user. A reused process id merely keeps the file for now.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // that process still runs
    std::string path = dir + "/" + e->d_name;
    struct stat fs {};
    if (::lstat(path.c_str(), &fs) == 0 && S_ISREG(fs.st_mode) && ::unlink(path.c_str()) == 0) {
      TRC(TRC_STATE, "Removed temp file %s left by process %ld", path.c_str(), pid);
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}
