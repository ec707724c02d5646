// QVODBC: the warehouse driver over the ODBC 3 call-level interface (unixODBC): the
// credentials, connecting a pool slot, describing the database, the SQL_ wrappers,
// transactions, diagnostics and their classification, the catalogue cache loaders and
// the schema bootstrap. QVJDBC is the same driver, created in JDBC mode.
//
// Every ODBC length and indicator is a real SQLLEN. A wrapper called on a slot without a
// connection returns 212 and calls nothing. SQL_SUCCESS_WITH_INFO is success (traced).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "warehouse/qvodbcbase.h"
#include "warehouse/qvwhcache.h"
#include "warehouse/sqlidentifier.h"

// Observes every statement text given to SQL_ExecDirect and SQL_Prepare (test hook);
// null removes it.
typedef void (*QVStatementHook)(void* context, const char* text);
void setStatementHook(QVStatementHook hook, void* context);

// Seconds a connect may take (SQL_ATTR_LOGIN_TIMEOUT) and a request other than a query may
// wait (SQL_ATTR_CONNECTION_TIMEOUT): the settings ODBC_LOGIN_TIMEOUT and
// ODBC_CONNECTION_TIMEOUT (0 waits without limit). A value that is not a number of
// seconds from 0 to 86400 means the default (traced).
constexpr int kDefaultLoginTimeout = 30;
constexpr int kDefaultConnectionTimeout = 60;
int odbcLoginTimeout();
int odbcConnectionTimeout();
int parseTimeoutSetting(const char* name, const std::string& text, int fallback);

class QVODBC : public QVODBCBase {
 public:
  QVODBC();
  ~QVODBC() override;

