// QVODBCBase: credentials, schema name, the cache lock, and the process-wide driver object.
#include "warehouse/qvodbcbase.h"

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"

// Keeps what all connections of the driver share: the installation's credentials, the schema name,
// the product's flags and dialect, and the cache lock. A slot's own credentials are laid over the
// installation's in a copy, so they never change the shared values. One mutex guards credentials
// and schema; flags and dialect are atomics and are read without it.
TRC_UNIT("qvodbcbase", "1.1");

QVODBCBase* TheODBCDriver = nullptr;

// The dialect starts as Other, so dialect() has something to dereference before a database is
// described.
QVODBCBase::QVODBCBase() : dialect_(&dialectFor(DbmsKind::Other)) {}

QVODBCBase::~QVODBCBase() {
  freeTypeNames();
}

int QVODBCBase::initInstance() {
  return getDefaultParameters();
}

int QVODBCBase::setCacheLock() {
  // The mutex is not recursive: a thread that holds the lock must not take it again, and each call
  // needs its releaseCacheLock on every path.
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
  installation_.set(dsn, user, password);
}

QVODBCBase::Credentials QVODBCBase::credentialsFor(const QVODBCCnx* cnx) const {
  Credentials c;
  {
    std::lock_guard<std::mutex> guard(credentialsMutex_);
    c.dataSource = installation_.dataSource;
    c.userId = installation_.userId;
    c.password = installation_.password;
    c.hasPassword = installation_.hasPassword;
  }
  // Each value is replaced on its own: a slot that requests only a user connects with that user
  // and the installation's data source and password.
  if (cnx) {
    if (cnx->hasRequestedDataSource()) c.dataSource = cnx->requestedDataSource();
    if (cnx->hasRequestedUserId()) c.userId = cnx->requestedUserId();
    if (cnx->hasRequestedPassword()) {
      c.password = cnx->requestedPassword();
      c.hasPassword = true;
    }
  }
  return c;
}

std::string QVODBCBase::getDataSourceName() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return installation_.dataSource;
}

std::string QVODBCBase::getUserId() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return installation_.userId;
}

bool QVODBCBase::hasPassword() const {
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  return installation_.hasPassword;
}

void QVODBCBase::setSchemaName(const char* name, const QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBCBase::setSchemaName");
  const DialectTraits& d = dialectOf(cnx);
  std::lock_guard<std::mutex> guard(credentialsMutex_);
  // Reads installation_.userId directly, because getUserId would lock the mutex already held here.
  schemaName_ = schemaNameFor(d, getDbmsFlags(), name, installation_.userId.c_str(),
                              cnx ? cnx->currentSchema().c_str() : nullptr);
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
  // Only the address is kept, so the traits must outlive their use by the driver.
  dialect_.store(&d);
}
