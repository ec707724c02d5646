// QVODBCExporter: the status of each sample in the agent log ("ZPA001"), in WAREHOUSELOG,
// and the names translated for the warehouse in WAREHOUSEID.
//
// Every value is cut to its column's width on a UTF-8 character boundary before it is
// bound: a value the database refused would fail the log insert, and with it the sample,
// every time the client sent it again.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvodbcexporter.h"
#include "warehouse/textcut.h"

// Records how an export ended. logStatus writes the agent log entry, then has logWHID replace the
// translated names, then has logWHLOG add the log row. Both table writers follow one pattern:
// prepare a kept statement, bind local buffers, execute, hand the statement back, and repeat once
// if the table had to be made again. The row counts, message_ and outputTableName_ must be set
// beforehand, since the log row is built from them.
TRC_UNIT("qvodbcstatuslog", "1.1");

namespace {

// The column order is fixed by the parameter numbers in bindStatusLogInserts: six texts, three
// counts, then start time, end time and error text. A change here needs the same change there.
constexpr const char* kLogInsert =
    "INSERT INTO WAREHOUSELOG (ORIGINNODE, OBJECT, STARTQUEUE, ENDQUEUE, STARTEXPORT, EXPORTTIME,  "
    "ROWSINSERTED, "
    "ROWSRECEIVED, ROWSSKIPPED, STARTTIME, ENDTIME, ERRORMSG) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kIdInsert =
    "INSERT INTO WAREHOUSEID (RECTYPE, TABLENAME, OBJECTNAME, COLUMNNAME, ATTRNAME) VALUES (?,?,?,?,?)";
// These deletes make room for the insert that follows: one 'TAB' row is replaced per table, and
// one 'COL' row per table and column.
constexpr const char* kIdDeleteTable = "DELETE FROM WAREHOUSEID WHERE  TABLENAME = ? AND RECTYPE='TAB'";
constexpr const char* kIdDeleteColumn =
    "DELETE FROM WAREHOUSEID WHERE TABLENAME = ? AND COLUMNNAME = ? AND RECTYPE='COL'";

// Column widths of the status tables.
constexpr size_t kOriginnodeWidth = 32;
constexpr size_t kObjectWidth = 64;
constexpr size_t kStampWidth = 16;
// The widest column, and the one that sizes the buffer in TextParameter: 254 + 2 = 256 bytes. A
// wider column needs a larger buffer, or set would cut its text at 255.
constexpr size_t kErrorWidth = 254;
constexpr size_t kIdNameWidth = 20;
constexpr size_t kIdLongNameWidth = 140;

// A character parameter: its text, cut to the column, in a buffer that stays where it
// was bound until the execute.
struct TextParameter {
  char value[kErrorWidth + 2] = {};
  // Tells the driver to look for the terminating NUL, so set can change the text without touching
  // the indicator.
  SQLLEN indicator = SQL_NTS;
  // A null pointer is stored as an empty text, never as an SQL NULL. Widths count bytes: at width
  // 20, nineteen letters followed by a two-byte character keep only the nineteen letters.
  void set(const char* text, size_t width) {
    std::string_view t = text ? text : "";
    size_t n = utf8PrefixLength(t, std::min(width, sizeof value - 1));
    std::memcpy(value, t.data(), n);
    value[n] = '\0';
  }
};

int bindText(QVODBCBase* driver, QVODBCCnx* cnx, SQLHSTMT* statement, int number, TextParameter& p,
             size_t width, int typeCode = kBindChar) {
  // The driver is given addresses inside p, so p must neither move nor go out of scope before the
  // statement is executed.
  return driver->SQL_BindInputParameter(cnx, statement, number, typeCode, width, 0, p.value,
                                        static_cast<SQLLEN>(sizeof p.value), &p.indicator);
}

// The 16 characters of a record time ("" while none was recorded).
std::string stamp(const char* text) {
  // The record time need not be terminated within its 16 characters; strnlen stops there, and the
  // copy adds the NUL that set relies on.
  return std::string(text, strnlen(text, kStampWidth));
}

}  // namespace

