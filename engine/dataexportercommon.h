// QVDataExporterCommon: what every exporter shares (the client library's exporters too):
// its kind, the row format, the row counters and the target names.
#pragma once

#include <cstdint>

#include "core/qvexporterbase.h"
#include "engine/exportname.h"

class ColumnSchema;
class QVDataSource;
class QVExporterParameters;

// Exporter kinds (type).
enum QVDataExporterType : int32_t {
  QVDE_EMail = 1,
  QVDE_ODBC = 2,
  QVDE_Immediate = 3,  // export in the RPC data call instead of queueing (unused)
};

class QVDataExporterCommon : public virtual QVExporterBase {
 public:
  QVDataExporterCommon(int type, QVExporterParameters* parms);
  ~QVDataExporterCommon() override;

  virtual int initInstance();

  // Each name is stored only when it is not set yet and the argument is not empty.
  // QVX_Success.
  int specifyTarget(const char* object, const char* appl, const char* table);
  void setObjectName(const char* name);
  void PrintSelf();

  int getType() const { return type; }
  int getFormat() const { return format; }
  const char* getObjectName() const { return object; }
  const char* getApplName() const { return appl; }
  const char* getTableName() const { return table; }
  const char* getOriginnode() const { return srcOriginnode; }
  QVDataSource* getSource() const { return sourceObject; }
  ColumnSchema* getColumnSchema() const { return colDef; }
  QVExporterParameters* getParameters() const { return parms; }
  int32_t getRowsRetrieved() const { return rowsRetrieved; }
  int32_t getRowsSkipped() const { return rowsSkipped; }
  int32_t getRowsExported() const { return rowsExported; }

 protected:
  int32_t type = 0;
  int32_t format = 0;
  QVDataSource* sourceObject = nullptr;
  char* ioRec = nullptr;  // output row buffer; the subclass allocates it with std::malloc
  int32_t rowsRetrieved = 0;
  int32_t rowsSkipped = 0;
  int32_t rowsExported = 0;
  QVName srcTZKNode;
  QVName srcOriginnode;
  ColumnSchema* colDef = nullptr;
  QVExporterParameters* parms = nullptr;
  uint32_t flags = 0;
  QVName object;
  QVName appl;
  QVName table;
};
