// Global parameters.
#include "core/qvglobalparms.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "core/qvinstallsettings.h"
#include "core/vemevent.h"
#include "platform/xsv/xsv.h"

// Builds the process settings from environment variables and the program name, and hands them out
// as counted references. Creation and termination are serialised by one mutex, while a second one
// guards just the shared reference, so readers do not wait for a construction. termGlobalParms
// takes the reference away and posts the termination event; holders keep their object until they
// release it. initGlobalParms should come before the first holdGlobalParms, because the program
// name used at creation fixes the mode.
TRC_UNIT("qvglobalparms", "1.1");

QVGlobalParmsInstance TheGlobalParms;

namespace {
// The termination event lives outside the object: a thread still waiting in
// waitForTermination while termGlobalParms lets the object go must not touch freed memory.
VEM_Event g_terminationEvent;

// Where both mutexes are needed, creation is taken first and current second; the reverse order
// could deadlock. initStatus belongs to creation.
struct Parms {
  std::mutex creation;  // serialises creation and termination (held while constructing)
  int initStatus = QVX_Success;
  mutable std::mutex current;  // guards `instance` only: held for a copy or a swap
  QVGlobalParmsRef instance;
};

// Never destroyed: threads that read the settings while the process exits do not meet a
// destroyed mutex.
Parms& parms() {
  static auto* p = new Parms;
  return *p;
}

// Values such as "1" or "true" do not count as yes, and neither does an unset variable.
bool isYes(const char* v) {
  return v && (strcasecmp(v, "Y") == 0 || strcasecmp(v, "YES") == 0);
}

// Creates the instance; the caller holds parms().creation.
void createLocked(const char* programName) {
  TRC_ENTRY("initializeGlobalParmsOnce");
  Parms& p = parms();
  QVGlobalParmsRef created;
  try {
    // Building the settings allocates strings and can throw. An exception and a null result are
    // handled alike: no instance is published and QVX_NoMemory is recorded.
    created.reset(QVNEW(QVGlobalParameters, "QVGlobalParameters", programName));
  } catch (const std::bad_alloc&) {
    created.reset();
  }
  if (!created) {
    TRC_ERR("QVCNEW failed on TheGlobalParms");
    p.initStatus = QVX_NoMemory;
    return;
  }
  p.initStatus = QVX_Success;
  // Taken only now that the object is complete, so get() returns either nothing or fully built
  // settings.
  std::lock_guard<std::mutex> guard(p.current);
  p.instance = std::move(created);
}
}  // namespace

QVGlobalParmsRef QVGlobalParmsInstance::get() const {
  Parms& p = parms();
  // The reference is copied under the lock, and that copy keeps the object alive if
  // termGlobalParms runs right afterwards.
  std::lock_guard<std::mutex> guard(p.current);
  return p.instance;
}

int QVGlobalParameters::getEnvFlag(const char* name) {
  // The result is a status, not a truth value: compare it with QVX_Success.
  return isYes(SVC1_GetEnv(name, nullptr)) ? QVX_Success : QVX_EnvFlagNotSet;
}

int32_t QVGlobalParameters::getEnvInteger(const char* name, int32_t defaultValue) {
  const char* v = SVC1_GetEnv(name, nullptr);
  if (!v) return defaultValue;
  errno = 0;
  char* end = nullptr;
  // Leading digits are enough, so "30s" gives 30. Too large a number is limited: 9999999999
  // becomes 2147483647.
  long long n = std::strtoll(v, &end, 10);
  if (end == v) return defaultValue;  // not a number: atoi would give 0
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  // Zero counts as not set, so no setting read this way can be switched to 0 from the environment.
  // Negative values do pass; positiveSetting is there for users that cannot take them.
  if (n == 0) return defaultValue;
  return static_cast<int32_t>(n);
}

std::string QVGlobalParameters::getEnvString(const char* name, const char* defaultValue) {
  const char* v = SVC1_GetEnv(name, defaultValue);
  // A std::string must not be built from a null pointer, so a missing value with a null default
  // becomes an empty string.
  return v ? std::string(v) : std::string();
}

