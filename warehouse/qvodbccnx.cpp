// QVODBCCnx: connection slot.
#include "warehouse/qvodbccnx.h"

#include <cstring>

#include <sqlext.h>

#include "platform/xsv/xsv.h"

TRC_UNIT("qvodbccnx", "1.1");

void wipeSecret(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

QVODBCCnx::QVODBCCnx() = default;

QVODBCCnx::~QVODBCCnx() {
  TRC_ENTRY("QVODBCCnx::~QVODBCCnx");
  if (hdbc_) {
    TRC(TRC_STATE, "The connection %p is still connected: disconnecting", static_cast<void*>(this));
    SQLDisconnect(hdbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  }
  if (henv_) SQLFreeHandle(SQL_HANDLE_ENV, henv_);
  clearRequestedCredentials();
}

void QVODBCCnx::forgetConnection() {
  identity_ = ConnectionIdentity();
  dialect_ = nullptr;
  currentSchema_.clear();
}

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
    wipeSecret(password);
    password = secret;
    hasPassword = true;
  }
}

void CredentialSet::clear() {
  dataSource.clear();
  userId.clear();
  wipeSecret(password);
  hasDataSource = hasUserId = hasPassword = false;
}

void QVODBCCnx::setRequestedCredentials(const char* dataSource, const char* userId, const char* password) {
  requested_.set(dataSource, userId, password);
}

void QVODBCCnx::clearRequestedCredentials() {
  requested_.clear();
}
