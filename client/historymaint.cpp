// The history maintenance exports: ZPA_SyncHistoryData (the rows of an old column layout
// are exported, or saved, before the agent writes the new one) and ZPA_TrimHistoryData.
//
// Both claim the history file (refused with 100 while an export of it runs in this
// process) and work under its history-file lock: taken here, or the caller's own when the
// calling thread holds it already, so an agent may call them with or without the lock and
// never waits for itself. Under a synchronisation's lock the nested export reads the file
// under that same lock, and the agent's writers wait until the old rows are exported and
// the file deleted (no row of the new layout can land in between and be lost).
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "client/clientapi.h"
#include "client/exportclaim.h"
#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("zpaxsync", "1.1");

namespace {

// The columns of the list, each with the length of its "object." prefix.
int checkColumnList(const ZPA_ColumnList* cols) {
  TRC_ENTRY("checkColumnList");
  if (!cols || cols->count < 0) {
    TRC_ERR("Invalid column list: %s", cols ? "negative count" : "none given");
    return QVX_InvalidParameter;
  }
  if (!cols->names || !cols->lengths) return QVX_Success;  // only the count is compared
  for (int32_t i = 0; i < cols->count; ++i) {
    const char* name = cols->names[i];
    const int32_t length = cols->lengths[i];
    if (!name || length < 0 || static_cast<size_t>(length) > std::strlen(name)) {
      TRC_ERR("Invalid column list entry %d: %s", i, name ? "its length does not fit its name" : "no name");
      return QVX_InvalidParameter;
    }
    const char* dot = std::strchr(name, '.');
    if (dot && dot - name + 1 > length) {
      TRC_ERR("Invalid column list entry %d: its length ends inside its object prefix", i);
      return QVX_InvalidParameter;
    }
  }
  return QVX_Success;
}

// Whether the collected columns differ from the metafile's: the count first, then (with
// names and lengths) the first column anywhere in the schema and each later one right
// after the one before.
bool columnsChanged(ColumnSchema& schema, const ZPA_ColumnList& cols, const char* table) {
  TRC_ENTRY("columnsChanged");
  const int described = schema.getColumnCount() - 4;
  if (described != cols.count) {
    TRC(TRC_STATE, "column count does not match for table <%s>. Old count = %d, new count = %d", table,
        described, cols.count);
    return true;
  }
  if (!cols.names || !cols.lengths) return false;
  for (int32_t i = 0; i < cols.count; ++i) {
    const char* name = cols.names[i];
    int length = cols.lengths[i];
    if (const char* dot = std::strchr(name, '.')) {
      length -= static_cast<int>(dot - name + 1);
      name = dot + 1;
    }
    QVExporterColumn* column =
        i == 0 ? schema.findAllColumn(name, length) : schema.nextColumn(ColumnSchema::Hidden::Include);
    if (!column) {
      TRC(TRC_STATE, "column %.*s not found in meta file for table <%s>", length, name, table);
      return true;
    }
    if (column->getColumnNameLength() != length ||
        std::strncmp(column->getColumnName(), name, static_cast<size_t>(length)) != 0) {
      TRC(TRC_STATE, "Export sequence changed for table <%s>.", table);
      return true;
    }
  }
  return false;
}

// Saves the history file and then the metafile under their old-copy names; a missing
// history file still saves the metafile, a missing metafile counts as saved.
int saveFiles(QVHistorySource& source) {
  int status = source.saveHistoryFile();
  if (status == QVX_Success || status == QVX_HistoryFileNotfound) {
    status = source.saveMetaFile();
    if (status == QVX_MetafileNotfound) status = QVX_Success;
  }
  return status;
}

// The claim and the lock of the source's history file, for one maintenance call.
int claimAndLock(QVHistorySource& source, ExportClaim& claim, QVHistoryLockHold& lockHold, const char* what) {
  TRC_ENTRY("claimAndLock");
  std::string busy;
  if (!claim.take({historyFileClaim(source.getHistoryFilePath())}, &busy)) {
    TRC_ERR("%s of %s refused: an export of the %s is in progress", what, source.getHistoryFilePath().c_str(),
            busy.c_str());
    return QVX_ExportInProgress;
  }
  return lockHold.acquire(source.getLockName());
}

}  // namespace

