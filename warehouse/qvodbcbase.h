// QVODBCBase: the warehouse database operations, and the one process-wide driver object
// TheODBCDriver through which the server reaches the warehouse.
//
// QVSQL is the primary base (the driver is also the SQL builder's description of the
// database). The operations fall into four groups: the connection of a pool slot, the
// statements run on it, the catalogue cache, and the schema bootstrap. QVODBC is the one
// implementation; QVJDBC is a QVODBC created instead in JDBC mode.
//
// Lock order: the cache lock is taken before any lock of the error record or the pool,
// and the pool's mutex is never held while the cache lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <sql.h>
#include <sqlext.h>

#include "warehouse/dbmsdialect.h"
#include "warehouse/qvodbccnx.h"
#include "warehouse/qvsql.h"

class QVWhTable;
class QVWhTable_List;

// Type codes of SQL_BindInputParameter and SQL_GetData: the C type (and for parameters
// the SQL type) a value is exchanged as.
enum QVBindType : int {
  kBindChar = 1,      // SQL_C_CHAR, SQL_CHAR
  kBindLong = 2,      // SQL_C_LONG, SQL_INTEGER
  kBindShort = 3,     // SQL_C_SHORT, SQL_SMALLINT
  kBindFloat = 4,     // SQL_C_FLOAT, SQL_FLOAT
  kBindDouble = 5,    // SQL_C_DOUBLE, SQL_DOUBLE
  kBindWChar = 6,     // SQL_C_WCHAR (SQL_GetData only)
  kBindVarchar = 7,   // SQL_C_CHAR, SQL_VARCHAR (parameters only)
  kBindDefault = 99,  // SQL_C_DEFAULT (SQL_GetData only)
};

// Size of the message buffers that receive an ODBC diagnostic text (512 and a terminator).
constexpr int kODBCMessageSize = 513;

// Failures of a statement after which its connection, the open transaction and the
// statement handle stay as they were: an object the statement creates exists already
// (QVX_TableExists to QVX_IndexExists), or a table or column it names does not exist
// (QVX_ColumnNotCached: the catalogue cache lists what another program dropped).
inline bool keepsConnection(int status) {
  return status == QVX_ColumnNotCached || (status >= QVX_TableExists && status <= QVX_IndexExists);
}

class QVODBCBase : public QVSQL {
 public:
  QVODBCBase();
  ~QVODBCBase() override;

  int initInstance() override;

  // ---- connection of a pool slot ------------------------------------------------------
  // Replaces the process-wide data source, user and password (the installation's own
  // values) for connections made afterwards. A client's values for one export go to its
  // slot instead (QVODBCCnx::setRequestedCredentials) and never replace these.
  virtual int specifyConnectionParameters(const char* dsn, const char* user, const char* password) = 0;
  // Fills the credentials not given yet from the registry or their defaults.
  virtual int getDefaultParameters() = 0;
  virtual int connectDatasource(QVODBCCnx* cnx) = 0;
  virtual int disconnectDatasource(QVODBCCnx* cnx) = 0;
  virtual int getDatabaseInfo(QVODBCCnx* cnx) = 0;
  virtual int CommitTX(QVODBCCnx* cnx) = 0;
  virtual int RollBackTX(QVODBCCnx* cnx) = 0;
  virtual int AutoCommitOn(QVODBCCnx* cnx) = 0;
  virtual int AutoCommitOff(QVODBCCnx* cnx) = 0;

