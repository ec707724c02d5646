// QVExporterColumn: set-up, names and the datatype mappings.
#include "engine/exportercolumn.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"

// Builds the description of one export column from what the caller knows: a column name, a
// property name or both, and a DS or an SQL datatype code. initInstance drives the work by
// resetting the members, settling the two names and then mapping the types. That order matters
// because the name look-up can replace scale, and scale decides between an integer and a numeric
// type. Both type conversions end in mapFromSqlType, which derives the C type and display length
// from sqlDType. Names without a mapping and unknown types do not fail the set-up; they show up in
// flags and in the trace.
TRC_UNIT("exportercolumn", "1.1");

namespace {

// These columns are exported even when no property maps to them: a failed look-up does not get
// them QVCOL_NotProperty.
const char* const kAlwaysKept[] = {"TMZDIFF", "WRITETIME"};
const char* const kExcluded[] = {"ZATTRIB", "ZVALUE"};

// N is deduced from the array, so a name can be added to either table without touching a count.
// Case is ignored.
template <size_t N>
bool inTable(const char* name, const char* const (&table)[N]) {
  for (const char* t : table)
    if (strcasecmp(name, t) == 0) return true;
  return false;
}

// Length of a name given with a length (below 1: NUL-terminated), cut to `max`.
size_t boundedLength(const char* name, int len, size_t max) {
  if (len < 1) return strnlen(name, max);
  // The length is an upper bound, and a NUL before it ends the name: "CPU" given with length 10
  // yields 3.
  return strnlen(name, std::min(static_cast<size_t>(len), max));
}

}  // namespace

QVExporterColumn::QVExporterColumn() = default;

QVExporterColumn::~QVExporterColumn() = default;

void QVExporterColumn::changed() {
  // A column that belongs to no schema has no transfer plan to invalidate.
  if (schema) schema->transferPlanChanged();
}

// Always returns QVX_Success. The schema link is left as it was, while the other state set here
// starts afresh, so nothing from an earlier set-up leaks into the names or types.
int QVExporterColumn::initInstance(uint32_t options, int16_t dsType, int16_t sqlType, const char* /*appl*/,
                                   int16_t /*applLen*/, const char* table, int16_t tableLen,
                                   const char* columnName, int16_t columnNameLen, const char* object,
                                   int16_t /*objectLen*/, const char* propertyName, int16_t propertyNameLen,
                                   int16_t length, int16_t scaleIn, int16_t precIn, int16_t offset) {
  TRC_ENTRY("initInstance");
  seq = 0;
  dsDataType = dsType;
  sqlDType = sqlType;
  cDataType = 0;
  column[0] = property[0] = outColName[0] = '\0';
  columnLen = propertyLen = outColNameLen = 0;
  colLen = length;
  dataLen = outLen = length;
  rowOffset = outRowOffset = offset;
  inData = outData = nullptr;
  dispLen = 0;
  flags = options;
  scale = scaleIn;
  prec = precIn;

  bool haveProperty = propertyName && propertyName[0];
  if (columnName && columnName[0]) {
    // The length is resolved first because setColumnName ignores a length of 0, which here means a
    // NUL-terminated name.
    setColumnName(columnName, static_cast<int>(boundedLength(columnName, columnNameLen, kMaxName)));
    if (!haveProperty) {
      bool kept = inTable(column, kAlwaysKept);
      bool excluded = !kept && inTable(column, kExcluded);
      bool found = false;
      // An excluded column skips the look-up, so found stays false: ZVALUE gets its own name as
      // property name and is flagged QVCOL_NotProperty.
      if (excluded) {
        TRC(TRC_DETAIL, "Column %s excluded from export", column);
      } else {
        char name[kMaxName + 1] = {};
        short nameLen = 0;
        short s = 0;
        short p = 0;
        found = convertColumnToProperty(table, tableLen, column, columnLen, name, &nameLen, &s, &p) ==
                QVX_Success;
        // Without a property name from the caller, the look-up's scale and precision replace
        // scaleIn and precIn, and a failed look-up sets both to 0.
        scale = found ? s : 0;
        prec = found ? p : 0;
        if (found) setPropertyName(name, nameLen);
      }
      if (!found) {
        setPropertyName(column, columnLen);
        if (kept)
          TRC(TRC_DETAIL, "Column %s included in export", column);
        else
          flags |= QVCOL_NotProperty;
      }
    }
  }
  if (haveProperty) {
    setPropertyName(propertyName, static_cast<int>(boundedLength(propertyName, propertyNameLen, kMaxName)));
    // Only a missing column name is derived from the property. If the conversion fails, the column
    // name stays empty and set-up goes on.
    if (column[0] == '\0') {
      if (object && object[0]) {
        char name[12] = {};
        short nameLen = 0;
        if (convertPropertyToColumn(object, 0, property, propertyLen, name, &nameLen) == QVX_Success)
          setColumnName(name, nameLen);
      } else {
        TRC(TRC_STATE, "Null input object parm, can't convert property.");
      }
    }
  }
  // The DS code wins when both codes are given, and sqlDType is then normally overwritten. With
  // neither, cDataType and dispLen stay 0.
  if (dsDataType != 0)
    convertDSDatatype();
  else if (sqlDType != 0)
    convertSQLDatatype();
  return QVX_Success;
}

