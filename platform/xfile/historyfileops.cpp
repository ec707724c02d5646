// File operations of the history road through one seam (see historyfileops.h).
#include "platform/xfile/historyfileops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/xsv/xsv.h"

// Wraps stdio and POSIX calls so that opening, reading, writing, flushing, closing, renaming,
// linking, removing and chmod each ask the installed hook first and run the real call only when it
// returns 0. Syncs pass through a second replaceable function, which the directory sync uses too.
// Both replacements are process-wide, share one mutex and can be swapped while other threads work.
// On top of these sit file identity checks, settings read from the environment and a block reader
// that fetches rows through histRead, so a read fault reaches it as well.
TRC_UNIT("historyfileops", "1.1");

namespace {
std::mutex hookMutex;
HistFileFaultHook hookFn;
// Lets the usual case, with no hook installed, skip the mutex and the copy of the function object.
std::atomic<bool> hookSet{false};
HistSyncFunction syncFn;
std::atomic<bool> syncSet{false};

// 0 when the operation may run, else the errno it fails with (errno is set too).
int injected(HistFileOp op, const char* path) {
  if (!hookSet.load(std::memory_order_acquire)) return 0;
  HistFileFaultHook hook;
  {
    std::lock_guard<std::mutex> g(hookMutex);
    // The copy is called after the lock is released, so a hook may itself use these functions or
    // install another hook without deadlocking on hookMutex.
    hook = hookFn;
  }
  // The hook can be removed between the flag test and the copy; the empty function then counts as
  // no fault.
  if (!hook) return 0;
  int err = hook(op, path ? path : "");
  if (err != 0) errno = err;
  return err;
}
// fsync(2), or the function a test put in its place.
int syncDescriptor(int fd, const char* path) {
  if (syncSet.load(std::memory_order_acquire)) {
    HistSyncFunction fn;
    {
      std::lock_guard<std::mutex> g(hookMutex);
      fn = syncFn;
    }
    if (fn) return fn(fd, path ? path : "");
  }
  return ::fsync(fd);
}
}  // namespace

const char* histFileOpName(HistFileOp op) {
  switch (op) {
    case HistFileOp::Open:
      return "open";
    case HistFileOp::Read:
      return "read";
    case HistFileOp::Write:
      return "write";
    case HistFileOp::Flush:
      return "flush";
    case HistFileOp::Sync:
      return "sync";
    case HistFileOp::Close:
      return "close";
    case HistFileOp::Rename:
      return "rename";
    case HistFileOp::Remove:
      return "remove";
    case HistFileOp::Chmod:
      return "chmod";
    case HistFileOp::Link:
      return "link";
  }
  return "unknown";
}

void histSetFaultHook(HistFileFaultHook hook) {
  std::lock_guard<std::mutex> g(hookMutex);
  hookFn = std::move(hook);
  // Set after the function is stored and under the same lock, so the flag and the function change
  // together for whoever takes the mutex.
  hookSet.store(static_cast<bool>(hookFn), std::memory_order_release);
}

void histSetSyncFunction(HistSyncFunction fn) {
  std::lock_guard<std::mutex> g(hookMutex);
  syncFn = std::move(fn);
  syncSet.store(static_cast<bool>(syncFn), std::memory_order_release);
}

FILE* histOpen(const char* path, const char* mode) {
  if (injected(HistFileOp::Open, path)) return nullptr;
  return std::fopen(path, mode);
}

FILE* histCreateExclusive(const char* path) {
  if (injected(HistFileOp::Open, path)) return nullptr;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int err = errno;
    ::close(fd);
    ::unlink(path);
    // close and unlink may overwrite errno, so the reason fdopen failed is put back for the
    // caller. The new empty file is removed, or a retry would fail with EEXIST.
    errno = err;
  }
  return f;
}

long histRead(FILE* file, void* buffer, size_t size, const char* path) {
  if (injected(HistFileOp::Read, path)) return -1;
  size_t n = std::fread(buffer, 1, size, file);
  // A short count alone is not an error: at the end of the file ferror stays clear and the smaller
  // count is returned.
  if (n < size && std::ferror(file)) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return static_cast<long>(n);
}

