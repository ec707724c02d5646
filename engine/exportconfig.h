// QVExporterConfiguration: the export-status file "zpaexp.cfg", which records for every
// exported table (keyed by its object name) where the next export of its history file
// starts. All records are kept in memory; a change rewrites the whole file.
//
// The file lives in QVUKA_HIST_DIR ("<dir>/zpaexp.cfg"), or in the working directory when
// the variable is unset. Its layout is in exportconfigrecord.h.
//
// Durability and sharing:
// - A rewrite goes to a temporary file in the same directory, is fsynced and renamed over
//   the old file, so a crash mid-write never loses every table's progress.
// - The file is created empty only when it does not exist; any other open failure is
//   QVX_ConfigFileOpenError and leaves the file alone.
// - Every record read is checked; a bad record or a partial trailing record is skipped
//   with a trace and the sound ones are kept.
// - Several agent processes may share one history directory: each load-modify-save runs
//   under an advisory flock of "zpaexp.cfg.lock", and a save first re-reads the file and
//   re-applies this process's changes made since its last save, so that processes do not
//   lose each other's updates. A look-up reads the file again when another process
//   rewrote it, so an export starts from the progress whichever process saved last. The lock file holds a
//   count of the rewrites (8 bytes, little-endian): a save that finds the count, and the file's device,
//   inode, size and modification and change times, as they were after this manager last read or wrote the
//   file, knows the file holds its own list and does not read it again.
#pragma once

#include <cstdint>
#include <ctime>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/qvexporterbase.h"
#include "engine/exportconfigrecord.h"
#include "platform/xfile/historyfileops.h"

// How replaceConfigRecord treats a record that is not there yet.
enum class QVConfigIfMissing : bool { Refuse, Insert };
// Whether a change rewrites the file at once or waits for a later save.
enum class QVConfigSave : bool { Later, Now };
// Whether the caller already holds the manager's lock (reconciliation does).
enum class QVConfigLock : bool { Take, Held };

class QVExporterConfiguration : public virtual QVExporterBase {
 public:
  // Creates the manager for the file in the history directory and loads it.
  QVExporterConfiguration();
  // Creates the manager for the file at `path` (tests, tools).
  explicit QVExporterConfiguration(const std::string& path);
  ~QVExporterConfiguration() override;

  // Status of the last cache initialisation (QVX_Success when the file is loaded).
  int getInitStatus() const { return initStatus; }
  const char* getPath() const { return path.c_str(); }

  // Copies the data of the record (type, key) into *out under the lock; true when found.
  // The file is read again first when another writer rewrote it since this manager last
  // read or wrote it, so that a record saved by another process is the one found.
  // *status is QVX_Success, or the initialisation status when the cache could not be
  // (re)loaded.
  bool locateConfigRecord(int type, const char* key, int* status, QVConfigData* out);
  // Removes the record (type, key) if present and, when there was one or ifMissing is
  // Insert, appends a new one; with QVConfigSave::Now rewrites the file. QVX_Success,
  // QVX_ConfigRecordNotFound, QVX_NoMemory or the rewrite's status. startCount goes with
  // the record (see exportconfigrecord.h; 0: none).
  int replaceConfigRecord(int type, const char* key, const void* data, int length,
                          QVConfigIfMissing ifMissing, QVConfigSave save, QVConfigLock lockState,
                          uint32_t startCount = 0);
  int insertConfigRecord(int type, const char* key, const void* data, int length, QVConfigLock lockState);
  // Appends one record at the end of the list: QVX_Success (also for an ignored bad or
  // duplicate record) or QVX_NoMemory.
  int saveConfigRecord(int type, const char* key, const void* data, int length, QVConfigLock lockState);
  // Rewrites the file from the list, under the manager's lock.
  int saveConfiguration();
  // Whether the directory has room for the next rewrite with one more record: a file of
  // that size is written beside the file and removed (not synced: file systems take the
  // space when the data is written). QVX_Success; QVX_ConfigFileOpenError or
  // QVX_ConfigFileIOError with errno (ENOSPC on a full disk) when it could not be written.
  int checkRoomForSave();
  void printConfigRecord(const QVConfigRecord* record);

  // A copy of the records in list order (tests, tools).
  std::vector<QVConfigRecord> records() const;
  int getRecordCount() const;

