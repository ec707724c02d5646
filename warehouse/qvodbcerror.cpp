// QVODBC: reading ODBC diagnostics, classifying "already exists" conditions, and the
// fatal clean-up (rollback, autocommit on, statement freed, disconnect: 212).
#include <cstring>

#include "platform/xsv/xsv.h"
#include "warehouse/qvodbc.h"
#include "warehouse/scopedstatement.h"

// Turns a failed ODBC call into a status and decides whether the connection survives it. Both
// ODBCError overloads first read the diagnostic, with the password masked. The first asks the
// dialect what the error means, keeps the connection for harmless cases and otherwise rolls back
// and disconnects; the second serves callers that want the message back and disconnects only when
// the connection is lost. The clean-up flag on the slot is shared by both, so a failure during one
// clean-up does not start another.
TRC_UNIT("qvodbcerror", "1.1");

namespace {

// Keeps a secret out of diagnostic texts (drivers may echo connection attributes).
void scrub(std::string& message, const QVSecret& secret) {
  const std::string_view text = secret.view();
  // An empty search text matches at every position, so the loop below would never end.
  if (text.empty()) return;
  for (size_t at = message.find(text); at != std::string::npos; at = message.find(text, at))
    message.replace(at, text.size(), kSecretMask);
}

// Reads only the first diagnostic record of the handle. The state buffer needs six characters:
// five for the SQLSTATE and one for the terminator. Returns false for a null handle or when there
// is no record.
bool readRecord(SQLSMALLINT type, SQLHANDLE handle, char* state, SQLINTEGER* native, std::string& message) {
  if (!handle) return false;
  SQLCHAR text[1024] = {};
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRec(type, handle, 1, (SQLCHAR*)state, native, text, sizeof text, &length);
  if (!SQL_SUCCEEDED(rc)) return false;
  // The length reported by the driver counts the full message even when it was cut to fit the
  // buffer, so the size is taken from the terminator.
  size_t n = std::strlen(reinterpret_cast<char*>(text));
  message.assign(reinterpret_cast<char*>(text), n);
  return true;
}

}  // namespace

// Asks the statement, then the connection, then the environment, and stops at the first that has a
// record. It must run before any other ODBC call on these handles, because the next call discards
// their diagnostics.
QVODBC::Diagnostic QVODBC::readDiagnostic(QVODBCCnx* cnx, SQLHSTMT hstmt) const {
  Diagnostic d;
  d.read = readRecord(SQL_HANDLE_STMT, hstmt, d.sqlState, &d.native, d.message);
  // Connection-level failures (connect, commit, a lost server) leave their diagnostic on
  // the connection or the environment.
  if (!d.read && cnx)
    d.read = readRecord(SQL_HANDLE_DBC, cnx->getConnectionHandle(), d.sqlState, &d.native, d.message);
  if (!d.read && cnx)
    d.read = readRecord(SQL_HANDLE_ENV, cnx->getEnvironmentHandle(), d.sqlState, &d.native, d.message);
  if (d.read) {
    Credentials c = credentialsFor(cnx);
    // Masking comes before shortening: a cut through the middle of the password would leave a
    // piece that the search no longer matches.
    if (c.hasPassword) scrub(d.message, c.password);
    if (d.message.size() > kODBCMessageSize - 1) d.message.resize(kODBCMessageSize - 1);
  }
  return d;
}

void QVODBC::traceInfo(SQLSMALLINT type, SQLHANDLE handle, const char* apiName, const QVODBCCnx* cnx) const {
  TRC_ENTRY("QVODBC::traceInfo");
  if (!TRC_ON(TRC_STATE)) return;
  char state[6] = {};
  SQLINTEGER native = 0;
  std::string message;
  bool read = readRecord(type, handle, state, &native, message);
  if (read) {
    Credentials c = credentialsFor(cnx);
    if (c.hasPassword) scrub(message, c.password);
  }
  if (read)
    TRC(TRC_STATE, "%s returned information: SQLState = %.5s, Native Error Code = %d, %s", apiName, state,
        static_cast<int>(native), message.c_str());
  else
    TRC(TRC_STATE, "%s returned SQL_SUCCESS_WITH_INFO", apiName);
}

void QVODBC::recordDiagnostic(const Diagnostic& d, const char* file, int line, const char* function,
                              const char* apiName) {
  // The call site is the wrapper's (file, line and function come from it).
  setError(QVX_ODBCError, QVX_SeverityError, file, function, line, static_cast<int>(d.native), 0,
           d.message.c_str(), apiName);
  traceDiagnostic(d, apiName);
}

