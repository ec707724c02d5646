// QVODBCBase: the set of warehouse database operations, and the one process-wide driver
// object TheODBCDriver through which the server reaches the warehouse.
//
// QVSQL is the primary base (the driver is also the SQL builder's description of the
// database). The operations below keep their slot order; the default bodies trace and
// return 0, return 20, or are pure. QVODBC is the only concrete class; QVJDBC is a QVODBC
// created instead in JDBC mode.
//
// Lock order: the error lock may be taken while the cache lock is held, never the
// reverse; the pool's mutex is never held while either is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

#include <sql.h>
#include <sqlext.h>

#include "warehouse/dbmsdialect.h"
#include "warehouse/qvodbccnx.h"
#include "warehouse/qvsql.h"

class QVWhTable;
class QVWhTable_List;
class QVExporterColumn;
class ColumnSchema;

// Size of the message buffers that receive an ODBC diagnostic text (512 and a terminator).
constexpr int kODBCMessageSize = 513;

class QVODBCBase : public QVSQL {
 public:
  QVODBCBase();
  ~QVODBCBase() override;

  // True when both locks were created (a driver without them is not usable).
  bool locksReady() const { return cacheMutexReady_ && errorMutexReady_; }

  // --- operations in slot order ------------------------------------------------------
  int initInstance() override;  // 1
  // Replaces the process-wide data source, user and password (the installation's own
  // values) for connections made afterwards. A client's values for one export go to its
  // slot instead (QVODBCCnx::setRequestedCredentials) and never replace these.
  virtual int specifyConnectionParameters(const char* dsn, const char* user,
                                          const char* password);                           // 2
  virtual int connectDatasource(QVODBCCnx* cnx);                                           // 3
  virtual int disconnectDatasource(QVODBCCnx* cnx);                                        // 4
  virtual int execute(QVODBCCnx* cnx, SQLHSTMT* hstmt);                                    // 5
  virtual int executeDirect(const char* text, QVODBCCnx* cnx);                             // 6
  virtual int bindColumns(void* x);                                                        // 7
  virtual int fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt);                                      // 8
  virtual int SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;          // 9
  virtual int SQL_NumResultCols(QVODBCCnx* cnx, SQLHSTMT* hstmt, SQLSMALLINT* count) = 0;  // 10
  virtual int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt, char* messageOut);              // 11
  virtual int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt);                                // 12
  virtual int SQL_ExecDirect(const char* text, int ignored, QVODBCCnx* cnx) = 0;           // 13
  virtual int getDatabaseInfo(QVODBCCnx* cnx) = 0;                                         // 14
  virtual int SQL_Columns(const char* tableName, const char* owner, SQLHSTMT* hstmt,
                          QVODBCCnx* cnx) = 0;  // 15
  virtual int SQL_Tables(const char* tableName, const char* owner, SQLHSTMT* hstmt,
                         QVODBCCnx* cnx) = 0;                        // 16
  virtual int SQL_GetTypeInfo(SQLHSTMT* hstmt, QVODBCCnx* cnx) = 0;  // 17
  virtual int SQL_Fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) = 0;        // 18
  virtual int SQL_GetData(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, int typeCode, void* buffer,
                          SQLLEN bufferLength, SQLLEN* indicator) = 0;  // 19
  // Binds one output column of the export row (built with the exporter).        // 20
  virtual int SQL_BindInputParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, QVExporterColumn* column);
  virtual int SQL_BindInputParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, int typeCode,
                                     SQLULEN columnSize, SQLSMALLINT decimalDigits, void* buffer,
                                     SQLLEN bufferLength, SQLLEN* indicator) = 0;  // 21
  virtual int SQL_DescribeCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, char* nameBuffer,
                              SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* sqlType,
                              SQLULEN* columnSize, SQLSMALLINT* decimalDigits,
                              SQLSMALLINT* nullable) = 0;  // 22
  virtual int SQL_BindCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, SQLSMALLINT cType, void* buffer,
                          SQLLEN bufferLength, SQLLEN* indicator) = 0;      // 23
  virtual int SQL_FreeStmt(SQLHSTMT* hstmt) = 0;                            // 24
  virtual int getDefaultParameters();                                       // 25
  virtual int getTypeInfo(QVODBCCnx* cnx);                                  // 26
  virtual int checkTableExistStatus(int nativeCode);                        // 27
  virtual int checkColumnExistStatus(int nativeCode);                       // 28
  virtual int checkRowExistStatus(int nativeCode, const char* sqlState);    // 29
  virtual int checkIndexExistStatus(int nativeCode, const char* sqlState);  // 30
  virtual int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                        const char* apiName, char* messageOut);  // 31
  virtual int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                        const char* apiName);                              // 32
  virtual int setParmmarkerValues(SQLHSTMT* hstmt, ColumnSchema* schema);  // 33
  virtual int setLogParmmarkerValues(SQLHSTMT* hstmt, const char* a, const char* b, const char* c,
                                     const char* d, const char* e,
                                     QVODBCCnx* cnx);  // 34
  virtual int queryLastGlobalTimestamp(ColumnSchema* schema, char* timestampOut,
                                       QVODBCCnx* cnx);                    // 35
  virtual int createWhColumnList(QVWhTable* table, QVODBCCnx* cnx);        // 36
  virtual int createWhTableList(QVWhTable_List* tables, QVODBCCnx* cnx);   // 37
  virtual int setWhDatabaseCache(QVWhTable_List* tables, QVODBCCnx* cnx);  // 38
  virtual int checkUTF8Encoding(QVODBCCnx* cnx);                           // 39
  virtual int checkStatusTables(QVODBCCnx* cnx);                           // 40
  virtual int createStatusLogTable(QVODBCCnx* cnx);                        // 41
  virtual int createIDTable(QVODBCCnx* cnx);                               // 42
  virtual QVWhTable_List* getWhTableList();                                // 43
  virtual void setWhTableList(QVWhTable_List* tables);                     // 44
  virtual int CommitTX(QVODBCCnx* cnx);                                    // 45
  virtual int RollBackTX(QVODBCCnx* cnx);                                  // 46
  virtual int AutoCommitOn(QVODBCCnx* cnx);                                // 47
  virtual int AutoCommitOff(QVODBCCnx* cnx);                               // 48
  virtual int InitializeDatabase(QVODBCCnx* cnx);                          // 49
  virtual int setCacheLock();                                              // 50
  virtual int releaseCacheLock();                                          // 51
  virtual int setErrorLock();                                              // 52
  virtual int releaseErrorLock();                                          // 53

  // --- schema and description ----------------------------------------------------------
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
  const DialectTraits& dialect() const { return *dialect_.load(); }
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
    std::string dataSource, userId, password;
    bool hasPassword = false;
    ~Credentials() { wipeSecret(password); }
  };
  Credentials credentialsFor(const QVODBCCnx* cnx) const;
  // Stores each non-null value; a password is wiped before it is replaced.
  void storeCredentials(const char* dsn, const char* user, const char* password);
  void setDbmsDescription(uint32_t flags, const DialectTraits& dialect);

  char driverName_[65] = {};
  char reportedDataSource_[32] = {};
  char dbmsName_[32] = {};
  char driverOdbcVersion_[12] = {};
  char driverVersion_[12] = {};

 private:
  pthread_mutex_t cacheMutex_;
  pthread_mutex_t errorMutex_;
  bool cacheMutexReady_ = false;
  bool errorMutexReady_ = false;

  mutable std::mutex credentialsMutex_;  // guards the three credentials and the schema
  std::string dataSource_, userId_, password_;
  bool hasDataSource_ = false, hasUserId_ = false, hasPassword_ = false;
  std::string schemaName_;

  std::atomic<uint32_t> dbmsFlags_{0};
  std::atomic<const DialectTraits*> dialect_;
};

extern "C" {
// Creates TheODBCDriver once per process. 0, 3 when it could not be created or its locks
// could not be initialised.
int initODBC();
int initODBCBaseOnce();
// Deletes TheODBCDriver (safe to call when there is none, and twice).
int termODBCBase();
int initJava();
int terminateJava();
}

extern QVODBCBase* TheODBCDriver;
