// The client's exports: one export on the caller's thread (ZPA_ExportHistory and its
// sequence driveExport), the two thread exports that hand exports to the status manager,
// and ZPA_SendMail.
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "client/clientapi.h"
#include "client/exportclaim.h"
#include "client/qvdataexporterclient.h"
#include "client/qvexporterstatus.h"
#include "core/qveventlog.h"
#include "core/qvtext.h"
#include "engine/historysource.h"
#include "engine/sendmail.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

// Turns a call's raw arguments into an export request or a mail, with a status code as the result.
// Each zpa... function runs its body under runExport and goes on only if startAgent succeeds. The
// direct export builds parameters, then an exporter, then a source, claims the history file and
// the progress record, and lets driveExport send requests until the limit leaves nothing over. The
// thread exports pack their arguments into a ZPA_ExportParms and pass it to the status manager.
// They set the tracking flag there, and driveExport sees it as an option and reports each
// request's start and finish to that same manager.
TRC_UNIT("zpaxexp", "1.1");

namespace {

// The system's event-log source, the server's too.
constexpr const char* kEventLogSource = "Pellam Vantrel";

// Makes a null argument printable with %s and keeps it apart from an empty one: null is traced as
// <NULL>, an empty string as <>.
const char* orNull(const char* text) {
  return text ? text : "NULL";
}

// One tracked request: started at the status manager, and finished exactly once, with
// QVX_InternalError when the request leaves by an exception (so that the table's record
// never stays "running").
class TrackedRequest {
 public:
  // Without a successful start there is no manager, so finish and the destructor do nothing. This
  // lets driveExport use the same loop for untracked exports.
  TrackedRequest() = default;
  ~TrackedRequest() { finish(QVX_InternalError); }
  TrackedRequest(const TrackedRequest&) = delete;
  TrackedRequest& operator=(const TrackedRequest&) = delete;

  // The manager is kept only when it accepted the start, so a refused request is never reported as
  // finished. The name is copied because finish needs it later, possibly from the destructor.
  int start(std::shared_ptr<QVExporterStatus> manager, const char* table) {
    const int status = manager->exportHistoryStart(table);
    if (status == QVX_Success) {
      manager_ = std::move(manager);
      table_ = table;
    }
    return status;
  }
  // Dropping the manager marks the request as reported: the destructor's QVX_InternalError then
  // finds none and cannot overwrite the status given here.
  void finish(int status) {
    if (!manager_) return;
    manager_->exportHistoryFinish(table_.c_str(), status);
    manager_.reset();
  }

 private:
  std::shared_ptr<QVExporterStatus> manager_;
  std::string table_;
};

// Ends a started session however driveExport is left.
class SessionEnd {
 public:
  explicit SessionEnd(QVDataSource* source) : source_(source) {}
  ~SessionEnd() {
    if (source_) source_->endSession();
  }
  // Ends the session early so that its status can be returned, which a destructor could not do.
  // The pointer is cleared before the call, so the destructor does not end the session again, even
  // if endSession throws. Call it at most once: a second call would go through a null pointer.
  int end() {
    QVDataSource* s = source_;
    source_ = nullptr;
    return s->endSession();
  }

 private:
  QVDataSource* source_;
};

// What the two thread exports share once their count is known to be non-zero: the input
// checks (1, traced), then `report` with the status manager and the call's arguments, the
// status-tracking flag added.
template <typename Report>
int reportQueuedExport(const ZPA_ExportParms& parms, const int* lastStatus, Report&& report) {
  TRC_ENTRY("reportQueuedExport");
  // The checks come before the manager is asked for, so a rejected call leaves no trace in its
  // table.
  if (parms.tablename.empty()) {
    TRC_ERR("Required input parm tablename is invalid.");
    return QVX_InvalidParameter;
  }
  // Without a history file the queued export could never start and would hold its table
  // "queued".
  if (!parms.histfile || parms.histfile->empty()) {
    TRC_ERR("Required input parm histfile is invalid.");
    return QVX_InvalidParameter;
  }
  if (!lastStatus) {
    TRC_ERR("Required output parm lastStatus is NULL.");
    return QVX_InvalidParameter;
  }
  // This local reference keeps the manager alive until report returns, even if its other holders
  // let go meanwhile.
  std::shared_ptr<QVExporterStatus> manager = holdStatusMgr();
  if (!manager) return QVX_NoMemory;
  return report(*manager);
}

// Tells the operator that an export dropped rows its schema could not transfer: one event
// (to the system log and ZPA_EVENTLOG_FILE, as the server's events go) and a trace line.
void reportDroppedRows(const std::string& table, const char* object, int64_t dropped) {
  TRC_ENTRY("reportDroppedRows");
  // Three dropped rows read "3 rows of table T (object O) could not be transferred and were
  // dropped"; a single one reads "1 row ... was dropped".
  const std::string text = qvFormat("%lld %s of table %s (object %s) could not be transferred and %s dropped",
                                    static_cast<long long>(dropped), dropped == 1 ? "row" : "rows",
                                    table.c_str(), textOrNull(object), dropped == 1 ? "was" : "were");
  // The finished text goes through "%s", here and in the event, because a table or object name may
  // itself contain a percent sign.
  TRC_ERR("%s", text.c_str());
  QVEventLog events(kEventLogSource);
  events.formatReportEvent(EVENT_ErrorSummary, EVENT_TypeFailure, "%s", text.c_str());
}

}  // namespace

