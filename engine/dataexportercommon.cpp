// QVDataExporterCommon: target names and counters.
#include "engine/dataexportercommon.h"

#include <cstdlib>
#include <cstring>

#include "platform/xsv/xsv.h"

TRC_UNIT("dataexportercommon", "1.1");

QVDataExporterCommon::QVDataExporterCommon(int t, QVExporterParameters* p) : type(t), parms(p) {}

QVDataExporterCommon::~QVDataExporterCommon() {
  std::free(ioRec);
  QVFree(srcTZKNode);
  QVFree(srcOriginnode);
  QVFree(object);
  QVFree(appl);
  QVFree(table);
}

int QVDataExporterCommon::initInstance() {
  return QVX_Success;
}

bool QVDataExporterCommon::replaceText(char** field, int16_t* length, const char* name) {
  char* copy = QVStrdup(name, this, __FILE__, __LINE__);
  if (!copy) return false;
  QVFree(*field);
  *field = copy;
  if (length) *length = static_cast<int16_t>(strnlen(copy, INT16_MAX));
  return true;
}

void QVDataExporterCommon::setObjectName(const char* name) {
  TRC_ENTRY("setObjectName");
  if (!name || !name[0]) {
    TRC(TRC_STATE, "Input parm is NULL. Ignoring request.");
    return;
  }
  if (replaceText(&object, &objectLen, name))
    TRC(TRC_STATE, "Setting _objectName <%s>, len=%d\n", object, objectLen);
}

int QVDataExporterCommon::specifyTarget(const char* objectName, const char* applName, const char* tableName) {
  TRC_ENTRY("specifyTarget");
  if (!object && objectName && objectName[0]) setObjectName(objectName);
  if (!appl && applName && applName[0] && replaceText(&appl, &applLen, applName))
    TRC(TRC_DETAIL, "Setting _applName <%s>, len=%d\n", appl, applLen);
  if (!table && tableName && tableName[0] && replaceText(&table, &tableLen, tableName))
    TRC(TRC_DETAIL, "Setting _tableName <%s>, len=%d\n", table, tableLen);
  return QVX_Success;
}

void QVDataExporterCommon::PrintSelf() {
  TRC_ENTRY("PrintSelf");
  TRC_ERR("QVDataExporterCommon (object:%p, type:%d, format:%d, flags:0x%X)", static_cast<void*>(this), type,
          format, flags);
  TRC_ERR("\tobject:\"%s\" appl:\"%s\" table:\"%s\" originnode:\"%s\" tzknode:\"%s\"",
          object ? object : "NULL", appl ? appl : "NULL", table ? table : "NULL",
          srcOriginnode ? srcOriginnode : "NULL", srcTZKNode ? srcTZKNode : "NULL");
  TRC_ERR("\trowsRetrieved:%d rowsSkipped:%d rowsExported:%d", rowsRetrieved, rowsSkipped, rowsExported);
}