int retentionHours(const char* value) {
  long long hours = 0;
  for (const char* p = value; p && *p >= '0' && *p <= '9'; ++p) {
    hours = hours * 10 + (*p - '0');
    if (hours > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(hours);
}

int32_t zpaSyncHistoryData(uint32_t flags, const char* histfile, const char* metafile, const char* renamefile,
                           const char* applname, const char* tablename, const char* odbcDatasource,
                           const char* odbcTablename, const char* originnode, const char* parmsText,
                           const char* targetUserid, const char* vantrelAddr, const char* ipNotifySocket,
                           const ZPA_ColumnList* cols) {
  return runExport("ZPA_SyncHistoryData", [&]() -> int32_t {
    TRC_ENTRY("ZPA_SyncHistoryData");
    int status = checkColumnList(cols);
    if (status != QVX_Success) return status;
    // The history directory first: the names below are resolved against it.
    initQVHistorySource();
    std::unique_ptr<QVExporterParameters> parms(QVNEW(QVExporterParameters, "QVExporterParameters"));
    if (!parms) {
      TRC_ERR("unable to create QVExporterParms.");
      return QVX_NoMemory;
    }
    std::unique_ptr<QVHistorySource> source(QVNEW(QVHistorySource, "QVHistorySource", parms.get()));
    if (!source) {
      TRC_ERR("unable to create QVHistorySource");
      return QVX_NoMemory;
    }
    status = source->initInstance();
    if (status != QVX_Success) {
      TRC_ERR("initInstance failed. status = %d", status);
      return status;
    }
    status = source->specifyConnectionParameters(histfile, metafile, renamefile, applname, tablename,
                                                 odbcTablename);
    if (status != QVX_Success) {
      TRC_ERR("specifyConnectionParameters failed. status = %d", status);
      return status;
    }
    const char* table = textOrNull(tablename);
    ExportClaim claim;
    QVHistoryLockHold lockHold;
    status = claimAndLock(*source, claim, lockHold, "Synchronisation");
    if (status != QVX_Success) return status;
    int out = 0;
    status = source->queryMetaFile(&out);
    if (status == QVX_MetafileNotfound) {
      TRC(TRC_STATE, "meta file not found for table <%s>. sync history data not needed.", table);
      return QVX_Success;
    }
    if (status != QVX_Success) {
      TRC_ERR("query meta file for table <%s> failed. status = %d.", table, status);
      return status;
    }
    status = source->startSession(nullptr, 0);
    struct SessionEnd {
      QVHistorySource& s;
      ~SessionEnd() { s.endSession(); }
    } session{*source};
    if (status != QVX_Success) {
      TRC_ERR("StartSession failed for table <%s>. status = %d", table, status);
      return status;
    }
    // Rows an interrupted trim left in the rename target belong to the old layout too: they
    // go back into the history file before it is compared, exported, saved or deleted.
    status = source->recoverInterruptedTrim();
    if (status != QVX_Success) {
      TRC_ERR("Unable to repair the history files of table <%s>. status = %d", table, status);
      return status;
    }
    ColumnSchema* schema = source->getColumnSchema();
    if (!schema) {
      TRC_ERR("Column Schema is null for table <%s>.", table);
      return QVX_InternalError;
    }
    if (!columnsChanged(*schema, *cols, table)) return QVX_Success;
    TRC(TRC_STATE, "Change in the set of collected attributes for table <%s> detected.", table);
    if (flags & ZPA_EXPORT_KEEP) return saveFiles(*source);
    status =
        zpaExportHistory(flags, histfile, metafile, "NO", applname, tablename, odbcDatasource, odbcTablename,
                         originnode, parmsText, targetUserid, vantrelAddr, ipNotifySocket, nullptr);
    if (status == QVX_Success) return source->deleteHistoryFile();
    TRC_ERR("export of history data for table <%s> failed. Attempt rename", table);
    return saveFiles(*source);
  });
}

int32_t zpaTrimHistoryData(uint32_t, const char* histfile, const char* applname, const char* tablename,
                           const char* parmsText) {
  return runExport("ZPA_TrimHistoryData", [&]() -> int32_t {
    TRC_ENTRY("ZPA_TrimHistoryData");
    initQVHistorySource();
    std::unique_ptr<QVExporterParameters> parms(QVNEW(QVExporterParameters, "QVExporterParameters"));
    if (!parms) return QVX_NoMemory;
    std::unique_ptr<QVHistorySource> source(QVNEW(QVHistorySource, "QVHistorySource", parms.get()));
    if (!source) return QVX_NoMemory;
    int status = source->initInstance();
    if (status != QVX_Success) {
      TRC_ERR("initInstance failed. status = %d.", status);
      return status;
    }
    status = source->specifyConnectionParameters(histfile, nullptr, nullptr, applname, tablename, nullptr);
    if (status != QVX_Success) {
      TRC_ERR("specifyConnectionParameters failed. status = %d", status);
      return status;
    }
    // Only the first "RETAIN(" of the text counts, followed directly by its digits.
    if (const char* retain = parmsText ? std::strstr(parmsText, "RETAIN(") : nullptr) {
      if (int hours = retentionHours(retain + std::strlen("RETAIN("))) source->setRetain(hours);
    }
    ExportClaim claim;
    QVHistoryLockHold lockHold;
    status = claimAndLock(*source, claim, lockHold, "Trim");
    if (status != QVX_Success) return status;
    status = source->trimHistoryFile();
    if (status != QVX_Success) TRC_ERR("Unable to trim short term history. status = %d", status);
    return status;
  });
}
