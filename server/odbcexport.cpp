// The one-shot export into the warehouse.
#include "server/odbcexport.h"

#include <memory>

#include "core/qvglobalparms.h"
#include "engine/historysource.h"
#include "engine/nullsource.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcexporter.h"

TRC_UNIT("odbcexport", "1.1");

namespace {

// Takes the pool and the driver down when the export is over (connections are closed).
struct WarehouseSession {
  ~WarehouseSession() {
    termCnxPool();
    termODBCBase();
  }
};

}  // namespace

int runOdbcExport(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName) {
  TRC_ENTRY("runOdbcExport");
  // The program name fixes the mode flags when the parameters do not exist yet.
  if (!TheGlobalParms) initGlobalParms(programName);
  const QVGlobalParmsRef global = holdGlobalParms();
  int status = initODBC();
  if (status != QVX_Success) return status;
  WarehouseSession session;
  status = initCnxPool();
  if (status != QVX_Success) return status;

  QVODBCExporter exporter(&parameters);
  status = exporter.initInstance();
  if (status == QVX_Success)
    status =
        exporter.specifyTarget(plan.dataSource, plan.userId, plan.password, plan.object, nullptr, nullptr);
  if (status != QVX_Success) return status;

  std::unique_ptr<QVDataSource> source;
  if (plan.sourceKind == QVSK_History) {
    auto history = std::make_unique<QVHistorySource>(&parameters);
    status = history->initInstance();
    if (status == QVX_Success)
      status = history->specifyConnectionParameters(plan.histFile, plan.metaFile, plan.rename, nullptr,
                                                    nullptr, plan.object);
    source = std::move(history);
  } else {
    // Object= without Histfile=: the null source, whose empty schema the export refuses.
    auto null = std::make_unique<QVNullSource>();
    status = null->initInstance();
    if (status == QVX_Success) status = null->specifyConnectionParameters();
    source = std::move(null);
  }
  if (status != QVX_Success) return status;

  status = source->startSession(&exporter, plan.format);
  if (status != QVX_Success) return status;
  status = exporter.startSession(source.get(), plan.format);
  if (status == QVX_Success) {
    int rows = 0;
    status = exporter.exportData(&rows);
    TRC(TRC_STATE, "One-shot export of %d rows into \"%s\": status %d", rows, plan.object ? plan.object : "",
        status);
  }
  int rc = exporter.endSession();
  if (status == QVX_Success) status = rc;
  rc = source->endSession();
  if (status == QVX_Success) status = rc;
  return status;
}
