// QVODBCBase: credentials, schema name, the cache lock, and the process-wide driver object.
#include "warehouse/qvodbcbase.h"

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qvodbcbase", "1.1");

QVODBCBase* TheODBCDriver = nullptr;

QVODBCBase::QVODBCBase() : dialect_(&dialectFor(DbmsKind::Other)) {}

QVODBCBase::~QVODBCBase() {
  freeTypeNames();
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  wipeSecret(password_);
}

int QVODBCBase::initInstance() {
  return getDefaultParameters();
}

int QVODBCBase::setCacheLock() {
  cacheMutex_.lock();
  return QVX_Success;
}

int QVODBCBase::releaseCacheLock() {
  cacheMutex_.unlock();
  return QVX_Success;
}

// ---- credentials, schema, description ------------------------------------------------

void QVODBCBase::storeCredentials(const char* dsn, const char* user, const char* password) {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  if (dsn) {
    dataSource_ = dsn;
    hasDataSource_ = true;
  }
  if (user) {
    userId_ = user;
    hasUserId_ = true;
  }
  if (password) {
    wipeSecret(password_);
    password_ = password;
    hasPassword_ = true;
  }
}

QVODBCBase::Credentials QVODBCBase::credentialsFor(const QVODBCCnx* cnx) const {
  Credentials c;
  {
    std::lock_guard<std::mutex> guard(credentialsMutex_);
    c.dataSource = dataSource_;
    c.userId = userId_;
    c.password = password_;
    c.hasPassword = hasPassword_;
  }
  if (cnx) {
    if (cnx->hasRequestedDataSource()) c.dataSource = cnx->requestedDataSource();
    if (cnx->hasRequestedUserId()) c.userId = cnx->requestedUserId();
    if (cnx->hasRequestedPassword()) {
      wipeSecret(c.password);
      c.password = cnx->requestedPassword();
      c.hasPassword = true;
    }
  }
  return c;
}

std::string QVODBCBase::getDataSourceName() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return dataSource_;
}

std::string QVODBCBase::getUserId() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return userId_;
}

bool QVODBCBase::hasPassword() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return hasPassword_;
}

void QVODBCBase::setSchemaName(const char* name, const QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBCBase::setSchemaName");
  const DialectTraits& d = dialectOf(cnx);
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  schemaName_ =
      schemaNameFor(d, getDbmsFlags(), name, userId_.c_str(), cnx ? cnx->currentSchema().c_str() : nullptr);
  if (schemaName_.size() > 128) schemaName_.resize(128);
  if (name && *name)
    TRC(TRC_STATE, "Using input value %s as datasource schema.", schemaName_.c_str());
  else
    TRC(TRC_STATE, "Using %s as datasource schema.", schemaName_.c_str());
}

std::string QVODBCBase::getSchemaName() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return schemaName_;
}

void QVODBCBase::setDbmsDescription(uint32_t flags, const DialectTraits& d) {
  dbmsFlags_.store(flags);
  dialect_.store(&d);
}
