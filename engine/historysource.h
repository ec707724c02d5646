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
// "<metafile minus 3 characters>prvhdr", and for every later save, while earlier copies
// are there, the same names with ".1", ".2", ... (one number for the pair). The lock name
// is the history file name as given, whole.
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
// writes the high-water mark with the number of its rows exported. The rows are read in
// large blocks; an export whose progress point is the one the previous export of the file
// in this process ended with starts reading where that export stopped, when the file is
// still the same (historysourceresume.h), and otherwise at the first row.
//
// Deliberate behaviour: a failed export with option P1 or P3 still trims; trimHistoryFile,
// save and delete take no lock (their caller holds it: the client's maintenance exports
// take it, or work under their caller's). A save never replaces an earlier saved copy: a
// copy holds rows that no export sent, so it stays until an operator clears it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/datasource.h"
#include "engine/historysourceresume.h"
#include "platform/xfile/historyfileops.h"

// The history-file lock of one name (ZPA_LockHistoryFile, operation 0), held from acquire
// until release or destruction. When the calling thread holds the lock already, the hold
// works under that lock and releases nothing.
class QVHistoryLockHold {
 public:
  QVHistoryLockHold() = default;
  ~QVHistoryLockHold() { release(); }
  QVHistoryLockHold(const QVHistoryLockHold&) = delete;
  QVHistoryLockHold& operator=(const QVHistoryLockHold&) = delete;

  // Waits until the name is free and takes it (or finds it held by this thread):
  // QVX_Success, or QVX_InternalError traced.
  int acquire(const std::string& name);
  // Releases the lock when this hold took it: the unlock's result, else QVX_Success.
  int release();
  bool held() const { return held_; }

 private:
  std::string name_;
  bool held_ = false;
};

class QVHistorySource : public QVDataSource {
 public:
  explicit QVHistorySource(QVExporterParameters* parms);
  ~QVHistorySource() override;

  int initInstance() override;
  using QVDataSource::specifyConnectionParameters;
  // histFile is required (QVX_InternalError without it); metaFile and renameFile may be
  // null.
  int specifyConnectionParameters(const char* histFile, const char* metaFile, const char* renameFile,
                                  const char* applName, const char* tableName, const char* objectName);
  // A positive value replaces the retention (hours); 0 keeps it, and a negative value is
  // ignored with a trace (it would drop every row, future ones included).
  void setRetain(int hours);
  // *out = 0; QVX_Success when the metafile can be opened, else QVX_MetafileNotfound.
  int queryMetaFile(int* out);

  int describeColumns() override;
  int startSession(QVDataExporter* exporter, int format) override;
  int open(ColumnSchema** schema) override;
  int openSource() override;
  int fetch() override;
  int filterRecord() override;
  int closeSource() override;
  int close(int exportStatus) override;
  int endSession() override;
  int dumpFetchBuffer() override;

  // Repairs what an interrupted trim left beside the history file (see above). Takes no
  // lock: the caller holds the history-file lock (openSource does; the client's
  // synchronisation runs it under that lock after startSession and before it compares,
  // exports, saves or deletes the files). QVX_Success also when there
  // is no rename target or one that names the history file; else QVX_HistoryIOError (or
  // QVX_InternalError) recorded, with nothing lost.
  int recoverInterruptedTrim();
  int renameHistoryFile();
  int copyHistoryFile();
  // Whether a trim now would write every row of the history file back as it is (each row
  // whole, with a sound time within the retention, no trim left unfinished): then an
  // export leaves the file alone instead of rewriting it.
  bool trimKeepsEveryRow();
  int trimHistoryFile();
  int deleteHistoryFile();
  int deleteMetaFile();
  int saveHistoryFile();
  int saveMetaFile();
  // QVX_ExportLimitReached when the export stopped at the export limit with rows left,
  // else QVX_Success.
  int checkExportLimitReached();