  // ---- statements ---------------------------------------------------------------------
  virtual int execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) = 0;
  virtual int executeDirect(const char* text, QVODBCCnx* cnx) = 0;
  virtual int fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) = 0;
  virtual int SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;
  // Keeps the connection after an error that concerns the statement only (20, with the
  // diagnostic in `messageOut`, kODBCMessageSize bytes, and on the slot; the statement
  // handle stays allocated); 212 when the connection was lost.
  virtual int SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, char* messageOut) = 0;
  // A prepared statement of `text` on the slot: the one kept from an earlier use of the
  // text, or a new one (as SQL_Prepare).
  virtual int SQL_PrepareKept(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;
  // Hands a statement of SQL_PrepareKept back to the slot for the next use of its text,
  // its parameters reset, and clears the handle. `fatalCount` is the slot's count from when
  // the statement was taken: a connection that ended since took the statement with it.
  virtual void SQL_KeepStmt(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, unsigned fatalCount) = 0;
  virtual int SQL_NumResultCols(QVODBCCnx* cnx, SQLHSTMT* hstmt, SQLSMALLINT* count) = 0;
  // Keeps the connection after an error that concerns the statement only (20, with the
  // diagnostic in `messageOut`, kODBCMessageSize bytes, and on the slot); 212 when the
  // connection was lost.
  virtual int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt, char* messageOut) = 0;
  // Any database error takes the fatal path (rollback, disconnect: 212).
  virtual int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) = 0;
  virtual int SQL_ExecDirect(const char* text, int ignored, QVODBCCnx* cnx) = 0;
  virtual int SQL_Columns(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;
  virtual int SQL_Tables(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;
  virtual int SQL_GetTypeInfo(SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;
  virtual int SQL_Fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) = 0;
  virtual int SQL_GetData(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, int typeCode, void* buffer,
                          SQLLEN bufferLength, SQLLEN* indicator) = 0;
  virtual int SQL_BindInputParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, int typeCode,
                                     SQLULEN columnSize, SQLSMALLINT decimalDigits, void* buffer,
                                     SQLLEN bufferLength, SQLLEN* indicator) = 0;
  virtual int SQL_DescribeCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, char* nameBuffer,
                              SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* sqlType,
                              SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) = 0;
  virtual int SQL_BindCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, SQLSMALLINT cType, void* buffer,
                          SQLLEN bufferLength, SQLLEN* indicator) = 0;
  virtual int SQL_FreeStmt(SQLHSTMT* hstmt) = 0;
  // A parameter with its C and SQL types given as they are (the export row's columns).
  virtual int SQL_BindParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, SQLSMALLINT cType,
                                SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits,
                                void* buffer, SQLLEN bufferLength, SQLLEN* indicator) = 0;

  // ---- diagnostics --------------------------------------------------------------------
  // Reads and records the diagnostic of a failed call. "Already exists" conditions give
  // 203-206 and keep the connection; anything else rolls back and disconnects (212).
  virtual int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                        const char* apiName) = 0;
  // The variant of a row's INSERT: keeps the connection unless it was lost.
  virtual int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                        const char* apiName, char* messageOut) = 0;
  virtual int checkTableExistStatus(int nativeCode) = 0;
  virtual int checkColumnExistStatus(int nativeCode) = 0;
  virtual int checkRowExistStatus(int nativeCode, const char* sqlState) = 0;
  virtual int checkIndexExistStatus(int nativeCode, const char* sqlState) = 0;

  // ---- catalogue cache ----------------------------------------------------------------
  virtual int createWhColumnList(QVWhTable* table, QVODBCCnx* cnx) = 0;
  virtual int createWhTableList(QVWhTable_List* tables, QVODBCCnx* cnx) = 0;
  virtual int setWhDatabaseCache(QVWhTable_List* tables, QVODBCCnx* cnx) = 0;
  virtual QVWhTable_List* getWhTableList() = 0;
  virtual void setWhTableList(QVWhTable_List* tables) = 0;
  // The cache lock: held while the table list is read or changed. Always 0.
  int setCacheLock();
  int releaseCacheLock();

  // ---- schema bootstrap ---------------------------------------------------------------
  virtual int InitializeDatabase(QVODBCCnx* cnx) = 0;
  virtual int getTypeInfo(QVODBCCnx* cnx) = 0;
  virtual int checkUTF8Encoding(QVODBCCnx* cnx) = 0;
  virtual int checkStatusTables(QVODBCCnx* cnx) = 0;
  virtual int createStatusLogTable(QVODBCCnx* cnx) = 0;
  virtual int createIDTable(QVODBCCnx* cnx) = 0;

  // ---- schema and description ---------------------------------------------------------
  // The schema becomes `name` when it is non-empty, else the user id (upper-cased with
  // flag bit 26); PostgreSQL takes the connection's current schema and SQLite has none
  // (see schemaNameFor). Computed under a lock; read with getSchemaName.
  void setSchemaName(const char* name, const QVODBCCnx* cnx = nullptr);
  std::string getSchemaName() const;

  uint32_t getDbmsFlags() const { return dbmsFlags_.load(); }
  bool isMSSQL() const { return getDbmsFlags() & kDbmsMSSQL; }
  bool isOracle() const { return getDbmsFlags() & kDbmsOracle; }
  bool isDB2() const { return getDbmsFlags() & kDbmsDB2; }
  bool isUpperCaseSchema() const { return getDbmsFlags() & kDbmsUpperSchema; }
  // The dialect of the database described by getDatabaseInfo (Other before that).
  const DialectTraits& dialect() const override { return *dialect_.load(); }
  // The dialect of a connection, falling back to the driver's.
  const DialectTraits& dialectOf(const QVODBCCnx* cnx) const {
    return cnx && cnx->dialect() ? *cnx->dialect() : dialect();
  }

  const char* getDriverName() const { return driverName_; }
  const char* getDbmsName() const { return dbmsName_; }
  const char* getDriverVersion() const { return driverVersion_; }
  const char* getDriverOdbcVersion() const { return driverOdbcVersion_; }
  const char* getReportedDataSourceName() const { return reportedDataSource_; }

  // The process-wide data source and user (copies; the password is never handed out).
  std::string getDataSourceName() const;
  std::string getUserId() const;
  bool hasPassword() const;

 protected:
  // The credentials a connection of `cnx` uses: the slot's own, else the process-wide.
  struct Credentials {
    std::string dataSource, userId;
    QVSecret password;
    bool hasPassword = false;
  };
  Credentials credentialsFor(const QVODBCCnx* cnx) const;
  // Stores each non-null value (the password as a secret).
  void storeCredentials(const char* dsn, const char* user, const char* password);
  void setDbmsDescription(uint32_t flags, const DialectTraits& dialect);

  char driverName_[65] = {};
  char reportedDataSource_[32] = {};
  char dbmsName_[32] = {};
  char driverOdbcVersion_[12] = {};
  char driverVersion_[12] = {};

 private:
  std::mutex cacheMutex_;

  mutable std::mutex credentialsMutex_;  // guards the three credentials and the schema
  CredentialSet installation_;
  std::string schemaName_;

  std::atomic<uint32_t> dbmsFlags_{0};
  std::atomic<const DialectTraits*> dialect_;
};

extern "C" {
// Creates TheODBCDriver when there is none (again after termODBCBase). 0, or 3 when it
// could not be created.
int initODBC();
int initODBCBaseOnce();
// Deletes TheODBCDriver (safe to call when there is none, and twice).
int termODBCBase();
}

extern QVODBCBase* TheODBCDriver;
