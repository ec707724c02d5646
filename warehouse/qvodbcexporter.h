// QVODBCExporter: writes one export's rows into the warehouse through TheODBCDriver and
// one pooled connection, driven by QVDataExporter's export driving.
//
//   QVODBCExporter exporter(parameters);
//   exporter.initInstance();
//   exporter.specifyTarget(dsn, user, password, object, appl, table);   // or extractRouteParameters
//   exporter.driveExport(source, format, &rowsExported);
//   exporter.endSession();
//
// Per sample: the table is created (with its grant and index) or extended by the columns
// it lacks, under the driver's cache lock; one INSERT is prepared and its parameters bound
// once; every row is executed in one transaction; the WAREHOUSEID and WAREHOUSELOG rows go
// into the same transaction just before the commit. A row the database refuses for its
// values alone (a data or constraint error) is dropped and counted as skipped; any other
// database error fails the sample, which is rolled back and logged, so the client keeps its
// history and sends it again. So does a sample whose every row is refused: a table that
// refuses all it is given refuses for a reason of its own.
//
// The catalogue cache is read once; another program may drop a table or column it lists.
// A statement that meets the change (QVX_ColumnNotCached) takes the table out of the cache;
// before any row of the sample is stored, the table is made again (or extended) and the
// rows sent again, and a status table is made again and its row written again, so the
// export goes through.
//
// Where the product undoes a failed statement as a whole (PostgreSQL through its driver's
// statement-level rollback, SQLite), rows go out batchRows() to one INSERT, and the rows
// left at the end of a sample in INSERTs of 2^n rows, largest first; an INSERT of several
// rows that fails is sent again row by row, so the rows stored and dropped, the counters
// and the log row are those of sending each row alone. The INSERTs and the status-table
// statements stay prepared on the connection slot for the next samples.
//
// The credentials given to specifyTarget or in the route apply to this export's connection
// only, never to the process-wide ones.
#pragma once

#include <string>
#include <vector>

#include "engine/dataexporter.h"
#include "warehouse/qvodbcbase.h"

class QVWhTable;
class QVWhColumn;

// Option bits of the export parameters the exporter reads.
constexpr uint32_t kOptionGlobalTimestamp = 0x20000000u;  // P3: skip rows not newer than the table

// Rows per INSERT (setting ODBC_BATCH_ROWS, 1 to 1000, read once per process; 1 sends
// each row alone); 0 when the setting is absent or invalid: then the product's own default
// (DialectTraits::batchRows) applies.
int odbcBatchRows();

class QVODBCExporter : public QVDataExporter {
 public:
  explicit QVODBCExporter(QVExporterParameters* parameters);
  ~QVODBCExporter() override;

