// ColumnSchema: names, column description, iteration and the trace output.
#include "engine/columnschema.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/qvtext.h"
#include "platform/xsv/xsv.h"

// Keeps a schema's names, its linked list of columns and the totals derived from them in step.
// Each described column is appended to the list, which the schema owns, then added to the counts
// and row lengths, and its names fill any gaps in the schema's own. Changes that affect the row
// transfer mark its plan as stale. Iteration and searches move the same cursor, so they cannot be
// nested. Column pointers given out stay valid until init or the destructor frees the list.
TRC_UNIT("columnschema", "1.1");

ColumnSchema::ColumnSchema(uint32_t fmt) {
  init();
  // init sets the format to 0, so the value is stored after it.
  format = fmt;
}

ColumnSchema::ColumnSchema(uint32_t fmt, const char* applName, int16_t applNameLen, const char* tableName,
                           int16_t tableNameLen, const char* objectName, int16_t objectNameLen) {
  init();
  format = fmt;
  setNames(NameUpdate::FillMissing, applName, applNameLen, tableName, tableNameLen, objectName,
           objectNameLen);
}

ColumnSchema::~ColumnSchema() {
  freeColumns();
}

// Reads each link before deleting its column. The pointers to the special columns, such as
// WRITETIME, are not reset here; init does that.
void ColumnSchema::freeColumns() {
  QVExporterColumn* c = first;
  while (c) {
    QVExporterColumn* next = c->next;
    delete c;
    c = next;
  }
  first = last = cursor = nullptr;
}

int ColumnSchema::init() {
  freeColumns();
  appl[0] = table[0] = object[0] = outTbl[0] = '\0';
  applLen = tableLen = objectLen = outTblLen = 0;
  colCnt = expColCnt = propCnt = 0;
  inRowLen = outRowLen = dispRowLen = 0;
  WRITETIME = TMZDIFF = SAMPLES = Global_Timestamp = nullptr;
  // This also drops the bound and NUL-terminated flags, so both have to be set again for the next
  // layout.
  flags = 0;
  format = 0;
  // The old plan may still point at the columns just deleted.
  transferPlanChanged();
  return QVX_Success;
}

// Takes the name up to its NUL, at most `len` characters when len is positive, and cuts it at
// `max`; the field needs max + 1 bytes. With max 10, a name of 12 characters is stored as its
// first 10 and the length becomes 10.
void ColumnSchema::storeName(char* field, int16_t* fieldLen, int max, const char* name, int16_t len,
                             const char* what) {
  TRC_ENTRY("storeName");
  auto limit = static_cast<size_t>(max);
  size_t n = len < 1 ? strnlen(name, limit) : strnlen(name, std::min(static_cast<size_t>(len), limit));
  std::memcpy(field, name, n);
  field[n] = '\0';
  *fieldLen = static_cast<int16_t>(n);
  TRC(TRC_DETAIL, "Setting %s to \"%s\", len=%d", what, field, *fieldLen);
}

// Works in three steps: store the given names, derive a missing object from the table, then derive
// a missing application or table from the object. A null or empty name never clears a field, not
// even with Replace. A failed lookup leaves the gap and is not reported.
int ColumnSchema::setNames(NameUpdate mode, const char* applName, int16_t applNameLen, const char* tableName,
                           int16_t tableNameLen, const char* objectName, int16_t objectNameLen) {
  TRC_ENTRY("setNames");
  const bool update = mode == NameUpdate::Replace;
  if (update) TRC(TRC_DETAIL, "Update has been specified.");
  if (!update) {
    if (!applName && !tableName && !objectName) return QVX_Success;
    // With the application and table names set and no object, nothing is filled in, not
    // even a given object name.
    if (appl[0] && table[0] && !object[0]) return QVX_Success;
  }
  if (objectName && objectName[0] && (update || !object[0]))
    storeName(object, &objectLen, kMaxObject, objectName, objectNameLen, "objectName");
  if (applName && applName[0] && (update || !appl[0]))
    storeName(appl, &applLen, kMaxAppl, applName, applNameLen, "applName");
  if (tableName && tableName[0] && (update || !table[0]))
    storeName(table, &tableLen, kMaxTable, tableName, tableNameLen, "tableName");

  if (!object[0] && table[0]) {
    char name[kMaxObject + 1] = {};
    short nameLen = 0;
    if (convertTableToObject(table, tableLen, name, &nameLen) == QVX_Success && nameLen > 0)
      storeName(object, &objectLen, kMaxObject, name, nameLen, "objectName");
  }
  // Nothing is left to derive, or there is no object to look up.
  if ((appl[0] && table[0]) || !object[0]) return QVX_Success;

  char a[kMaxAppl + 1] = {};
  char t[kMaxAppl + 1] = {};
  short al = 0;
  short tl = 0;
  if (convertObjectToTable(object, objectLen, a, &al, t, &tl) == QVX_Success) {
    // Only empty fields are filled, so the looked-up names never override one that was given or
    // set before.
    if (!appl[0] && al > 0) storeName(appl, &applLen, kMaxAppl, a, al, "applName");
    if (!table[0] && tl > 0) storeName(table, &tableLen, kMaxTable, t, tl, "tableName");
  }
  return QVX_Success;
}