int QVODBCExporter::logStatus() {
  TRC_ENTRY("QVODBCExporter::logStatus");
  // logWHLOG is called below without a table name and takes the name from this member.
  outputTableName_ = colDef->getOutputTableName();
  TRC(TRC_DETAIL, "Status log outputTableName is \"%s\".", outputTableName_.c_str());
  // Only the agent log entry depends on rows having been inserted; an export without any still
  // gets its WAREHOUSELOG row.
  if (rowsExported > 0) {
    std::string text = qvFormat("Inserted %d rows from %s into ", rowsExported,
                                srcOriginnode.c_str() ? srcOriginnode.c_str() : "");
    if (text.size() + outputTableName_.size() > kAgentLogTextMax) {
      TRC(TRC_STATE, "Status log message truncation, max length %d exceeded for table %s.",
          static_cast<int>(kAgentLogTextMax), outputTableName_.c_str());
      text = utf8Prefix(text + outputTableName_, kAgentLogTextMax);
    } else {
      text += outputTableName_;
    }
    insertAgentLog("ZPA001", text.c_str(), "logStatus");
  }
  // The names go first, and a failure there leaves the log row unwritten. Without a connection it
  // is logWHID that reports the loss, because logWHLOG returns success in that case.
  int status = logWHID();
  if (status == QVX_Success) status = logWHLOG(nullptr, nullptr);
  return status;
}

int QVODBCExporter::logWHLOG(const char* errorText, const char* tableName) {
  TRC_ENTRY("QVODBCExporter::logWHLOG");
  // A null argument keeps what the member already holds, so a caller can log an error without
  // naming the table, or the other way round.
  if (errorText) setMessage(errorText);
  if (tableName) outputTableName_ = tableName;
  if (!cnx_ || !cnx_->getConnectionHandle() || !TheODBCDriver) {
    TRC_ERR("No connection: the status log row is not written");
    return QVX_Success;
  }
  int status = QVX_Success;
  // Two attempts at most: the second happens only after the table was found missing and was made
  // again. The statement handle starts out null each time, so the retry prepares anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SQLHSTMT statement = nullptr;
    // Read before the first driver call, so that SQL_KeepStmt receives the count as it stood when
    // this attempt began.
    const unsigned fatal = cnx_->fatalCount();
    status = TheODBCDriver->SQL_PrepareKept(kLogInsert, &statement, cnx_);
    if (status == QVX_Success) status = bindStatusLogInserts(&statement);
    if (status != QVX_Success) TRC_ERR("Status %d returned for warehouselog  table insert.", status);
    // A statement of a table that is gone is not kept.
    if (status == QVX_ColumnNotCached && statement) TheODBCDriver->SQL_FreeStmt(&statement);
    // Called whatever the outcome, even after the handle was freed because the table is gone.
    TheODBCDriver->SQL_KeepStmt(kLogInsert, &statement, cnx_, fatal);
    // Another program dropped the table: it is made again and the row inserted once more.
    if (status != QVX_ColumnNotCached || attempt > 0 || !mayRemakeStatusTable("WAREHOUSELOG")) break;
    status = remakeStatusTable("WAREHOUSELOG");
    if (status != QVX_Success) break;
  }
  return status;
}