// Called from runExport's catch block, which is itself noexcept; an exception leaving this
// function would end the process.
void traceAbend(const char* exportName) noexcept {
  TRC_ENTRY("traceAbend");
  TRC_ERR("%s: Abend detected", exportName ? exportName : "export");
}

// Returns the first failure among session start, tracking, request and session end. Both pointers
// stay the caller's and must outlive the call.
int driveExport(QVDataSource* source, QVDataExporterClient* exporter, int16_t format) {
  TRC_ENTRY("driveExport");
  if (!source || !exporter) return QVX_InvalidParameter;
  // The history source records read errors on itself: the client exporter is not one of
  // the engine's exporters.
  int status = source->startSession(nullptr, format);
  // Returns before SessionEnd exists, so a session that did not start is not ended.
  if (status != QVX_Success) return status;
  SessionEnd session(source);
  QVExporterParameters* parms = source->getParameters();
  const bool tracked = parms && (parms->getOptions() & QVOPT_StatusTracking);
  const std::string table = source->getTableName() ? source->getTableName() : "";
  int64_t dropped = 0;
  for (;;) {
    // Built anew on each pass, so every request has its own start and finish. If
    // routeExportRequest throws, its destructor reports QVX_InternalError before the exception
    // reaches runExport.
    TrackedRequest tracking;
    if (tracked) {
      std::shared_ptr<QVExporterStatus> manager = holdStatusMgr();
      if (!manager) {
        TRC_ERR("TheStatusMgr pointer is NULL, unable to continue.");
        status = QVX_NoMemory;
        break;
      }
      status = tracking.start(std::move(manager), table.c_str());
      // The refusal becomes the export's status. The loop is left by break, not return, so rows
      // dropped by earlier requests are still reported and the session's end is still checked.
      if (status != QVX_Success) break;
    }
    if (source->isExportLimitReached())
      TRC(TRC_STATE, "Redriving export, %s.%s, node %s", textOrNull(source->getApplName()), table.c_str(),
          textOrNull(source->getOriginnode()));
    int rows = 0;
    status = exporter->routeExportRequest(source, format, &rows);
    // Read after each request as that request's own count: requests that drop 3 and then 2 rows
    // add up to 5.
    dropped += exporter->getRowsDropped();
    // A failed request ends the loop even if the limit flag is set. With two requests, the first
    // hitting the limit and the second not, the manager gets QVX_ExportLimitReached and then the
    // second one's status.
    const bool more = status == QVX_Success && source->isExportLimitReached();
    // Between the requests of one export the table stays "running".
    tracking.finish(more ? QVX_ExportLimitReached : status);
    if (!more) break;
    // A request whose rows were all dropped still moved the progress on.
    if (rows == 0 && exporter->getRowsDropped() == 0) {
      TRC_ERR("A request of %s exported no row although the export limit was reached: not redriven",
              table.c_str());
      break;
    }
  }
  // One event covers the whole export, not one per request, and it is sent even when a later
  // request failed.
  if (dropped > 0) reportDroppedRows(table, source->getObjectName(), dropped);
  const int ending = session.end();
  // An export failure takes precedence over the session's ending status, which counts only when
  // the requests themselves succeeded.
  return status != QVX_Success ? status : ending;
}