int ColumnSchema::describeProperty(uint32_t options, int16_t dsDataType, int16_t sqlDType,
                                   const char* objectName, int16_t objectNameLen, const char* propertyName,
                                   int16_t propertyNameLen, const char* applName, int16_t applNameLen,
                                   const char* tableName, int16_t tableNameLen, const char* columnName,
                                   int16_t columnNameLen, int16_t dataLen, int16_t scale, int16_t prec,
                                   int16_t rowOffset, QVExporterColumn** out) {
  TRC_ENTRY("describeProperty");
  if (TRC_ON(TRC_DETAIL)) {
    TRC1_Printf(&trc_entry_, __LINE__,
                "Describing -> Appl: \"%s\", len=%d, Object: \"%s\", len=%d, Table: \"%s\", "
                "len=%d, Property: \"%s\", len=%d, Column: \"%s\", len=%d",
                textOrNull(applName), applNameLen, textOrNull(objectName), objectNameLen,
                textOrNull(tableName), tableNameLen, textOrNull(propertyName), propertyNameLen,
                textOrNull(columnName), columnNameLen);
    TRC1_Printf(&trc_entry_, __LINE__,
                "options: 0x%X, dsDType: %d, sqlDType: %d, datalen: %d, scale: %d, prec: %d, "
                "rowoffset: %d ",
                options, dsDataType, sqlDType, dataLen, scale, prec, rowOffset);
  }
  // Layouts arrive from metafiles and the network: a negative place is never used.
  if (dataLen < 0 || rowOffset < 0 || colCnt == INT16_MAX) {
    // colCnt is an int16_t, so one more column after 32767 would overflow it. The refusal comes
    // before anything is allocated or counted.
    TRC_ERR("Column description refused: datalen %d, rowoffset %d, columns %d", dataLen, rowOffset, colCnt);
    return QVX_InvalidParameter;
  }
  auto* c = QVNEW(QVExporterColumn, "QVExporterColumn");
  if (!c) return QVX_NoMemory;
  // The column is looked up under the table name it is described with (none: the
  // catalogue has no answer, and a column without a property stays hidden).
  c->initInstance(options, dsDataType, sqlDType, applName, applNameLen, tableName, tableNameLen, columnName,
                  columnNameLen, objectName, objectNameLen, propertyName, propertyNameLen, dataLen, scale,
                  prec, rowOffset);
  // Taken before colCnt goes up, so the numbering starts at 0.
  c->seq = colCnt;
  c->schema = this;
  transferPlanChanged();
  ++colCnt;
  ++expColCnt;
  // The input row reaches to the furthest column end, whatever the order of description: offset 12
  // with length 4 gives 16, and a later column at offset 0 with length 8 keeps it. The sum is made
  // in 32 bits, as two int16_t values can exceed 32767.
  inRowLen = std::max<int32_t>(inRowLen, static_cast<int32_t>(rowOffset) + dataLen);
  // Hidden columns count in colCnt, expColCnt and the input length, but take no room in the output
  // row.
  if (!c->isHidden()) {
    if (c->isConvertNumeric()) {
      outRowLen += c->dispLen;
    } else {
      // A data length of 8 adds 8, or 9 with a NUL after each column. bindOutputColumns later
      // replaces this running total with the length of the layout it assigns.
      outRowLen += c->dataLen + (isNulTerminated() ? 1 : 0);
      dispRowLen += c->dispLen;
      ++propCnt;
    }
  }
  if (last)
    last->next = c;
  else
    first = c;
  last = c;
  // FillMissing keeps the names set by earlier columns; later ones only fill what is still empty.
  setNames(NameUpdate::FillMissing, applName, applNameLen, tableName, tableNameLen, objectName,
           objectNameLen);
  int rc = specialColumns(c);
  if (out) *out = c;
  return rc;
}

// Remembers the column when its property is one of four names, compared with case. If a property
// is described twice, the later column replaces the earlier one.
int ColumnSchema::specialColumns(QVExporterColumn* c) {
  if (!c) return QVX_Success;
  const char* p = c->property;
  if (std::strcmp(p, "WRITETIME") == 0)
    WRITETIME = c;
  else if (std::strcmp(p, "TMZDIFF") == 0)
    TMZDIFF = c;
  else if (std::strcmp(p, "Global_Timestamp") == 0)
    Global_Timestamp = c;
  else if (std::strcmp(p, "SAMPLES") == 0)
    SAMPLES = c;
  return QVX_Success;
}

