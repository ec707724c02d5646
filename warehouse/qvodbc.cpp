// QVODBC: construction, credentials, connecting and disconnecting a slot, and the
// process-wide driver object.
#include "warehouse/qvodbc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

#include "core/qvglobalparms.h"
#include "core/qvinstallsettings.h"
#include "core/registry.h"
#include "platform/xgb/xgb.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qvodbc", "1.1");

// ---- credential source ----------------------------------------------------------------

namespace {

constexpr const char* kEnvironmentKey = "SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment";
// Longest stored credential text read.
constexpr size_t kMaxCredential = 255;

bool isPasswordValue(const char* name) {
  return name && strcasecmp(name, "ODBCPASSWORD") == 0;
}

// Reads a value of the key straight into wiped memory, without the event log, so that no
// report of the look-up can carry a credential's text.
int readStoredValue(const char* valueName, QVSecret& value) {
  value.clear();
  Registry key(HKEY_LOCAL_MACHINE, kEnvironmentKey, REGISTRY_READ, nullptr);
  if (!key.isOpen()) return kCredentialAbsent;
  char* room = value.resize(kMaxCredential);
  uint32_t length = kMaxCredential + 1;
  if (!room || key.queryValue(valueName, room, &length) != 0) {
    value.clear();
    return kCredentialAbsent;
  }
  value.truncate(strnlen(room, kMaxCredential));
  return kCredentialFound;
}

int registryCredentialValue(const char* valueName, QVSecret& value) {
  TRC_ENTRY("registryCredentialValue");
  if (isPasswordValue(valueName)) {
    struct stat st {};
    const std::string path = xreg::storePath();
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      if (readStoredValue(valueName, value) != kCredentialFound) return kCredentialAbsent;
      value.clear();
      TRC_ERR("The registry store %s may be read by others (mode %03o): its %s is not used", path.c_str(),
              static_cast<unsigned>(st.st_mode & 0777), valueName);
      return kCredentialRefused;
    }
  }
  return readStoredValue(valueName, value);
}

std::atomic<QVCredentialSource> credentialSource{&registryCredentialValue};

}  // namespace

int readCredentialValue(const char* valueName, QVSecret& value) {
  return credentialSource.load()(valueName, value);
}

void setCredentialSource(QVCredentialSource source) {
  credentialSource.store(source ? source : &registryCredentialValue);
}

