// QVDataExporterCommon: target names and counters.
#include "engine/dataexportercommon.h"

#include <cstdlib>
#include <cstring>

#include "core/qvtext.h"
#include "platform/xsv/xsv.h"

// Holds the state exporters have in common and fills in the target names. Names given earlier take
// precedence: specifyTarget only fills gaps, while setObjectName replaces whatever is there.
TRC_UNIT("dataexportercommon", "1.1");

QVDataExporterCommon::QVDataExporterCommon(int t, QVExporterParameters* p) : type(t), parms(p) {}

QVDataExporterCommon::~QVDataExporterCommon() {
  // The buffer must come from malloc, not new; if none was allocated, free accepts the null
  // pointer.
  std::free(ioRec);
}

int QVDataExporterCommon::initInstance() {
  return QVX_Success;
}

void QVDataExporterCommon::setObjectName(const char* name) {
  TRC_ENTRY("setObjectName");
  // A null or empty name leaves the current one in place, so this call cannot clear it.
  if (!name || !name[0]) {
    TRC(TRC_STATE, "Input parm is NULL. Ignoring request.");
    return;
  }
  if (object.assign(name))
    TRC(TRC_STATE, "Setting _objectName <%s>, len=%d\n", object.c_str(), object.length());
}

int QVDataExporterCommon::specifyTarget(const char* objectName, const char* applName, const char* tableName) {
  TRC_ENTRY("specifyTarget");
  // Each name is decided separately: with only the table already set, object and application are
  // still taken from the arguments.
  if (!object && objectName && objectName[0]) setObjectName(objectName);
  if (!appl && applName && applName[0] && appl.assign(applName))
    TRC(TRC_DETAIL, "Setting _applName <%s>, len=%d\n", appl.c_str(), appl.length());
  if (!table && tableName && tableName[0] && table.assign(tableName))
    TRC(TRC_DETAIL, "Setting _tableName <%s>, len=%d\n", table.c_str(), table.length());
  return QVX_Success;
}

void QVDataExporterCommon::PrintSelf() {
  TRC_ENTRY("PrintSelf");
  // Written through the error trace, with textOrNull standing in for names that may be unset.
  TRC_ERR("QVDataExporterCommon (object:%p, type:%d, format:%d, flags:0x%X)", static_cast<void*>(this), type,
          format, flags);
  TRC_ERR("\tobject:\"%s\" appl:\"%s\" table:\"%s\" originnode:\"%s\" tzknode:\"%s\"", textOrNull(object),
          textOrNull(appl), textOrNull(table), textOrNull(srcOriginnode), textOrNull(srcTZKNode));
  TRC_ERR("\trowsRetrieved:%d rowsSkipped:%d rowsExported:%d", rowsRetrieved, rowsSkipped, rowsExported);
}
