// QVODBC: the SQL_ wrappers and the transactions. Each wrapper makes one ODBC call and
// sends a failure to ODBCError; a statement handle that the fatal path released is
// cleared in the caller's variable.
#include <atomic>

#include "platform/xsv/xsv.h"
#include "warehouse/qvodbc.h"

// Wraps ODBC so that callers see status numbers instead of driver return codes. A statement goes
// through prepare, then parameter or column binding, SQL_Execute and SQL_Fetch, and ends in
// SQL_FreeStmt, or in SQL_KeepStmt for SQL_PrepareKept to take up again; SQL_ExecDirect does it
// all in one call. Handles travel as SQLHSTMT* because an error that costs the connection also
// frees its statements, and the caller's variable has to be nulled with them. The catalogue and
// transaction calls follow the same pattern on the same connection object. The shared state here
// is the statement hook and one indicator for parameters bound without their own.
TRC_UNIT("qvodbcwrappers", "1.1");

namespace {

std::atomic<QVStatementHook> statementHook{nullptr};
std::atomic<void*> statementHookContext{nullptr};

// Runs before the driver gets the text, so a statement that then fails has still been reported.
// The hook is loaded once into a local: the pointer tested is the pointer called, even if
// setStatementHook runs in between.
void observe(const char* text) {
  if (QVStatementHook hook = statementHook.load()) hook(statementHookContext.load(), text);
}

// The fatal path frees the statement with the connection: forget the caller's copy.
int afterError(int status, SQLHSTMT* hstmt) {
  // A status that keeps the connection leaves the handle valid, and the caller still has to free
  // it. Otherwise the handle is already gone and a later SQL_FreeStmt must find null, or it would
  // free it twice.
  if (!keepsConnection(status) && hstmt) *hstmt = nullptr;
  return status;
}

bool connected(const QVODBCCnx* cnx) {
  return cnx && cnx->getConnectionHandle();
}

// Shared indicator for parameters bound without one: the value is a terminated string.
SQLLEN sharedNtsIndicator = SQL_NTS;

}  // namespace

void setStatementHook(QVStatementHook hook, void* context) {
  // The context goes in first: observe loads the hook before the context, so a thread that sees
  // the new hook finds its context already stored.
  statementHookContext.store(context);
  statementHook.store(hook);
}

int QVODBC::execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) {
  return SQL_Execute(cnx, hstmt);
}
int QVODBC::executeDirect(const char* text, QVODBCCnx* cnx) {
  // The 0 fills a parameter that SQL_ExecDirect ignores.
  return SQL_ExecDirect(text, 0, cnx);
}
int QVODBC::fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) {
  return SQL_Fetch(cnx, hstmt);
}

int QVODBC::SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_Prepare");
  return prepare(text, hstmt, cnx, nullptr);
}

int QVODBC::SQL_Prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, char* messageOut) {
  TRC_ENTRY("QVODBC::SQL_Prepare");
  return prepare(text, hstmt, cnx, messageOut);
}

// Reuses a statement already prepared for the same text and falls back to prepare when none is
// held. Parameters must be bound again on a reused handle, because SQL_KeepStmt resets them. The
// statement hook hears of a text when it is prepared, not when it is reused.
int QVODBC::SQL_PrepareKept(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_PrepareKept");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  if (!text || !hstmt) return QVX_InvalidParameter;
  if (SQLHSTMT kept = cnx->takeStatement(text)) {
    TRC(TRC_DETAIL, "StmtHandle %p kept from an earlier use", kept);
    // prepare would have set the target; the shortcut has to do it too, or the connection would
    // still carry the target of the previous statement.
    cnx->setStatementTarget(statementTargetOf(text));
    *hstmt = kept;
    return 0;
  }
  return prepare(text, hstmt, cnx, nullptr);
}

// Gives a statement back for reuse under its text. The caller passes the fatalCount it read from
// the connection when it took the statement; a different count now means that the connection was
// lost in between, even if a new one is open. The caller's variable is nulled whatever happens, so
// the handle must not be used afterwards.
void QVODBC::SQL_KeepStmt(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, unsigned fatalCount) {
  TRC_ENTRY("QVODBC::SQL_KeepStmt");
  if (!hstmt || !*hstmt) return;
  SQLHSTMT statement = *hstmt;
  *hstmt = nullptr;
  // A connection that ended since the statement was taken freed it.
  if (!connected(cnx) || cnx->fatalCount() != fatalCount) return;
  // Bound parameters point into buffers of the caller that may not outlive this call.
  if (!text || !SQL_SUCCEEDED(SQLFreeStmt(statement, SQL_RESET_PARAMS))) {
    // Without a text there is no key to find the statement by, and with parameters still bound it
    // must not be reused, so it is freed instead.
    SQL_FreeStmt(&statement);
    return;
  }
  cnx->keepStatement(text, statement);
}