  int specifyConnectionParameters(const char* dsn, const char* user, const char* password) override;
  int connectDatasource(QVODBCCnx* cnx) override;
  int disconnectDatasource(QVODBCCnx* cnx) override;
  int execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) override;
  int executeDirect(const char* text, QVODBCCnx* cnx) override;
  int fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) override;
  int SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) override;
  int SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, char* messageOut) override;
  int SQL_PrepareKept(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) override;
  void SQL_KeepStmt(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, unsigned fatalCount) override;
  int SQL_NumResultCols(QVODBCCnx* cnx, SQLHSTMT* hstmt, SQLSMALLINT* count) override;
  int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt, char* messageOut) override;
  int SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) override;
  int SQL_ExecDirect(const char* text, int ignored, QVODBCCnx* cnx) override;
  int getDatabaseInfo(QVODBCCnx* cnx) override;
  int SQL_Columns(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) override;
  int SQL_Tables(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) override;
  int SQL_GetTypeInfo(SQLHSTMT* hstmt, QVODBCCnx* cnx) override;
  int SQL_Fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) override;
  int SQL_GetData(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, int typeCode, void* buffer,
                  SQLLEN bufferLength, SQLLEN* indicator) override;
  int SQL_BindInputParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, int typeCode,
                             SQLULEN columnSize, SQLSMALLINT decimalDigits, void* buffer, SQLLEN bufferLength,
                             SQLLEN* indicator) override;
  int SQL_DescribeCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, char* nameBuffer, SQLSMALLINT bufferLength,
                      SQLSMALLINT* nameLength, SQLSMALLINT* sqlType, SQLULEN* columnSize,
                      SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) override;
  int SQL_BindCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, SQLSMALLINT cType, void* buffer,
                  SQLLEN bufferLength, SQLLEN* indicator) override;
  int SQL_FreeStmt(SQLHSTMT* hstmt) override;
  int SQL_BindParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, SQLSMALLINT cType,
                        SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits, void* buffer,
                        SQLLEN bufferLength, SQLLEN* indicator) override;
  int getDefaultParameters() override;
  int getTypeInfo(QVODBCCnx* cnx) override;
  int checkTableExistStatus(int nativeCode) override;
  int checkColumnExistStatus(int nativeCode) override;
  int checkRowExistStatus(int nativeCode, const char* sqlState) override;
  int checkIndexExistStatus(int nativeCode, const char* sqlState) override;
  int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                const char* apiName, char* messageOut) override;
  int ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                const char* apiName) override;
  int createWhColumnList(QVWhTable* table, QVODBCCnx* cnx) override;
  int createWhTableList(QVWhTable_List* tables, QVODBCCnx* cnx) override;
  int setWhDatabaseCache(QVWhTable_List* tables, QVODBCCnx* cnx) override;
  int checkUTF8Encoding(QVODBCCnx* cnx) override;
  int checkStatusTables(QVODBCCnx* cnx) override;
  int createStatusLogTable(QVODBCCnx* cnx) override;
  int createIDTable(QVODBCCnx* cnx) override;
  QVWhTable_List* getWhTableList() override;
  void setWhTableList(QVWhTable_List* tables) override;
  int CommitTX(QVODBCCnx* cnx) override;
  int RollBackTX(QVODBCCnx* cnx) override;
  int AutoCommitOn(QVODBCCnx* cnx) override;
  int AutoCommitOff(QVODBCCnx* cnx) override;
  int InitializeDatabase(QVODBCCnx* cnx) override;

  // DB2 buffer pool and tablespaces (0 at once on other products).
  int createBP_TBSP8k(QVODBCCnx* cnx);
  int existBP8k(QVODBCCnx* cnx);
  int existZEVREG8k(QVODBCCnx* cnx);
  int existZEVSYS8k(QVODBCCnx* cnx);
  int existZEVUSER8k(QVODBCCnx* cnx);

  static int aggregationTableFilter(const char* name);
  static int oracleInternalTableFilter(const char* name);

  // The status of a diagnostic on this connection: 203-206, or 20.
  int classifyDiagnostic(const QVODBCCnx* cnx, int native, const char* sqlState, const char* message) const;
  // The cache key of a fixed name written without quotes (WAREHOUSELOG, ...).
  std::string cacheName(const QVODBCCnx* cnx, const char* name) const;

 protected:
  // One diagnostic read from a statement, a connection or an environment.
  struct Diagnostic {
    bool read = false;
    char sqlState[6] = {};
    SQLINTEGER native = 0;
    std::string message;
  };
  Diagnostic readDiagnostic(QVODBCCnx* cnx, SQLHSTMT hstmt) const;
  // Records error 20 with the diagnostic (at the call site given) and traces it.
  void recordDiagnostic(const Diagnostic& d, const char* file, int line, const char* function,
                        const char* apiName);
  // Traces a diagnostic that is not recorded as the error (a failed disconnect or
  // rollback); without one, records that the call failed without diagnostic.
  void traceDiagnostic(const Diagnostic& d, const char* apiName);
  // Traces the first diagnostic of a call that returned SQL_SUCCESS_WITH_INFO (with the
  // password of the slot's connection masked, as in error diagnostics).
  void traceInfo(SQLSMALLINT handleType, SQLHANDLE handle, const char* apiName, const QVODBCCnx* cnx) const;
  // The encoding check of products that report it (PostgreSQL).
  int checkServerEncoding(QVODBCCnx* cnx);
  // Reads the product name and the current schema of a new connection, and checks that
  // the session exchanges text in UTF-8 where the product has a session encoding.
  int describeConnection(QVODBCCnx* cnx);
  // Sets the login and connection timeouts on a new connection handle.
  void setTimeouts(QVODBCCnx* cnx);
  // Whether the relation named by the failed CREATE TABLE of `cnx` is a table (1), some
  // other relation such as an index (0), or cannot be told (-1; -2 when asking lost the
  // connection).
  int createdRelationIsTable(QVODBCCnx* cnx);
  // Fills empty type-name slots with the defaults of the database's product.
  void applyTypeDefaults();
  // Runs each statement with executeDirect until one returns other than 0 or one of the
  // accepted statuses; returns the first status other than 0.
  int runStatementList(QVODBCCnx* cnx, const char* const* statements, int count, bool skipGrants,
                       int acceptFrom);
  // The names of the indexes of a table (upper-cased), from SQLStatistics.
  int tableIndexes(QVODBCCnx* cnx, const QVWhTable& table, std::vector<std::string>& names);
  // Creates the indexes of a status table found in the cache that are missing (a start
  // that stopped after its CREATE TABLE); `statements` pairs index names and texts.
  int createMissingIndexes(QVODBCCnx* cnx, const char* tableName, const char* const (*statements)[2],
                           int count);
  // Whether PUBLIC may select from a cached table: 1 yes, 0 no, -1 when the product
  // cannot be asked, -2 when asking lost the connection (212).
  int publicCanSelect(QVODBCCnx* cnx, const QVWhTable& table);
  // Runs `grant` for a status table found in the cache when its grant to PUBLIC is
  // missing (a start that stopped after its CREATE TABLE).
  int grantIfMissing(QVODBCCnx* cnx, const char* tableName, const char* grant);
  // Adds a fixed table with its columns to the cache.
  struct FixedColumn {
    const char* name;
    const char* typeName;
    int sqlType;
    int length;
  };
  int cacheFixedTable(QVODBCCnx* cnx, const char* name, const FixedColumn* columns, int count);
  // SQLAllocHandle and SQLPrepare; a failure goes to ODBCError, keeping the connection when
  // `messageOut` is given.
  int prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, char* messageOut);
  // `value` escaped as a catalogue search pattern of the connection.
  std::string escapeOwner(const QVODBCCnx* cnx, const char* value) const;
  // Runs a query that yields one row of one character column.
  int querySingleText(QVODBCCnx* cnx, const char* text, std::string& value);

 private:
  std::unique_ptr<QVWhTable_List> tableList_;
};

class QVJDBC : public QVODBC {};

// Reads a credential value of the installation (ODBCDATASOURCE, ODBCUSERID, ODBCPASSWORD)
// from the registry stand-in, key "SOFTWARE\Brenic\ZPA\Ver610\Primary\Environment" of
// HKEY_LOCAL_MACHINE, opened for reading only (reading never creates the store), into
// wiped memory. Returns kCredentialFound with the stored (possibly encoded) text,
// kCredentialAbsent, or kCredentialRefused for a password in a store that others may read
// (its secrecy rests on the file's mode 0600). Tests may install their own source; null
// restores it.
enum { kCredentialFound = 0, kCredentialAbsent = 1, kCredentialRefused = 2 };
typedef int (*QVCredentialSource)(const char* valueName, QVSecret& value);
int readCredentialValue(const char* valueName, QVSecret& value);
void setCredentialSource(QVCredentialSource source);