namespace {

// Decodes a stored credential into `plain`. Returns 0, or CPH_Decrypt's status.
int decodeCredential(const QVSecret& stored, QVSecret& plain) {
  char* buffer = nullptr;
  int length = 0;
  int rc = CPH_Decrypt(stored.c_str(), static_cast<int>(stored.size()), &buffer, &length);
  if (rc != 0) return rc;
  plain.assign(std::string_view(buffer, static_cast<size_t>(length)));
  qvWipe(buffer, static_cast<size_t>(length));
  QVFree(buffer);
  return 0;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

QVODBC::QVODBC() = default;

QVODBC::~QVODBC() {
  tableList_.reset();
  freeTypeNames();
}

int QVODBC::specifyConnectionParameters(const char* dsn, const char* user, const char* password) {
  TRC_ENTRY("QVODBC::specifyConnectionParameters");
  storeCredentials(dsn, user, password);
  return 0;
}

int QVODBC::getDefaultParameters() {
  TRC_ENTRY("QVODBC::getDefaultParameters");
  TRC_IN();
  bool haveDsn = !getDataSourceName().empty();
  bool haveUser = !getUserId().empty();
  if (haveDsn && haveUser && hasPassword()) {
    TRC_OUT(0);
    return 0;
  }
  int status = 0;
  QVSecret value;
  if (!haveDsn) {
    if (readCredentialValue("ODBCDATASOURCE", value) == kCredentialFound && !value.empty()) {
      storeCredentials(value.c_str(), nullptr, nullptr);
      TRC(TRC_STATE, "ODBC Datasource Name \"%s\" Obtained from Registry", value.c_str());
    } else {
      QVGlobalParmsRef parms = TheGlobalParms.get();
      const char* dsn = parms ? parms->getDataSourceName() : zpa_defaults::kDataSourceName;
      storeCredentials(dsn, nullptr, nullptr);
      TRC(TRC_STATE, "Using Default ODBC Datasource Name \"%s\"", dsn);
    }
  }
  if (!haveUser) {
    if (readCredentialValue("ODBCUSERID", value) != kCredentialFound) {
      storeCredentials(nullptr, "ZEVUser", nullptr);
      TRC(TRC_STATE, "Using Default ODBC Datasource User ID");
    } else {
      TRC(TRC_STATE, "ODBC Datasource User ID Name Obtained from Registry");
      QVSecret plain;
      int rc = value.empty() ? -1 : decodeCredential(value, plain);
      if (value.empty()) {
        status = fail(QVX_RegistryCredentialError, "Userid in the registry is empty.");
      } else if (rc != 0 || plain.empty()) {
        status = fail(QVX_RegistryCredentialError, qvFormat("Userid decode failed. status = %d.  ", rc));
      } else {
        storeCredentials(nullptr, plain.c_str(), nullptr);
      }
    }
  }
  if (status == 0 && !hasPassword()) {
    int found = readCredentialValue("ODBCPASSWORD", value);
    if (found == kCredentialRefused) {
      status = fail(QVX_RegistryCredentialError,
                    "The registry store may be read by others: the password is not used.");
    } else if (found != kCredentialFound) {
      // The installation's default password setting; empty means "no password": the
      // driver or the client library decides (a password file, peer authentication).
      QVSecret fallback;
      if (defaultAccountPassword(fallback) == QVSettingStatus::Refused) {
        status = fail(QVX_RegistryCredentialError,
                      "The settings file may be read by others: the default password is not used.");
      } else {
        storeCredentials(nullptr, nullptr, fallback.c_str());
        TRC(TRC_STATE, "Using Default ODBC Datasource Password");
      }
    } else {
      TRC(TRC_STATE, "ODBC Datasource Password Obtained from Registry");
      QVSecret plain;
      int rc = decodeCredential(value, plain);
      if (rc != 0)
        status = fail(QVX_RegistryCredentialError, qvFormat("Password decode failed. status = %d.  ", rc));
      else
        storeCredentials(nullptr, nullptr, plain.c_str());
    }
  }
  if (status == 0) setSchemaName(nullptr);
  TRC_OUT(status);
  return status;
}

// ---- connect and disconnect --------------------------------------------------------------
//
// Allocating and freeing the environment and connection handles run one at a time in the
// process: the driver manager keeps its lists of handles process-wide, and the first
// environment allocation fills its cached configuration paths, which connects then only
// read (see cmake/sanitizerdefaults.cpp). SQLConnect and SQLDisconnect talk to the server
// and run without that lock, so a server that does not answer holds up its own slot only
// (for at most the login timeout).

namespace {

std::mutex& handleMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

int parseTimeoutSetting(const char* name, const std::string& text, int fallback) {
  TRC_ENTRY("parseTimeoutSetting");
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > 86400) {
    TRC_ERR("%s \"%s\" is not a number of seconds from 0 to 86400: using %d", name, text.c_str(), fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

int odbcLoginTimeout() {
  return parseTimeoutSetting("ODBC_LOGIN_TIMEOUT", installationSetting("ODBC_LOGIN_TIMEOUT"),
                             kDefaultLoginTimeout);
}

int odbcConnectionTimeout() {
  return parseTimeoutSetting("ODBC_CONNECTION_TIMEOUT", installationSetting("ODBC_CONNECTION_TIMEOUT"),
                             kDefaultConnectionTimeout);
}

void QVODBC::setTimeouts(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::setTimeouts");
  struct Item {
    SQLINTEGER attribute;
    int seconds;
    const char* name;
  } items[] = {{SQL_ATTR_LOGIN_TIMEOUT, odbcLoginTimeout(), "SQL_ATTR_LOGIN_TIMEOUT"},
               {SQL_ATTR_CONNECTION_TIMEOUT, odbcConnectionTimeout(), "SQL_ATTR_CONNECTION_TIMEOUT"}};
  for (const Item& item : items) {
    SQLRETURN rc =
        SQLSetConnectAttr(cnx->getConnectionHandle(), item.attribute,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(item.seconds)), SQL_IS_UINTEGER);
    // A driver that does not offer the attribute works without it.
    if (!SQL_SUCCEEDED(rc))
      TRC(TRC_STATE, "The driver does not take %s = %d", item.name, item.seconds);
    else
      TRC(TRC_DETAIL, "%s = %d", item.name, item.seconds);
  }
}

int QVODBC::connectDatasource(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::connectDatasource");
  TRC_IN();
  if (!cnx) return QVX_DatabaseCallFailed;
  Credentials c = credentialsFor(cnx);
  if (cnx->getConnectionHandle()) {
    if (cnx->sessionOpen() && cnx->connectedIdentity() == ConnectionIdentity{c.dataSource, c.userId}) {
      TRC(TRC_STATE, "database already connected, we reuse the connection");
      return 0;
    }
    // The slot is connected to another data source or as another user (a previous
    // export's own credentials): this export must not write there.
    TRC(TRC_STATE, "The connection %p was made for another data source or user: reconnecting",
        static_cast<void*>(cnx));
    disconnectDatasource(cnx);
  }
  {
    std::lock_guard<std::mutex> serial(handleMutex());
    SQLHENV henv = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv))) {
      TRC_ERR("Error executing %s", "SQLAllocEnv");
      return fail(QVX_ODBCError, "SQLAllocEnv failed", {.apiName = "SQLAllocEnv"});
    }
    cnx->setEnvironmentHandle(henv);
  }
  SQLRETURN rc = SQLSetEnvAttr(cnx->getEnvironmentHandle(), SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(rc))
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "connectDatasource", "SQLSetEnvAttr");
  {
    std::lock_guard<std::mutex> serial(handleMutex());
    SQLHDBC hdbc = nullptr;
    rc = SQLAllocHandle(SQL_HANDLE_DBC, cnx->getEnvironmentHandle(), &hdbc);
    if (SQL_SUCCEEDED(rc)) cnx->setConnectionHandle(hdbc);
  }
  if (!SQL_SUCCEEDED(rc))
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "connectDatasource", "SQLAllocConnect");
  setTimeouts(cnx);
  rc = SQLConnect(cnx->getConnectionHandle(), (SQLCHAR*)c.dataSource.c_str(), SQL_NTS,
                  (SQLCHAR*)c.userId.c_str(), SQL_NTS, (SQLCHAR*)c.password.c_str(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    // A data source name may carry a password attribute ("WH;PWD=..."): traces show it masked.
    const std::string shownSource = qvMaskSecrets(c.dataSource);
    TRC_ERR("Attempt to connect with ODBC Datasource \"%s\" User \"%s\" failed!", shownSource.c_str(),
            c.userId.c_str());
    TRC_ERR("Please check that the ODBC DSN = \"%s\" has been created.", shownSource.c_str());
    TRC_ERR("Please check that the User ID  = \"%s\" has been created.", c.userId.c_str());
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "connectDatasource", "SQLConnect");
  }
  if (rc == SQL_SUCCESS_WITH_INFO) traceInfo(SQL_HANDLE_DBC, cnx->getConnectionHandle(), "SQLConnect", cnx);
  cnx->setConnectedIdentity({c.dataSource, c.userId});
  int status = describeConnection(cnx);
  if (status != 0) return status;
  TRC(TRC_STATE, "Connection established with ODBC Datasource \"%s\" User \"%s\"",
      qvMaskSecrets(c.dataSource).c_str(), c.userId.c_str());
  TRC_OUT(0);
  return 0;
}

