// QVDataExporter: the export driving and the sample's transaction rules.
#include "engine/dataexporter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/qvglobalparms.h"
#include "core/qvtext.h"
#include "engine/columneditlist.h"
#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "platform/xsv/xsv.h"

// Runs one export from a data source to a target as a single transaction, which derived exporters
// fill in by overriding its steps. Control passes from driveExport through exportData and
// processExport to exportSample, which brackets the row loop of processSample. Source, schema,
// queue times and row counters are members shared by these steps, so a session must be started
// before exportData. Sample age is tested twice, before the first fetch and again before the
// commit, so a slow export can still be rejected after all its rows were written.
TRC_UNIT("dataexporter", "1.1");

QVDataExporter::QVDataExporter(int t, QVExporterParameters* p) : QVDataExporterCommon(t, p) {
  // Without parameters or global settings, sampleTimeout keeps the 600 seconds set in the class.
  QVGlobalParmsRef settings = holdGlobalParms();
  // A timeout of 0 or less would reject every queued sample: it means the default.
  if (p && settings)
    sampleTimeout = positiveSetting(settings->getSrvStatusTimeout(), zpa_defaults::kSrvStatusTimeout,
                                    "ZPA_SRV_STATUSTIMEOUT");
  stampTime(0, STARTQUEUE);
  stampTime(0, ENDQUEUE);
  stampTime(0, STARTEXPORT);
}

QVDataExporter::~QVDataExporter() = default;

// This default and the ones below report success and do nothing, so an exporter whose target has
// no transactions or log can leave them alone and still pass through exportSample.
int QVDataExporter::initInstance() {
  return QVX_Success;
}
int QVDataExporter::endSession() {
  return QVX_Success;
}
int QVDataExporter::beginSample() {
  return QVX_Success;
}
int QVDataExporter::endSample() {
  return QVX_Success;
}
int QVDataExporter::commitSample() {
  return QVX_Success;
}
int QVDataExporter::rollbackSample() {
  return QVX_Success;
}
int QVDataExporter::autocommitOff() {
  return QVX_Success;
}
int QVDataExporter::autocommitOn() {
  return QVX_Success;
}
int QVDataExporter::disconnectCnx() {
  return QVX_Success;
}
int QVDataExporter::freeStatementHandle() {
  return QVX_Success;
}
int QVDataExporter::logStatus() {
  return QVX_Success;
}
int QVDataExporter::logWHLOG(const char* /*message*/, const char* /*name*/) {
  return QVX_Success;
}

// Both branches fill exactly 16 characters and the terminator is written afterwards, so the buffer
// must hold 17. Time 0 becomes sixteen '0' characters instead of a converted date.
void QVDataExporter::stampTime(time_t when, char out[17]) {
  if (when == 0)
    std::memset(out, '0', 16);
  else
    genTimestamp2(when, out);
  out[16] = '\0';
}

bool QVDataExporter::sampleTimedOut(time_t now) const {
  // A request that was never queued has no queue time to measure from.
  if (startQueue == 0) return false;
  // The limit itself counts as expired: with a timeout of 600, a request queued at 1000 passes at
  // 1599 and is rejected at 1600.
  return now - startQueue >= sampleTimeout;
}

int QVDataExporter::driveExport(QVDataSource* source, int fmt, int* rowsExportedOut) {
  TRC_ENTRY("driveExport");
  if (rowsExportedOut) *rowsExportedOut = 0;
  if (!source) return QVX_InvalidParameter;
  // The source's session comes first and is handed this exporter; each later step runs only if the
  // one before it succeeded.
  int rc = source->startSession(this, fmt);
  if (rc == QVX_Success) rc = startSession(source, fmt);
  if (rc == QVX_Success) rc = exportData(rowsExportedOut);
  return rc;
}

