// QVODBCCnx: connection slot.
#include "warehouse/qvodbccnx.h"

#include <algorithm>

#include <sqlext.h>

#include "platform/xsv/xsv.h"

// Manages what a connection slot holds: its handles, its requested credentials and a small cache
// of prepared statements. A statement leaves the cache through takeStatement and comes back
// through keepStatement, so a cached handle is not in use elsewhere. Clearing the connection's
// data leaves the requested credentials in place.
TRC_UNIT("qvodbccnx", "1.1");

QVODBCCnx::QVODBCCnx() = default;

QVODBCCnx::~QVODBCCnx() {
  TRC_ENTRY("QVODBCCnx::~QVODBCCnx");
  if (hdbc_) {
    TRC(TRC_STATE, "The connection %p is still connected: disconnecting", static_cast<void*>(this));
    // ODBC demands this order: disconnect, free the connection, then free the environment.
    // Disconnecting also frees the statements still kept, so they are not freed one by one.
    SQLDisconnect(hdbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  }
  if (henv_) SQLFreeHandle(SQL_HANDLE_ENV, henv_);
  clearRequestedCredentials();
}

void QVODBCCnx::forgetConnection() {
  kept_.clear();  // the statements ended with the connection
  identity_ = ConnectionIdentity();
  dialect_ = nullptr;
  currentSchema_.clear();
}

SQLHSTMT QVODBCCnx::takeStatement(const std::string& text) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->text != text) continue;
    SQLHSTMT statement = it->statement;
    kept_.erase(it);
    return statement;
  }
  return nullptr;
}

void QVODBCCnx::keepStatement(const std::string& text, SQLHSTMT statement) {
  TRC_ENTRY("QVODBCCnx::keepStatement");
  if (!statement) return;
  if (kept_.size() >= kKeptStatements) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const Kept& a, const Kept& b) { return a.used < b.used; });
    TRC(TRC_DETAIL, "StmtHandle Free %p (least recently used)", oldest->statement);
    SQLFreeHandle(SQL_HANDLE_STMT, oldest->statement);
    kept_.erase(oldest);
  }
  // The clock rises with each call, so the lowest number marks the statement returned longest ago.
  // With 24 kept, the next one pushes that entry out.
  kept_.push_back({text, statement, ++useClock_});
}

// A null argument leaves the stored value and its flag alone, while an empty string counts as set.
void CredentialSet::set(const char* dsn, const char* user, const char* secret) {
  if (dsn) {
    dataSource = dsn;
    hasDataSource = true;
  }
  if (user) {
    userId = user;
    hasUserId = true;
  }
  if (secret) {
    password.assign(secret);
    hasPassword = true;
  }
}

void CredentialSet::clear() {
  dataSource.clear();
  userId.clear();
  password.clear();
  hasDataSource = hasUserId = hasPassword = false;
}

void QVODBCCnx::setRequestedCredentials(const char* dataSource, const char* userId, const char* password) {
  requested_.set(dataSource, userId, password);
}

void QVODBCCnx::clearRequestedCredentials() {
  requested_.clear();
}
