// The one-shot command-line export.
#include "server/oneshot.h"

#include "core/qvglobalparms.h"
#include "engine/attributecatalogapi.h"
#include "engine/emailexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/nullsource.h"
#include "engine/pop3source.h"
#include "platform/xsv/xsv.h"

// Runs a single export from the command line: it prepares the process, builds the source the plan
// names and drives an exporter over it. In runMailExport the exporter gets its target before the
// source exists, then driveOneShotSession pairs the two. The stages pass on a status, and the
// first one other than QVX_Success decides the result. oneShotFailureLine reads the error records
// kept inside the exporter and source, so a caller must build that line while those objects are
// still alive.
TRC_UNIT("oneshot", "1.1");

int initOneShot(const char* programName) {
  TRC_ENTRY("initOneShot");
  int rc = initGlobalParms(programName);
  if (rc != QVX_Success) return rc;
  // A missing catalogue leaves names untranslated; the export reports what it lacks.
  InitializeAttributes();
  initQVHistorySource();
  initFileAccessMgr();
  rc = initConfigurationMgr();
  if (rc != QVX_Success) TRC_ERR("initConfigurationMgr failed - %d", rc);
  return rc;
}

int createOneShotSource(const ZPACommandPlan& plan, QVExporterParameters& parameters,
                        std::unique_ptr<QVDataSource>* source) {
  TRC_ENTRY("createOneShotSource");
  int rc = QVX_Success;
  switch (plan.sourceKind) {
    case QVSK_History: {
      auto* s = QVNEW(QVHistorySource, "QVHistorySource", &parameters);
      if (!s) return QVX_NoMemory;
      // The caller owns the source from here, before it is initialised, so one that fails below is
      // still freed and its error record can still be read.
      source->reset(s);
      rc = s->initInstance();
      if (rc == QVX_Success)
        rc = s->specifyConnectionParameters(plan.histFile, plan.metaFile, plan.rename, nullptr, nullptr,
                                            plan.object);
      break;
    }
    case QVSK_POP3: {
      auto* s = QVNEW(QVPOP3Source, "QVPOP3Source", &parameters);
      if (!s) return QVX_NoMemory;
      source->reset(s);
      rc = s->initInstance();
      if (rc == QVX_Success)
        rc = s->specifyConnectionParameters(plan.pop3Server, plan.pop3UserId, plan.pop3Password, plan.object);
      break;
    }
    default: {
      auto* s = QVNEW(QVNullSource, "QVNullSource");
      if (!s) return QVX_NoMemory;
      source->reset(s);
      rc = s->initInstance();
      if (rc == QVX_Success) rc = s->specifyConnectionParameters();
      break;
    }
  }
  return rc;
}

int driveOneShotSession(QVDataExporter& exporter, QVDataSource& source, int format, int* rowsExported) {
  TRC_ENTRY("driveOneShotSession");
  // Zeroed first, so a session that fails to start reports 0 rows; a null pointer means the caller
  // does not want the count.
  if (rowsExported) *rowsExported = 0;
  int status = source.startSession(&exporter, format);
  if (status != QVX_Success) return status;
  status = exporter.startSession(&source, format);
  if (status == QVX_Success) {
    status = exporter.exportData(rowsExported);
    // The session is closed even when exportData failed, but the closing status counts only after
    // a successful export, so it cannot hide the first cause.
    int rc = exporter.endSession();
    if (status == QVX_Success) status = rc;
  }
  // Also reached when the exporter's start failed, because the source's session is already open by
  // then; only the exporter's endSession is skipped in that case.
  int rc = source.endSession();
  if (status == QVX_Success) status = rc;
  return status;
}

int runMailExport(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName) {
  TRC_ENTRY("runMailExport");
  int status = initOneShot(programName);
  if (status != QVX_Success) return status;
  std::unique_ptr<QVEMailExporter> exporter(QVNEW(QVEMailExporter, "QVEMailExporter", &parameters));
  if (!exporter) return QVX_NoMemory;
  status = exporter->initInstance();
  if (status == QVX_Success)
    status = exporter->specifyTarget(plan.smtpServer, plan.to.data(), static_cast<int>(plan.to.size()),
                                     plan.from, plan.subject, plan.message,
                                     static_cast<uint8_t>(plan.schemaFlag), nullptr, nullptr, 0);
  if (status != QVX_Success) return status;
  std::unique_ptr<QVDataSource> source;
  status = createOneShotSource(plan, parameters, &source);
  if (status != QVX_Success) return status;
  int rows = 0;
  status = driveOneShotSession(*exporter, *source, plan.format, &rows);
  TRC(TRC_STATE, "E-mail export of %d rows ended with %d", rows, status);
  return status;
}

std::string oneShotFailureLine(const char* what, int status,
                               std::initializer_list<const QVExporterBase*> recorders) {
  const char* text = nullptr;
  // The first pass accepts only a message whose code equals status, the second any non-empty one.
  // With status 5 and recorders holding codes 3 and 5, the second recorder's text is taken; with
  // status 9 it is the first recorder's.
  for (bool sameStatus : {true, false}) {
    for (const QVExporterBase* r : recorders) {
      // Null recorders are allowed, as when a source was never created.
      if (!r || text) continue;
      int code = 0;
      const char* message = nullptr;
      r->getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
      if (message && *message && (!sameStatus || code == status)) text = message;
    }
  }
  std::string line = qvFormat("%s failed with status %d", what, status);
  // The range check comes before the cast, which would turn a negative status into a huge unsigned
  // number.
  if (status >= 0 && status <= QVX_NoProperties)
    line += qvFormat(" (%s)", QVExporterBase::translateErrorCode(static_cast<unsigned>(status)));
  if (text) {
    // Works on a copy, since the text belongs to the recorder. A message "denied" followed by CR
    // and LF becomes "denied" and two blanks, which are then trimmed.
    std::string message = text;
    for (char& c : message)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    line += ": " + message;
  }
  return line;
}