bool histWrite(FILE* file, const void* data, size_t size, const char* path) {
  if (injected(HistFileOp::Write, path)) return false;
  if (size == 0) return true;
  // Success can mean that the bytes are only in the stream's buffer; a full disk may show up no
  // earlier than histFlushSync or histClose.
  if (std::fwrite(data, 1, size, file) != size) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

bool histFlushSync(FILE* file, const char* path) {
  if (injected(HistFileOp::Flush, path)) return false;
  // The flush must come before the sync, because fsync covers only what the kernel already has,
  // not bytes still in the stream's buffer.
  if (std::fflush(file) != 0) return false;
  if (injected(HistFileOp::Sync, path)) return false;
  return syncDescriptor(::fileno(file), path) == 0;
}

bool histClose(FILE* file, const char* path) {
  if (!file) return true;
  int err = injected(HistFileOp::Close, path);
  // The stream is closed even when a fault is injected, so a simulated failure leaks no
  // descriptor. The injected errno is set again afterwards because fclose may change it.
  int rc = std::fclose(file);
  if (err) {
    errno = err;
    return false;
  }
  return rc == 0;
}

int histRename(const char* from, const char* to) {
  if (injected(HistFileOp::Rename, from)) return -1;
  return std::rename(from, to);
}

int histRenameNoReplace(const char* from, const char* to) {
  if (injected(HistFileOp::Rename, from)) return -1;
  // The kernel checks for the target and renames in one step. Only EINVAL and ENOSYS lead to the
  // fallback; EEXIST and other errors go straight to the caller.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the name is looked at first (its callers hold the
  // file's locks, so no other saver takes it in between).
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the target also counts as
  // existing.
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from, to);
}

int histLink(const char* from, const char* to) {
  if (injected(HistFileOp::Link, from)) return -1;
  return ::link(from, to);
}

int histRemove(const char* path) {
  if (injected(HistFileOp::Remove, path)) return -1;
  return std::remove(path);
}

int histChmod(FILE* file, mode_t mode, const char* path) {
  if (injected(HistFileOp::Chmod, path)) return -1;
  return ::fchmod(::fileno(file), mode);
}

// Passes through the replaceable sync function but not the fault hook, and reports no failure.
void histSyncDirectory(const char* path) {
  std::string dir(path ? path : "");
  size_t slash = dir.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current directory.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)syncDescriptor(fd, dir.c_str());
  ::close(fd);
}

