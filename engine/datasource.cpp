// QVDataSource: names, counters, error hook and the export-progress filter.
#include "engine/datasource.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/qvglobalparms.h"
#include "core/qvtext.h"
#include "engine/dataexporter.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("datasource", "1.1");

QVDataSource::QVDataSource(QVExporterParameters* p) : parms(p) {}

QVDataSource::~QVDataSource() {
  delete colDef;
  std::free(fetchBuffer);
}

void QVDataSource::releaseColumnSchema() {
  delete colDef;
  colDef = nullptr;
}

int QVDataSource::dumpFetchBuffer() {
  return QVX_Success;
}
int QVDataSource::openSource() {
  return QVX_Success;
}
int QVDataSource::closeSource() {
  return QVX_Success;
}

int QVDataSource::getExporterType() const {
  return exporter ? exporter->getType() : 0;
}

void QVDataSource::setObjectName(const char* name) {
  TRC_ENTRY("setObjectName");
  if (!name || !name[0]) {
    TRC(TRC_STATE, "Input parm is NULL. Ignoring request.");
    return;
  }
  if (object.assign(name))
    TRC(TRC_STATE, "Setting objectName to \"%s\", len=%d", object.c_str(), object.length());
}

int QVDataSource::setOriginnode(const char* name) {
  return originnode.assign(name) ? QVX_Success : QVX_NoMemory;
}

int QVDataSource::specifyConnectionParameters(const char* objectName, const char* applName,
                                              const char* tableName) {
  TRC_ENTRY("specifyConnectionParameters");
  if (!objectName && !applName && !tableName) return QVX_Success;
  if (object && appl && table) return QVX_Success;
  if (!object && objectName && objectName[0]) setObjectName(objectName);
  if (!appl && applName && applName[0] && appl.assign(applName))
    TRC(TRC_DETAIL, "Setting applName to \"%s\", len=%d", appl.c_str(), appl.length());
  if (!table && tableName && tableName[0] && table.assign(tableName))
    TRC(TRC_DETAIL, "Setting tableName to \"%s\", len=%d", table.c_str(), table.length());
  if (!object && table) {
    char name[ColumnSchema::kMaxObject + 1] = {};
    short nameLen = 0;
    if (convertTableToObject(table, table.length(), name, &nameLen) == QVX_Success && nameLen > 0) {
      name[nameLen] = '\0';
      if (object.assign(name))
        TRC(TRC_DETAIL, "Setting objectName to \"%s\" len(%d)", object.c_str(), object.length());
    }
  }
  if ((table && appl) || !object) return QVX_Success;
  char a[11] = {};
  char t[11] = {};
  short al = 0;
  short tl = 0;
  if (convertObjectToTable(object, object.length(), a, &al, t, &tl) == QVX_Success) {
    if (!appl && al > 0 && appl.assign(a))
      TRC(TRC_DETAIL, "Setting applName \"%s\", len=%d", appl.c_str(), appl.length());
    if (!table && tl > 0 && table.assign(t))
      TRC(TRC_DETAIL, "Setting tableName \"%s\", len=%d", table.c_str(), table.length());
  }
  return QVX_Success;
}

int QVDataSource::storeError(int code, int status, const char* file, const char* function, int line,
                             int nativeError, int reason, const char* message, const char* apiName) {
  // Before startSession there is no exporter: the error stays on the source.
  if (exporter)
    exporter->setError(code, status, file, function, line, nativeError, reason, message, apiName);
  else
    setError(code, status, file, function, line, nativeError, reason, message, apiName);
  return QVX_SocketIOError;
}

int32_t QVDataSource::exportLimit() {
  if (exportLimitInForce > 0) return exportLimitInForce;
  QVGlobalParmsRef parms = holdGlobalParms();
  int32_t limit = parms ? parms->getExportLimit() : zpa_defaults::kExportLimit;
  // A limit of 0 or less would end every export before its first row, and the client
  // repeats an export while the limit flag is set: it means the default (traced once per
  // source, not once per row).
  exportLimitInForce = positiveSetting(limit, zpa_defaults::kExportLimit, "ZPA_EXPORTLIMIT");
  return exportLimitInForce;
}