QVGlobalParameters::QVGlobalParameters(const char* programName) {
  TRC_ENTRY("QVGlobalParameters");
  // The termination event is not reset here: a post that a waiter has not taken yet must
  // survive an instance created after termGlobalParms.
  uint32_t env = 0;
  uint32_t mode = 0;
  // This variable is read twice. "Y" sets the flag here and, not being a number, leaves the
  // default port below; "5000" sets the port and not the flag.
  if (getEnvFlag("ZPA_WELLKNOWNPORT") == QVX_Success) env |= kWellKnownAddress;
  if (getEnvFlag("ZPA_USETEMPFILE") == QVX_Success) env |= kUseTempFile;
  if (getEnvFlag("ZPA_QALEMAIL") == QVX_Success) env |= kQALEmail;
  if (getEnvFlag("ZPA_REGWITHGLB") == QVX_Success) mode |= kRegisterWithGLB;
  // This check is on by default: unset or "Y" sets the flag, while another value such as "N"
  // clears it.
  if (!SVC1_GetEnv("ZPA_VALIDATEODBCDRIVER", nullptr) || getEnvFlag("ZPA_VALIDATEODBCDRIVER") == QVX_Success)
    env |= kValidateODBCDriver;
  environmentFlags.store(env);
  modeFlags.store(mode);

  // N, the default, turns debugging off, Y turns on export debugging and D adds data dumps.
  // Another value is taken as an object name: it turns both on and limits the dumps to that object
  // in needDumpData.
  std::string debug = getEnvString("ZPA_EXPORT_DEBUG", "N");
  if (strcasecmp(debug.c_str(), "Y") == 0) {
    setExportDebug();
  } else if (strcasecmp(debug.c_str(), "D") == 0) {
    setExportDebug();
    setDumpData();
  } else if (strcasecmp(debug.c_str(), "N") != 0) {
    // One byte of debugObject is reserved for the terminator, which the copy below includes in its
    // length.
    if (debug.size() >= sizeof debugObject) {
      TRC_ERR("ZPA_EXPORT_DEBUG object name cut to %zu characters", sizeof debugObject - 1);
      debug.resize(sizeof debugObject - 1);
    }
    std::memcpy(debugObject, debug.c_str(), debug.size() + 1);
    setExportDebug();
    setDumpData();
    TRC(TRC_STATE, "Setting ZPA_EXPORT_DEBUG object name %s.", debugObject);
  }
  TRC(TRC_DETAIL, "environmentFlags is 0x%x", environmentFlags.load());

  statusCheck = getEnvInteger("ZPA_STATUSCHECK", zpa_defaults::kStatusCheck);
  exportLimit = getEnvInteger("ZPA_EXPORTLIMIT", zpa_defaults::kExportLimit);
  qalInterval = getEnvInteger("ZPA_QALINTERVAL", zpa_defaults::kQALInterval);
  pop3Interval = getEnvInteger("ZPA_POP3INTERVAL", zpa_defaults::kPOP3Interval);
  qalHour = static_cast<int16_t>(getEnvInteger("ZPA_QALHOUR", zpa_defaults::kQALHour));
  wellKnownPort = getEnvInteger("ZPA_WELLKNOWNPORT", zpa_defaults::kWellKnownPort);
  wellKnownHostName = getEnvString("ZPA_WELLKNOWNHOSTNAME", zpa_defaults::kWellKnownHostName);
  smtpServer = getEnvString("ZPA_SMTPSERVER", zpa_defaults::kSMTPServer);
  qalEmailAddress = getEnvString("ZPA_QALEMAILADDRESS", zpa_defaults::kQALEmailAddress);
  qalCustomerId = getEnvString("ZPA_QALCUSTOMERID", nullptr);
  pop3UserId = getEnvString("ZPA_POP3USERID", zpa_defaults::kPOP3UserId);
  // The installation secret is fetched only when the environment supplies no password.
  if (const char* pw = SVC1_GetEnv("ZPA_POP3PASSWORD", nullptr))
    pop3Password.assign(pw);
  else
    defaultAccountPassword(pop3Password);
  histRetention = getEnvInteger("ZPA_HISTRETENTION", zpa_defaults::kHistRetention);
  srvStatusTimeout = getEnvInteger("ZPA_SRV_STATUSTIMEOUT", zpa_defaults::kSrvStatusTimeout);
  statusTimeout = getEnvInteger("ZPA_STATUSTIMEOUT", zpa_defaults::kStatusTimeout);
  cleanupWait = getEnvInteger("ZPA_CLEANUP_WAIT", zpa_defaults::kCleanupWait);
  TRC(TRC_STATE, "Client timeout set to %d seconds", statusTimeout);
  TRC(TRC_STATE, "Server timeout set to %d seconds", srvStatusTimeout);

  jdbcDriver = zpa_defaults::kJDBCDriver;
  jdbcUrlPrefix = zpa_defaults::kJDBCDriver;
  // This name and ZPAXPRTP must match as a whole, in either case. The zpaxprto test is a
  // case-sensitive substring search, so "zpaxprto64" matches and "ZPAXPRTO" falls through to the
  // plain default.
  if (programName && strcasecmp(programName, "ZPAXPRTJ") == 0) {
    // The bits are added to modeFlags, so a flag already set from the environment survives.
    modeFlags.fetch_or(kJDBCMode | kListenRequested | kRegisterWithGLB | kAgentMode);
    dataSourceName = zpa_defaults::kJDBCOracleDataSource;
    if (const char* dbms = SVC1_GetEnv("ZPA_DBMS", nullptr)) {
      if (strcasecmp(dbms, "ORACLE80") == 0) {
        dataSourceName = zpa_defaults::kJDBCOracleDataSource;
        jdbcDriver = zpa_defaults::kJDBCDriver;
        jdbcUrlPrefix = zpa_defaults::kJDBCDriver;
        setJDBCMode();
      } else if (strcasecmp(dbms, "WEBLOGICSQLSERVER") == 0) {
        dataSourceName = zpa_defaults::kJDBCWeblogicDataSource;
        jdbcDriver = "weblogic.jdbc.mssqlserver4.Driver";
        jdbcUrlPrefix = "jdbc:weblogic:mssqlserver4";
        setJDBCMode();
      } else if (strcasecmp(dbms, "ORACLE70") == 0) {
        setJDBCMode();
      }
      // These two overrides are read only when ZPA_DBMS is set, whatever its value. They come
      // after the presets so that they win over them.
      jdbcDriver = getEnvString("ZPA_JDBCDRIVER", jdbcDriver.c_str());
      jdbcUrlPrefix = getEnvString("ZPA_JDBCURLPREFIX", jdbcUrlPrefix.c_str());
    }
  } else if (programName && strcasecmp(programName, "ZPAXPRTP") == 0) {
    setPOP3Mode();
    dataSourceName = zpa_defaults::kDataSourceName;
  } else if (programName && std::strstr(programName, "zpaxprto")) {
    modeFlags.fetch_or(kListenRequested | kRegisterWithGLB | kAgentMode);
    dataSourceName = zpa_defaults::kDataSourceName;
  } else {
    dataSourceName = zpa_defaults::kDataSourceName;
  }
  // Placed after the program-specific choices so that an explicit data source wins for every
  // program.
  if (const char* dsn = SVC1_GetEnv("ZPA_ODBCDATASOURCE", nullptr)) dataSourceName = dsn;

  if (!jdbcDriver.empty()) TRC(TRC_STATE, "Using JDBC Driver:    \"%s\"", jdbcDriver.c_str());
  // A data source string can carry credentials, so keep the masking whenever it is traced.
  if (!dataSourceName.empty())
    TRC(TRC_STATE, "Using Datasource:     \"%s\"", qvMaskSecrets(dataSourceName).c_str());
  if (!jdbcUrlPrefix.empty()) TRC(TRC_STATE, "Using URLPrefix:      \"%s\"", jdbcUrlPrefix.c_str());
}

