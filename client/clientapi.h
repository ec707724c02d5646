// The client library's export API behind its C entry points (client/zpaxcl1.h): the
// one-time start-up, the export sequence and the work of each export. The entry points in
// zpaxcl1_exports.cpp only forward to the zpa... functions; the status manager's worker
// calls zpaExportHistory directly.
//
// Every zpa... function returns a status and lets no exception out: an exception inside
// is the abnormal end of the call ("Abend detected", 4).
#pragma once

#include <cstdint>

#include "client/zpaxcl1.h"
#include "core/qvstatus.h"

class QVDataSource;
class QVDataExporterClient;

// Start flags of startAgent.
constexpr uint32_t ZPA_START_LISTEN_REQUESTED = 0x80000000u;  // a caller gave no notify socket
constexpr uint32_t ZPA_START_WELLKNOWN = 0x40000000u;         // export flag ZPA_EXPORT_TALVEX
constexpr uint32_t ZPA_START_GLB_TESTER = 0x20000000u;        // export flag ZPA_EXPORT_TZK

// The start flags an export's flags and notify socket ask for.
uint32_t startFlagsFor(uint32_t exportFlags, const char* ipNotifySocket);
// The option word of an export: the options parsed from its parameter text, with the TZK
// option for ZPA_EXPORT_TZK and status tracking for ZPA_EXPORT_TRACKING added (never
// replacing a parsed option).
uint32_t exportOptions(uint32_t parsedOptions, uint32_t exportFlags);

// The client's one-time start-up: only the first caller's start flags count; every caller
// gets the start-up's status (0, 3, 75, or 87 when the call-back could not be registered).
int startAgent(uint32_t startFlags, uint32_t, uint32_t);
void initClientOnce(uint32_t words[3]);
// Ends what the start-up began: the status manager (its timers deleted, its worker joined
// after the export it runs), the location-broker probe, the timer manager, the export-status
// manager and the global parameters. The start-up does not run again afterwards.
int stopAgent();

// The export sequence over a started-up source and exporter: request after request while
// the export limit leaves rows, each reported to the status manager when the parameters
// ask for status tracking. The source's session is ended here.
int driveExport(QVDataSource* source, QVDataExporterClient* exporter, int16_t format);

int32_t zpaExportHistory(uint32_t flags, const char* histfile, const char* metafile, const char* renamefile,
                         const char* applname, const char* tablename, const char* odbcDatasource,
                         const char* odbcTablename, const char* originnode, const char* parms,
                         const char* targetUserid, const char* vantrelAddr, const char* ipNotifySocket,
                         const char* snaNotifySocket);
int32_t zpaExportHistoryThread(uint32_t rolloffTrigger, uint32_t flags, const char* histfile,
                               const char* metafile, const char* renamefile, const char* applname,
                               const char* tablename, const char* odbcDatasource, const char* odbcTablename,
                               const char* originnode, const char* parms, const char* targetUserid,
                               const char* vantrelAddr, const char* ipNotifySocket, int* lastStatus);
int32_t zpaExportHistoryThreadEVT(uint32_t newRowCount, uint32_t unused, uint32_t flags, const char* histfile,
                                  const char* metafile, const char* renamefile, const char* applname,
                                  const char* tablename, const char* odbcDatasource,
                                  const char* odbcTablename, const char* originnode, const char* parms,
                                  const char* targetUserid, const char* vantrelAddr,
                                  const char* ipNotifySocket, int* lastStatus);
int32_t zpaSendMail(uint32_t unused, const char* smtpServer, const char* recipient, const char* originator,
                    const char* subject, const char* text, const char* attachName, const void* attachData,
                    uint32_t attachLen);
int32_t zpaSyncHistoryData(uint32_t flags, const char* histfile, const char* metafile, const char* renamefile,
                           const char* applname, const char* tablename, const char* odbcDatasource,
                           const char* odbcTablename, const char* originnode, const char* parms,
                           const char* targetUserid, const char* vantrelAddr, const char* ipNotifySocket,
                           const ZPA_ColumnList* cols);
int32_t zpaTrimHistoryData(uint32_t unused, const char* histfile, const char* applname, const char* tablename,
                           const char* parms);

// The retention in hours that a RETAIN value gives: the decimal digits at its start (at
// most INT_MAX); 0 when it starts with none, which keeps ZPA_HISTRETENTION.
int retentionHours(const char* value);

// Writes the abnormal end of an export to the trace (always).
void traceAbend(const char* exportName) noexcept;

// Runs an export's body: an exception that leaves it is the call's abnormal end, traced
// "Abend detected" and returned as 4 (QVX_InternalError).
template <typename Body>
int32_t runExport(const char* exportName, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    traceAbend(exportName);
    return QVX_InternalError;
  }
}