namespace {
// Orders the row's stamp against a progress point: with a counter (10 or more) by the
// first 13 characters (through the seconds) and then the counter, otherwise by all 16
// characters, byte-wise. <0 older, 0 the point's own key, >0 newer. A row without a
// counter is never of a point with one (it would be counted among that key's rows in one
// export and not in the next): at the same time it is the older.
int compareToPoint(const char* stamp, bool byCounter, int32_t num, const char* pointTime, int32_t pointNum) {
  if (!byCounter) {
    int c = std::memcmp(stamp, pointTime, 16);
    return c == 0 && pointNum >= 10 ? -1 : c;
  }
  int c = std::memcmp(stamp, pointTime, 13);
  if (c != 0) return c;
  return num < pointNum ? -1 : (num > pointNum ? 1 : 0);
}
}  // namespace

int QVDataSource::filterRecord() {
  TRC_ENTRY("filterRecord");
  if (!timeFilter) {
    TRC_ERR("timeFilter is NULL, can't process record for %s, %s", textOrNull(table), textOrNull(originnode));
    return QVX_InternalError;
  }
  int32_t num = 0;
  const bool haveNum = numFilter != nullptr;
  if (haveNum) {
    // At most 4 bytes into a zeroed integer: a shorter counter reads as unsigned, so a
    // 16-bit counter above 32767 still orders the rows of one second.
    int32_t n = numFilterLength < 0 ? 0 : (numFilterLength > 4 ? 4 : numFilterLength);
    std::memcpy(&num, numFilter, static_cast<size_t>(n));
    TRC(TRC_DETAIL, "Using row timeFilter %.*s, num_filter_data %d", 16, timeFilter, num);
  } else {
    TRC(TRC_DETAIL, "numFilter is NULL, using timeFilter %.*s for %s, %s", 16, timeFilter, textOrNull(table),
        textOrNull(originnode));
  }
  for (int i = 0; i < 16; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(timeFilter[i]))) {
      ++badRows;
      ++rowsSkipped;
      return QVX_InternalError;
    }
  }
  const bool byCounter = haveNum && num >= 10;
  const int vsStart = compareToPoint(timeFilter, byCounter, num, startTime, startNum);
  // A row of the start key itself is one of the startCount sent before (the first ones in
  // file order), or one appended to that sample since; without a count all were sent.
  const bool sent = vsStart < 0 || (vsStart == 0 && (startCount == 0 || startSeen++ < startCount));
  if (sent) {
    ++rowsSkipped;
    return QVX_RecordAlreadyExported;
  }
  const int vsHigh = compareToPoint(timeFilter, byCounter, num, highTime, highNum);
  const int32_t limit = exportLimit();
  // At the limit the export ends at the first row that the next export will take; a row it
  // would count as old is taken now, or it would never be exported.
  if (rowsFetched - rowsSkipped > limit && vsHigh > 0) {
    setExportLimitReached();
    TRC(TRC_STATE, "Export limit (%d) reached for table %s.%s", rowsFetched - rowsSkipped, textOrNull(appl),
        textOrNull(table));
    return QVX_EndOfData;
  }
  if (vsHigh > 0) {
    std::memcpy(highTime, timeFilter, 16);
    highTime[16] = '\0';
    highNum = byCounter ? num : 0;
    highCount = vsStart == 0 ? startCount + 1 : 1;
  } else if (vsHigh == 0) {
    ++highCount;
  }
  return QVX_Success;
}

void QVDataSource::PrintSelf() {
  TRC_ENTRY("PrintSelf");
  TRC_ERR("QVDataSource (object:%p, format:%d, flags:0x%X) object:\"%s\" appl:\"%s\" table:\"%s\"",
          static_cast<void*>(this), format, flags, textOrNull(object), textOrNull(appl), textOrNull(table));
  TRC_ERR("\toriginnode:\"%s\" tzknode:\"%s\" rowsFetched:%d rowsSkipped:%d badRows:%d",
          textOrNull(originnode), textOrNull(tzknode), rowsFetched, rowsSkipped, badRows);
  TRC_ERR("\tstartTime:\"%.16s\" startNum:%d highTime:\"%.16s\" highNum:%d", startTime, startNum, highTime,
          highNum);
}