// Binds the twelve WAREHOUSELOG parameters and inserts the row (the binding's buffers live
// in this call).
int QVODBCExporter::bindStatusLogInserts(SQLHSTMT* statement) {
  TRC_ENTRY("QVODBCExporter::bindStatusLogInserts");
  QVODBCBase* driver = TheODBCDriver;
  TextParameter originnode, objectName, startQueue, endQueue, startExport, exportTime, startTime, endTime,
      error;
  originnode.set(srcOriginnode.c_str(), kOriginnodeWidth);
  objectName.set(outputTableName_.c_str(), kObjectWidth);
  startQueue.set(STARTQUEUE, kStampWidth);
  endQueue.set(ENDQUEUE, kStampWidth);
  startExport.set(STARTEXPORT, kStampWidth);
  genTimestamp(0, 0, 0, 0, exportTime_);
  // Cuts the generated time to the 16 characters of the column; the member itself stays cut.
  exportTime_[16] = '\0';
  exportTime.set(exportTime_, kStampWidth);
  startTime.set(stamp(firstRecordTime_).c_str(), kStampWidth);
  endTime.set(stamp(lastRecordTime_).c_str(), kStampWidth);
  error.set(message_, kErrorWidth);
  // Copied into locals of the type that is bound, since the driver reads the counts through their
  // addresses at execute.
  SQLINTEGER inserted = rowsExported, received = rowsRetrieved, skipped = rowsSkipped;
  // Shared by the three counts. A fixed-size number needs no length; the indicator only has to
  // differ from SQL_NULL_DATA, or NULLs would be inserted.
  SQLLEN fixed = 0;
  struct {
    TextParameter* p;
    size_t width;
    int type;
  } texts[] = {{&originnode, kOriginnodeWidth, kBindChar}, {&objectName, kObjectWidth, kBindChar},
               {&startQueue, kStampWidth, kBindChar},      {&endQueue, kStampWidth, kBindChar},
               {&startExport, kStampWidth, kBindChar},     {&exportTime, kStampWidth, kBindChar}};
  int status = QVX_Success;
  for (int i = 0; i < 6 && status == QVX_Success; ++i)
    status = bindText(driver, cnx_, statement, i + 1, *texts[i].p, texts[i].width, texts[i].type);
  SQLINTEGER* counts[] = {&inserted, &received, &skipped};
  // Takes parameters 7 to 9, straight after the six texts bound as 1 to 6.
  for (int i = 0; i < 3 && status == QVX_Success; ++i)
    status = driver->SQL_BindInputParameter(cnx_, statement, 7 + i, kBindLong, 0, 0, counts[i], 0, &fixed);
  if (status == QVX_Success) status = bindText(driver, cnx_, statement, 10, startTime, kStampWidth);
  if (status == QVX_Success) status = bindText(driver, cnx_, statement, 11, endTime, kStampWidth);
  if (status == QVX_Success) status = bindText(driver, cnx_, statement, 12, error, kErrorWidth, kBindVarchar);
  if (status != QVX_Success) return status;
  TRC(TRC_STATE,
      "Inserting \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", %d, %d, %d ,\"%s\" into WAREHOUSELOG",
      originnode.value, objectName.value, startQueue.value, endQueue.value, startExport.value,
      exportTime.value, static_cast<int>(inserted), static_cast<int>(received), static_cast<int>(skipped),
      error.value);
  // The execute has to happen inside this call: once it returns, the bound buffers are gone. A
  // kept statement therefore needs binding again before each later use.
  return insertStatusLogRecord(statement);
}

int QVODBCExporter::insertStatusLogRecord(SQLHSTMT* statement) {
  return TheODBCDriver->SQL_Execute(cnx_, statement);
}

int QVODBCExporter::logWHID() {
  TRC_ENTRY("QVODBCExporter::logWHID");
  // Tested before the names are looked at, so a lost connection is reported even when nothing was
  // translated.
  if (!cnx_ || !cnx_->getConnectionHandle() || !TheODBCDriver) {
    TRC_ERR("No connection: the warehouse ID rows are not written");
    return QVX_NoConnection;
  }
  if (!colDef->isNamesTranslated()) return QVX_Success;
  int status = QVX_Success;
  // A second attempt repeats the whole set of rows. That does no harm, as each insert follows a
  // delete of the same row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Null at the start, so when one prepare fails, the later handles are still null and the
    // cleanup loop passes over them.
    SQLHSTMT insert = nullptr, deleteTable = nullptr, deleteColumn = nullptr;
    const unsigned fatal = cnx_->fatalCount();
    status = TheODBCDriver->SQL_PrepareKept(kIdInsert, &insert, cnx_);
    if (status == QVX_Success) status = TheODBCDriver->SQL_PrepareKept(kIdDeleteTable, &deleteTable, cnx_);
    if (status == QVX_Success) status = TheODBCDriver->SQL_PrepareKept(kIdDeleteColumn, &deleteColumn, cnx_);
    if (status == QVX_Success) status = deleteInsertStatusIdTransaction(&insert, &deleteTable, &deleteColumn);
    if (status != QVX_Success) TRC_ERR("Status %d returned for warehouse ID table insert.", status);
    // All three statements work on the same table, so when it is gone none of them is worth
    // keeping.
    for (SQLHSTMT* statement : {&insert, &deleteTable, &deleteColumn})
      if (status == QVX_ColumnNotCached && *statement) TheODBCDriver->SQL_FreeStmt(statement);
    TheODBCDriver->SQL_KeepStmt(kIdInsert, &insert, cnx_, fatal);
    TheODBCDriver->SQL_KeepStmt(kIdDeleteTable, &deleteTable, cnx_, fatal);
    TheODBCDriver->SQL_KeepStmt(kIdDeleteColumn, &deleteColumn, cnx_, fatal);
    // Another program dropped the table: it is made again and its rows written once more.
    if (status != QVX_ColumnNotCached || attempt > 0 || !mayRemakeStatusTable("WAREHOUSEID")) break;
    status = remakeStatusTable("WAREHOUSEID");
    if (status != QVX_Success) break;
  }
  return status;
}

