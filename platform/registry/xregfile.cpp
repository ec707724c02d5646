// Registry store: reading the file, and rewriting it atomically under its lock.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry/xregistry.h"
#include "platform/registry/xregstore.h"

namespace xreg {

namespace {

// Reads the store file into memory and replaces it as a whole when something changes. changeStore
// takes the process mutex, then the lock on the side file, loads the store, runs the callback and
// renames a finished temporary file over the old one. loadStore takes no lock itself: because of
// the rename, a reader that opens the path gets either the old file or the new one. Descriptors
// are closed on every return path, which also releases the file lock.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

int statusOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    default:
      return kIoError;
  }
}

// "/etc/zpa/registry.conf" gives "/etc/zpa", "/a" gives "/" and a bare file name gives ".".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Threads of this process take it before the file lock.
std::mutex g_processLock;

}  // namespace

int loadStore(const std::string& path, Store* store) {
  store->sections.clear();
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file counts as an empty store, which lets the first change create it.
  if (file.fd < 0) return errno == ENOENT ? kOk : statusOf(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kIoError;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  int badLine = 0;
  int rc = parseStore(text, store, &badLine);
  if (rc != kOk) std::fprintf(stderr, "Registry store %s: line %d is malformed\n", path.c_str(), badLine);
  return rc;
}

int changeStore(const std::string& path, const std::function<int(Store&)>& change) {
  std::lock_guard<std::mutex> processGuard(g_processLock);
  std::string lockPath = path + ".lock";
  // The store itself cannot serve as the lock, since each rename puts a different file in its
  // place.
  FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return statusOf(errno);
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return kIoError;
  }
  // Loaded only after the lock is held, so the callback builds on the latest change of other
  // processes.
  Store store;
  int rc = loadStore(path, &store);
  if (rc != kOk) return rc;
  rc = change(store);
  if (rc != kOk) return rc;

  std::string temp = path + ".XXXXXX";
  FileDescriptor out(mkstemp(temp.data()));  // mode 0600
  if (out.fd < 0) return statusOf(errno);
  // The contents are flushed before the rename, so that a crash cannot leave the store's name on
  // incomplete data.
  bool ok = fchmod(out.fd, 0600) == 0 && writeAll(out.fd, writeStore(store)) && fsync(out.fd) == 0;
  // Saved at once because unlink may overwrite errno.
  int err = errno;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(temp.c_str());
    return statusOf(err);
  }
  // The rename itself is durable once the directory is flushed.
  FileDescriptor dir(open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync(dir.fd);
  return kOk;
}

}  // namespace xreg
