// QVODBCCnx: connection slot.
#include "warehouse/qvodbccnx.h"

#include <string.h>

#include <sqlext.h>

#include "platform/xsv/xsv.h"

TRC_UNIT("qvodbccnx", "1.1");

void wipeSecret(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

QVODBCCnx::QVODBCCnx() {}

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

void QVODBCCnx::setRequestedCredentials(const char* dataSource, const char* userId, const char* password) {
  if (dataSource) {
    dsn_ = dataSource;
    hasDsn_ = true;
  }
  if (userId) {
    user_ = userId;
    hasUser_ = true;
  }
  if (password) {
    wipeSecret(password_);
    password_ = password;
    hasPassword_ = true;
  }
}

void QVODBCCnx::clearRequestedCredentials() {
  dsn_.clear();
  user_.clear();
  wipeSecret(password_);
  hasDsn_ = hasUser_ = hasPassword_ = false;
}