// Does the whole export before returning. Each setup step returns its own failure at once, and no
// session is started until both claims are held.
int32_t zpaExportHistory(uint32_t flags, const char* histfile, const char* metafile, const char* renamefile,
                         const char* applname, const char* tablename, const char* odbcDatasource,
                         const char* odbcTablename, const char* originnode, const char* parmsText,
                         const char* targetUserid, const char* vantrelAddr, const char* ipNotifySocket,
                         const char* snaNotifySocket) {
  return runExport("ZPA_ExportHistory", [&]() -> int32_t {
    TRC_ENTRY("ZPA_ExportHistory");
    TRC(TRC_DETAIL,
        "Input parms: histfile=<%s>, metafile=<%s>, renamefile=<%s>, \napplname=<%s>, tablename=<%s>, "
        "odbcDatasource=<%s>, \nodbcTablename=<%s>, originnode=<%s>, parms=<%s>, \ntargetUserid=<%s>, "
        "vantrelAddr=<%s>, ipNotifySocket=<%s>, snaNotifySocket=<%s>",
        orNull(histfile), orNull(metafile), orNull(renamefile), orNull(applname), orNull(tablename),
        orNull(odbcDatasource), orNull(odbcTablename), orNull(originnode), orNull(parmsText),
        orNull(targetUserid), orNull(vantrelAddr), orNull(ipNotifySocket), orNull(snaNotifySocket));
    int status = startAgent(startFlagsFor(flags, ipNotifySocket), 0, 0);
    if (status != QVX_Success) return status;

    // Declared in this order, deleted in the reverse one: source, exporter, parameters.
    std::unique_ptr<QVExporterParameters> parms(QVNEW(QVExporterParameters, "QVExporterParameters"));
    if (!parms) {
      TRC_ERR("unable to create QVExporterParms.");
      return QVX_NoMemory;
    }
    status = parms->parseWarehouseParms(parmsText);
    if (status != QVX_Success) return status;
    // Must follow the parse, since the parsed options are the base to which the flags are added.
    // driveExport later reads status tracking from this word.
    parms->setOptions(exportOptions(parms->getOptions(), flags));

    // The exporter, and the source below, receive a plain pointer to the parameters, which
    // therefore have to be deleted last.
    std::unique_ptr<QVODBCExporterClient> exporter(
        QVNEW(QVODBCExporterClient, "QVODBCExporterClient", parms.get()));
    if (!exporter) {
      TRC_ERR("Unable to create exporter.");
      return QVX_NoMemory;
    }
    status = exporter->initInstance();
    if (status != QVX_Success) {
      TRC_ERR("exporter initInstance failed. status = %d", status);
      return status;
    }
    status = exporter->specifyTarget(odbcDatasource, targetUserid, nullptr, nullptr, applname, tablename);
    if (status != QVX_Success) {
      TRC_ERR("specifyTarget failed. status = %d", status);
      return status;
    }
    status = exporter->specifyRouteParameters(vantrelAddr, ipNotifySocket, nullptr, originnode);
    if (status != QVX_Success) {
      TRC_ERR("specifyRouteParmeters failed. status = %d", status);
      return status;
    }
    std::unique_ptr<QVHistorySource> source(QVNEW(QVHistorySource, "QVHistorySource", parms.get()));
    if (!source) {
      TRC_ERR("Unable to create history source.");
      return QVX_NoMemory;
    }
    status = source->initInstance();
    if (status != QVX_Success) {
      TRC_ERR("source initInstance failed. status = %d", status);
      return status;
    }
    if (const char* retain = parms->locateParameter("RETAIN")) {
      // A value of "48" sets 48 hours. Text without leading digits, or "0", gives 0, and setRetain
      // is not called.
      if (int hours = retentionHours(retain)) source->setRetain(hours);
    }
    status = source->specifyConnectionParameters(histfile, metafile, renamefile, applname, tablename,
                                                 odbcTablename);
    if (status != QVX_Success) {
      TRC_ERR("specifyConnectionParmeters failed. status = %d", status);
      return status;
    }
    // Declared after the source, so the claim lives until driveExport has returned, with its
    // session ended, and goes before the source does.
    ExportClaim claim;
    std::string busy;
    // Has to come after specifyConnectionParameters, because the claims are named by the source's
    // history path and object name, not by the raw arguments. On refusal, busy names what is in
    // use.
    if (!claim.take({historyFileClaim(source->getHistoryFilePath()), progressClaim(source->getObjectName())},
                    &busy)) {
      TRC_ERR("Export of %s refused: an export of the %s is in progress", textOrNull(tablename),
              busy.c_str());
      return QVX_ExportInProgress;
    }
    return driveExport(source.get(), exporter.get(), 2);
  });
}