  const std::string& getHistoryFilePath() const { return historyFilePath; }
  const std::string& getMetaFilePath() const { return metaFilePath; }
  const std::string& getRenamePath() const { return renamePath; }
  bool hasRenamePath() const { return hasRename; }
  const std::string& getLockName() const { return fileLockName; }
  int getRetentionHours() const { return retentionHours; }
  // The byte offset the last openSource started reading at: 0, or where the previous
  // export of the same file stopped.
  int64_t getStartOffset() const { return startOffset; }
  // The names of saved copy `copy` (0: the first, without a number).
  std::string savedHistoryPath(int copy = 0) const;
  std::string savedMetaPath(int copy = 0) const;
  // The copy the next save takes: the lowest number whose two names are both free, or -1
  // when every number up to kMaxSavedCopies is taken.
  int nextSaveCopy() const;
  static constexpr int kMaxSavedCopies = 9999;

 private:
  // Whose rename it is: the trim's, which may replace its target, or the save operations',
  // which never replace one (and trace the names in <>).
  enum class RenameTrace { Trim, Save };
  // Renames `from` to `to` with the maintenance retries; 0 or -1 (errno in *lastError;
  // EEXIST, not retried, when a save's target exists).
  int renameWithRetry(const std::string& from, const std::string& to, int* lastError,
                      RenameTrace trace = RenameTrace::Trim);
  int removeWithRetry(const std::string& path, const char* what, int* lastError);
  // False when the rename target (or its work file) names the history file or metafile.
  bool renameTargetIsSafe() const;
  // Puts the rows of a rename target left by an interrupted trim in front of those of a
  // history file started meanwhile; QVX_Success, or QVX_HistoryIOError with both files
  // as they were.
  int mergeTargetIntoHistory();
  // Puts the renamed file back under the history file's name (unless one appeared).
  void restoreRenamed(const char* why);
  // Renames the history file (or the metafile) to its name of the save's copy number.
  int saveFile(bool meta);
  int deleteFile(const std::string& path, int notFoundStatus, int deleteStatus, const char* kind);
  // The length of one row (the schema's input row), 0 outside a session.
  int32_t rowLength() const { return static_cast<int32_t>(readBuffer.size()); }
  // The row layout the filter reads (rowLength, offsets of its columns), in `point`.
  void describeFilterLayout(HistResumePoint* point) const;
  // When the previous export of the file stopped at a point this export may start at:
  // sets startOffset and startSeen. The file is open and the progress read.
  void resumeWherePossible(int64_t size);
  // Where this pass stopped, for the next export (closeSource, while the file is open):
  // kept in resumeCandidate when the rows were read one after another through the filter.
  void noteWhereThePassStopped();
  // After the progress write (close): keeps the point of this pass, or forgets the file's.
  void keepOrForgetResumePoint(int exportStatus, bool progressWritten, bool trimmed);

  std::string historyFilePath;
  std::string metaFilePath;
  int saveCopy = -1;  // the copy number this source's saves use, once the first chose it
  std::string renamePath;
  bool hasRename = false;
  std::vector<char> readBuffer;  // one row, bound to the schema's input columns
  int32_t retentionHours = 24;
  QVExporterColumn* writetimeColumn = nullptr;
  QVExporterColumn* samplesColumn = nullptr;
  QVExporterColumn* globalTimestampColumn = nullptr;
  std::string fileLockName;
  QVHistoryLockHold fileLock;  // held from openSource to closeSource
  HistFile historyFile;        // open from openSource to closeSource
  HistRowReader rowReader;     // reads historyFile
  HistFileIdentity historyIdentity;
  bool historyIdentified = false;  // historyIdentity is that of the open file
  bool progressRecorded = false;   // open found the table's progress record
  // The session accepted a row to send, and whether it found room for the progress that
  // sending it will save.
  bool rowAccepted = false;
  bool roomChecked = false;
  int64_t startOffset = 0;
  // How the filter saw this pass's rows: verdicts, stops at the export limit, and whether
  // the last verdict was one.
  int32_t passFiltered = 0;
  int32_t passLimitStops = 0;
  bool passEndedAtLimit = false;
  std::optional<HistResumePoint> resumeCandidate;
};

// Reads QVUKA_HIST_DIR once per process; later calls do nothing. Always QVX_Success.
int initQVHistorySource();