// Allocates a handle and prepares the text on it. After an SQLPrepare error that keeps the
// connection, *hstmt still holds the allocated handle and the caller must free it; after a lost
// connection, or a failed allocation, it is null.
int QVODBC::prepare(const char* text, SQLHSTMT* hstmt, QVODBCCnx* cnx, char* messageOut) {
  TRC_ENTRY("QVODBC::prepare");
  if (!connected(cnx)) {
    TRC_ERR("SQL_Prepare called without a connection");
    return QVX_DatabaseCallFailed;
  }
  if (!text || !hstmt) return QVX_InvalidParameter;
  observe(text);
  // Set before the first driver call, so the target belongs to this statement by the time an error
  // is handled.
  cnx->setStatementTarget(statementTargetOf(text));
  *hstmt = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), hstmt);
  // ODBC errors are negative (SQL_ERROR is -1, SQL_INVALID_HANDLE is -2), while
  // SQL_SUCCESS_WITH_INFO is 1 and goes on as a success.
  if (rc < 0) {
    *hstmt = nullptr;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "SQL_Prepare", "SQLAllocHandle");
  }
  TRC(TRC_DETAIL, "StmtHandle Allocation %p", *hstmt);
  rc = SQLPrepare(*hstmt, (SQLCHAR*)text, SQL_NTS);
  if (rc < 0) {
    // With messageOut the other form of ODBCError is used, and its status is compared directly
    // instead of passing through afterError.
    if (!messageOut)
      return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Prepare", "SQLPrepare"), hstmt);
    int status = ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Prepare", "SQLPrepare", messageOut);
    if (status == QVX_DatabaseCallFailed) *hstmt = nullptr;  // the connection was lost
    return status;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLPrepare", cnx);
  return 0;
}

// Runs a text once on a handle of its own, which is gone on return; a result set could not be
// fetched, so this suits statements that return no rows.
int QVODBC::SQL_ExecDirect(const char* text, int, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_ExecDirect");
  if (!connected(cnx)) {
    TRC_ERR("SQL_ExecDirect called without a connection");
    return QVX_DatabaseCallFailed;
  }
  if (!text) return QVX_InvalidParameter;
  observe(text);
  cnx->setStatementTarget(statementTargetOf(text));
  SQLHSTMT hstmt = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), &hstmt);
  if (rc < 0) return ODBCError(cnx, nullptr, __FILE__, __LINE__, "SQL_ExecDirect", "SQLAllocHandle");
  TRC(TRC_DETAIL, "StmtHandle Allocation %p", hstmt);
  TRC(TRC_STATE, "Executing \"%s\" ", text);
  int status = 0;
  rc = SQLExecDirect(hstmt, (SQLCHAR*)text, SQL_NTS);
  // SQL_NO_DATA is 100, not negative, so an UPDATE or DELETE that touches no row ends with status
  // 0.
  if (rc < 0) {
    status = afterError(ODBCError(cnx, hstmt, __FILE__, __LINE__, "SQL_ExecDirect", "SQLExecDirect"), &hstmt);
  } else if (rc == SQL_SUCCESS_WITH_INFO) {
    traceInfo(SQL_HANDLE_STMT, hstmt, "SQLExecDirect", cnx);
  }
  // Null here means that the handle went with the connection. The result of the free is dropped so
  // that the caller gets the status of the statement itself.
  if (hstmt) SQL_FreeStmt(&hstmt);
  return status;
}

int QVODBC::SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt) {
  TRC_ENTRY("QVODBC::SQL_Execute");
  // A handle nulled by an earlier fatal error stops here, so a caller that goes on after a lost
  // connection gets a status and the driver is not called.
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLExecute(*hstmt);
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Execute", "SQLExecute"), hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLExecute", cnx);
  return 0;
}

int QVODBC::SQL_Execute(QVODBCCnx* cnx, SQLHSTMT* hstmt, char* messageOut) {
  TRC_ENTRY("QVODBC::SQL_Execute");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLExecute(*hstmt);
  if (rc < 0) {
    int status = ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Execute", "SQLExecute", messageOut);
    if (status == QVX_DatabaseCallFailed) *hstmt = nullptr;  // the connection was lost
    return status;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLExecute", cnx);
  return 0;
}

int QVODBC::SQL_NumResultCols(QVODBCCnx* cnx, SQLHSTMT* hstmt, SQLSMALLINT* count) {
  TRC_ENTRY("QVODBC::SQL_NumResultCols");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLNumResultCols(*hstmt, count);
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_NumResultCols", "SQLNumResultCols"),
                      hstmt);
  return 0;
}