void QVExporterColumn::setColumnName(const char* text, int len) {
  // Length 0 keeps the current name, while a negative length reads up to the NUL. The test must
  // come first, since boundedLength treats both alike.
  if (!text || len == 0) return;
  size_t n = boundedLength(text, len, kMaxName);
  std::memcpy(column, text, n);
  column[n] = '\0';
  columnLen = static_cast<int16_t>(n);
}

void QVExporterColumn::setPropertyName(const char* name, int len) {
  TRC_ENTRY("setPropertyName");
  if (!name || len == 0) {
    TRC(TRC_DETAIL, "Input property name is NULL, ignoring request.");
    return;
  }
  size_t n = boundedLength(name, len, kMaxName);
  char text[kMaxName + 1];
  // The terminated local copy lets strcmp work on a name that was passed by length alone.
  std::memcpy(text, name, n);
  text[n] = '\0';
  if (std::strcmp(text, property) == 0) {
    TRC(TRC_DETAIL, "property names the same, not updatting");
    return;
  }
  TRC(TRC_DETAIL, "Updating property name from \"%s\" to \"%s\"", property, text);
  std::memcpy(property, text, n + 1);
  propertyLen = static_cast<int16_t>(n);
}

void QVExporterColumn::setOutColumnName(const char* text) {
  // Null keeps the current name, but an empty text clears it.
  if (!text) return;
  size_t n = strnlen(text, kMaxName);
  std::memcpy(outColName, text, n);
  outColName[n] = '\0';
  outColNameLen = static_cast<int16_t>(n);
}

int QVExporterColumn::convertDSDatatype() {
  TRC_ENTRY("convertDSDatatype");
  // Clearing the lowest bit makes an odd code map like the even one below it, so 449 is handled as
  // 448. dsDataType itself keeps the bit.
  const auto code = static_cast<int16_t>(dsDataType & ~1);
  switch (code) {
    case DS_SMALLINT2:
    case DS_SHORT:
      sqlDType = scale > 0 ? QVSQL_NUMERIC : QVSQL_SMALLINT;
      break;
    case DS_LONG:
      sqlDType = scale > 0 ? QVSQL_NUMERIC : QVSQL_INTEGER;
      break;
    case DS_VARCHAR392:
    case DS_CHAR448:
    case DS_CHAR:
    case DS_CHAR460:
    case DS_CHAR1002:
      sqlDType = QVSQL_CHAR;
      break;
    case DS_FLOAT:
      sqlDType = QVSQL_FLOAT;
      break;
    case DS_DOUBLE:
      sqlDType = QVSQL_DOUBLE;
      break;
    case DS_BITSTRING:
      // For any other length sqlDType keeps the value initInstance was given, and mapFromSqlType
      // works from that.
      if (colLen == 1)
        sqlDType = QVSQL_TINYINT;
      else
        TRC_ERR("Unsupported sql_bitstring dtype - %d, len=%d, column \"%s %s\"", dsDataType, colLen,
                property, column);
      break;
    case DS_UTF8_1018:
    case DS_UTF8:
      sqlDType = QVSQL_WCHAR;
      break;
    default:
      TRC_ERR("Unknown DS Datatype - %d, column \"%s %s\"", dsDataType, property, column);
      break;
  }
  mapFromSqlType(code);
  return QVX_Success;
}