int QVODBC::describeConnection(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::describeConnection");
  char name[64] = {};
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetInfo(cnx->getConnectionHandle(), SQL_DBMS_NAME, name, sizeof name, &length);
  if (!SQL_SUCCEEDED(rc))
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "connectDatasource", "SQLGetInfo");
  DbmsDetection detected = detectDbms(name);
  cnx->setDialect(&dialectFor(detected.kind));
  if (cnx->dialect()->schemaFromServer) {
    std::string schema;
    int status = querySingleText(cnx, "SELECT current_schema()", schema);
    if (status != 0) return status;
    if (schema.empty()) {
      // No schema of the search path exists: the catalogue would list every schema's
      // tables and nothing could be created. Refuse the connection with a clear reason.
      TRC_ERR("The session has no current schema: check the search path of data source \"%s\"",
              cnx->connectedIdentity().dataSource.c_str());
      fail(QVX_ODBCError, "The database session has no current schema (no schema of its search path exists).",
           {.apiName = "SELECT current_schema()"});
      disconnectDatasource(cnx);
      return QVX_DatabaseCallFailed;
    }
    cnx->setCurrentSchema(schema);
    TRC(TRC_STATE, "Current schema of the connection: \"%s\"", schema.c_str());
  }
  if (cnx->dialect()->checkServerEncoding) {
    // Values are bound as UTF-8 bytes: a session that converts from another client
    // encoding would store them double-encoded without any error.
    std::string encoding;
    int status = querySingleText(cnx, "SHOW client_encoding", encoding);
    if (status != 0) return status;
    if (encoding != "UTF8") {
      TRC_ERR("The client encoding of data source \"%s\" is %s, not UTF8",
              cnx->connectedIdentity().dataSource.c_str(), encoding.c_str());
      fail(QVX_NotUTF8Database,
           qvFormat("The database session's client encoding is %s, not UTF8: remove the setting from the "
                    "data source or set client_encoding to UTF8.",
                    encoding.c_str()),
           {.apiName = "SHOW client_encoding"});
      disconnectDatasource(cnx);
      return QVX_NotUTF8Database;
    }
  }
  if (const char* setup = cnx->dialect()->sessionSetup) {
    int status = executeDirect(setup, cnx);
    if (status == QVX_DatabaseCallFailed) return status;
    // The connection works without it, only slower.
    if (status != 0) TRC_ERR("\"%s\" failed (%d): the connection goes on without it", setup, status);
  }
  return 0;
}

