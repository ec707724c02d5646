// SQL commands against the warehouse through a warehouse exporter.
#include "server/sqlrunner.h"

#include <memory>

#include "core/qvstatus.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvodbcexporter.h"

// Runs a single SQL text in a session of its own, opened and closed within the call. Each step
// runs only if the one before succeeded, and the first failing status is returned.
TRC_UNIT("sqlrunner", "1.1");

int runWarehouseSQL(const char* sql, std::string* message) {
  TRC_ENTRY("runWarehouseSQL");
  std::unique_ptr<QVExporterParameters> parameters(QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) return QVX_NoMemory;
  // The exporter is given a raw pointer to the parameters; being declared later, it is destroyed
  // first.
  std::unique_ptr<QVODBCExporter> exporter(QVNEW(QVODBCExporter, "QVODBCExporter", parameters.get()));
  if (!exporter) return QVX_NoMemory;
  int status = exporter->initInstance();
  bool started = false;
  if (status == QVX_Success) {
    status = exporter->startSession();
    started = status == QVX_Success;
  }
  if (status == QVX_Success) status = exporter->executeDirect(sql);
  if (status != QVX_Success) {
    // Fetched before endSession and copied while the exporter still exists. message must not be
    // null when a step can fail; it stays unchanged if there is no text.
    const char* text = nullptr;
    exporter->getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &text);
    if (text) *message = text;
  }
  if (started) exporter->endSession();
  return status;
}
