// The one-shot export into the warehouse: `zpaxprto ODBC Datasource=... Object=... [Histfile=...]`.
#pragma once

#include "server/zpaxcmd.h"

// Sets up the process-wide database driver and connection pool, drives one export of the
// history file (or, without one, of the empty null source) into the table named by
// Object= through QVODBCExporter, and takes the driver and pool down again. Returns the
// first failing step's status, 0 when the export succeeded.
int runOdbcExport(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName);
