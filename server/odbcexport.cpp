// The one-shot export into the warehouse.
#include "server/odbcexport.h"

#include <cstdio>
#include <memory>

#include "core/qvglobalparms.h"
#include "engine/datasource.h"
#include "platform/xsv/xsv.h"
#include "server/oneshot.h"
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
  int status = initOneShot(programName);
  if (status != QVX_Success) return status;
  const QVGlobalParmsRef global = holdGlobalParms();
  status = initODBC();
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

  // History file, POP3 mailbox or (Object= alone) the null source, whose empty schema the
  // export refuses.
  std::unique_ptr<QVDataSource> source;
  status = createOneShotSource(plan, parameters, &source);
  if (status != QVX_Success) return status;
  int rows = 0;
  status = driveOneShotSession(exporter, *source, plan.format, &rows);
  // A mailbox without an exporter message has nothing to import: that is no failure.
  if (plan.sourceKind == QVSK_POP3 && status == QVX_EndOfData) {
    std::printf("No exporter message in the POP3 mailbox on \"%s\": nothing imported\n",
                plan.pop3Server ? plan.pop3Server : "");
    std::fflush(stdout);
    status = QVX_Success;
  }
  TRC(TRC_STATE, "One-shot export of %d rows into \"%s\": status %d", rows, plan.object ? plan.object : "",
      status);
  return status;
}