long histReadAt(FILE* file, int64_t offset, void* buffer, size_t size, const char* path) {
  if (injected(HistFileOp::Read, path)) return -1;
  size_t done = 0;
  // pread may return less than asked, so it is repeated until the buffer is full or the file ends.
  // An error after some bytes still returns -1, not the partial count.
  while (done < size) {
    ssize_t n = ::pread(::fileno(file), static_cast<char*>(buffer) + done, size - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

bool histIdentify(FILE* file, HistFileIdentity* identity, int64_t* size) {
  const int fd = ::fileno(file);
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    *identity = HistFileIdentity{};
    identity->device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    identity->inode = sx.stx_ino;
    // The mask tells whether the file system supplied a birth time; otherwise both birth fields
    // stay 0.
    if (sx.stx_mask & STATX_BTIME) {
      identity->birthSeconds = sx.stx_btime.tv_sec;
      identity->birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    *size = static_cast<int64_t>(sx.stx_size);
    return true;
  }
  // Without statx (an old kernel, a filter): no birth time.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *identity = HistFileIdentity{};
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool histExists(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0;
}

bool histSameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (!a || !b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool histOpenInProcess(const char* path) {
  struct stat target;
  if (!path || ::stat(path, &target) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  int self = ::dirfd(dir);
  bool found = false;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opened for this scan itself.
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    // The entry's link, followed, rather than the descriptor itself: other threads may be
    // opening and closing descriptors meanwhile (an agent's RPC threads do).
    struct stat st;
    if (::fstatat(self, e->d_name, &st, 0) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

int histRetryDelayMs() {
  const char* text = SVC1_GetEnv("ZPA_HISTRETRYDELAY", nullptr);
  if (!text || !*text) return 2000;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Accepts 0 to 600000 with nothing after the digits: "250" gives 250, while "5s", "-1" and
  // "600001" give 2000. A number too large for long is clamped by strtol and fails the upper
  // bound.
  if (end == text || *end != '\0' || v < 0 || v > 600000) return 2000;
  return static_cast<int>(v);
}

void histRetrySleep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(histRetryDelayMs()));
}

const std::string& histDirectory() {
  static const std::string dir = [] {
    const char* v = SVC1_GetEnv("QVUKA_HIST_DIR", nullptr);
    return std::string(v ? v : "");
  }();
  return dir;
}

std::string histPrefixed(const char* name) {
  std::string n(name ? name : "");
  const std::string& dir = histDirectory();
  // An absolute name already says where it is: the prefix would make it a nonsense path.
  if (dir.empty() || (!n.empty() && n[0] == '/')) return n;
  return dir + '/' + n;
}

bool HistRowReader::start(FILE* file, const char* path, size_t rowLength, int64_t offset,
                          size_t expectedBytes) {
  file_ = file;
  path_ = path ? path : "";
  rowLength_ = rowLength;
  offset_ = offset;
  begin_ = end_ = 0;
  // An expected size of 1000 gives a block of 16384 bytes, 5000000 gives 1048576, and 0 (not
  // known) gives 65536.
  firstBlock_ = expectedBytes ? std::clamp(expectedBytes, kSmallestBlock, kLargestBlock) : kFirstBlock;
  std::setvbuf(file, nullptr, _IONBF, 0);
  if (offset != 0 && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return true;
}

const char* HistRowReader::next(int* status) {
  *status = 0;
  if (!file_ || rowLength_ == 0) return nullptr;
  for (;;) {
    if (end_ - begin_ >= rowLength_) {
      const char* row = block_.data() + begin_;
      begin_ += rowLength_;
      offset_ += static_cast<int64_t>(rowLength_);
      return row;
    }
    // The unread tail (part of a row) moves to the front, and the block grows while the
    // file goes on, up to its largest size.
    const size_t tail = end_ - begin_;
    // With rows of 1000 bytes, a full block of 65536 yields 65 rows and leaves 536 bytes. They
    // move to the front, the block grows to 131072 and the next read appends up to 130536 bytes
    // behind them.
    if (tail > 0 && begin_ > 0) std::memmove(block_.data(), block_.data() + begin_, tail);
    begin_ = 0;
    end_ = tail;
    size_t wanted = block_.empty() ? firstBlock_ : std::min(block_.size() * 2, kLargestBlock);
    // Room for two rows guarantees space behind a partial row; for long rows this may exceed
    // kLargestBlock.
    wanted = std::max(wanted, 2 * rowLength_);
    if (block_.size() < wanted) {
      try {
        block_.resize(wanted);
      } catch (const std::bad_alloc&) {
        // Failing to grow is fatal only when the present block cannot hold one row; otherwise
        // reading goes on with the smaller block.
        if (block_.size() < rowLength_) {
          errno = ENOMEM;
          *status = -1;
          return nullptr;
        }
      }
    }
    long n = histRead(file_, block_.data() + end_, block_.size() - end_, path_);
    if (n < 0) {
      *status = -1;
      return nullptr;
    }
    if (n == 0) return nullptr;  // the end of the file
    end_ += static_cast<size_t>(n);
  }
}

void HistRowReader::clear() {
  // Swapping with an empty vector gives the memory back, which vector::clear would not do. With
  // file_ null, next returns null with status 0 until start is called again.
  std::vector<char>().swap(block_);
  begin_ = end_ = 0;
  file_ = nullptr;
}