int QVODBC::disconnectDatasource(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::disconnectDatasource");
  TRC_IN();
  if (!cnx) return 0;
  int status = 0;
  if (SQLHDBC hdbc = cnx->getConnectionHandle()) {
    // A connection handle whose SQLConnect failed has no session to end.
    SQLRETURN rc = cnx->sessionOpen() ? SQLDisconnect(hdbc) : SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) traceDiagnostic(readDiagnostic(cnx, nullptr), "SQLDisconnect");
    std::lock_guard<std::mutex> serial(handleMutex());
    // A connection that would not disconnect cannot be freed; it is dropped all the same
    // so the slot is usable again (the driver manager frees it with the environment).
    if (SQLFreeHandle(SQL_HANDLE_DBC, hdbc) != SQL_SUCCESS) {
      TRC_ERR("Error in SQLFreeHandle");
      status = QVX_ODBCError;
    } else {
      status = QVX_DatabaseCallFailed;
    }
    cnx->setConnectionHandle(nullptr);
  }
  if (SQLHENV henv = cnx->getEnvironmentHandle()) {
    std::lock_guard<std::mutex> serial(handleMutex());
    if (SQLFreeHandle(SQL_HANDLE_ENV, henv) != SQL_SUCCESS) {
      TRC_ERR("Error in SQLFreeHandle");
      status = QVX_ODBCError;
    } else {
      status = QVX_DatabaseCallFailed;
    }
    cnx->setEnvironmentHandle(nullptr);
  }
  cnx->forgetConnection();
  TRC_OUT(status);
  return status;
}

// ---- process-wide driver ---------------------------------------------------------------

namespace {
// Serialises creation and deletion of TheODBCDriver.
std::mutex& driverMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

extern "C" int initODBC() {
  // Creates the driver whenever there is none, so that a server started again after
  // termODBCBase in the same process gets one (a one-time call would leave it null).
  std::lock_guard<std::mutex> guard(driverMutex());
  if (TheODBCDriver) return 0;
  return initODBCBaseOnce();
}

extern "C" int initODBCBaseOnce() {
  TRC_ENTRY("initODBCBaseOnce");
  QVGlobalParmsRef parms = holdGlobalParms();
  if (!parms) return QVX_NoMemory;
  QVODBCBase* driver = nullptr;
  if (parms->isJDBCMode())
    driver = QVNEW(QVJDBC, "QVJDBC");
  else
    driver = QVNEW(QVODBC, "QVODBC");
  if (!driver) return QVX_NoMemory;
  TheODBCDriver = driver;
  return 0;
}

extern "C" int termODBCBase() {
  std::lock_guard<std::mutex> guard(driverMutex());
  if (TheODBCDriver) {
    QVODBCBase* driver = TheODBCDriver;
    TheODBCDriver = nullptr;
    delete driver;
  }
  return 0;
}
