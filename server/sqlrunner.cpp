// SQL commands against the warehouse.
#include "server/sqlrunner.h"

#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("sqlrunner", "1.1");

int runWarehouseSQL(const char* /*sql*/, std::string* message) {
  TRC_ENTRY("runWarehouseSQL");
  // The warehouse exporter runs the text once it is part of the build.
  TRC_ERR("SQL commands are not available in this build");
  *message = "SQL commands are not available in this build";
  return QVX_InitializationFailed;
}
