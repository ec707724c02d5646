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
// - The file is created empty only when it does not exist; any other open failure is 70
//   and leaves the file alone.
// - Every record read is checked; a bad record or a partial trailing record is skipped
//   with a trace and the sound ones are kept.
// - Several agent processes may share one history directory: each load-modify-save runs
//   under an advisory flock of "zpaexp.cfg.lock", and a save first re-reads the file and
//   re-applies this process's changes made since its last save, so that processes do not
//   lose each other's updates.
#pragma once

#include <cstdio>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/qvexporterbase.h"
#include "engine/exportconfigrecord.h"

class QVExporterConfiguration : public virtual QVExporterBase {
 public:
  // Creates the manager for the file in the history directory and loads it.
  QVExporterConfiguration();
  // Creates the manager for the file at `path` (tests, tools).
  explicit QVExporterConfiguration(const std::string& path);
  ~QVExporterConfiguration() override;

  // Status of the last cache initialisation (0 when the file is loaded).
  int getInitStatus() const { return initStatus; }
  const char* getPath() const { return path.c_str(); }

  // Copies the data of the record (type, key) into *out under the lock; true when found.
  // *status is 0, or the initialisation status when the cache could not be (re)loaded.
  bool locateConfigRecord(int type, const char* key, int* status, QVConfigData* out);
  // Removes the record (type, key) if present and, when there was one or insertIfMissing
  // is set, appends a new one; with saveNow rewrites the file. 0, 67, 3 or the rewrite's
  // status. With lockHeld 1 the caller holds the manager's lock. startCount goes with the
  // record (see exportconfigrecord.h; 0: none).
  int replaceConfigRecord(int type, const char* key, const void* data, int length, int insertIfMissing,
                          int saveNow, int lockHeld, uint32_t startCount = 0);
  int insertConfigRecord(int type, const char* key, const void* data, int length, int lockHeld);
  // Appends one record at the end of the list: 0 (also for an ignored bad or duplicate
  // record) or 3.
  int saveConfigRecord(int type, const char* key, const void* data, int length, int lockHeld);
  // Rewrites the file from the list, under the manager's lock.
  int saveConfiguration();
  void printConfigRecord(const QVConfigRecord* record);

  // Operations nothing in the system calls; kept for completeness.
  int addConfigRecord(int type, const char* key, const void* data, int length);
  int deleteConfigRecord(int type, const char* key);
  void resetConfigBrowse();
  int deleteCurrentConfigRecord();
  int removeConfigRecord();

  // A copy of the records in list order (tests, tools).
  std::vector<QVConfigRecord> records() const;
  int getRecordCount() const;

 private:
  struct Change {
    bool remove;  // true: the record (type, key) was removed; false: replaced/appended
    QVConfigRecord record;
  };

  int saveConfigurationLocked();
  int initConfigCache();
  int initConfigCacheLocked();
  int loadConfiguration();
  int reconcileConfiguration();
  // Reads the file into `out` (sound records only, duplicates ignored). 0, 70 (open),
  // 66 (I/O or no header); *missing is set when the file does not exist.
  int readConfigFile(std::vector<QVConfigRecord>& out, bool* missing);
  int saveConfigFile(const std::vector<QVConfigRecord>& list);
  // read 1: the file, "rb"; read 0: a new temporary file beside it (its name in
  // *tempPath). Null with errno on failure (traced).
  FILE* openConfigFile(int read, std::string* tempPath);
  // 0, or 66 when the close failed.
  int closeConfigFile(FILE* file, const char* name);
  // 0 when the image holds the 156-byte header, else 66.
  int readConfigHeader(const std::string& bytes);
  // The next sound record from *at on (bad ones are skipped with a trace): 0, 18 at the
  // end of the image, 66 for a trailing fragment (traced and dropped).
  int readConfigRecord(const std::string& bytes, size_t* at, QVConfigRecord* out);
  // 0, or 66 on a write error.
  int writeConfigHeader(FILE* file, uint32_t recordCount, const char* name);
  int writeConfigRecord(FILE* file, const QVConfigRecord& record, const char* name);
  int deleteConfigFile();
  // Reconciliation steps: count and size the per-type arrays, fill and sort them, then
  // merge-walk them by key (QVX_EndOfData when both are used up; otherwise <0, 0, >0).
  int reconcileAlloc(std::vector<QVConfigRecord>& type1, std::vector<QVConfigRecord>& type2);
  int reconcileSetup(std::vector<QVConfigRecord>& type1, std::vector<QVConfigRecord>& type2);
  int reconcileCompareKeys(const QVConfigRecord* type1, const QVConfigRecord* type2);
  // Equal keys: the newer start time wins (0 when equal).
  int reconcileCompareMatch(const QVConfigRecord& type1, const QVConfigRecord& type2);
  int reconcileCreateType1(const QVConfigRecord& type2);
  int reconcileCreateType2(const QVConfigRecord& type1);
  int reconcileOlderType2(const QVConfigRecord& type1);
  int reconcileNewerType2(const QVConfigRecord& type2);
  // Replace-or-insert of one record without saving (lock held); sets `changed`.
  int storeType1(const char* key, const char* startTime);
  int storeType2(const char* key, const char* startTime, uint32_t startNum);

  // Advisory lock of the sharing processes; re-entrant within this object.
  bool lockFile();
  void unlockFile();

  int indexOf(int type, const char* key) const;
  static bool validInput(int type, const char* key, const void* data, int length);
  void appendRecord(int type, const char* key, const void* data, int length);

  std::string path;
  std::string lockPath;
  std::vector<QVConfigRecord> list;
  std::vector<Change> pending;  // this process's changes since its last save
  int browseCursor = -1;
  bool changed = false;
  int initStatus = 0;
  int fileLockFd = -1;
  int fileLockDepth = 0;
};

// The one manager of the process (of this library), or null.
extern QVExporterConfiguration* TheConfigurationMgr;

// Creates TheConfigurationMgr (once; again after termConfigurationMgr). Returns its
// initialisation status, or 3 when it could not be created.
int initConfigurationMgr();
// Deletes TheConfigurationMgr once no thread uses it any more; 0.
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