int QVDataExporter::startSession(QVDataSource* source, int fmt) {
  TRC_ENTRY("startSession");
  // Both arguments are checked before any member changes, so a refused call leaves the earlier
  // session state as it was.
  if (fmt != ZPAFMT_TextRows && fmt != ZPAFMT_BinaryRows) return QVX_InvalidOutputFormat;
  if (!source) return QVX_InvalidParameter;
  format = fmt;
  sourceObject = source;
  startQueue = source->getStartQueueTime();
  endQueue = source->getEndQueueTime();
  stampTime(startQueue, STARTQUEUE);
  stampTime(endQueue, ENDQUEUE);
  specifyTarget(source->getObjectName(), source->getApplName(), source->getTableName());
  // Like the target names, the origin node is taken only while unset; a value already present wins
  // over the source's.
  if (!srcOriginnode && source->getOriginnode()) srcOriginnode.assign(source->getOriginnode());
  return startSession();
}

int QVDataExporter::exportData(int* rowsExportedOut) {
  TRC_ENTRY("exportData");
  if (rowsExportedOut) *rowsExportedOut = 0;
  if (!sourceObject) return QVX_InvalidParameter;
  int rc = sourceObject->open(&colDef);
  if (rc != QVX_Success) return rc;
  rc = sourceObject->openSource();
  if (rc != QVX_Success) {
    // A source that opened but could not open its rows is still closed here, with the failure
    // code, because processExport and its closing steps are not reached.
    sourceObject->close(rc);
    return rc;
  }
  // The edits must be applied before processExport, which counts the properties and transfers rows
  // through this same schema.
  if (columnEditList && colDef) columnEditList->editColumnList(colDef);
  return processExport(rowsExportedOut);
}

int QVDataExporter::processExport(int* rowsExportedOut) {
  TRC_ENTRY("processExport");
  rowsRetrieved = rowsSkipped = rowsExported = 0;
  int status;
  // A missing or empty schema skips the sample entirely, but control still falls through to the
  // two closing calls below.
  if (!colDef || colDef->getPropertyCount() < 1) {
    std::printf("No Valid Property Names Found.  Attribute File Missing?\n");
    std::fflush(stdout);
    status = fail(QVX_NoProperties, "No Valid Property Names", {.apiName = "exportData"});
  } else {
    status = exportSample();
  }
  if (status != QVX_Success) rowsExported = 0;
  // The source's hold on its rows ends before its close (the history lock is not
  // re-entrant and close takes it again).
  int rc = sourceObject->closeSource();
  // The first failure is the one reported: a closing error replaces status only when everything
  // before it succeeded.
  if (status == QVX_Success) status = rc;
  rc = sourceObject->close(status);
  if (status == QVX_Success) status = rc;
  if (rowsExportedOut) *rowsExportedOut = rowsExported;
  return status;
}

int QVDataExporter::exportSample() {
  TRC_ENTRY("processExport");
  int status = beginSample();
  if (status != QVX_Success) {
    TRC_ERR("An error occurred at the begining of the sample, before inserting the data");
    return status;
  }
  status = processSample();
  if (status != QVX_Success) {
    // The rows inserted before the failure are undone, then the failure is logged with
    // autocommit on. A timeout was logged where it was detected.
    rollbackSample();
    autocommitOn();
    // The statement handle is released before logging. A translation failure gets its own message
    // and keeps the connection; other failures are logged without a message and then disconnect.
    if (status != QVX_SampleTimeout) {
      freeStatementHandle();
      if (status == QVX_UTF8TranslationError) {
        logWHLOG("Error when translating from UTF8 to UCS2", colDef->getObjectName());
      } else {
        logWHLOG(nullptr, colDef->getObjectName());
        if (disconnectCnx() != QVX_DatabaseCallFailed) TRC_ERR("Unable to disconnect from the database");
      }
    }
    return status;
  }
  // Set before endProcessSample, whose trace prints it. With 10 rows fetched and 3 filtered out it
  // is 7; a row that hits the export limit is in both counters and so cancels out.
  rowsExported = rowsRetrieved - rowsSkipped;
  status = endSample();
  if (status != QVX_Success) {
    TRC_ERR("An error happened in endSample");
  } else {
    status = endProcessSample();
    if (status == QVX_SampleTimeout) TRC_ERR("An timeout error when committing happened in endProcessSample");
  }
  if (status != QVX_Success) {
    // After a timeout at commit, endProcessSample has already rolled back and logged the
    // rejection, so this is a second rollback. An override must accept that, and the rejection row
    // survives only because autocommit was on when it was written.
    rollbackSample();
    autocommitOn();
  }
  return status;
}

