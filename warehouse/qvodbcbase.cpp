// QVODBCBase: default bodies of the database operations, schema name, locks, and the
// process-wide driver object.
#include "warehouse/qvodbcbase.h"

#include <cerrno>
#include <cstring>

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qvodbcbase", "1.1");

QVODBCBase* TheODBCDriver = nullptr;

QVODBCBase::QVODBCBase() : dialect_(&dialectFor(DbmsKind::Other)) {
  TRC_ENTRY("QVODBCBase::QVODBCBase");
  int rc = pthread_mutex_init(&cacheMutex_, nullptr);
  if (rc == 0) {
    cacheMutexReady_ = true;
  } else {
    errno = rc;
    TRC_ERR("Couldn't initialize the cache mutex.");
  }
  rc = pthread_mutex_init(&errorMutex_, nullptr);
  if (rc == 0) {
    errorMutexReady_ = true;
  } else {
    errno = rc;
    TRC_ERR("Couldn't initialize the error mutex.");
  }
}

QVODBCBase::~QVODBCBase() {
  freeTypeNames();
  {
    std::lock_guard<std::mutex> guard(credentialsMutex_);
    wipeSecret(password_);
  }
  if (cacheMutexReady_) pthread_mutex_destroy(&cacheMutex_);
  if (errorMutexReady_) pthread_mutex_destroy(&errorMutex_);
}

// ---- default bodies -----------------------------------------------------------------

#define ZPA_DEFAULT_BODY(name) \
  TRC_ENTRY(name);             \
  TRC_IN();                    \
  TRC_OUT(0);                  \
  return 0

int QVODBCBase::initInstance() {
  return getDefaultParameters();
}
int QVODBCBase::specifyConnectionParameters(const char*, const char*, const char*) {
  ZPA_DEFAULT_BODY("QVODBCBase::specifyConnectionParameters");
}
int QVODBCBase::connectDatasource(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::connectDatasource");
}
int QVODBCBase::disconnectDatasource(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::disconnectDatasource");
}
int QVODBCBase::execute(QVODBCCnx*, SQLHSTMT*) {
  ZPA_DEFAULT_BODY("QVODBCBase::execute");
}
int QVODBCBase::executeDirect(const char*, QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::executeDirect");
}
int QVODBCBase::bindColumns(void*) {
  ZPA_DEFAULT_BODY("QVODBCBase::bindColumns");
}
int QVODBCBase::fetch(QVODBCCnx*, SQLHSTMT*) {
  ZPA_DEFAULT_BODY("QVODBCBase::fetch");
}
int QVODBCBase::SQL_Execute(QVODBCCnx*, SQLHSTMT*, char*) {
  ZPA_DEFAULT_BODY("QVODBCBase::SQL_Execute");
}
int QVODBCBase::SQL_Execute(QVODBCCnx*, SQLHSTMT*) {
  ZPA_DEFAULT_BODY("QVODBCBase::SQL_Execute");
}
int QVODBCBase::SQL_BindInputParameter(QVODBCCnx*, SQLHSTMT*, QVExporterColumn*) {
  // The exporter's binding of an export row column comes with the exporter; without it
  // no row can be bound, which is an error rather than a silent success.
  TRC_ENTRY("QVODBCBase::SQL_BindInputParameter");
  TRC_ERR("Binding of export columns is not available");
  return QVX_ODBCError;
}
int QVODBCBase::getDefaultParameters() {
  ZPA_DEFAULT_BODY("QVODBCBase::getDefaultParameters");
}
int QVODBCBase::getTypeInfo(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::getTypeInfo");
}
int QVODBCBase::checkTableExistStatus(int) {
  return QVX_ODBCError;
}
int QVODBCBase::checkColumnExistStatus(int) {
  return QVX_ODBCError;
}
int QVODBCBase::checkRowExistStatus(int, const char*) {
  return QVX_ODBCError;
}
int QVODBCBase::checkIndexExistStatus(int, const char*) {
  return QVX_ODBCError;
}
int QVODBCBase::ODBCError(QVODBCCnx*, SQLHSTMT, const char*, int, const char*, const char*, char*) {
  return QVX_ODBCError;
}
int QVODBCBase::ODBCError(QVODBCCnx*, SQLHSTMT, const char*, int, const char*, const char*) {
  return QVX_ODBCError;
}
int QVODBCBase::setParmmarkerValues(SQLHSTMT*, ColumnSchema*) {
  ZPA_DEFAULT_BODY("QVODBCBase::setParmmarkerValues");
}
int QVODBCBase::setLogParmmarkerValues(SQLHSTMT*, const char*, const char*, const char*, const char*,
                                       const char*, QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::setLogParmmarkerValues");
}
int QVODBCBase::queryLastGlobalTimestamp(ColumnSchema*, char* timestampOut, QVODBCCnx*) {
  if (timestampOut) std::memcpy(timestampOut, "0000000000000000", 17);
  return 0;
}
int QVODBCBase::createWhColumnList(QVWhTable*, QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::createWhColumnList");
}
int QVODBCBase::createWhTableList(QVWhTable_List*, QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::createWhTableList");
}
int QVODBCBase::setWhDatabaseCache(QVWhTable_List*, QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::setWhDatabaseCache");
}
int QVODBCBase::checkUTF8Encoding(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::checkUTF8Encoding");
}
int QVODBCBase::checkStatusTables(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::checkStatusTables");
}
int QVODBCBase::createStatusLogTable(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::createStatusLogTable");
}
int QVODBCBase::createIDTable(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::createIDTable");
}
QVWhTable_List* QVODBCBase::getWhTableList() {
  return nullptr;
}
void QVODBCBase::setWhTableList(QVWhTable_List*) {}
int QVODBCBase::CommitTX(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::CommitTX");
}
int QVODBCBase::RollBackTX(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::RollBackTX");
}
int QVODBCBase::AutoCommitOn(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::AutoCommitOn");
}
int QVODBCBase::AutoCommitOff(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::AutoCommitOff");
}
int QVODBCBase::InitializeDatabase(QVODBCCnx*) {
  ZPA_DEFAULT_BODY("QVODBCBase::InitializeDatabase");
}

// ---- locks ----------------------------------------------------------------------------

int QVODBCBase::setCacheLock() {
  return cacheMutexReady_ && pthread_mutex_lock(&cacheMutex_) == 0 ? 0 : QVX_NoMemory;
}
int QVODBCBase::releaseCacheLock() {
  return cacheMutexReady_ && pthread_mutex_unlock(&cacheMutex_) == 0 ? 0 : QVX_NoMemory;
}
int QVODBCBase::setErrorLock() {
  return errorMutexReady_ && pthread_mutex_lock(&errorMutex_) == 0 ? 0 : QVX_NoMemory;
}
int QVODBCBase::releaseErrorLock() {
  return errorMutexReady_ && pthread_mutex_unlock(&errorMutex_) == 0 ? 0 : QVX_NoMemory;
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