void QVODBC::traceDiagnostic(const Diagnostic& d, const char* apiName) {
  TRC_ENTRY("QVODBC::traceDiagnostic");
  // Without a record this method also reports the error itself through fail. With one it only
  // traces, and recordDiagnostic has set the error beforehand.
  if (!d.read) {
    fail(QVX_ODBCError, "No ODBC Error Info", {.apiName = apiName});
    TRC_ERR("No ODBC Error Info\n");
    return;
  }
  TRC_ERR("SQLState = %.5s\n", d.sqlState);
  TRC_ERR("Native Error Code = %d\n", static_cast<int>(d.native));
  TRC_ERR("Error Msg = %.*s\n", static_cast<int>(d.message.size()), d.message.c_str());
}

// Asks the database whether the name of the statement's target belongs to a table. Returns 1 for a
// table, 0 for another kind of relation, -1 when it cannot tell (no query, no target name, no row)
// and -2 when the connection was lost while asking.
int QVODBC::createdRelationIsTable(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createdRelationIsTable");
  const char* query = dialectOf(cnx).relationIsTableQuery;
  if (!cnx || !query) return -1;
  StatementTarget target = cnx->statementTarget();
  if (target.object != StatementObject::Table || target.name.empty()) return -1;
  // A quoted name is looked up exactly as written; an unquoted one is first folded by the
  // dialect's rule. The parameter is bound by address, so this string must stay unchanged until
  // the statement has been executed.
  std::string name = target.quoted ? target.name : foldUnquotedName(dialectOf(cnx), target.name.c_str());
  SQLLEN nameInd = SQL_NTS, resultInd = 0;
  SQLINTEGER result = 0;
  ScopedStatement stmt(this, cnx);
  int status = SQL_Prepare(query, &stmt.handle, cnx);
  if (status == 0)
    status = SQL_BindInputParameter(cnx, &stmt.handle, 1, kBindVarchar, name.size() + 1, 0, name.data(),
                                    static_cast<SQLLEN>(name.size() + 1), &nameInd);
  if (status == 0) status = SQL_Execute(cnx, &stmt.handle);
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 1, SQL_C_SLONG, &result, 0, &resultInd);
  if (status == 0) status = SQL_Fetch(cnx, &stmt.handle);
  if (status != 0) return status == QVX_DatabaseCallFailed ? -2 : -1;
  return resultInd != SQL_NULL_DATA && result == 1 ? 1 : 0;
}

int QVODBC::classifyDiagnostic(const QVODBCCnx* cnx, int native, const char* sqlState,
                               const char* message) const {
  StatementObject object = cnx ? cnx->statementObject() : StatementObject::Other;
  return dialectOf(cnx).classifyExists(native, sqlState, message, object);
}

// Passes the native code alone to the dialect and reduces every answer other than "table exists"
// to the general error. The three checks below follow the same pattern; those for rows and indexes
// also pass the SQLSTATE.
int QVODBC::checkTableExistStatus(int native) {
  return dialect().classifyExists(native, nullptr, nullptr, StatementObject::Table) == QVX_TableExists
             ? QVX_TableExists
             : QVX_ODBCError;
}
int QVODBC::checkColumnExistStatus(int native) {
  return dialect().classifyExists(native, nullptr, nullptr, StatementObject::Other) == QVX_ColumnExists
             ? QVX_ColumnExists
             : QVX_ODBCError;
}
int QVODBC::checkRowExistStatus(int native, const char* sqlState) {
  return dialect().classifyExists(native, sqlState, nullptr, StatementObject::Other) == QVX_RowExists
             ? QVX_RowExists
             : QVX_ODBCError;
}
int QVODBC::checkIndexExistStatus(int native, const char* sqlState) {
  return dialect().classifyExists(native, sqlState, nullptr, StatementObject::Index) == QVX_IndexExists
             ? QVX_IndexExists
             : QVX_ODBCError;
}

