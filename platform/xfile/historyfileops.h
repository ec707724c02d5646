// File operations of the history road (history data files, metafiles, "zpaexp.cfg"),
// all routed through one seam so that tests can make any of them fail: the processes
// run as root in tests, so permission tricks do not make rename, open or write fail.
//
// Every function keeps the C library's contract and leaves the platform error in errno.
// The retry delay of the history maintenance loops is a setting (ZPA_HISTRETRYDELAY, in
// milliseconds, default 2000) so that failing paths in tests do not cost seconds each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class HistFileOp { Open, Read, Write, Flush, Sync, Close, Rename, Remove, Chmod, Link };

const char* histFileOpName(HistFileOp op);

// A fault hook sees every operation with its path (for Rename and Link the source) and
// returns 0 to let it run, or an errno value that the operation then fails with.
using HistFileFaultHook = std::function<int(HistFileOp op, const char* path)>;
// Installs a hook (an empty function removes it). Meant for tests.
void histSetFaultHook(HistFileFaultHook hook);

// The fsync(2) behind histFlushSync and histSyncDirectory, given the descriptor and the
// path it was opened by: 0, or -1 with errno. Tests replace it to see which files are made
// durable and when, or to make a sync fail; an empty function restores fsync.
using HistSyncFunction = std::function<int(int fd, const char* path)>;
void histSetSyncFunction(HistSyncFunction fn);

// fopen; null with errno on failure.
FILE* histOpen(const char* path, const char* mode);
// Creates `path` exclusively (O_CREAT|O_EXCL, mode 0666 less the umask) and returns it
// opened "wb"; null with errno on failure.
FILE* histCreateExclusive(const char* path);
// Reads up to `size` bytes; returns the count read (short only at the end of the file),
// or -1 with errno on a read error.
long histRead(FILE* file, void* buffer, size_t size, const char* path);
// Writes all `size` bytes; false with errno on a short write.
bool histWrite(FILE* file, const void* data, size_t size, const char* path);
// fflush and fsync; false with errno when either fails.
bool histFlushSync(FILE* file, const char* path);
// fclose; false with errno when it fails (the stream is closed in every case).
bool histClose(FILE* file, const char* path);
// rename(2) and remove(3); 0, or -1 with errno.
int histRename(const char* from, const char* to);
// rename(2) that never replaces: fails with EEXIST when `to` exists (a Rename for the
// fault hook); 0, or -1 with errno.
int histRenameNoReplace(const char* from, const char* to);
// link(2): gives the file `from` the further name `to`, which must not exist; 0, or -1
// with errno (EEXIST when `to` exists).
int histLink(const char* from, const char* to);
int histRemove(const char* path);
// fchmod of an open stream; 0, or -1 with errno.
int histChmod(FILE* file, mode_t mode, const char* path);
// fsync of the directory that holds `path` so that a rename in it is durable; best effort.
void histSyncDirectory(const char* path);

// Reads up to `size` bytes at byte `offset` of the open stream's file (pread: the stream's
// position and buffer are left alone); the count read, or -1 with errno.
long histReadAt(FILE* file, int64_t offset, void* buffer, size_t size, const char* path);

// What tells one file from another that later takes its name: device, inode and, where
// the file system keeps it, the time the inode was made (an inode number can be reused).
struct HistFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birthSeconds = 0;  // 0 with birthNanoseconds 0 when not known
  uint32_t birthNanoseconds = 0;
  bool operator==(const HistFileIdentity&) const = default;
};
// The identity and the size of the open stream's file; false with errno.
bool histIdentify(FILE* file, HistFileIdentity* identity, int64_t* size);

// True when `path` exists (stat succeeds).
bool histExists(const char* path);
// True when the two names denote the same file (same device and inode).
bool histSameFile(const char* a, const char* b);
// True when this process holds `path` open on some descriptor (scan of /proc/self/fd).
bool histOpenInProcess(const char* path);

// Delay between the attempts of the maintenance retry loops, in milliseconds.
int histRetryDelayMs();
void histRetrySleep();

// The history directory: QVUKA_HIST_DIR as read the first time this is called in the
// process ("" when unset).
const std::string& histDirectory();
// The name with the history directory and '/' in front; names are kept as given when
// the directory is unset or the name is absolute.
std::string histPrefixed(const char* name);

// RAII owner of a stdio stream; close() reports the result, release() hands the stream
// over to the caller.
class HistFile {
 public:
  HistFile() = default;
  HistFile(FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  ~HistFile() {
    if (file_) histClose(file_, path_.c_str());
  }
  HistFile(const HistFile&) = delete;
  HistFile& operator=(const HistFile&) = delete;
  HistFile(HistFile&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
    other.file_ = nullptr;
  }
  HistFile& operator=(HistFile&& other) noexcept {
    if (this != &other) {
      if (file_) histClose(file_, path_.c_str());
      file_ = other.file_;
      path_ = std::move(other.path_);
      other.file_ = nullptr;
    }
    return *this;
  }
  explicit operator bool() const { return file_ != nullptr; }
  FILE* get() const { return file_; }
  const char* path() const { return path_.c_str(); }
  FILE* release() {
    FILE* f = file_;
    file_ = nullptr;
    return f;
  }
  // Closes the stream; false with errno when the close failed.
  bool close() {
    FILE* f = file_;
    file_ = nullptr;
    return f ? histClose(f, path_.c_str()) : true;
  }

 private:
  FILE* file_ = nullptr;
  std::string path_;
};

// Reads the fixed-length rows of a history file in large blocks, one read for many rows
// instead of one per row. The reads go through histRead (and its fault hook).
class HistRowReader {
 public:
  // Starts at byte `offset` of `file` (positions the stream there); false with errno when
  // the stream cannot be positioned. The stream must not have been read or positioned yet
  // (its own buffer is switched off: the blocks are read straight into the reader's).
  // `path` names the file in the seam and must outlive the reading. `expectedBytes`, when
  // known, sizes the first block (more blocks follow as needed, each larger).
  bool start(FILE* file, const char* path, size_t rowLength, int64_t offset = 0, size_t expectedBytes = 0);
  // The next whole row (valid until the next call), or null: at the end of the file
  // (*status 0; a partial row left at the end is not handed out, see partialBytes) or on a
  // read error (*status -1, errno set).
  const char* next(int* status);
  // The byte offset just past the last row handed out.
  int64_t offset() const { return offset_; }
  // At the end of the file: the bytes of an incomplete row after the last whole one.
  size_t partialBytes() const { return end_ - begin_; }
  // Frees the block.
  void clear();

 private:
  static constexpr size_t kSmallestBlock = 16 * 1024;
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kLargestBlock = 1024 * 1024;
  size_t firstBlock_ = kFirstBlock;
  FILE* file_ = nullptr;
  const char* path_ = "";
  size_t rowLength_ = 0;
  int64_t offset_ = 0;
  std::vector<char> block_;
  size_t begin_ = 0;  // the unread bytes of the block are [begin_, end_)
  size_t end_ = 0;
};