int QVODBC::SQL_DescribeCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, char* nameBuffer,
                            SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* sqlType,
                            SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
  TRC_ENTRY("QVODBC::SQL_DescribeCol");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLDescribeCol(*hstmt, static_cast<SQLUSMALLINT>(column), (SQLCHAR*)nameBuffer, bufferLength,
                                nameLength, sqlType, columnSize, decimalDigits, nullable);
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_DescribeCol", "SQLDescribeCol"), hstmt);
  return 0;
}

int QVODBC::SQL_BindCol(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, SQLSMALLINT cType, void* buffer,
                        SQLLEN bufferLength, SQLLEN* indicator) {
  TRC_ENTRY("QVODBC::SQL_BindCol");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  // The driver keeps the addresses of buffer and indicator and writes to them at each SQL_Fetch,
  // so both must stay alive until the column is unbound or the statement is freed.
  SQLRETURN rc =
      SQLBindCol(*hstmt, static_cast<SQLUSMALLINT>(column), cType, buffer, bufferLength, indicator);
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_BindCol", "SQLBindCol"), hstmt);
  return 0;
}

int QVODBC::SQL_Fetch(QVODBCCnx* cnx, SQLHSTMT* hstmt) {
  TRC_ENTRY("QVODBC::SQL_Fetch");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLFetch(*hstmt);
  // Tested before the error check: SQL_NO_DATA is positive and would otherwise fall through to 0,
  // which tells the caller that a row was read.
  if (rc == SQL_NO_DATA) return QVX_EndOfData;
  if (rc < 0) return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Fetch", "SQLFetch"), hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLFetch", cnx);
  return 0;
}

int QVODBC::SQL_GetData(QVODBCCnx* cnx, SQLHSTMT* hstmt, int column, int typeCode, void* buffer,
                        SQLLEN bufferLength, SQLLEN* indicator) {
  TRC_ENTRY("QVODBC::SQL_GetData");
  SQLSMALLINT cType;
  // The type is checked before the connection, so an unknown code gives QVX_InvalidDataType even
  // when there is no connection.
  switch (typeCode) {
    case kBindChar:
      cType = SQL_C_CHAR;
      break;
    case kBindLong:
      cType = SQL_C_LONG;
      break;
    case kBindShort:
      cType = SQL_C_SHORT;
      break;
    case kBindFloat:
      cType = SQL_C_FLOAT;
      break;
    case kBindDouble:
      cType = SQL_C_DOUBLE;
      break;
    case kBindWChar:
      cType = SQL_C_WCHAR;
      break;
    case kBindDefault:
      cType = SQL_C_DEFAULT;
      break;
    default:
      return QVX_InvalidDataType;
  }
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc =
      SQLGetData(*hstmt, static_cast<SQLUSMALLINT>(column), cType, buffer, bufferLength, indicator);
  // A value cut to the buffer comes back as SQL_SUCCESS_WITH_INFO and so returns 0 without a
  // trace; the caller has to compare the indicator with bufferLength to notice it.
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_GetData", "SQLGetData"), hstmt);
  return 0;
}