int QVODBC::ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                      const char* apiName) {
  TRC_ENTRY("QVODBC::ODBCError");
  int status = QVX_ODBCError;
  TRC_ERR("Error executing %s\n", apiName);
  Diagnostic d = readDiagnostic(cnx, hstmt);
  if (!d.read) {
    traceDiagnostic(d, apiName);
  } else {
    if (cnx) cnx->setLastMessage(d.message);
    status = classifyDiagnostic(cnx, static_cast<int>(d.native), d.sqlState, d.message.c_str());
    if (status == QVX_TableExists) {
      // The name may belong to an index or another relation: then no table exists, and
      // caching one would send every later insert to a table that is not there.
      int table = createdRelationIsTable(cnx);
      // The connection is already gone, so this returns without starting a clean-up. A result of
      // -1 leaves the "table exists" status as it was.
      if (table == -2) return QVX_DatabaseCallFailed;
      if (table == 0) {
        TRC_ERR("The name of the table belongs to another kind of relation");
        status = QVX_ODBCError;
      }
    }
    if (status == QVX_ODBCError &&
        isMissingObject(dialectOf(cnx), static_cast<int>(d.native), d.sqlState, d.message.c_str()))
      status = QVX_ColumnNotCached;
    // An object that already exists is an expected outcome and is not recorded as an error.
    if (status == QVX_ODBCError || status == QVX_ColumnNotCached)
      recordDiagnostic(d, file, line, function, apiName);
  }
  if (status == QVX_ColumnNotCached) {
    // The connection is sound; the caller learns the table as it is and tries again.
    TRC(TRC_STATE, "Not a fatal error: the statement names a table or column that does not exist");
    if (cnx) cnx->setLastDiagnostic(d.sqlState, static_cast<int>(d.native));
    return status;
  }
  if (keepsConnection(status)) {
    TRC(TRC_STATE, "Not a fatal error: the object existed already");
    return status;
  }
  if (!cnx) return QVX_ODBCError;
  if (cnx->inCleanup()) {
    // A failure inside the clean-up itself: the outer clean-up goes on.
    TRC_ERR("Error during the clean-up of a failed connection");
    return QVX_ODBCError;
  }
  // Set before the calls below, because they can fail and lead back into this method, which then
  // returns early.
  cnx->setInCleanup(true);
  cnx->noteFatal();
  if (cnx->sessionOpen()) {
    // The rollback must come first: in ODBC, switching autocommit on commits the open transaction,
    // which would make the failed work permanent.
    RollBackTX(cnx);
    AutoCommitOn(cnx);
  }
  // Freed before the disconnect, which would invalidate the handle. Only the local copy is passed,
  // so the caller's variable keeps its old value; a changed fatalCount() tells the caller not to
  // free it again.
  if (hstmt) SQL_FreeStmt(&hstmt);
  status = disconnectDatasource(cnx);
  cnx->setInCleanup(false);
  return status;
}

// Used where the caller wants the text of the failure. messageOut may be null; otherwise it must
// hold kODBCMessageSize characters, and it is written only when a diagnostic was read.
int QVODBC::ODBCError(QVODBCCnx* cnx, SQLHSTMT hstmt, const char* file, int line, const char* function,
                      const char* apiName, char* messageOut) {
  TRC_ENTRY("QVODBC::ODBCError");
  TRC_ERR("Error executing %s\n", apiName);
  Diagnostic d = readDiagnostic(cnx, hstmt);
  if (!d.read) {
    traceDiagnostic(d, apiName);
    return QVX_ODBCError;
  }
  recordDiagnostic(d, file, line, function, apiName);
  if (cnx) {
    cnx->setLastDiagnostic(d.sqlState, static_cast<int>(d.native));
    cnx->setLastMessage(d.message);
  }
  int status = QVX_ODBCError;
  if (messageOut) {
    size_t n = d.message.size() < kODBCMessageSize - 1 ? d.message.size() : kODBCMessageSize - 1;
    std::memcpy(messageOut, d.message.data(), n);
    messageOut[n] = '\0';
  }
  // A row the database refused leaves the connection usable; a lost connection does not,
  // and keeping it would fail every later row: take the fatal path for it.
  SQLUINTEGER dead = SQL_CD_FALSE;
  // SQLSTATE class 08 covers connection errors, for example 08S01 for a broken link. For other
  // states the driver is asked whether the connection is dead; if it cannot answer, the connection
  // counts as alive.
  bool lost = std::strncmp(d.sqlState, "08", 2) == 0;
  if (!lost && cnx && cnx->getConnectionHandle() &&
      SQL_SUCCEEDED(
          SQLGetConnectAttr(cnx->getConnectionHandle(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
    lost = dead == SQL_CD_TRUE;
  // No rollback is sent here, unlike in the other overload, since the session is already lost.
  // Inside a running clean-up this block is skipped and the outer one finishes the work.
  if (lost && cnx && !cnx->inCleanup()) {
    cnx->setInCleanup(true);
    cnx->noteFatal();
    if (hstmt) SQL_FreeStmt(&hstmt);
    status = disconnectDatasource(cnx);
    cnx->setInCleanup(false);
    return status;
  }
  return QVX_ODBCError;
}