QVGlobalParameters::~QVGlobalParameters() = default;

bool QVGlobalParameters::needDumpData(const char* objectName) const {
  TRC_ENTRY("needDumpData");
  // Tested first, so a null name is reported as an error only when dumps are on and limited to one
  // object.
  if (!isDumpData()) return false;
  if (debugObject[0] == '\0') return true;
  if (!objectName) {
    TRC_ERR("Expected input object_name is NULL!");
    return false;
  }
  return strcasecmp(objectName, debugObject) == 0;
}

int QVGlobalParameters::waitForTermination() {
  int value = 0;
  int status = VEM_WaitForEvent(&g_terminationEvent, &value);
  // The wait status reaches the caller only through errno, because the return value is QVX_Success
  // in every case. The posted value is discarded.
  errno = status;
  return QVX_Success;
}

int QVGlobalParameters::postTerminationNotice(int value) {
  VEM_PostEvent(&g_terminationEvent, value);
  return QVX_Success;
}

int initGlobalParms(const char* programName) {
  // Created at most once while it lives; the first caller's name fixes the mode.
  Parms& p = parms();
  std::lock_guard<std::mutex> guard(p.creation);
  // A failed creation leaves no instance, so the next call tries again. With a live instance
  // initStatus is still the QVX_Success of its creation, and the new program name is ignored.
  if (!TheGlobalParms) createLocked(programName);
  return p.initStatus;
}