// Swaps the column's old share of the output row for its display length: with outLen 4, dispLen 10
// and a row of 40, the row becomes 46. A second call changes nothing in the total, since outLen
// then equals dispLen.
void ColumnSchema::setConvertNumeric(QVExporterColumn* c) {
  if (!c) return;
  c->flags |= QVCOL_ConvertNumeric;
  outRowLen -= c->outLen;
  c->outLen = c->dispLen;
  outRowLen += c->outLen;
  transferPlanChanged();
}

// The early return keeps expColCnt from going down twice for one column. The column stays in the
// list, and outRowLen still includes it until bindOutputColumns lays out the row.
void ColumnSchema::setNotExported(QVExporterColumn* c) {
  if (!c || c->isNotExported()) return;
  c->flags |= QVCOL_NotExported;
  --expColCnt;
  transferPlanChanged();
}

void ColumnSchema::setOutputTableName(const char* text) {
  if (!text) return;
  size_t n = strnlen(text, kMaxObject);
  std::memcpy(outTbl, text, n);
  outTbl[n] = '\0';
  outTblLen = static_cast<int16_t>(n);
}

// A null cursor means the start of the list. Reaching the end leaves it null again, so the call
// after a null result starts over at the first column.
QVExporterColumn* ColumnSchema::nextColumn(Hidden hidden) {
  QVExporterColumn* c = cursor ? cursor->next : first;
  while (c && hidden == Hidden::Skip && c->isHidden()) c = c->next;
  cursor = c;
  return c;
}

// Shares the cursor with nextColumn, so mixing the two continues from wherever the other stopped.
QVExporterColumn* ColumnSchema::nextExportedColumn() {
  QVExporterColumn* c = cursor ? cursor->next : first;
  while (c && (c->isHidden() || c->isNotExported())) c = c->next;
  cursor = c;
  return c;
}

// Leaves the cursor on the match, so nextColumn goes on with the column after it. Hidden columns
// are not found.
QVExporterColumn* ColumnSchema::findColumn(const char* name) {
  resetCursor();
  if (!name) return nullptr;
  while (QVExporterColumn* c = nextColumn())
    if (std::strcmp(c->column, name) == 0) return c;
  return nullptr;
}

// Searches hidden columns as well. The lengths must be equal, so `name` needs no NUL and a mere
// prefix does not match.
QVExporterColumn* ColumnSchema::findAllColumn(const char* name, int len) {
  resetCursor();
  if (!name || len < 0) return nullptr;
  while (QVExporterColumn* c = nextColumn(Hidden::Include))
    if (c->columnLen == len && std::strncmp(c->column, name, static_cast<size_t>(len)) == 0) return c;
  return nullptr;
}

QVExporterColumn* ColumnSchema::findProperty(const char* name) {
  resetCursor();
  if (!name) return nullptr;
  while (QVExporterColumn* c = nextColumn())
    if (std::strcmp(c->property, name) == 0) return c;
  return nullptr;
}

// Another object counts as a miss and resets the cursor, just as an unknown property does.
QVExporterColumn* ColumnSchema::findProperty(const char* objectName, const char* name) {
  if (!objectName || std::strcmp(object, objectName) != 0) {
    resetCursor();
    return nullptr;
  }
  return findProperty(name);
}

void ColumnSchema::PrintSelf(Detail detail) {
  TRC_ENTRY("PrintSelf");
  TRC_ERR(
      "\n    ColumnSchema (object:%p, format:%d, flags:0x%X\n\tappl:\"%s\" len:%d, "
      "object:\"%s\" len:%d, table:\"%s\" len:%d\n\toutTbl:\"%s\" len:%d\n\tcolCnt:%d, "
      "expColCnt:%d, propCnt:%d\n\tinRowLen:%d, outRowLen:%d, dispRowLen:%d)",
      static_cast<void*>(this), format, flags, appl, applLen, object, objectLen, table, tableLen, outTbl,
      outTblLen, colCnt, expColCnt, propCnt, inRowLen, outRowLen, dispRowLen);
  if (detail != Detail::WithColumns) return;
  TRC_ERR("\n    QVExporterColumn Linked List elements: \n\t{");
  // Follows the links directly, so tracing leaves the cursor where it is.
  for (QVExporterColumn* c = first; c; c = c->next) c->PrintSelf();
  TRC_ERR("\n\t} End of QVExporterColumn List\n");
}