int QVDataExporter::processSample() {
  TRC_ENTRY("processSample");
  rowsRetrieved = 0;
  time_t now = SVC1_GetTime(nullptr);
  stampTime(now, STARTEXPORT);
  // Tested before autocommitOff, so the rejection row is logged outside the sample's transaction
  // and no row is fetched.
  if (sampleTimedOut(now)) {
    rowsExported = 0;
    std::string name = colDef->getOutputTableName();
    logWHLOG(" Sample data rejected for timeout reason at stage START EXPORT", name.c_str());
    return QVX_SampleTimeout;
  }
  int rc = autocommitOff();
  if (rc != QVX_Success) return rc;
  while ((rc = sourceObject->fetch()) == QVX_Success) {
    ++rowsRetrieved;
    if (sourceObject->hasTimeFilter()) {
      int f = sourceObject->filterRecord();
      if (f == QVX_EndOfData) {  // export limit: the row stays for the next export
        ++rowsSkipped;
        rc = QVX_EndOfData;
        break;
      }
      // Any other filter result drops just this row, including the error for a malformed
      // timestamp; the sample goes on.
      if (f != QVX_Success) {
        ++rowsSkipped;
        continue;
      }
    }
    rc = processRecord();
    if (rc != QVX_Success) {
      TRC_ERR("processRecord failed, status is %d", rc);
      TRC_ERR("Printing error column defs for: \n\tsourceOriginnode=%s, objectName=%s",
              textOrNull(srcOriginnode), textOrNull(object));
      colDef->PrintSelf(ColumnSchema::Detail::WithColumns);
      break;
    }
  }
  // End of data, from the source or from the export limit, is the normal way out of the loop and
  // counts as success.
  return rc == QVX_EndOfData ? QVX_Success : rc;
}

int QVDataExporter::processRecord() {
  TRC_ENTRY("processRecord");
  // The schema must take over the fetched row before processRow runs, since processRow receives no
  // arguments.
  int rc = colDef->transferData(nullptr);
  if (rc != QVX_Success) return rc;
  rc = processRow();
  if (rc != QVX_Success) TRC_ERR("processRow failed, status is %d", rc);
  return rc;
}

int QVDataExporter::endProcessSample() {
  TRC_ENTRY("endProcessSample");
  // Status rows are written before the commit so that they stand or fall together with the data
  // rows.
  int rc = logStatus();
  if (rc != QVX_Success) {
    TRC_ERR("Error Inserting into WAREHOUSELOG");
    return fail(rc, "Error Inserting into WAREHOUSELOG");
  }
  if (!sampleTimedOut(SVC1_GetTime(nullptr))) {
    rc = commitSample();
    if (rc != QVX_Success) {
      // Only the count is cleared here; exportSample sees the error and does the rollback.
      rowsExported = 0;
    } else {
      TRC(TRC_STATE, "Exported %d rows of data, status %u - \"%s\" \"%s\"", rowsExported,
          static_cast<unsigned>(rc), textOrNull(object), textOrNull(srcOriginnode));
      autocommitOn();
    }
    return rc;
  }
  // Rejected: the sample's rows and status rows are undone before autocommit returns;
  // only the rejection row remains.
  rollbackSample();
  autocommitOn();
  rowsExported = 0;
  std::string name = colDef->getOutputTableName();
  logWHLOG(" Sample data rejected for timeout reason at stage COMMIT EXPORT", name.c_str());
  return QVX_SampleTimeout;
}