int QVODBCExporter::deleteInsertStatusIdTransaction(SQLHSTMT* insert, SQLHSTMT* deleteTable,
                                                    SQLHSTMT* deleteColumn) {
  TRC_ENTRY("QVODBCExporter::deleteInsertStatusIdTransaction");
  // Translated names are recorded only when at least one row was exported.
  if (rowsExported <= 0) {
    TRC(TRC_DETAIL, "Nothing to do.");
    return QVX_Success;
  }
  QVODBCBase* driver = TheODBCDriver;
  TextParameter recType, tableName, objectName, columnName, attrName;
  int status = QVX_Success;
  // Fills the five buffers shared by the insert and both deletes. The table falls back to the
  // output name when it has no name of its own, and the whole object name is preferred over the
  // schema's.
  auto fill = [&](const char* type, const char* column, const char* attribute) {
    const char* table = colDef->getTableName() && *colDef->getTableName() ? colDef->getTableName()
                                                                          : colDef->getOutputTableName();
    recType.set(type, 3);
    tableName.set(table, kIdNameWidth);
    objectName.set(wholeObjectName_.empty() ? colDef->getObjectName() : wholeObjectName_.c_str(),
                   kIdLongNameWidth);
    columnName.set(column, kIdNameWidth);
    attrName.set(attribute, kIdLongNameWidth);
  };
  // The deletes are bound to the same buffers as the insert, so they search for exactly the cut
  // text that gets stored. Given the uncut name, a table name longer than 20 bytes would never
  // match its old row.
  auto bindAll = [&]() {
    int rc = bindText(driver, cnx_, insert, 1, recType, 3);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, insert, 2, tableName, kIdNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, insert, 3, objectName, kIdLongNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, insert, 4, columnName, kIdNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, insert, 5, attrName, kIdLongNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, deleteTable, 1, tableName, kIdNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, deleteColumn, 1, tableName, kIdNameWidth);
    if (rc == QVX_Success) rc = bindText(driver, cnx_, deleteColumn, 2, columnName, kIdNameWidth);
    return rc;
  };
  // A duplicate row (another export of the same table between our delete and insert) is
  // 205 and not a failure.
  auto insertRow = [&]() {
    TRC(TRC_STATE, "Inserting \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", into WAREHOUSEID", recType.value,
        tableName.value, objectName.value, columnName.value, attrName.value);
    // When another export has just inserted the same row, the names are in place already, which is
    // all this step is for.
    int rc = driver->SQL_Execute(cnx_, insert);
    return rc == QVX_RowExists ? QVX_Success : rc;
  };
  // The table's own row is written first, and any failure here ends the call before a column is
  // touched.
  if (colDef->isShortTableName()) {
    fill("TAB", "N/A", "");
    status = bindAll();
    TRC(TRC_STATE, "Deleting \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", into WAREHOUSEID", recType.value,
        tableName.value, objectName.value, columnName.value, attrName.value);
    if (status == QVX_Success) status = driver->SQL_Execute(cnx_, deleteTable);
    if (status != QVX_Success) return status;
    status = insertRow();
    if (status != QVX_Success) return status;
  }
  // The cursor belongs to the schema and is shared, so it is rewound before the walk and again
  // after it. Gathering the renamed columns first keeps the database calls out of the walk.
  colDef->resetCursor();
  std::vector<QVExporterColumn*> renamed;
  while (QVExporterColumn* c = colDef->nextExportedColumn())
    if (c->isShortColumnName()) renamed.push_back(c);
  colDef->resetCursor();
  for (QVExporterColumn* c : renamed) {
    fill("COL", c->getColumnName(), c->getPropertyName());
    // A failed bind is not tested on its own: it skips the delete below and then meets the same
    // checks.
    status = bindAll();
    TRC(TRC_STATE, "Deleting \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", into WAREHOUSEID", recType.value,
        tableName.value, objectName.value, columnName.value, attrName.value);
    if (status == QVX_Success) status = driver->SQL_Execute(cnx_, deleteColumn);
    // A lost connection ends the rows, and so does a table that is gone.
    if (status == QVX_DatabaseCallFailed || status == QVX_ColumnNotCached) return status;
    // Any other failure concerns this column alone: its insert is skipped and the next column gets
    // its turn.
    if (status != QVX_Success) continue;
    status = insertRow();
    if (status == QVX_DatabaseCallFailed || status == QVX_ColumnNotCached) return status;
  }
  return status;
}