int QVExporterColumn::convertSQLDatatype() {
  TRC_ENTRY("convertSQLDatatype");
  switch (sqlDType) {
    case QVSQL_CHAR:
      dsDataType = DS_CHAR;
      break;
    case QVSQL_NUMERIC:
      // The column length picks the DS type, which in turn sets the display length: 2 bytes give
      // DS_SHORT and 10, other lengths DS_LONG and 15.
      dsDataType = colLen == 2 ? DS_SHORT : DS_LONG;
      break;
    case QVSQL_INTEGER:
      dsDataType = DS_LONG;
      break;
    case QVSQL_SMALLINT:
      dsDataType = DS_SHORT;
      break;
    case QVSQL_FLOAT:
      dsDataType = DS_FLOAT;
      break;
    case QVSQL_DOUBLE:
      dsDataType = DS_DOUBLE;
      break;
    case QVSQL_WCHAR:
      dsDataType = DS_UTF8;
      break;
    case QVSQL_TINYINT:
      dsDataType = DS_BITSTRING;
      break;
    default:
      break;
  }
  mapFromSqlType(static_cast<int16_t>(dsDataType & ~1));
  return QVX_Success;
}

// dsCode must have its lowest bit cleared by the caller; it matters only for QVSQL_NUMERIC, where
// it is compared with DS_SHORT.
void QVExporterColumn::mapFromSqlType(int16_t dsCode) {
  TRC_ENTRY("mapFromSqlType");
  switch (sqlDType) {
    case QVSQL_CHAR:
      cDataType = QVC_CHAR;
      dispLen = colLen;
      break;
    case QVSQL_NUMERIC:
      cDataType = QVC_NUMERIC;
      dispLen = dsCode == DS_SHORT ? 10 : 15;
      break;
    case QVSQL_INTEGER:
      cDataType = QVC_SLONG;
      // The longest 32-bit value, -2147483648, takes 11 characters, which leaves one spare.
      // Likewise -32768 takes 6 of the 7 for a small integer.
      dispLen = 12;
      break;
    case QVSQL_SMALLINT:
      cDataType = QVC_SSHORT;
      dispLen = 7;
      break;
    case QVSQL_FLOAT:
      cDataType = QVC_FLOAT;
      dispLen = 17;
      break;
    case QVSQL_DOUBLE:
      cDataType = QVC_DOUBLE;
      dispLen = 17;
      break;
    case QVSQL_TINYINT:
      cDataType = QVC_UTINYINT;
      dispLen = 4;
      break;
    case QVSQL_WCHAR:
      cDataType = QVC_WCHAR;
      dispLen = colLen;
      break;
    default:
      cDataType = QVC_UNKNOWN;
      dispLen = colLen;
      TRC_ERR("Unknown SQL Datatype - %d, column \"%s %s\"", sqlDType, property, column);
      break;
  }
  TRC(TRC_DETAIL, "Using sqltype:%d, ctype:%d, display len:%d for column \"%s %s\"", sqlDType, cDataType,
      dispLen, property, column);
}

void QVExporterColumn::PrintSelf() {
  TRC_ENTRY("PrintSelf");
  // Written through TRC_ERR, not at detail level. Offsets go through uint16_t so that a negative
  // one is not sign-extended: -25536 prints as 40000.
  TRC_ERR(
      "\n    QVExporterColumn (object %p, flags=0x%X\n\tproperty:\"%s\" nmlen:%d, \tcolumn:\"%s\" "
      "nmlen:%d\toutColName:\"%s\" nmlen:%d\n\tseq:%d, dsDataType:%d, cDataType:%d, "
      "sqlDType:%d\n\tcolLen:%d, rowOffset:%u, outRowOffset:%u, inData:0x%p, outData:0x%p, "
      "dataLen:%u\n\toutLen:%u, dispLen:%d, scale:%d, prec:%d)",
      static_cast<void*>(this), flags, property, propertyLen, column, columnLen, outColName, outColNameLen,
      seq, dsDataType, cDataType, sqlDType, colLen, static_cast<unsigned>(static_cast<uint16_t>(rowOffset)),
      static_cast<unsigned>(static_cast<uint16_t>(outRowOffset)), static_cast<void*>(inData),
      static_cast<void*>(outData), static_cast<unsigned>(dataLen), static_cast<unsigned>(outLen), dispLen,
      scale, prec);
}
