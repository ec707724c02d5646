// The one-shot export into the warehouse.
#include "server/odbcexport.h"

#include <cstdio>
#include <memory>
#include <string>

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
  const std::string what = qvFormat("ODBC export into \"%s\"", plan.object ? plan.object : "");
  // A failed export says why on standard error, in one line.
  auto report = [&what](int status, std::initializer_list<const QVExporterBase*> recorders) {
    if (status == QVX_Success) return status;
    const std::string line = oneShotFailureLine(what.c_str(), status, recorders);
    TRC_ERR("%s", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
  };
  // The program name fixes the mode flags when the parameters do not exist yet.
  int status = initOneShot(programName);
  if (status != QVX_Success) return report(status, {});
  const QVGlobalParmsRef global = holdGlobalParms();
  status = initODBC();
  if (status != QVX_Success) return report(status, {});
  WarehouseSession session;
  status = initCnxPool();
  if (status != QVX_Success) return report(status, {TheODBCDriver});

  QVODBCExporter exporter(&parameters);
  status = exporter.initInstance();
  if (status == QVX_Success)
    status =
        exporter.specifyTarget(plan.dataSource, plan.userId, plan.password, plan.object, nullptr, nullptr);
  if (status != QVX_Success) return report(status, {&exporter, TheODBCDriver});

  // History file, POP3 mailbox or (Object= alone) the null source, whose empty schema the
  // export refuses.
  std::unique_ptr<QVDataSource> source;
  status = createOneShotSource(plan, parameters, &source);
  if (status != QVX_Success) return report(status, {&exporter, source.get(), TheODBCDriver});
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
  // The exporter's own record first (it names the failing step), then the database's
  // diagnostic, then the source's.
  return report(status, {&exporter, TheODBCDriver, source.get()});
}
