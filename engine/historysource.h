// QVHistorySource: the data source over one history data file and its metafile.
//
// It describes the columns from the metafile, reads fixed-length rows under the
// history-file lock, takes the export's starting point from "zpaexp.cfg" (type-2 record)
// and writes the new point after a successful export, and trims the file to the retention
// period. It also saves (renames) or deletes the two files for the maintenance calls.
//
// Names given to the source are prefixed with QVUKA_HIST_DIR and '/' (absolute names are
// kept). Derived names: metafile = history file + ".hdr"; rename target = history file +
// ".old" unless a rename name is given ("NO": no trim); saved copies ".prv" and
// "<metafile minus 3 characters>prvhdr". The lock name is the history file name as given,
// whole.
//
// The trim never loses rows newer than the cut-off: the history file is renamed to the
// target, the kept rows go to "<target>.new", which is fsynced and linked to the history
// name before the target and then the work file are removed; any failure restores the
// target under the history name. A target left by an interrupted trim is repaired under
// the history-file lock before an export reads the file (openSource) and before a trim:
// it is renamed back (no history file), removed (the history file is "<target>.new": the
// copy had finished) or its rows are put in front of a history file started meanwhile, so
// that they are exported in order. A failed repair fails the export. The cut-off is now
// minus the retention in local time.
//
// Progress: the export starts after the point (time, counter) of the type-2 record and
// after the first startCount rows of that point's own key (exportconfigrecord.h); close
// writes the high-water mark with the number of its rows exported.
//
// Deliberate behaviour: a failed export with option P1 or P3 still trims; saving replaces
// an earlier ".prv"; trimHistoryFile, save and delete take no lock (the agent holds it).
#pragma once

#include <cstdint>
#include <string>

#include "engine/datasource.h"

class QVHistorySource : public QVDataSource {
 public:
  explicit QVHistorySource(QVExporterParameters* parms);
  ~QVHistorySource() override;

  int initInstance() override;
  using QVDataSource::specifyConnectionParameters;
  // histFile is required (4 without it); metaFile and renameFile may be null.
  int specifyConnectionParameters(const char* histFile, const char* metaFile, const char* renameFile,
                                  const char* applName, const char* tableName, const char* objectName);
  // A positive value replaces the retention (hours); 0 keeps it, and a negative value is
  // ignored with a trace (it would drop every row, future ones included).
  void setRetain(int hours);
  // *out = 0; 0 when the metafile can be opened, else 26.
  int queryMetaFile(int* out);

  int describeColumns() override;
  int startSession(QVDataExporter* exporter, int format) override;
  int open(ColumnSchema** schema) override;
  int openSource() override;
  int fetch() override;
  int closeSource() override;
  int close(int exportStatus) override;
  int endSession() override;
  int dumpFetchBuffer() override;

  // Repairs what an interrupted trim left beside the history file (see above). Takes no
  // lock: the caller holds the history-file lock (openSource does; the client's
  // synchronisation runs it after startSession and before it compares, exports, saves or
  // deletes the files, under the agent's lock like the trim). 0 also when there is no
  // rename target or one that names the history file; else 29 (4) recorded, nothing lost.
  int recoverInterruptedTrim();
  int renameHistoryFile();
  int copyHistoryFile();
  int trimHistoryFile();
  int deleteHistoryFile();
  int deleteMetaFile();
  int saveHistoryFile();
  int saveMetaFile();
  // 72 when the export stopped at the export limit with rows left, else 0.
  int checkExportLimitReached();

  const std::string& getHistoryFilePath() const { return historyFilePath; }
  const std::string& getMetaFilePath() const { return metaFilePath; }
  const std::string& getRenamePath() const { return renamePath; }
  bool hasRenamePath() const { return hasRename; }
  const std::string& getLockName() const { return fileLockName; }
  int getRetentionHours() const { return retentionHours; }
  std::string savedHistoryPath() const { return historyFilePath + ".prv"; }
  std::string savedMetaPath() const;

 private:
  int recordError(int code, const char* function, int line, int nativeError, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  // Renames `from` to `to` with the maintenance retries; 0 or -1 (errno in *lastError).
  // savedCopy selects the retry trace of the save operations.
  int renameWithRetry(const std::string& from, const std::string& to, int* lastError, bool savedCopy = false);
  int removeWithRetry(const std::string& path, const char* what, int* lastError);
  // False when the rename target (or its work file) names the history file or metafile.
  bool renameTargetIsSafe() const;
  // Puts the rows of a rename target left by an interrupted trim in front of those of a
  // history file started meanwhile; 0, or 29 with both files as they were.
  int mergeTargetIntoHistory();
  // Puts the renamed file back under the history file's name (unless one appeared).
  void restoreRenamed(const char* why);
  int saveFile(const std::string& path, const std::string& saved, int notFoundStatus, int saveStatus,
               const char* kind);
  int deleteFile(const std::string& path, int notFoundStatus, int deleteStatus, const char* kind);
  // Takes the history-file lock (operation 0): 0, or 4 traced.
  int lockHistory();

  std::string historyFilePath;
  std::string metaFilePath;
  std::string renamePath;
  bool hasRename = false;
  char* readBuffer = nullptr;
  int32_t readBufferLength = 0;
  int32_t retentionHours = 24;
  QVExporterColumn* writetimeColumn = nullptr;
  QVExporterColumn* samplesColumn = nullptr;
  QVExporterColumn* globalTimestampColumn = nullptr;
  char type1Record[17] = {};
  struct {
    uint32_t startNum;
    char startTime[17];
    char reserved[3];
  } type2Record = {};
  std::string fileLockName;
  int16_t fileLocked = 0;
  FILE* metaFile = nullptr;
  FILE* historyFile = nullptr;
};

// Reads QVUKA_HIST_DIR once per process; later calls do nothing. Always 0.
int initQVHistorySource();