// Queues rather than exports: the manager gets the trigger, the packed arguments and lastStatus. A
// zero trigger is refused, but only after the start-up has run.
int32_t zpaExportHistoryThread(uint32_t rolloffTrigger, uint32_t flags, const char* histfile,
                               const char* metafile, const char* renamefile, const char* applname,
                               const char* tablename, const char* odbcDatasource, const char* odbcTablename,
                               const char* originnode, const char* parmsText, const char* targetUserid,
                               const char* vantrelAddr, const char* ipNotifySocket, int* lastStatus) {
  return runExport("ZPA_ExportHistoryThread", [&]() -> int32_t {
    TRC_ENTRY("ZPA_ExportHistoryThread");
    // Started as ZPA_ExportHistory would be: an agent whose first call is this one gets
    // its well-known address or its location-broker probe too.
    int status = startAgent(startFlagsFor(flags, ipNotifySocket), 0, 0);
    if (status != QVX_Success) return status;
    if (rolloffTrigger == 0) {
      TRC(TRC_STATE, "Input parm rolloff_trigger is invalid.");
      return QVX_InvalidParameter;
    }
    // The tracking flag is added whatever the caller passed, so that the queued export reports its
    // progress back to the manager that queued it.
    const ZPA_ExportParms parms = ZPA_ExportParms::fromCall(
        flags | ZPA_EXPORT_TRACKING, histfile, metafile, renamefile, applname, tablename, odbcDatasource,
        odbcTablename, originnode, parmsText, targetUserid, vantrelAddr, ipNotifySocket);
    // Capturing by reference is sound because reportQueuedExport calls the lambda before it
    // returns, while parms still exists.
    return reportQueuedExport(parms, lastStatus, [&](QVExporterStatus& manager) {
      return manager.exportHistoryStatus(rolloffTrigger, parms, lastStatus);
    });
  });
}

// Differs from ZPA_ExportHistoryThread in handing over a count of new rows instead of a trigger. A
// count of 0 returns QVX_InvalidParameter, though it is traced as a state and not as an error.
int32_t zpaExportHistoryThreadEVT(uint32_t newRowCount, uint32_t, uint32_t flags, const char* histfile,
                                  const char* metafile, const char* renamefile, const char* applname,
                                  const char* tablename, const char* odbcDatasource,
                                  const char* odbcTablename, const char* originnode, const char* parmsText,
                                  const char* targetUserid, const char* vantrelAddr,
                                  const char* ipNotifySocket, int* lastStatus) {
  return runExport("ZPA_ExportHistoryThreadEVT", [&]() -> int32_t {
    TRC_ENTRY("ZPA_ExportHistoryThreadEVT");
    int status = startAgent(startFlagsFor(flags, ipNotifySocket), 0, 0);
    if (status != QVX_Success) return status;
    if (newRowCount == 0) {
      TRC(TRC_STATE, "Input parm new_row_cnt is 0, nothing to do.");
      return QVX_InvalidParameter;
    }
    const ZPA_ExportParms parms = ZPA_ExportParms::fromCall(
        flags | ZPA_EXPORT_TRACKING, histfile, metafile, renamefile, applname, tablename, odbcDatasource,
        odbcTablename, originnode, parmsText, targetUserid, vantrelAddr, ipNotifySocket);
    return reportQueuedExport(parms, lastStatus, [&](QVExporterStatus& manager) {
      return manager.exportHistoryStatusEVT(newRowCount, 0, parms, lastStatus);
    });
  });
}

int32_t zpaSendMail(uint32_t, const char* smtpServer, const char* recipient, const char* originator,
                    const char* subject, const char* text, const char* attachName, const void* attachData,
                    uint32_t attachLen) {
  return runExport("ZPA_SendMail", [&]() -> int32_t {
    TRC_ENTRY("ZPA_SendMail");
    // Mail asks for no start flags. As the first caller's flags are the ones that count, a process
    // whose first call is this one starts up without those a later export asks for.
    int status = startAgent(0, 0, 0);
    if (status != QVX_Success) return status;
    // The length is passed on as a signed 32-bit number, so 2147483647 is the largest accepted;
    // 2147483648 would turn negative. A null attachment is accepted when its length is 0.
    if (attachLen > static_cast<uint32_t>(INT32_MAX) || (attachLen > 0 && !attachData)) {
      TRC_ERR("Invalid attachment: %u bytes at %p", attachLen, attachData);
      return QVX_InvalidParameter;
    }
    std::string error;
    status = sendAgentMail(smtpServer, recipient, originator, subject, text, attachName, attachData,
                           static_cast<int32_t>(attachLen), &error);
    if (status != QVX_Success) TRC_ERR("Mail not sent, status %d: %s", status, error.c_str());
    return status;
  });
}