int QVODBC::SQL_BindInputParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, int typeCode,
                                   SQLULEN columnSize, SQLSMALLINT decimalDigits, void* buffer,
                                   SQLLEN bufferLength, SQLLEN* indicator) {
  TRC_ENTRY("QVODBC::SQL_BindInputParameter");
  SQLSMALLINT cType, sqlType;
  // One code fixes both sides of the binding. kBindChar and kBindVarchar read the same kind of
  // buffer and differ only in the SQL type declared to the database.
  switch (typeCode) {
    case kBindChar:
      cType = SQL_C_CHAR;
      sqlType = SQL_CHAR;
      break;
    case kBindLong:
      cType = SQL_C_LONG;
      sqlType = SQL_INTEGER;
      break;
    case kBindShort:
      cType = SQL_C_SHORT;
      sqlType = SQL_SMALLINT;
      break;
    case kBindFloat:
      cType = SQL_C_FLOAT;
      sqlType = SQL_FLOAT;
      break;
    case kBindDouble:
      cType = SQL_C_DOUBLE;
      sqlType = SQL_DOUBLE;
      break;
    case kBindVarchar:
      cType = SQL_C_CHAR;
      sqlType = SQL_VARCHAR;
      break;
    default:
      return QVX_InvalidDataType;
  }
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLBindParameter(*hstmt, static_cast<SQLUSMALLINT>(parameterNumber), SQL_PARAM_INPUT, cType,
                                  sqlType, columnSize, decimalDigits, buffer, bufferLength,
                                  indicator ? indicator : &sharedNtsIndicator);
  if (rc < 0)
    return afterError(
        ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_BindInputParameter", "SQLBindParameter"), hstmt);
  return 0;
}

// For callers that already know both types, such as those chosen for a column by the statement
// builder; the types go to the driver unchecked by any table here.
int QVODBC::SQL_BindParameter(QVODBCCnx* cnx, SQLHSTMT* hstmt, int parameterNumber, SQLSMALLINT cType,
                              SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits,
                              void* buffer, SQLLEN bufferLength, SQLLEN* indicator) {
  TRC_ENTRY("QVODBC::SQL_BindParameter");
  if (!connected(cnx) || !hstmt || !*hstmt) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLBindParameter(*hstmt, static_cast<SQLUSMALLINT>(parameterNumber), SQL_PARAM_INPUT, cType,
                                  sqlType, columnSize, decimalDigits, buffer, bufferLength,
                                  indicator ? indicator : &sharedNtsIndicator);
  if (rc < 0)
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_BindParameter", "SQLBindParameter"),
                      hstmt);
  return 0;
}

// A null pointer or null handle counts as already freed and gives 0, so cleanup code may call this
// without testing first.
int QVODBC::SQL_FreeStmt(SQLHSTMT* hstmt) {
  TRC_ENTRY("QVODBC::SQL_FreeStmt");
  if (!hstmt || !*hstmt) return 0;
  TRC(TRC_DETAIL, "StmtHandle Free %p", *hstmt);
  // On failure the handle stays in the caller's variable; it is nulled only once the driver has
  // let go of it.
  if (SQLFreeHandle(SQL_HANDLE_STMT, *hstmt) != SQL_SUCCESS) {
    TRC_ERR("Error in SQLFreeHandle");
    return QVX_ODBCError;
  }
  *hstmt = nullptr;
  return 0;
}

// Opens a result set with one row per data type of the driver. The caller fetches from it and
// frees the handle; hstmt must not be null.
int QVODBC::SQL_GetTypeInfo(SQLHSTMT* hstmt, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_GetTypeInfo");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  *hstmt = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), hstmt);
  if (rc < 0) {
    *hstmt = nullptr;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "SQL_GetTypeInfo", "SQLAllocHandle");
  }
  TRC(TRC_DETAIL, "StmtHandle Allocation %p", *hstmt);
  rc = SQLGetTypeInfo(*hstmt, SQL_ALL_TYPES);
  // Stricter than the rc < 0 test elsewhere: a positive code such as SQL_NO_DATA also fails, since
  // the caller would have no result set to read.
  if (!SQL_SUCCEEDED(rc))
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_GetTypeInfo", "SQLGetTypeInfo"), hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLGetTypeInfo", cnx);
  return 0;
}

namespace {
// The search-pattern escape of the connection ("" when the driver has none).
std::string patternEscape(SQLHDBC hdbc) {
  // Zero-filled, so the returned string is terminated even if the driver writes nothing.
  char escape[8] = {};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_SEARCH_PATTERN_ESCAPE, escape, sizeof escape, &length)))
    return std::string();
  return escape;
}
}  // namespace

// Lists the objects of type TABLE, narrowed by owner alone; tableName appears only in the trace
// line. The caller must fetch and free *hstmt.
int QVODBC::SQL_Tables(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_Tables");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  if (tableName)
    TRC(TRC_STATE, "Calling SQLTables using owner <%s> tablename <%s>", owner ? owner : "", tableName);
  else
    TRC(TRC_STATE, "Calling SQLTables using owner <%s> ", owner ? owner : "");
  *hstmt = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), hstmt);
  if (rc < 0) {
    *hstmt = nullptr;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "SQL_Tables", "SQLAllocHandle");
  }
  TRC(TRC_DETAIL, "StmtHandle Allocation %p", *hstmt);
  // A null or empty owner, or a dialect without schemas, leaves the filter out: the driver then
  // gets a null pattern, which does not restrict the result.
  const bool useOwner = owner && *owner && !dialectOf(cnx).noSchema;
  // Held in a local because SQLTables gets a pointer into it, which must stay valid during the
  // call.
  std::string ownerPattern = useOwner ? escapeOwner(cnx, owner) : std::string();
  rc = SQLTables(*hstmt, nullptr, 0, useOwner ? (SQLCHAR*)ownerPattern.c_str() : nullptr,
                 useOwner ? SQL_NTS : 0, nullptr, 0, (SQLCHAR*)"TABLE", SQL_NTS);
  if (!SQL_SUCCEEDED(rc))
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Tables", "SQLTables"), hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLTables", cnx);
  return 0;
}

