// The export-status file manager (see exportconfig.h).
#include "engine/exportconfig.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/xfile/historyfileops.h"
#include "platform/xsv/xsv.h"

// Keeps typed, keyed export-status records in memory and mirrors them to one file that several
// processes may share. Changes go into both the record list and a queue of unsaved changes; a save
// merges that queue over the current file contents, writes a temporary file and renames it over
// the old one. Loading also pairs the two history record types, creating or updating whichever is
// absent or older. A mutex guards the memory state and a separate lock file guards the disk, where
// it also counts rewrites so that an unchanged file need not be read again. A process-wide
// instance is created, used and destroyed under a shared mutex.
TRC_UNIT("exportconfig", "1.1");

namespace {
constexpr const char* kConfigFileName = "zpaexp.cfg";
// Larger files are not export-status files; refuse them before reading them whole.
constexpr long kMaxConfigFileSize = 64L * 1024 * 1024;

// With no history directory set, the bare file name is returned, so the file is then looked up in
// the current working directory.
std::string defaultConfigPath() {
  const std::string& dir = histDirectory();
  if (dir.empty()) return kConfigFileName;
  return dir + '/' + kConfigFileName;
}

// Keys are stored cut to 67 characters, so a longer key names the record of its first 67.
bool sameKey(const QVConfigRecord& r, int type, const char* key) {
  return r.type == static_cast<uint32_t>(type) && std::strncmp(r.key, key, kConfigKeySize - 1) == 0;
}

// The length is cut to kConfigDataSize so the copy cannot run past the data field. Callers pass
// their input through validInput first, which has already refused longer data and null pointers.
QVConfigRecord makeRecord(int type, const char* key, const void* data, int length, uint32_t startCount = 0) {
  QVConfigRecord r;
  r.startCount = startCount;
  r.type = static_cast<uint32_t>(type);
  std::strncpy(r.key, key, kConfigKeySize - 1);
  int n = std::min(length, kConfigDataSize);
  r.dataLength = static_cast<uint32_t>(n);
  std::memcpy(r.data, data, static_cast<size_t>(n));
  return r;
}

// The 16-character start time of a record's data, NUL-terminated.
void startTimeOf(const QVConfigRecord& r, char out[17]) {
  std::memset(out, 0, 17);
  if (r.type == HISTORYCONFIG1) {
    std::memcpy(out, r.data, std::min<size_t>(16, r.dataLength));
  } else {
    QVConfigType2 t2 = decodeConfigType2(r.data, static_cast<int>(r.dataLength));
    std::memcpy(out, t2.startTime, 16);
  }
  out[strnlen(out, 16)] = '\0';
}

// Shared by all managers in the process. The process id alone would give two managers the same
// temporary name; the counter keeps the names apart.
std::atomic<unsigned> tempCounter{0};

// Least significant byte first, whatever the byte order of the machine, so the count in the lock
// file reads the same everywhere. Bytes 02 01 followed by six zeros give 1 * 256 + 2 = 258.
uint64_t readLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The inverse of readLE64: 258 is stored as 02 01 and six zeros.
void writeLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

// Device and inode reveal a file replaced by rename, while size and the two times reveal one
// edited in place. The change time also catches an edit whose modification time was set back
// afterwards.
bool QVExporterConfiguration::DiskView::matches(const struct stat& st) const {
  return known && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
         sameTime(st.st_mtim, modified) && sameTime(st.st_ctim, changed);
}

// The count must be the lock file's value that belongs to this state of the file, because
// fileUnchangedSinceSeen compares both.
void QVExporterConfiguration::DiskView::take(const struct stat& st, uint64_t count) {
  known = true;
  device = st.st_dev;
  inode = st.st_ino;
  size = st.st_size;
  modified = st.st_mtim;
  changed = st.st_ctim;
  rewrites = count;
}

// Gives a useful answer only between lockFile and unlockFile, since lockRewrites is read from the
// lock file on locking and unlockFile clears lockCounted. If this manager last saw count 5 and
// another one rewrote the file, the next lock reads 6 and the file is read again. Any doubt, such
// as a failed stat, counts as changed.
bool QVExporterConfiguration::fileUnchangedSinceSeen() const {
  struct stat st;
  return lockCounted && onDisk.known && onDisk.rewrites == lockRewrites && ::stat(path.c_str(), &st) == 0 &&
         onDisk.matches(st);
}

// Runs after the rename and while the file lock is held, so that no other cooperating writer can
// change the count between reading and writing it.
void QVExporterConfiguration::countRewrite() {
  // The lock file counts the rewrites of every manager that shares the file, so that each
  // can tell whether the file is still the one it last saw.
  onDisk.known = false;
  if (!lockCounted) return;
  unsigned char count[8];
  writeLE64(count, lockRewrites + 1);
  // The path is examined after the rename, so the identity taken is that of the new file and not
  // of the one it replaced.
  struct stat st;
  if (::pwrite(fileLockFd, count, sizeof count, 0) != static_cast<ssize_t>(sizeof count) ||
      ::stat(path.c_str(), &st) != 0)
    return;
  ++lockRewrites;
  onDisk.take(st, lockRewrites);
}

QVExporterConfiguration::QVExporterConfiguration() : QVExporterConfiguration(defaultConfigPath()) {}

// A failed load does not throw: the status is kept in initStatus, and locateConfigRecord tries the
// load again while it is not a success.
QVExporterConfiguration::QVExporterConfiguration(const std::string& filePath)
    : path(filePath), lockPath(filePath + ".lock") {
  TRC_ENTRY("QVExporterConfiguration");
  TRC(TRC_STATE, "Using configuration file:\"%s\".", path.c_str());
  std::lock_guard<QVLock> g(lock);
  initStatus = initConfigCacheLocked();
}

QVExporterConfiguration::~QVExporterConfiguration() {
  if (fileLockFd >= 0) ::close(fileLockFd);
}

// Nested calls only raise the depth, so a save made during initialization works under the lock
// already held. The lock sits on its own file because each rewrite replaces the configuration
// file, and a lock on the old inode would not hold back a process that opens the new one. flock is
// advisory: it restrains only programs that also take it.
bool QVExporterConfiguration::lockFile() {
  TRC_ENTRY("lockFile");
  // The depth rises even when the open or the lock below fails, so each call needs a matching
  // unlockFile whatever it returned.
  if (fileLockDepth++ > 0) return true;
  fileLockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fileLockFd < 0) {
    TRC_ERR("Unable to open lock file %s, errno %d; continuing without it", lockPath.c_str(), errno);
    return false;
  }
  while (::flock(fileLockFd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
    if (errno == EINTR) continue;
    TRC_ERR("Unable to lock %s, errno %d; continuing without it", lockPath.c_str(), errno);
    ::close(fileLockFd);
    fileLockFd = -1;
    return false;
  }
  // The count is read only once the lock is held, as another process could be rewriting it before
  // that. If it cannot be read, lockCounted is false and the file is read afresh each time instead
  // of being compared.
  unsigned char count[8] = {};
  ssize_t n = ::pread(fileLockFd, count, sizeof count, 0);
  // A lock file without a whole count (new, or from a writer that did not count) counts 0;
  // the next rewrite writes one.
  lockCounted = n >= 0;
  lockRewrites = n == static_cast<ssize_t>(sizeof count) ? readLE64(count) : 0;
  return true;
}

// Only the outermost call releases the lock. lockCounted is cleared because the count in memory
// may be outdated as soon as others can write.
void QVExporterConfiguration::unlockFile() {
  if (fileLockDepth == 0 || --fileLockDepth > 0) return;
  lockCounted = false;
  if (fileLockFd >= 0) {
    ::flock(fileLockFd, LOCK_UN);
    ::close(fileLockFd);
    fileLockFd = -1;
  }
}

// The caller holds the mutex. The file lock covers the whole sequence of open, create, load and
// reconcile, so two processes starting together cannot both find the file missing and overwrite
// each other's first records.
int QVExporterConfiguration::initConfigCacheLocked() {
  TRC_ENTRY("initConfigCache");
  int status = QVX_Success;
  lockFile();
  HistFile f = openConfigFile();
  if (!f) {
    // Relies on openConfigFile handing errno on unchanged, which traceOpenFailure sees to by
    // restoring it after tracing.
    if (errno == ENOENT) {
      TRC(TRC_STATE, "Config file not present, creating one now.");
      // An empty record list produces a file with just a header, which the load below then reads
      // as holding no records.
      status = saveConfigFile(std::vector<QVConfigRecord>());
    } else {
      // Only a missing file is created: any other failure leaves the file alone.
      status = QVX_ConfigFileOpenError;
    }
  } else {
    closeConfigFile(f);
  }
  // Reconciling works on the loaded list and may save it, so it runs only after a load that
  // succeeded.
  if (status == QVX_Success) status = loadConfiguration();
  if (status == QVX_Success) status = reconcileConfiguration();
  unlockFile();
  return status;
}

namespace {
// Traces a failed open of `name`, keeping errno for the caller.
void traceOpenFailure(const std::string& name) {
  TRC_ENTRY("openConfigFile");
  // Taken before any trace call, since tracing may itself change errno.
  int err = errno;
  TRC_ERR("Unable to open Configuration File %s", name.c_str());
  TRC(TRC_STATE, "errno %d", err);
  errno = err;
}
}  // namespace

HistFile QVExporterConfiguration::openConfigFile() {
  HistFile f(histOpen(path.c_str(), "rb"), path);
  if (!f) traceOpenFailure(path);
  return f;
}

// The exclusive create fails if the name exists, so another writer's temporary file is not
// overwritten. It lies in the same directory because a rename cannot cross file systems. tempPath
// is set only on success.
HistFile QVExporterConfiguration::createConfigTemporary(std::string* tempPath) {
  // A rewrite goes to a fresh file beside the old one (renamed over it when complete).
  std::string name =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(tempCounter.fetch_add(1));
  HistFile f(histCreateExclusive(name.c_str()), name);
  if (!f) {
    traceOpenFailure(name);
    return f;
  }
  *tempPath = name;
  return f;
}

int QVExporterConfiguration::closeConfigFile(HistFile& file) {
  TRC_ENTRY("closeConfigFile");
  // Copied before the close so that the trace can still name the file whatever state the handle is
  // left in.
  const std::string name = file.path();
  if (file.close()) return QVX_Success;
  TRC_ERR("Error %d closing config file %s!", errno, name.c_str());
  return QVX_ConfigFileIOError;
}

// Checks only that enough bytes are there for a header; its contents are not examined here.
int QVExporterConfiguration::readConfigHeader(const std::string& bytes) {
  TRC_ENTRY("readConfigHeader");
  return bytes.size() < static_cast<size_t>(kConfigHeaderSize) ? QVX_ConfigFileIOError : QVX_Success;
}

// Bad records are traced and passed over until a good one or the end is found, so one damaged
// record does not hide those after it. The position in `at` is carried from call to call.
int QVExporterConfiguration::readConfigRecord(const std::string& bytes, size_t* at, QVConfigRecord* out) {
  TRC_ENTRY("readConfigRecord");
  for (;;) {
    QVConfigImage::Entry entry;
    std::string trailer;
    int status = nextConfigRecord(bytes, at, &entry, &trailer);
    if (status == QVX_ConfigFileIOError) {
      // Typically what an interrupted writer left: the records before it are sound.
      TRC_ERR("Dropping trailing fragment of %s: %s", path.c_str(), trailer.c_str());
      return status;
    }
    if (status != QVX_Success) return status;
    if (entry.error) {
      TRC_ERR("Skipping bad config record at offset %ld of %s: %s", entry.offset, path.c_str(), entry.error);
      continue;
    }
    TRC(TRC_DETAIL, "Found record length of %d for read.", kConfigRecordSize - 4);
    *out = entry.record;
    return QVX_Success;
  }
}

// Appends to out, which both callers pass empty. The file lock should be held, so that the bytes,
// the file identity and the rewrite count all describe one state. `missing` lets a save tell a
// vanished file from one that exists but cannot be read.
int QVExporterConfiguration::readConfigFile(std::vector<QVConfigRecord>& out, bool* missing) {
  TRC_ENTRY("readConfigFile");
  *missing = false;
  onDisk.known = false;
  HistFile f = openConfigFile();
  if (!f) {
    *missing = errno == ENOENT;
    return QVX_ConfigFileOpenError;
  }
  struct stat st;
  // Identity comes from the open handle, not the path, and before the first read. A change made in
  // place while reading then shows up as a mismatch later instead of being recorded as already
  // seen.
  const bool identified = ::fstat(::fileno(f.get()), &st) == 0;
  std::string bytes;
  char chunk[8192];
  for (;;) {
    long n = histRead(f.get(), chunk, sizeof chunk, path.c_str());
    if (n < 0) {
      TRC_ERR("Error %d reading config file %s!", errno, path.c_str());
      return QVX_ConfigFileIOError;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so memory use exceeds the limit by at most one chunk of 8192
    // bytes, even if the file grows while being read.
    if (static_cast<long>(bytes.size()) > kMaxConfigFileSize) {
      TRC_ERR("Config file %s is larger than %ld bytes, not loaded", path.c_str(), kMaxConfigFileSize);
      return QVX_ConfigFileIOError;
    }
  }
  closeConfigFile(f);
  // Read whole under the lock: a save may skip reading it again while it stays this file.
  if (identified && lockCounted) onDisk.take(st, lockRewrites);
  if (readConfigHeader(bytes) != QVX_Success) {
    // Shorter than a header: it holds no record, so it is taken as empty and the next
    // save writes it whole (refusing it would block every later save).
    TRC_ERR("Config file %s has no complete header (%zu bytes), taken as empty", path.c_str(), bytes.size());
    return QVX_Success;
  }
  size_t at = kConfigHeaderSize;
  QVConfigRecord r;
  // The end of the file and a dropped trailing fragment both end a sound load.
  while (readConfigRecord(bytes, &at, &r) == QVX_Success) {
    // Records with an empty key or no data are left out of the list, so they also disappear from
    // the file at the next save.
    if (r.key[0] == '\0' || r.dataLength == 0) continue;
    // The first record of a type and key wins here. This keeps each pair unique in the list, which
    // indexOf and the reconcile walk depend on.
    bool dup = std::any_of(out.begin(), out.end(), [&](const QVConfigRecord& o) {
      return sameKey(o, static_cast<int>(r.type), r.key);
    });
    if (dup) {
      TRC(TRC_STATE, "Duplicate key %s, type %d found, ignoring save request", r.key, r.type);
      continue;
    }
    out.push_back(r);
  }
  return QVX_Success;
}

// Replaces the list only after a complete read, so a failed read leaves the records in memory as
// they were. The caller holds the mutex.
int QVExporterConfiguration::loadConfiguration() {
  TRC_ENTRY("loadConfiguration");
  std::vector<QVConfigRecord> loaded;
  bool missing = false;
  int status;
  try {
    status = readConfigFile(loaded, &missing);
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate read buffer!");
    return QVX_NoMemory;
  }
  if (status != QVX_Success) return status;
  if (TRC_ON(TRC_DETAIL))
    for (const auto& r : loaded) printConfigRecord(&r);
  // The records read are the file's, not changes of this process.
  list = std::move(loaded);
  // Changes made while the file could not be loaded stay in force until they are saved.
  try {
    // Replayed in the order they were made, each removing the record it supersedes. If a key was
    // changed to X and then to Y, X is put in first and Y takes its place.
    for (const auto& change : pending) {
      int at = indexOf(static_cast<int>(change.type), change.key);
      if (at >= 0) list.erase(list.begin() + at);
      list.push_back(change);
    }
  } catch (const std::bad_alloc&) {
    return QVX_NoMemory;
  }
  return QVX_Success;
}

int QVExporterConfiguration::writeConfigHeader(HistFile& file, uint32_t recordCount) {
  TRC_ENTRY("writeConfigHeader");
  unsigned char header[kConfigHeaderSize];
  encodeConfigHeader(recordCount, header);
  if (histWrite(file.get(), header, sizeof header, file.path())) return QVX_Success;
  TRC_ERR("Error %d writing config header record, file %s!", errno, path.c_str());
  return QVX_ConfigFileIOError;
}

int QVExporterConfiguration::writeConfigRecord(HistFile& file, const QVConfigRecord& record) {
  TRC_ENTRY("writeConfigRecord");
  unsigned char image[kConfigRecordSize];
  encodeConfigRecord(record, image);
  TRC(TRC_DETAIL, "Using record length of %d for %s", kConfigRecordSize, record.key);
  if (histWrite(file.get(), image, sizeof image, file.path())) return QVX_Success;
  TRC_ERR("Error %d writing config record %s, file %s!", errno, record.key, path.c_str());
  return QVX_ConfigFileIOError;
}

// Callers hold the file lock. The new contents are written and synced under a temporary name
// before the rename, so readers of the path see either the complete old file or the complete new
// one.
int QVExporterConfiguration::saveConfigFile(const std::vector<QVConfigRecord>& records) {
  TRC_ENTRY("saveConfigFile");
  std::string temp;
  HistFile f = createConfigTemporary(&temp);
  if (!f) return QVX_ConfigFileOpenError;
  // A rewrite that fails leaves the old file as it was and no temporary file.
  auto abandon = [&](int status) {
    f.close();
    histRemove(temp.c_str());
    return status;
  };
  int status = writeConfigHeader(f, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; status == QVX_Success && i < records.size(); ++i)
    status = writeConfigRecord(f, records[i]);
  if (status != QVX_Success) return abandon(status);
  struct stat old;
  // The rename would otherwise give the file the permissions of the new temporary file. On a first
  // save there is no old file, and the mode from creation stays.
  if (::stat(path.c_str(), &old) == 0) histChmod(f.get(), old.st_mode & 07777, temp.c_str());
  // The data must reach the disk before the rename: otherwise a crash could leave the final name
  // pointing at a file whose contents were never written.
  if (!histFlushSync(f.get(), temp.c_str())) {
    TRC_ERR("Error %d flushing config file %s!", errno, temp.c_str());
    return abandon(QVX_ConfigFileIOError);
  }
  if (closeConfigFile(f) != QVX_Success) return abandon(QVX_ConfigFileIOError);
  if (histRename(temp.c_str(), path.c_str()) != 0) {
    TRC_ERR("Error %d renaming %s to %s!", errno, temp.c_str(), path.c_str());
    histRemove(temp.c_str());
    return QVX_ConfigFileIOError;
  }
  // The rename itself lives in the directory, so that is synced too. Only then is the rewrite
  // counted and the new file recorded as seen.
  histSyncDirectory(path.c_str());
  countRewrite();
  return QVX_Success;
}

// A trial run: it writes a file as large as the next save would need with one record more, then
// removes it. With 3 records in the list it writes the header and 4 record lengths. No space is
// reserved, so a later save can still fail.
int QVExporterConfiguration::checkRoomForSave() {
  TRC_ENTRY("checkRoomForSave");
  size_t records = 0;
  {
    // The mutex is held just for the size, so the slow disk writes below do not block other users
    // of the records.
    std::lock_guard<QVLock> g(lock);
    records = list.size() + 1;
  }
  const std::string name =
      path + ".room." + std::to_string(::getpid()) + "." + std::to_string(tempCounter.fetch_add(1));
  HistFile f(histCreateExclusive(name.c_str()), name);
  if (!f) {
    traceOpenFailure(name);
    return QVX_ConfigFileOpenError;
  }
  const std::vector<char> image(kConfigHeaderSize + records * kConfigRecordSize, '\0');
  bool written = histWrite(f.get(), image.data(), image.size(), name.c_str());
  // The stream writes its buffer when it is closed.
  written = f.close() && written;
  // Kept because removing the trial file may change errno, which the caller gets back on failure.
  const int err = errno;
  histRemove(name.c_str());
  if (written) return QVX_Success;
  TRC_ERR("No room for %zu bytes of export status beside %s, errno %d", image.size(), path.c_str(), err);
  errno = err;
  return QVX_ConfigFileIOError;
}

int QVExporterConfiguration::saveConfiguration() {
  std::lock_guard<QVLock> g(lock);
  return saveConfigurationLocked();
}

// The caller holds the mutex. Everything is prepared in `merged`, so after a failure both the list
// and the pending changes are still there for the next attempt. A file that exists but cannot be
// read stops the save, which keeps its records from being overwritten.
int QVExporterConfiguration::saveConfigurationLocked() {
  TRC_ENTRY("saveConfiguration");
  int status = QVX_Success;
  lockFile();
  try {
    // Merge with what other processes saved meanwhile: the file as it is now, with this
    // process's changes since its last save applied on top in their order. While the file
    // is the one this manager last read or wrote (nobody has rewritten it since: the lock
    // file's count and the file's identity, size and times are as they were), that is the
    // list in memory, and the file is not read again.
    std::vector<QVConfigRecord> merged;
    bool missing = false;
    const bool unchanged = fileUnchangedSinceSeen();
    if (unchanged) {
      TRC(TRC_DETAIL, "%s unchanged since it was last read or written", path.c_str());
      // The list already contains the pending changes, so nothing has to be replayed on this path.
      merged = list;
    } else {
      status = readConfigFile(merged, &missing);
    }
    if (status != QVX_Success && missing) {
      merged = list;  // the file vanished: the list in memory is the truth
      status = QVX_Success;
    } else if (status == QVX_Success && !unchanged) {
      // Suppose the file holds A=1 and B=1, another process has since set B=2, and this one has
      // A=5 pending. The merge keeps B=2, drops A=1 and appends A=5. Where both changed the same
      // key, this process's value wins.
      for (const auto& change : pending) {
        merged.erase(std::remove_if(merged.begin(), merged.end(),
                                    [&](const QVConfigRecord& r) {
                                      return sameKey(r, static_cast<int>(change.type), change.key);
                                    }),
                     merged.end());
        merged.push_back(change);
      }
    }
    if (status == QVX_Success) status = saveConfigFile(merged);
    if (status == QVX_Success) {
      list = std::move(merged);
      // Cleared only once the file is in place, as these changes are now part of what a later read
      // returns.
      pending.clear();
    }
  } catch (const std::bad_alloc&) {
    status = QVX_NoMemory;
  }
  unlockFile();
  return status;
}

// Types other than the two history types may have any length from 1 to kConfigDataSize. The key is
// tested first because the data message prints it.
bool QVExporterConfiguration::validInput(int type, const char* key, const void* data, int length) {
  TRC_ENTRY("validInput");
  if (!key || !*key) {
    TRC_ERR("Input key is invalid, ignoring save request, type %d", type);
    return false;
  }
  // The two history record types have fixed data lengths; the reader refuses others.
  if (!data || length <= 0 || (type == HISTORYCONFIG1 && length != kConfigType1Length) ||
      (type == HISTORYCONFIG2 && length != kConfigType2Length) || length > kConfigDataSize) {
    TRC_ERR("Input data is invalid, ignoring save request, key %s, type %d", key, type);
    return false;
  }
  return true;
}

// A linear search returning the position of the first match, or -1. The position is good only
// until the list changes, so callers keep holding the mutex while they use it.
int QVExporterConfiguration::indexOf(int type, const char* key) const {
  for (size_t i = 0; i < list.size(); ++i)
    if (sameKey(list[i], type, key)) return static_cast<int>(i);
  return -1;
}

// Adds a record only if its type and key are new; an existing one keeps its data. Refused input
// and duplicates both return success, so success does not prove that the record was stored.
// Nothing reaches the disk until a save.
int QVExporterConfiguration::saveConfigRecord(int type, const char* key, const void* data, int length,
                                              QVConfigLock lockState) {
  TRC_ENTRY("saveConfigRecord");
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (lockState == QVConfigLock::Take) g.lock();
  if (!validInput(type, key, data, length)) return QVX_Success;
  if (indexOf(type, key) >= 0) {
    TRC(TRC_STATE, "Duplicate key %s, type %d found, ignoring save request", key, type);
    return QVX_Success;
  }
  try {
    // Room in the queue is secured before the list is touched, so the second push_back needs no
    // allocation. Running out of memory therefore cannot leave a record in the list that a save
    // would not know about.
    pending.reserve(pending.size() + 1);
    list.push_back(makeRecord(type, key, data, length));
    pending.push_back(list.back());
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate new config record for %s", key);
    return QVX_NoMemory;
  }
  if (TRC_ON(TRC_DETAIL)) printConfigRecord(&list.back());
  return QVX_Success;
}

int QVExporterConfiguration::insertConfigRecord(int type, const char* key, const void* data, int length,
                                                QVConfigLock lockState) {
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (lockState == QVConfigLock::Take) g.lock();
  // The mutex is held by now, either taken above or by the caller, so the inner call is told not
  // to take it again.
  return saveConfigRecord(type, key, data, length, QVConfigLock::Held);
}

// Puts a record in place of the one with the same type and key, or adds it if ifMissing permits.
// The new record goes to the end of the list. Like saveConfigRecord, it returns success for input
// that validInput refuses.
int QVExporterConfiguration::replaceConfigRecord(int type, const char* key, const void* data, int length,
                                                 QVConfigIfMissing ifMissing, QVConfigSave save,
                                                 QVConfigLock lockState, uint32_t startCount) {
  TRC_ENTRY("replaceConfigRecord");
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (lockState == QVConfigLock::Take) g.lock();
  // Must come before indexOf, which passes the key to strncmp and so needs a real pointer. The
  // insert path traces the bad key and stores nothing.
  if (!key || !*key) return insertConfigRecord(type, key, data, length, QVConfigLock::Held);
  int at = indexOf(type, key);
  if (at < 0 && ifMissing == QVConfigIfMissing::Refuse) return QVX_ConfigRecordNotFound;
  if (!validInput(type, key, data, length)) return QVX_Success;
  try {
    pending.reserve(pending.size() + 1);
    // Built before the old record is erased, so key or data may point into that record.
    QVConfigRecord fresh = makeRecord(type, key, data, length, startCount);
    if (at >= 0) list.erase(list.begin() + at);
    list.push_back(fresh);
    pending.push_back(fresh);
    if (TRC_ON(TRC_DETAIL)) printConfigRecord(&list.back());
  } catch (const std::bad_alloc&) {
    return QVX_NoMemory;
  }
  // Saves all pending changes, not just this one. If it fails, the change still applies in memory
  // and stays pending for the next save.
  if (save == QVConfigSave::Now) return saveConfigurationLocked();
  return QVX_Success;
}

// The caller holds the mutex. Without a usable lock file the comparison cannot succeed, so each
// call reads the file again.
void QVExporterConfiguration::refreshConfigurationLocked() {
  TRC_ENTRY("refreshConfiguration");
  lockFile();
  if (!fileUnchangedSinceSeen()) {
    // Another process sharing the directory rewrote the file: its progress counts from now
    // on. On a failed read the records in memory stay in force.
    TRC(TRC_DETAIL, "%s was rewritten by another writer: read again", path.c_str());
    const int status = loadConfiguration();
    if (status != QVX_Success)
      TRC_ERR("Unable to read %s again (status %d); using the records read before", path.c_str(), status);
  }
  unlockFile();
}

// While initialization has not succeeded, each call tries it again, so a passing failure clears
// itself; afterwards each call checks for rewrites by others. A false result with a success status
// means there is no such record. Both status and out may be null, and out is left untouched when
// nothing is found.
bool QVExporterConfiguration::locateConfigRecord(int type, const char* key, int* status, QVConfigData* out) {
  TRC_ENTRY("locateConfigRecord");
  std::lock_guard<QVLock> g(lock);
  if (initStatus != QVX_Success)
    initStatus = initConfigCacheLocked();
  else
    refreshConfigurationLocked();
  if (status) *status = initStatus;
  if (initStatus != QVX_Success) {
    TRC_ERR("Configuration cache initialization error, status %d!", initStatus);
    return false;
  }
  // A null key is turned down only after the status has been set, so a caller can pass one just to
  // learn the status.
  if (!key) return false;
  int at = indexOf(type, key);
  if (at < 0) return false;
  if (out) {
    *out = QVConfigData{};
    out->length = static_cast<int>(list[at].dataLength);
    std::memcpy(out->bytes, list[at].data, list[at].dataLength);
    out->startCount = list[at].startCount;
  }
  return true;
}

// The precision of 67 in the key format bounds the print to the stored key length. Types other
// than the two history types get just the general line.
void QVExporterConfiguration::printConfigRecord(const QVConfigRecord* r) {
  TRC_ENTRY("printConfigRecord");
  if (!r) {
    TRC_ERR("Input ConfigRec is NULL");
    return;
  }
  TRC_ERR("Config Record: type=%u, length=%d, key=\"%.67s\", subreclen=%u", r->type, kConfigRecordSize,
          r->key, r->dataLength);
  char startTime[17];
  startTimeOf(*r, startTime);
  if (r->type == HISTORYCONFIG1)
    TRC_ERR("Config1 Record: startTime=\"%s\"", startTime);
  else if (r->type == HISTORYCONFIG2)
    TRC_ERR("Config2 Record: startTime=\"%s\", startNum=%u", startTime,
            decodeConfigType2(r->data, static_cast<int>(r->dataLength)).startNum);
}

// The buffer starts zeroed, so a time shorter than 16 characters is padded with zero bytes. The
// save is left for later: `changed` tells reconcileConfiguration to write once at the end instead
// of once per record.
int QVExporterConfiguration::storeType1(const char* key, const char* startTime) {
  char data[kConfigType1Length] = {};
  std::memcpy(data, startTime, strnlen(startTime, 16));
  changed = true;
  return replaceConfigRecord(HISTORYCONFIG1, key, data, kConfigType1Length, QVConfigIfMissing::Insert,
                             QVConfigSave::Later, QVConfigLock::Held);
}

int QVExporterConfiguration::storeType2(const char* key, const char* startTime, uint32_t startNum) {
  QVConfigType2 t2;
  t2.startNum = startNum;
  std::memcpy(t2.startTime, startTime, strnlen(startTime, 16));
  unsigned char data[kConfigType2Length];
  encodeConfigType2(t2, data);
  changed = true;
  return replaceConfigRecord(HISTORYCONFIG2, key, data, kConfigType2Length, QVConfigIfMissing::Insert,
                             QVConfigSave::Later, QVConfigLock::Held);
}

// Counting first lets all memory for the two arrays be obtained here, where a shortage can be
// reported before any record has been changed.
int QVExporterConfiguration::reconcileAlloc(std::vector<QVConfigRecord>& type1,
                                            std::vector<QVConfigRecord>& type2) {
  TRC_ENTRY("reconcileAlloc");
  size_t n1 = 0, n2 = 0;
  for (const auto& r : list) {
    if (r.type == HISTORYCONFIG1)
      ++n1;
    else if (r.type == HISTORYCONFIG2)
      ++n2;
    else
      TRC(TRC_STATE, "Unknown config record type %u", r.type);
  }
  TRC(TRC_STATE, "configRecordCount %zu, num type1 %zu, num type2 %zu", list.size(), n1, n2);
  try {
    type1.reserve(n1);
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate memory for HISTORYCONFIG1 array.");
    return QVX_NoMemory;
  }
  try {
    type2.reserve(n2);
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate memory for HISTORYCONFIG2 array.");
    return QVX_NoMemory;
  }
  return QVX_Success;
}

// Fills the arrays with copies, not pointers, because the walk that follows erases and appends
// records in the list, which would leave pointers into it dangling.
int QVExporterConfiguration::reconcileSetup(std::vector<QVConfigRecord>& type1,
                                            std::vector<QVConfigRecord>& type2) {
  TRC_ENTRY("reconcileSetup");
  for (const auto& r : list) {
    std::vector<QVConfigRecord>* into = r.type == HISTORYCONFIG1   ? &type1
                                        : r.type == HISTORYCONFIG2 ? &type2
                                                                   : nullptr;
    if (!into) {
      TRC(TRC_DETAIL, "Unexpected record type %u, key=%s", r.type, r.key);
      continue;
    }
    // The arrays were sized by reconcileAlloc: no allocation here.
    if (into->size() == into->capacity()) {
      TRC_ERR("Not enough room for type%u entry i=%zu, total entries=%zu", r.type, into->size(),
              into->capacity());
      return QVX_InternalError;
    }
    into->push_back(r);
  }
  // This order must agree with the comparison in reconcileCompareKeys; if they differed, the walk
  // would miss pairs and treat matching records as unpaired.
  auto byKey = [](const QVConfigRecord& a, const QVConfigRecord& b) {
    return std::strncmp(a.key, b.key, kConfigKeySize) < 0;
  };
  std::sort(type1.begin(), type1.end(), byKey);
  std::sort(type2.begin(), type2.end(), byKey);
  TRC(TRC_STATE, "Total entries: HISTORYCONFIG1=%zu, HISTORYCONFIG2=%zu, \ttype1_recs @%p, type2_recs @%p",
      type1.size(), type2.size(), static_cast<void*>(type1.data()), static_cast<void*>(type2.data()));
  return QVX_Success;
}

// A null pointer stands for an array that is used up, and it sorts after every key, so the rest of
// the other array is still walked. The end code has to differ from -1, 0 and 1, since all four
// come back through the same return value.
int QVExporterConfiguration::reconcileCompareKeys(const QVConfigRecord* r1, const QVConfigRecord* r2) {
  TRC_ENTRY("reconcileCompareKeys");
  if (!r1 && !r2) {
    TRC(TRC_STATE, "Both input parms are NULL, returning EOD");
    return QVX_EndOfData;
  }
  char time[17];
  if (r1) {
    startTimeOf(*r1, time);
    TRC(TRC_STATE, "Config Record1: type=%u, key=\"%s\", Config1 startTime=\"%s\"", r1->type, r1->key, time);
  }
  if (r2) {
    startTimeOf(*r2, time);
    TRC(TRC_STATE, "Config Record2: type=%u, key=\"%s\", Config2 startTime=\"%s\", startNum=%u", r2->type,
        r2->key, time, decodeConfigType2(r2->data, static_cast<int>(r2->dataLength)).startNum);
  }
  if (!r1) return 1;
  if (!r2) return -1;
  int cmp = std::strncmp(r1->key, r2->key, kConfigKeySize);
  return cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
}

// Times are compared as text, so the later one must also sort higher. With type 1 at
// 0000000000000200 and type 2 at 0000000000000100, the result is positive and type 2 is rewritten
// with the later time. Equal times leave both records alone.
int QVExporterConfiguration::reconcileCompareMatch(const QVConfigRecord& r1, const QVConfigRecord& r2) {
  TRC_ENTRY("reconcileCompareMatch");
  char t1[17], t2[17];
  startTimeOf(r1, t1);
  startTimeOf(r2, t2);
  int cmp = std::strncmp(t1, t2, 16);
  if (cmp > 0) return reconcileOlderType2(r1);
  if (cmp < 0) return reconcileNewerType2(r2);
  return QVX_Success;
}

int QVExporterConfiguration::reconcileCreateType1(const QVConfigRecord& r2) {
  TRC_ENTRY("reconcileCreateType1");
  char time[17];
  startTimeOf(r2, time);
  TRC(TRC_STATE, "Creating new HISTORYCONFIG1 record for %s, timestamp %s", r2.key, time);
  return storeType1(r2.key, time);
}

// The counter starts at 0, because a type 1 record has no counter to carry over.
int QVExporterConfiguration::reconcileCreateType2(const QVConfigRecord& r1) {
  TRC_ENTRY("reconcileCreateType2");
  char time[17];
  startTimeOf(r1, time);
  TRC(TRC_STATE, "Creating new HISTORYCONFIG2 record for %s, timestamp %s", r1.key, time);
  return storeType2(r1.key, time, 0);
}

int QVExporterConfiguration::reconcileOlderType2(const QVConfigRecord& r1) {
  TRC_ENTRY("reconcileOlderType2");
  char time[17];
  startTimeOf(r1, time);
  TRC(TRC_STATE, "Replacing older HISTORYCONFIG2 record with newer HISTORYCONFIG1 for %s, timestamp %s",
      r1.key, time);
  // The counter belongs to the older time: it no longer applies.
  return storeType2(r1.key, time, 0);
}

// Only the type 1 record is rewritten; the type 2 record keeps its counter, which belongs to the
// time being copied.
int QVExporterConfiguration::reconcileNewerType2(const QVConfigRecord& r2) {
  TRC_ENTRY("reconcileNewerType2");
  char time[17];
  startTimeOf(r2, time);
  TRC(TRC_STATE, "Replacing older HISTORYCONFIG1 record with newer HISTORYCONFIG2 for %s, timestamp %s",
      r2.key, time);
  return storeType1(r2.key, time);
}

// Afterwards each key of a history type should have both records with the same start time. The
// caller holds the mutex, which the store methods and the save rely on.
int QVExporterConfiguration::reconcileConfiguration() {
  TRC_ENTRY("reconcileConfiguration");
  if (list.empty()) {
    TRC(TRC_STATE, "No config records to process");
    return QVX_Success;
  }
  std::vector<QVConfigRecord> type1, type2;
  int status = reconcileAlloc(type1, type2);
  if (status == QVX_Success) status = reconcileSetup(type1, type2);
  if (status != QVX_Success) return status;

  // Merge-walk of the two arrays sorted by key.
  size_t i1 = 0, i2 = 0;
  // With type 1 keys A, C and type 2 keys B, C: A against B creates type 2 for A, C against B
  // creates type 1 for B, and C against C compares times. Then both arrays are used up and the
  // loop ends. Each pass advances at least one index.
  for (;;) {
    const QVConfigRecord* r1 = i1 < type1.size() ? &type1[i1] : nullptr;
    const QVConfigRecord* r2 = i2 < type2.size() ? &type2[i2] : nullptr;
    int cmp = reconcileCompareKeys(r1, r2);
    if (cmp == QVX_EndOfData) break;
    int rc = QVX_Success;
    if (cmp > 0) {
      rc = reconcileCreateType1(*r2);
      ++i2;
    } else if (cmp < 0) {
      rc = reconcileCreateType2(*r1);
      ++i1;
    } else {
      rc = reconcileCompareMatch(*r1, *r2);
      ++i1;
      ++i2;
    }
    if (rc != QVX_Success) {
      status = QVX_InternalError;
      break;
    }
  }
  // Changes already made are saved even when the walk failed.
  if (changed) {
    int rc = saveConfigurationLocked();
    if (rc != QVX_Success)
      TRC_ERR("saveConfiguration returned error %d, config file may not be correct.", rc);
    // Cleared even after a failed save, since the changes are still held in the pending queue. The
    // save error is traced but does not alter the returned status.
    changed = false;
  }
  return status;
}

// Returns a copy, so the caller can go through the records without the mutex; later changes do not
// show up in it.
std::vector<QVConfigRecord> QVExporterConfiguration::records() const {
  std::lock_guard<QVLock> g(lock);
  return list;
}

int QVExporterConfiguration::getRecordCount() const {
  std::lock_guard<QVLock> g(lock);
  return static_cast<int>(list.size());
}

// ---------------------------------------------------------------------------------------
// The process-wide manager
// ---------------------------------------------------------------------------------------
QVExporterConfiguration* TheConfigurationMgr = nullptr;

namespace {
// Guards TheConfigurationMgr: users hold it shared, creation and termination exclusive.
// Never destroyed, so late users at process exit do not meet a destroyed mutex.
std::shared_mutex& mgrMutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
}  // namespace

// Calling it again returns the status of the existing manager. The exclusive lock is held during
// construction, so users wait until the first load is over.
int initConfigurationMgr() {
  TRC_ENTRY("initConfigurationMgr");
  std::unique_lock<std::shared_mutex> g(mgrMutex());
  if (TheConfigurationMgr) return TheConfigurationMgr->getInitStatus();
  QVExporterConfiguration* mgr = nullptr;
  try {
    mgr = QVNEW(QVExporterConfiguration, "QVExporterConfiguration");
  } catch (const std::bad_alloc&) {
    mgr = nullptr;
  }
  if (!mgr) {
    TRC_ERR("Unable to allocate QVExporterConfiguration object!");
    return QVX_NoMemory;
  }
  // Published even if its load failed, because locateConfigRecord can still recover it; callers
  // must look at the returned status.
  TheConfigurationMgr = mgr;
  return mgr->getInitStatus();
}

// Waits until no QVConfigMgrUse holds the mutex, so a thread must not call this while it has one
// itself. The destructor only closes the lock file, so changes that are still pending must be
// saved before this call.
int termConfigurationMgr() {
  std::unique_lock<std::shared_mutex> g(mgrMutex());
  delete TheConfigurationMgr;
  TheConfigurationMgr = nullptr;
  return QVX_Success;
}

// The pointer has to be read with the shared lock already held, which depends on the order in
// which the class declares these members. It is null before initialization and after termination,
// so users must test it.
QVConfigMgrUse::QVConfigMgrUse() : hold(mgrMutex()), mgr(TheConfigurationMgr) {}