 private:
  int saveConfigurationLocked();
  // Reads the file again (under the file lock) when another writer rewrote it; this
  // process's unsaved changes stay on top.
  void refreshConfigurationLocked();
  int initConfigCacheLocked();
  int loadConfiguration();
  int reconcileConfiguration();
  // Reads the file into `out` (sound records only, duplicates ignored): QVX_Success,
  // QVX_ConfigFileOpenError, or QVX_ConfigFileIOError (I/O or a file too large); *missing
  // is set when the file does not exist.
  int readConfigFile(std::vector<QVConfigRecord>& out, bool* missing);
  int saveConfigFile(const std::vector<QVConfigRecord>& list);
  // The file opened "rb"; empty with errno on failure (traced).
  HistFile openConfigFile();
  // A new temporary file beside the file, for a rewrite; its name in *tempPath. Empty
  // with errno on failure (traced).
  HistFile createConfigTemporary(std::string* tempPath);
  // QVX_Success, or QVX_ConfigFileIOError when the close failed.
  int closeConfigFile(HistFile& file);
  // QVX_Success when the image holds the 156-byte header, else QVX_ConfigFileIOError.
  int readConfigHeader(const std::string& bytes);
  // The next sound record from *at on (bad ones are skipped with a trace): QVX_Success,
  // QVX_EndOfData at the end of the image, QVX_ConfigFileIOError for a trailing fragment
  // (traced and dropped).
  int readConfigRecord(const std::string& bytes, size_t* at, QVConfigRecord* out);
  // QVX_Success, or QVX_ConfigFileIOError on a write error.
  int writeConfigHeader(HistFile& file, uint32_t recordCount);
  int writeConfigRecord(HistFile& file, const QVConfigRecord& record);
  // Reconciliation steps: count and size the per-type arrays, fill and sort them, then
  // merge-walk them by key (QVX_EndOfData when both are used up; otherwise <0, 0, >0).
  int reconcileAlloc(std::vector<QVConfigRecord>& type1, std::vector<QVConfigRecord>& type2);
  int reconcileSetup(std::vector<QVConfigRecord>& type1, std::vector<QVConfigRecord>& type2);
  int reconcileCompareKeys(const QVConfigRecord* type1, const QVConfigRecord* type2);
  // Equal keys: the newer start time wins (QVX_Success when equal).
  int reconcileCompareMatch(const QVConfigRecord& type1, const QVConfigRecord& type2);
  int reconcileCreateType1(const QVConfigRecord& type2);
  int reconcileCreateType2(const QVConfigRecord& type1);
  int reconcileOlderType2(const QVConfigRecord& type1);
  int reconcileNewerType2(const QVConfigRecord& type2);
  // Replace-or-insert of one record without saving (lock held); sets `changed`.
  int storeType1(const char* key, const char* startTime);
  int storeType2(const char* key, const char* startTime, uint32_t startNum);

  // Advisory lock of the sharing processes; re-entrant within this object. Taking it
  // reads the lock file's count of rewrites.
  bool lockFile();
  void unlockFile();
  // True when, under the lock, the file is still the one this manager last read or wrote.
  bool fileUnchangedSinceSeen() const;
  // After a rewrite under the lock: counts it in the lock file and notes the new file.
  void countRewrite();

  int indexOf(int type, const char* key) const;
  static bool validInput(int type, const char* key, const void* data, int length);

  std::string path;
  std::string lockPath;
  std::vector<QVConfigRecord> list;
  std::vector<QVConfigRecord> pending;  // this process's changes since its last save, in order
  bool changed = false;
  int initStatus = QVX_Success;
  int fileLockFd = -1;
  int fileLockDepth = 0;
  // The file as this manager last read or wrote it under the lock.
  struct DiskView {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    uint64_t rewrites = 0;  // the lock file's count then
    bool matches(const struct stat& st) const;
    void take(const struct stat& st, uint64_t count);
  };
  DiskView onDisk;
  bool lockCounted = false;   // the lock is held and its count was read
  uint64_t lockRewrites = 0;  // the count read when the lock was taken
};

// The one manager of the process (of this library), or null.
extern QVExporterConfiguration* TheConfigurationMgr;

// Creates TheConfigurationMgr (once; again after termConfigurationMgr). Returns its
// initialisation status, or QVX_NoMemory when it could not be created.
int initConfigurationMgr();
// Deletes TheConfigurationMgr once no thread uses it any more; QVX_Success.
int termConfigurationMgr();

// Holds TheConfigurationMgr in use for its lifetime, so that termConfigurationMgr on
// another thread cannot delete it underneath. Test with `if (use)`.
class QVConfigMgrUse {
 public:
  QVConfigMgrUse();
  explicit operator bool() const { return mgr != nullptr; }
  QVExporterConfiguration* operator->() const { return mgr; }
  QVExporterConfiguration* get() const { return mgr; }

 private:
  std::shared_lock<std::shared_mutex> hold;
  QVExporterConfiguration* mgr = nullptr;
};