int QVODBC::SQL_Columns(const char* tableName, const char* owner, SQLHSTMT* hstmt, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::SQL_Columns");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  if (tableName)
    TRC(TRC_STATE, "Calling SQLColumns using owner <%s> tablename <%s>", owner ? owner : "", tableName);
  else
    TRC(TRC_STATE, "Calling SQLColumns using owner <%s> ", owner ? owner : "");
  *hstmt = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), hstmt);
  if (rc < 0) {
    *hstmt = nullptr;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "SQL_Columns", "SQLAllocHandle");
  }
  TRC(TRC_DETAIL, "StmtHandle Allocation %p", *hstmt);
  const bool useOwner = owner && *owner && !dialectOf(cnx).noSchema;
  std::string ownerPattern = useOwner ? escapeOwner(cnx, owner) : std::string();
  // The catalogue call takes patterns, in which an underscore matches any one character.
  // Unescaped, MY_TAB would also bring the columns of MYXTAB.
  std::string tablePattern = tableName ? escapeOwner(cnx, tableName) : std::string();
  rc = SQLColumns(*hstmt, nullptr, 0, useOwner ? (SQLCHAR*)ownerPattern.c_str() : nullptr,
                  useOwner ? SQL_NTS : 0, tableName ? (SQLCHAR*)tablePattern.c_str() : nullptr,
                  tableName ? SQL_NTS : 0, nullptr, 0);
  if (!SQL_SUCCEEDED(rc))
    return afterError(ODBCError(cnx, *hstmt, __FILE__, __LINE__, "SQL_Columns", "SQLColumns"), hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_STMT, *hstmt, "SQLColumns", cnx);
  return 0;
}

// Asks the driver for its escape on each call, so cnx must be connected; the callers here check
// that first.
std::string QVODBC::escapeOwner(const QVODBCCnx* cnx, const char* value) const {
  return escapeSearchPattern(value, patternEscape(cnx->getConnectionHandle()));
}

// ---- transactions ------------------------------------------------------------------------

namespace {
int setAutocommit(QVODBC* driver, QVODBCCnx* cnx, SQLULEN mode, const char* function) {
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  // The attribute is an integer carried in the pointer argument itself, not the address of one;
  // SQL_IS_UINTEGER tells the driver so.
  SQLRETURN rc = SQLSetConnectAttr(cnx->getConnectionHandle(), SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(mode), SQL_IS_UINTEGER);
  if (rc < 0) return driver->ODBCError(cnx, nullptr, __FILE__, __LINE__, function, "SQLSetConnectAttr");
  return 0;
}
}  // namespace

int QVODBC::AutoCommitOff(QVODBCCnx* cnx) {
  return setAutocommit(this, cnx, SQL_AUTOCOMMIT_OFF, "AutoCommitOff");
}
int QVODBC::AutoCommitOn(QVODBCCnx* cnx) {
  // Under ODBC, switching autocommit back on commits a transaction that is still open, so roll
  // back first if the work must not stay.
  return setAutocommit(this, cnx, SQL_AUTOCOMMIT_ON, "AutoCommitOn");
}

int QVODBC::CommitTX(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::CommitTX");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  // Ends the transaction of the whole connection, so it covers the work of every statement handle
  // opened on it.
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, cnx->getConnectionHandle(), SQL_COMMIT);
  if (rc < 0) return ODBCError(cnx, nullptr, __FILE__, __LINE__, "CommitTX", "SQLEndTran");
  return 0;
}

int QVODBC::RollBackTX(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::RollBackTX");
  if (!connected(cnx)) return QVX_DatabaseCallFailed;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, cnx->getConnectionHandle(), SQL_ROLLBACK);
  // Reads and traces the diagnostic itself instead of calling ODBCError, so a failed rollback does
  // not enter the path that can release the connection; the caller gets QVX_ODBCError.
  if (rc >= 0) return 0;
  traceDiagnostic(readDiagnostic(cnx, nullptr), "SQLEndTran");
  return QVX_ODBCError;
}