  using QVDataExporter::startSession;
  int initInstance() override;
  int startSession() override;
  // Routes 1 to 6: data source, user, password, table, object, option word (decimal).
  int extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* route3,
                             ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* route6,
                             ZPA_VarChar* route7, ZPA_VarChar* route8) override;
  int endSession() override;
  // Executes the INSERT for a binary row laid out as the schema's input (no caller in the
  // export driving; kept for callers that hold whole rows).
  int exportRow() override;
  int beginSample() override;
  int processRow() override;
  int endSample() override;
  int commitSample() override;
  int rollbackSample() override;
  int autocommitOff() override;
  int autocommitOn() override;
  int disconnectCnx() override;
  int freeStatementHandle() override;
  int logStatus() override;
  int logWHLOG(const char* message, const char* name) override;
  int logWHID();

  // Names the target (object, application and table names, each only where not set) and
  // the data source, user and password of this export's connection (each when not null).
  int specifyTarget(const char* dsn, const char* user, const char* password, const char* object,
                    const char* appl, const char* table);
  // Runs a statement on the session's connection (an administrator's command). 0 without
  // a connection.
  int executeDirect(const char* sqlText);

  QVODBCCnx* getCnx() const { return cnx_; }
  void setCnx(QVODBCCnx* cnx) { cnx_ = cnx; }
  // Rows per INSERT for the next samples (1 sends each row alone; 0 or less: the product's
  // default, DialectTraits::batchRows).
  void setBatchRows(int rows) { batchRows_ = rows < 1 ? 0 : rows; }
  int batchRows() const { return batchRows_; }
  // The diagnostic of the last dropped row, or the error text of a failed sample.
  const char* getMessage() const { return message_; }
  const char* getFirstRecordTime() const { return firstRecordTime_; }
  const char* getLastRecordTime() const { return lastRecordTime_; }

 private:
  struct BoundColumn;
  // A prepared INSERT of `rows` rows: its text, its statement (kept on the slot between
  // samples) and the parameter row its first row is bound to (-1: not bound).
  struct Insert {
    int rows = 0;
    std::string text;
    SQLHSTMT statement = nullptr;
    int boundAt = -1;
  };
  // The INSERT of `rows` rows of the sample's columns, with the dialect's prefix.
  int buildInsert(std::string& text, int rows);
  // Makes sure the output table exists with every exported column, under the cache lock:
  // created (with its grant and index) when the cache does not list it, else extended by
  // the columns it lacks.
  int prepareTable();
  // Takes the output table out of the cache (the database does not have it as cached).
  void forgetTable();
  // After an INSERT met no table or column where the cache lists one, with nothing of the
  // sample stored: rolls the empty transaction back, makes or extends the table, prepares
  // the INSERT again and opens a new transaction for the rows staged.
  int remakeTable();
  // Frees the sample's prepared INSERTs instead of keeping them for later samples.
  void discardInserts();
  // QVX_ColumnNotCached for a statement's failure (status and diagnostic) that names a
  // table or column the database does not have; else the status as it is.
  int missingObject(int status, const char* message) const;
  // Takes the status table `name` out of the cache and runs the status-table bootstrap,
  // which makes the missing table again.
  int remakeStatusTable(const char* name);
  // Whether the status table `name` may be made now: not while a transaction is open
  // where a CREATE TABLE would commit it (then autocommitOn makes it).
  bool mayRemakeStatusTable(const char* name);
  int validateTable(QVWhTable* table);
  int createTable();
  int createIndex();
  int updateExporterColumn(QVWhTable* table);
  int buildInsertParmmarkers();
  // Sets the length indicators of the staged row (values cut where they must be).
  int setParmmarkerValues();
  // Executes the staged rows: arraySize_ to an INSERT, the rest in INSERTs of 2^n rows
  // (sendRows); once per sample, when the table was dropped or lost a column behind the
  // cache's back before any row was stored, makes it again and sends the rows again.
  int flushRows();
  int sendRows(int count);
  int executeRows(int from, int rows);
  int executeRowsAlone(int from, int count);
  int executeOneRow(int slot);
  int prepareInsert(Insert& insert, int rows);
  int bindInsert(Insert& insert, int from);
  void keepInsert(Insert& insert);
  // Binds the values of row record `slot` as parameters firstParameter onwards.
  int bindRow(SQLHSTMT* statement, int slot, int firstParameter);
  int bindStatusLogInserts(SQLHSTMT* statement);
  int insertStatusLogRecord(SQLHSTMT* statement);
  int deleteInsertStatusIdTransaction(SQLHSTMT* insert, SQLHSTMT* deleteTable, SQLHSTMT* deleteColumn);
  void setMessage(const char* text);

  QVODBCCnx* cnx_ = nullptr;
  Insert one_;                   // one row
  Insert full_;                  // arraySize_ rows
  std::vector<Insert> pieces_;   // 2^n rows at index n
  unsigned fatalAtPrepare_ = 0;  // the slot's count of fatal clean-ups when the sample began
  char message_[kODBCMessageSize] = {};
  char exportTime_[17] = {};
  char firstRecordTime_[17] = {};
  char lastRecordTime_[17] = {};
  char lastGlobalTimestamp_[17] = {};
  std::string outputTableName_;
  // The object name when it is longer than the schema keeps it (recorded in WAREHOUSEID).
  std::string wholeObjectName_;
  // Credentials for this export's connection.
  CredentialSet credentials_;

  // The schema's output row (what the row transfer writes) and the parameter rows sent.
  std::vector<char> staging_;
  std::vector<char> batch_;
  std::vector<BoundColumn> bound_;
  size_t stride_ = 0;
  size_t indicatorOffset_ = 0;
  int batchRows_ = 0;
  int arraySize_ = 1;         // rows one INSERT sends
  int staged_ = 0;            // rows waiting in batch_
  int flushed_ = 0;           // rows of the flush under way
  int rowsSent_ = 0;          // rows of the sample sent to the database
  int rowsRefused_ = 0;       // of them, rows the database refused for their values
  bool rowsStored_ = false;   // an INSERT of the sample stored rows
  bool tableRemade_ = false;  // the sample made its table again after an INSERT failed
  bool inTransaction_ = false;
  const char* missingStatusTable_ = nullptr;  // a status table to make at autocommitOn
  int writetimeOffset_ = -1;
  int globalTimestampOffset_ = -1;
};