int termGlobalParms() {
  Parms& p = parms();
  std::lock_guard<std::mutex> guard(p.creation);
  // Declared after the creation guard and outside the inner block, so this reference is released
  // with creation still held but current free. If it is the last one, the object is destroyed
  // without blocking readers in get(). A repeated call finds nothing to swap out and posts no
  // second notice.
  QVGlobalParmsRef old;
  {
    std::lock_guard<std::mutex> current(p.current);
    old.swap(p.instance);
  }
  // Readers that look from now on find none; those that hold it keep it until they let go.
  if (old) QVGlobalParameters::postTerminationNotice(0);
  return p.initStatus;
}

QVGlobalParmsRef holdGlobalParms() {
  // The usual path takes only the short lock. The test is repeated under creation below, since
  // another thread may have created the instance in between.
  if (QVGlobalParmsRef held = TheGlobalParms.get()) return held;
  // Created and taken under one lock: a termination cannot come in between.
  Parms& p = parms();
  std::lock_guard<std::mutex> guard(p.creation);
  if (!TheGlobalParms) createLocked(nullptr);
  // Empty if the creation failed, so callers must check the result. An instance made here had no
  // program name and uses the default data source unless the environment names one.
  return TheGlobalParms.get();
}

int32_t positiveSetting(int32_t value, int32_t defaultValue, const char* settingName) {
  TRC_ENTRY("positiveSetting");
  // For example, -5 with a default of 30 gives 30 and a trace line. The default itself is not
  // checked.
  if (value > 0) return value;
  TRC(TRC_STATE, "Setting %s of %d is not positive; using %d", settingName ? settingName : "?", value,
      defaultValue);
  return defaultValue;
}

QVSettingStatus defaultAccountPassword(QVSecret& password) {
  return installationSecret("DEFAULT_PASSWORD", password);
}

std::string programNameFromPath(const char* path) {
  if (!path) return std::string();
  std::string name(path);
  // The directory goes first, so that a dot in it is not taken for the extension:
  // "/opt/v1.2/zpaxprto" gives "zpaxprto". A path ending in a slash gives an empty name.
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  // Only the last extension is removed, so "a.b.c" gives "a.b". A dot in first position is kept,
  // since cutting there would leave nothing of ".profile".
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}
