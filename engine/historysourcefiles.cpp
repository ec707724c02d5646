// The history source's file maintenance: trim (rename, copy back, recovery), save and
// delete of the history data file and its metafile.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <vector>

#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/historysourceresume.h"
#include "platform/xfile/historyfileops.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("historysourcefiles", "1.1");

namespace {
constexpr int kMaintenanceAttempts = 6;
// Rows are written in blocks of about this many bytes.
constexpr size_t kWriteBlock = 1024 * 1024;

// The path with its directory resolved (symbolic links, "." and ".."), so that two
// spellings of one name compare equal; the path itself when the directory cannot be.
std::string canonicalName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (base.empty() || base == "." || base == ".." || !::realpath(dir.c_str(), resolved)) return path;
  std::string out(resolved);
  if (out != "/") out += '/';
  return out + base;
}

bool allDigits(const char* p) {
  for (int i = 0; i < 16; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// What a trim does with a row whose time lies at `timeOffset` (-1: the rows have no time
// column, every one is kept), given the oldest time the retention keeps.
enum class TrimVerdict { Keep, Expired, Corrupted };
TrimVerdict trimVerdict(const char* row, ptrdiff_t timeOffset, const char* cutoff) {
  if (timeOffset < 0) return TrimVerdict::Keep;
  const char* stamp = row + timeOffset;
  if (!allDigits(stamp)) return TrimVerdict::Corrupted;
  return std::memcmp(stamp, cutoff, 16) < 0 ? TrimVerdict::Expired : TrimVerdict::Keep;
}
}  // namespace

int QVHistorySource::renameWithRetry(const std::string& from, const std::string& to, int* lastError,
                                     RenameTrace trace) {
  TRC_ENTRY("renameWithRetry");
  for (int attempt = 1; attempt <= kMaintenanceAttempts; ++attempt) {
    // A save never replaces a name that exists; the trim's renames do.
    const int rc = trace == RenameTrace::Save ? histRenameNoReplace(from.c_str(), to.c_str())
                                              : histRename(from.c_str(), to.c_str());
    if (rc == 0) return 0;
    *lastError = errno;
    if (*lastError == ENOENT || *lastError == EEXIST) break;  // retrying cannot help
    if (attempt < kMaintenanceAttempts) {
      if (trace == RenameTrace::Save)
        TRC_ERR("Unable to rename <%s> to <%s> - %d: Will retry in 2 seconds", from.c_str(), to.c_str(),
                *lastError);
      else
        TRC_ERR("Unable to rename %s to %s - %d: Will retry in 2 seconds", from.c_str(), to.c_str(),
                *lastError);
      histRetrySleep();
    }
  }
  return -1;
}

int QVHistorySource::removeWithRetry(const std::string& path, const char* what, int* lastError) {
  TRC_ENTRY("removeWithRetry");
  for (int attempt = 1; attempt <= kMaintenanceAttempts; ++attempt) {
    if (histRemove(path.c_str()) == 0 || errno == ENOENT) return 0;
    *lastError = errno;
    if (attempt < kMaintenanceAttempts) {
      TRC_ERR("Unable to delete %s <%s> - %d: Will retry in 2 seconds", what, path.c_str(), *lastError);
      histRetrySleep();
    }
  }
  return -1;
}

void QVHistorySource::restoreRenamed(const char* why) {
  TRC_ENTRY("restoreRenamed");
  if (histExists(historyFilePath.c_str())) {
    // A writer that ignored the lock started a new history file: renaming back would
    // replace it. Both stay; the next trim merges them.
    TRC_ERR("%s appeared while %s held its rows after %s; the next trim merges them", historyFilePath.c_str(),
            renamePath.c_str(), why);
    return;
  }
  int err = 0;
  int rc = renameWithRetry(renamePath, historyFilePath, &err);
  TRC(TRC_DETAIL, "Renaming history file %s back to %s. status = %d", renamePath.c_str(),
      historyFilePath.c_str(), rc);
  if (rc != 0)
    // The rows stay in the rename target; the next trim renames it back first.
    TRC_ERR("Unable to rename %s back to %s after %s (errno %d); the next trim restores it",
            renamePath.c_str(), historyFilePath.c_str(), why, err);
}

bool QVHistorySource::renameTargetIsSafe() const {
  // A target that is the history file or its metafile would destroy the history, and so
  // would a target whose work file ("<target>.new", removed before the copy) is one of them.
  // (The work file is compared by name: after a finished copy it is a second name of the
  // history file on purpose.)
  const std::string newPath = renamePath + ".new";
  const std::string historyName = canonicalName(historyFilePath), metaName = canonicalName(metaFilePath);
  auto namesHistoryOrMeta = [&](const std::string& p) {
    std::string name = canonicalName(p);
    return name == historyName || name == metaName;
  };
  return !namesHistoryOrMeta(renamePath) && !namesHistoryOrMeta(newPath) &&
         !histSameFile(renamePath.c_str(), historyFilePath.c_str()) &&
         !histSameFile(renamePath.c_str(), metaFilePath.c_str());
}

int QVHistorySource::recoverInterruptedTrim() {
  TRC_ENTRY("recoverInterruptedTrim");
  // The common case first: no target, nothing to do (one stat per export).
  if (!hasRename || !histExists(renamePath.c_str()) || !renameTargetIsSafe()) return QVX_Success;
  // The history file is renamed back, replaced or merged: where an export stopped in it no
  // longer says anything.
  histResumeForget(historyFilePath);
  // An earlier trim that stopped half-way left one of these states:
  //   target, no history file     stopped before the kept rows took the history name:
  //                               the target holds every row; it is renamed back;
  //   target, history file that   the kept rows took the history name: the target is
  //   is also "<target>.new"      an old copy and is removed;
  //   target and another history  an agent started a new history file meanwhile: the
  //   file                        target's rows are put in front of its rows.
  if (!histExists(historyFilePath.c_str())) {
    TRC_ERR("Found %s without %s: an earlier trim was interrupted, renaming it back", renamePath.c_str(),
            historyFilePath.c_str());
    int err = 0;
    if (renameWithRetry(renamePath, historyFilePath, &err) != 0)
      return fail(
          QVX_HistoryIOError,
          qvFormat("Unable to rename %s back to %s - %d", renamePath.c_str(), historyFilePath.c_str(), err),
          {.nativeError = err});
    return QVX_Success;
  }
  if (histSameFile((renamePath + ".new").c_str(), historyFilePath.c_str())) {
    // An old copy: should the removal fail, the next trim's rename replaces it.
    if (histRemove(renamePath.c_str()) == 0) {
      TRC(TRC_STATE, "Found an earlier version of %s", renamePath.c_str());
      TRC(TRC_STATE, "%s will be replaced with new %s", renamePath.c_str(), historyFilePath.c_str());
    }
    return QVX_Success;
  }
  // On Linux the merge's rename would succeed under an open handle, and appends through
  // it would go to the replaced file and be lost.
  if (histOpenInProcess(historyFilePath.c_str()))
    return fail(QVX_HistoryIOError, qvFormat("History file <%s> is open in this process; %s is not merged",
                                             historyFilePath.c_str(), renamePath.c_str()));
  return mergeTargetIntoHistory();
}

int QVHistorySource::renameHistoryFile() {
  TRC_ENTRY("renameHistoryFile");
  if (!hasRename) return QVX_Success;
  if (!renameTargetIsSafe())
    return fail(
        QVX_InternalError,
        qvFormat("Rename target <%s> is the history file or its metafile; trim refused", renamePath.c_str()));
  // On Linux a rename (or the merge below) would succeed under an open handle, and
  // appends through it would go to the replaced file and be lost.
  if (histOpenInProcess(historyFilePath.c_str()))
    return fail(QVX_HistoryIOError,
                qvFormat("History file <%s> is open in this process; trim skipped", historyFilePath.c_str()));
  int status = recoverInterruptedTrim();
  if (status != QVX_Success) return status;
  histResumeForget(historyFilePath);
  const std::string newPath = renamePath + ".new";
  if (histExists(newPath.c_str())) histRemove(newPath.c_str());
  int err = 0;
  if (renameWithRetry(historyFilePath, renamePath, &err) != 0)
    return fail(
        QVX_HistoryIOError,
        qvFormat("Unable to rename history file <%s> - %d; trim abandoned", historyFilePath.c_str(), err),
        {.nativeError = err});
  TRC(TRC_STATE, "Rename succeeded: %s renamed to %s", historyFilePath.c_str(), renamePath.c_str());
  return QVX_Success;
}

int QVHistorySource::copyHistoryFile() {
  TRC_ENTRY("copyHistoryFile");
  if (!hasRename) return QVX_Success;
  char cutoff[17] = {};
  QVExporterBase::genTimestamp(0, -retentionHours, 0, 0, cutoff);
  cutoff[16] = '\0';
  const std::string newPath = renamePath + ".new";

  HistFile old(histOpen(renamePath.c_str(), "rb"), renamePath);
  if (!old) {
    const int err = errno;
    int status =
        fail(QVX_HistoryFileNotfound,
             qvFormat("Unable to open old history data file <%s>", renamePath.c_str()), {.nativeError = err});
    restoreRenamed("a failed open");
    return status;
  }
  if (readBuffer.empty()) {
    old.close();
    restoreRenamed("a missing session");
    return fail(QVX_InternalError, qvFormat("No row buffer to trim <%s>", historyFilePath.c_str()));
  }
  HistFile out(histCreateExclusive(newPath.c_str()), newPath);
  if (!out) {
    const int err = errno;
    int status = fail(QVX_HistoryIOError,
                      qvFormat("Unable to open new history data file <%s>", historyFilePath.c_str()),
                      {.nativeError = err});
    old.close();
    restoreRenamed("a failed create");
    return status;
  }
  // A copy that stops removes its work file and puts the renamed file back: nothing is lost.
  auto abandon = [&](int status, const char* why) {
    out.close();
    histRemove(newPath.c_str());
    old.close();
    restoreRenamed(why);
    return status;
  };
  // The new file keeps the old one's mode.
  struct stat st;
  if (::fstat(::fileno(old.get()), &st) == 0 &&
      histChmod(out.get(), st.st_mode & 07777, newPath.c_str()) != 0) {
    const int err = errno;
    return abandon(fail(QVX_HistoryIOError, qvFormat("Unable to set the mode of <%s>", newPath.c_str()),
                        {.nativeError = err}),
                   "a failed chmod");
  }
  const std::string writeError = qvFormat("History file <%s> write error.", historyFilePath.c_str());
  int rowsRead = 0, skipped = 0, written = 0, corrupted = 0;
  // Rows are read and the kept ones written in large blocks; the time column is compared
  // where it lies in each row.
  const size_t length = readBuffer.size();
  const ptrdiff_t timeOffset = timeFilter ? timeFilter - readBuffer.data() : -1;
  HistRowReader reader;
  reader.start(old.get(), renamePath.c_str(), length);
  std::vector<char> kept;
  try {
    kept.reserve(kWriteBlock + length);
  } catch (const std::bad_alloc&) {
    return abandon(fail(QVX_NoMemory, "Unable to Allocate Storage"), "a failed allocation");
  }
  auto writeKept = [&] {
    bool ok = histWrite(out.get(), kept.data(), kept.size(), newPath.c_str());
    kept.clear();
    return ok;
  };
  int readStatus = 0;
  while (const char* row = reader.next(&readStatus)) {
    ++rowsRead;
    const TrimVerdict verdict = trimVerdict(row, timeOffset, cutoff);
    if (verdict != TrimVerdict::Keep) {
      ++(verdict == TrimVerdict::Expired ? skipped : corrupted);
      continue;
    }
    kept.insert(kept.end(), row, row + length);
    ++written;
    if (kept.size() >= kWriteBlock && !writeKept()) {
      const int err = errno;
      return abandon(fail(QVX_HistoryIOError, writeError, {.nativeError = err}), "a write error");
    }
  }
  if (readStatus < 0) {
    const int err = errno;
    return abandon(
        fail(QVX_HistoryIOError, qvFormat("History file <%s> read error - %d", renamePath.c_str(), err),
             {.nativeError = err}),
        "a read error");
  }
  if (size_t partial = reader.partialBytes())
    TRC(TRC_STATE, "Dropping partial row of %zu bytes at the end of %s", partial, renamePath.c_str());
  if (!kept.empty() && !writeKept()) {
    const int err = errno;
    return abandon(fail(QVX_HistoryIOError, writeError, {.nativeError = err}), "a write error");
  }
  if (!histFlushSync(out.get(), newPath.c_str())) {
    const int err = errno;
    return abandon(fail(QVX_HistoryIOError, writeError, {.nativeError = err}), "a failed flush");
  }
  if (!out.close()) {
    const int err = errno;
    return abandon(fail(QVX_HistoryIOError, writeError, {.nativeError = err}), "a failed close");
  }
  TRC(TRC_STATE, "%d read, %d skipped, %d written, %d corrupted from \"%s\"", rowsRead, skipped, written,
      corrupted, textOrNull(table));
  // The kept rows take the history name as a second name of "<target>.new" (link fails
  // rather than replace a history file that appeared meanwhile); until the work file is
  // removed, the next trim can tell a finished copy from an interrupted one.
  if (histLink(newPath.c_str(), historyFilePath.c_str()) != 0) {
    const int err = errno;
    return abandon(fail(QVX_HistoryIOError,
                        qvFormat("Unable to rename <%s> to <%s>", newPath.c_str(), historyFilePath.c_str()),
                        {.nativeError = err}),
                   "a failed rename");
  }
  histSyncDirectory(historyFilePath.c_str());
  if (!old.close()) TRC_ERR("Close of %s failed, errno %d", renamePath.c_str(), errno);
  int err = 0;
  // The kept rows are in place; a target left behind is removed by the next trim.
  if (removeWithRetry(renamePath, "renamed history file", &err) != 0)
    TRC_ERR("Unable to remove %s - %d", renamePath.c_str(), err);
  else if (histRemove(newPath.c_str()) != 0)
    TRC_ERR("Unable to remove %s - %d", newPath.c_str(), errno);
  return QVX_Success;
}

bool QVHistorySource::trimKeepsEveryRow() {
  TRC_ENTRY("trimKeepsEveryRow");
  if (readBuffer.empty() || histExists(renamePath.c_str()) || histExists((renamePath + ".new").c_str()))
    return false;
  char cutoff[17] = {};
  QVExporterBase::genTimestamp(0, -retentionHours, 0, 0, cutoff);
  cutoff[16] = '\0';
  HistFile file(histOpen(historyFilePath.c_str(), "rb"), historyFilePath);
  HistRowReader reader;
  if (!file || !reader.start(file.get(), historyFilePath.c_str(), readBuffer.size())) return false;
  const ptrdiff_t timeOffset = timeFilter ? timeFilter - readBuffer.data() : -1;
  int readStatus = 0;
  int rows = 0;
  while (const char* row = reader.next(&readStatus)) {
    if (trimVerdict(row, timeOffset, cutoff) != TrimVerdict::Keep) return false;
    ++rows;
  }
  if (readStatus != 0 || reader.partialBytes() != 0) return false;
  TRC(TRC_STATE, "The %d rows of %s are all within the retention: nothing to trim", rows,
      historyFilePath.c_str());
  return true;
}

int QVHistorySource::mergeTargetIntoHistory() {
  TRC_ENTRY("mergeTargetIntoHistory");
  TRC_ERR("Found %s beside a new %s: an earlier trim was interrupted, merging them", renamePath.c_str(),
          historyFilePath.c_str());
  const int32_t length = rowLength();
  if (length <= 0)
    return fail(QVX_InternalError, qvFormat("No row length to merge <%s>", renamePath.c_str()));
  const std::string newPath = renamePath + ".new";
  const std::string linkPath = renamePath + ".link";
  histRemove(newPath.c_str());
  histRemove(linkPath.c_str());
  auto failed = [&](const char* what) {
    int err = errno;
    histRemove(newPath.c_str());
    histRemove(linkPath.c_str());
    // Nothing is lost: the target and the history file are as they were.
    return fail(QVX_HistoryIOError,
                qvFormat("Unable to merge %s into %s (%s) - %d; trim abandoned", renamePath.c_str(),
                         historyFilePath.c_str(), what, err),
                {.nativeError = err});
  };
  {
    HistFile out(histCreateExclusive(newPath.c_str()), newPath);
    if (!out) return failed("create");
    HistFile older(histOpen(renamePath.c_str(), "rb"), renamePath);
    if (!older) return failed("open of the target");
    struct stat st;
    if (::fstat(::fileno(older.get()), &st) == 0 &&
        histChmod(out.get(), st.st_mode & 07777, newPath.c_str()) != 0)
      return failed("chmod");
    std::vector<char> buffer(kWriteBlock);
    // The target's whole rows (a partial row at its end would shift every row after it).
    HistRowReader reader;
    reader.start(older.get(), renamePath.c_str(), static_cast<size_t>(length));
    size_t used = 0;
    int readStatus = 0;
    while (const char* row = reader.next(&readStatus)) {
      if (used + static_cast<size_t>(length) > buffer.size()) {
        if (!histWrite(out.get(), buffer.data(), used, newPath.c_str())) return failed("write");
        used = 0;
      }
      std::memcpy(buffer.data() + used, row, static_cast<size_t>(length));
      used += static_cast<size_t>(length);
    }
    if (readStatus < 0) return failed("read of the target");
    if (size_t partial = reader.partialBytes())
      TRC(TRC_STATE, "Dropping partial row of %zu bytes at the end of %s", partial, renamePath.c_str());
    if (used > 0 && !histWrite(out.get(), buffer.data(), used, newPath.c_str())) return failed("write");
    HistFile newer(histOpen(historyFilePath.c_str(), "rb"), historyFilePath);
    if (!newer) return failed("open of the history file");
    for (;;) {
      long n = histRead(newer.get(), buffer.data(), buffer.size(), historyFilePath.c_str());
      if (n < 0) return failed("read of the history file");
      if (n == 0) break;
      if (!histWrite(out.get(), buffer.data(), static_cast<size_t>(n), newPath.c_str()))
        return failed("write");
    }
    if (!histFlushSync(out.get(), newPath.c_str())) return failed("flush");
    if (!out.close()) return failed("close");
  }
  // The merged file replaces the history file under a second name, so that it is also
  // "<target>.new" when the history name is taken: a crash from here on is a finished merge.
  if (histLink(newPath.c_str(), linkPath.c_str()) != 0) return failed("link");
  if (histRename(linkPath.c_str(), historyFilePath.c_str()) != 0) return failed("rename");
  histSyncDirectory(historyFilePath.c_str());
  int err = 0;
  if (removeWithRetry(renamePath, "renamed history file", &err) != 0)
    return fail(QVX_HistoryIOError,
                qvFormat("Unable to remove %s after the merge - %d; trim abandoned", renamePath.c_str(), err),
                {.nativeError = err});
  histRemove(newPath.c_str());
  TRC(TRC_STATE, "Merged %s into %s", renamePath.c_str(), historyFilePath.c_str());
  return QVX_Success;
}

int QVHistorySource::trimHistoryFile() {
  TRC_ENTRY("trimHistoryFile");
  const char* name = table ? table : "<null>";
  int status = startSession(nullptr, 0);
  if (status != QVX_Success) {
    TRC_ERR("Unable to trim history file. Table <%s>. Startsession status = %d", name, status);
    endSession();
    return status;
  }
  status = renameHistoryFile();
  if (status != QVX_Success) {
    TRC_ERR("Unable to trim history file. Table <%s>. RenameHistoryFile status = %d", name, status);
  } else {
    status = copyHistoryFile();
    if (status != QVX_Success)
      TRC_ERR("Unable to trim history file. Table <%s>. CopyHistoryFile status = %d", name, status);
  }
  endSession();
  return status;
}

int QVHistorySource::deleteFile(const std::string& path, int notFoundStatus, int deleteStatus,
                                const char* kind) {
  TRC_ENTRY("deleteFile");
  const bool meta = notFoundStatus == QVX_MetafileNotfound;
  {
    HistFile f(histOpen(path.c_str(), "rb"), path);
    if (!f) {
      // Nothing to delete is no failure; the failed open is recorded all the same.
      const int err = errno;
      fail(notFoundStatus,
           qvFormat(meta ? "Unable to open Metafile <%s>" : "Unable to open history data file <%s>",
                    path.c_str()),
           {.nativeError = err});
      return QVX_Success;
    }
  }
  int err = 0;
  if (removeWithRetry(path, kind, &err) == 0) return QVX_Success;
  return fail(deleteStatus,
              qvFormat(meta ? "Delete meta file <%s> failed." : "Delete history data file <%s> failed.",
                       path.c_str()),
              {.nativeError = err});
}

int QVHistorySource::deleteHistoryFile() {
  histResumeForget(historyFilePath);
  return deleteFile(historyFilePath, QVX_HistoryFileNotfound, QVX_HistoryDeleteError, "history file");
}

int QVHistorySource::deleteMetaFile() {
  return deleteFile(metaFilePath, QVX_MetafileNotfound, QVX_MetafileDeleteError, "meta file");
}

int QVHistorySource::saveFile(bool meta) {
  TRC_ENTRY("saveFile");
  const std::string& path = meta ? metaFilePath : historyFilePath;
  const int notFoundStatus = meta ? QVX_MetafileNotfound : QVX_HistoryFileNotfound;
  const int saveStatus = meta ? QVX_MetafileSaveError : QVX_HistorySaveError;
  {
    HistFile f(histOpen(path.c_str(), "rb"), path);
    if (!f) {
      const int err = errno;
      return fail(notFoundStatus,
                  qvFormat(meta ? "Unable to open Metafile <%s>" : "Unable to open history data file <%s>",
                           path.c_str()),
                  {.nativeError = err});
    }
  }
  // An earlier saved copy holds rows no export sent: it is never replaced. The history
  // file and the metafile of one save take one number, the lowest whose names are free.
  int err = 0;
  for (int tries = 0; tries <= kMaxSavedCopies; ++tries) {
    if (saveCopy < 0) saveCopy = nextSaveCopy();
    if (saveCopy < 0) {
      err = EEXIST;
      break;
    }
    const std::string saved = meta ? savedMetaPath(saveCopy) : savedHistoryPath(saveCopy);
    TRC(TRC_DETAIL, meta ? "metafile will be renamed to <%s>" : "history data file will be renamed to <%s>",
        saved.c_str());
    if (saveCopy > 0)
      TRC(TRC_STATE, "Earlier saved copies of %s are kept; this one is saved as <%s>", path.c_str(),
          saved.c_str());
    if (renameWithRetry(path, saved, &err, RenameTrace::Save) == 0) {
      histSyncDirectory(saved.c_str());
      return QVX_Success;
    }
    if (err != EEXIST) break;
    saveCopy = -1;  // the name was taken meanwhile: the next free number
  }
  return fail(saveStatus,
              qvFormat(meta ? "Unable to save history meta file <%s> - %d"
                            : "Unable to save history data file <%s> - %d",
                       path.c_str(), err),
              {.nativeError = err});
}

int QVHistorySource::saveHistoryFile() {
  histResumeForget(historyFilePath);
  return saveFile(false);
}

int QVHistorySource::saveMetaFile() {
  return saveFile(true);
}
