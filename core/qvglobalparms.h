// QVGlobalParameters: every ZPA_ setting of the environment, read once at construction,
// and the server's mode derived from the program name of the first initGlobalParms call.
// The single instance TheGlobalParms is read by all threads; the flag words are atomic
// because a few setters run on other threads. Readers hold the instance while they use
// it (see QVGlobalParmsInstance), so terminating it never frees it under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/qvinstallsettings.h"
#include "core/qvsecret.h"
#include "core/qvstatus.h"
#include "core/zpamem.h"

// Defaults of the settings (the environment may override each one).
namespace zpa_defaults {
constexpr int32_t kStatusTimeout = 900;     // ZPA_STATUSTIMEOUT, seconds
constexpr int32_t kStatusCheck = 5;         // ZPA_STATUSCHECK
constexpr int32_t kWellKnownPort = 34543;   // ZPA_WELLKNOWNPORT
constexpr int32_t kSrvStatusTimeout = 600;  // ZPA_SRV_STATUSTIMEOUT, seconds
constexpr int32_t kCleanupWait = 3600;      // ZPA_CLEANUP_WAIT, seconds
constexpr int32_t kExportLimit = 1000;      // ZPA_EXPORTLIMIT, rows per export
constexpr int32_t kQALInterval = 86400;     // ZPA_QALINTERVAL, seconds
constexpr int32_t kPOP3Interval = 300;      // ZPA_POP3INTERVAL, seconds
constexpr int32_t kQALHour = 2;             // ZPA_QALHOUR
constexpr int32_t kHistRetention = 24;      // ZPA_HISTRETENTION, hours
constexpr const char* kWellKnownHostName = "localhost";
constexpr const char* kSMTPServer = "localhost";
constexpr const char* kQALEmailAddress = "qal@localhost";
constexpr const char* kDataSourceName = "ZEV Warehouse";
constexpr const char* kJDBCOracleDataSource = "localhost:1521:orcl";
constexpr const char* kJDBCWeblogicDataSource = "warehouse@localhost";
constexpr const char* kJDBCDriver = "jdbc:oracle:thin:";
constexpr const char* kPOP3UserId = "ZEVUser";
// The installation's default account password is no constant of the code: it is the
// DEFAULT_PASSWORD installation setting (see defaultAccountPassword()).
}  // namespace zpa_defaults

class QVGlobalParameters {
 public:
  // Reads every setting; programName (used exactly as given) selects the mode.
  explicit QVGlobalParameters(const char* programName);
  virtual ~QVGlobalParameters();
  static void* operator new(std::size_t size) noexcept { return QVMemoryObject::operator new(size); }
  static void operator delete(void* p) noexcept { QVMemoryObject::operator delete(p); }

  // Environment readers. getEnvFlag: QVX_Success for a yes value ("Y"/"YES", any case),
  // QVX_EnvFlagNotSet otherwise.
  // getEnvInteger: the number, or the default when unset, not a number or 0 (out-of-range
  // values are clamped to the 32-bit range). getEnvString: the value or the default.
  static int getEnvFlag(const char* name);
  static int32_t getEnvInteger(const char* name, int32_t defaultValue);
  static std::string getEnvString(const char* name, const char* defaultValue);

  bool needDumpData(const char* objectName) const;
  // Blocks until termination is posted; returns QVX_Success (the wait's status is left in
  // errno).
  static int waitForTermination();
  static int postTerminationNotice(int value);

  int32_t getSrvStatusTimeout() const { return srvStatusTimeout; }
  int32_t getStatusTimeout() const { return statusTimeout; }
  int32_t getStatusCheck() const { return statusCheck; }
  int32_t getExportLimit() const { return exportLimit; }
  int32_t getHistRetention() const { return histRetention; }
  int32_t getCleanupWait() const { return cleanupWait; }
  int32_t getQALInterval() const { return qalInterval; }
  int32_t getPOP3Interval() const { return pop3Interval; }
  int16_t getQALHour() const { return static_cast<int16_t>(qalHour); }
  int32_t getWellKnownPort() const { return wellKnownPort; }
  const char* getDataSourceName() const { return dataSourceName.c_str(); }
  const char* getQALCustomerId() const { return qalCustomerId.empty() ? nullptr : qalCustomerId.c_str(); }
  const char* getQALEmailAddress() const { return qalEmailAddress.c_str(); }
  const char* getSMTPServer() const { return smtpServer.c_str(); }
  const char* getPOP3UserId() const { return pop3UserId.c_str(); }
  // A secret: never trace, log or print it.
  const char* getPOP3Password() const { return pop3Password.c_str(); }
  const QVSecret& pop3PasswordSecret() const { return pop3Password; }
  const char* getWellKnownHostName() const { return wellKnownHostName.c_str(); }
  const char* getJDBCDriver() const { return jdbcDriver.c_str(); }
  const char* getJDBCUrlPrefix() const { return jdbcUrlPrefix.c_str(); }
  const char* getDebugObject() const { return debugObject; }

  uint32_t getEnvironmentFlags() const { return environmentFlags.load(); }
  uint32_t getModeFlags() const { return modeFlags.load(); }

  // Bits of the mode word.
  static constexpr uint32_t kGLBDetected = 0x80000000u;
  static constexpr uint32_t kJDBCMode = 0x40000000u;
  static constexpr uint32_t kListenRequested = 0x20000000u;
  static constexpr uint32_t kRegisterWithGLB = 0x10000000u;
  static constexpr uint32_t kAgentMode = 0x08000000u;
  static constexpr uint32_t kPOP3Mode = 0x04000000u;
  // Bits of the environment word.
  static constexpr uint32_t kWellKnownAddress = 0x80000000u;
  static constexpr uint32_t kUseTempFile = 0x40000000u;
  static constexpr uint32_t kQALEmail = 0x20000000u;
  static constexpr uint32_t kValidateODBCDriver = 0x10000000u;
  static constexpr uint32_t kExportDebug = 0x08000000u;
  static constexpr uint32_t kDumpData = 0x04000000u;

  bool isGLBDetected() const { return modeFlags.load() & kGLBDetected; }
  bool isJDBCMode() const { return modeFlags.load() & kJDBCMode; }
  bool isListenRequested() const { return modeFlags.load() & kListenRequested; }
  bool isRegisterWithGLB() const { return modeFlags.load() & kRegisterWithGLB; }
  bool isAgentMode() const { return modeFlags.load() & kAgentMode; }
  bool isPOP3Mode() const { return modeFlags.load() & kPOP3Mode; }
  bool isWellKnownAddress() const { return environmentFlags.load() & kWellKnownAddress; }
  bool isUseTempFile() const { return environmentFlags.load() & kUseTempFile; }
  bool isQALEmail() const { return environmentFlags.load() & kQALEmail; }
  bool isValidateODBCDriver() const { return environmentFlags.load() & kValidateODBCDriver; }
  bool isExportDebug() const { return environmentFlags.load() & kExportDebug; }
  bool isDumpData() const { return environmentFlags.load() & kDumpData; }

  void setGLBDetected() { modeFlags.fetch_or(kGLBDetected); }
  void setListenRequested() { modeFlags.fetch_or(kListenRequested); }
  void setWellKnownAddress() { environmentFlags.fetch_or(kWellKnownAddress); }

 private:
  void setExportDebug() { environmentFlags.fetch_or(kExportDebug); }
  void setDumpData() { environmentFlags.fetch_or(kDumpData); }
  void setJDBCMode() { modeFlags.fetch_or(kJDBCMode); }
  void setPOP3Mode() { modeFlags.fetch_or(kPOP3Mode); }

  std::atomic<uint32_t> environmentFlags{0};
  std::atomic<uint32_t> modeFlags{0};
  int32_t statusTimeout = zpa_defaults::kStatusTimeout;
  int32_t statusCheck = zpa_defaults::kStatusCheck;
  int32_t wellKnownPort = zpa_defaults::kWellKnownPort;
  std::string wellKnownHostName;
  std::string jdbcDriver;
  std::string dataSourceName;
  std::string jdbcUrlPrefix;
  int32_t srvStatusTimeout = zpa_defaults::kSrvStatusTimeout;
  int32_t cleanupWait = zpa_defaults::kCleanupWait;
  int32_t exportLimit = zpa_defaults::kExportLimit;
  int32_t qalInterval = zpa_defaults::kQALInterval;
  int32_t pop3Interval = zpa_defaults::kPOP3Interval;
  int32_t qalHour = zpa_defaults::kQALHour;
  std::string qalEmailAddress;
  std::string smtpServer;
  std::string qalCustomerId;
  std::string pop3UserId;
  QVSecret pop3Password;
  int32_t histRetention = zpa_defaults::kHistRetention;
  char debugObject[64] = {};
};

// A reference to the parameters that keeps them alive while it is held, strings returned
// by the getters included.
using QVGlobalParmsRef = std::shared_ptr<QVGlobalParameters>;

// The process-wide instance, TheGlobalParms. termGlobalParms may run on another thread at
// any time, so a reader never keeps a bare pointer:
//   - `if (TheGlobalParms)` tests whether an instance exists;
//   - `TheGlobalParms->getExportLimit()` calls through the instance of this moment, which
//     stays alive until the end of the statement (test first: without an instance the
//     call goes through a null pointer);
//   - `QVGlobalParmsRef parms = holdGlobalParms();` creates the instance when there is
//     none and holds it: the way to read settings when nothing may have created them yet,
//     or to keep a text that a getter returned.
class QVGlobalParmsInstance {
 public:
  // Keeps the instance alive for the full expression `TheGlobalParms->...`.
  class Hold {
   public:
    explicit Hold(QVGlobalParmsRef instance) : instance_(std::move(instance)) {}
    QVGlobalParameters* operator->() const { return instance_.get(); }

   private:
    QVGlobalParmsRef instance_;
  };

  constexpr QVGlobalParmsInstance() = default;
  QVGlobalParmsInstance(const QVGlobalParmsInstance&) = delete;
  QVGlobalParmsInstance& operator=(const QVGlobalParmsInstance&) = delete;

  // The instance of this moment, or null.
  QVGlobalParmsRef get() const;
  explicit operator bool() const { return get() != nullptr; }
  Hold operator->() const { return Hold(get()); }
};

extern QVGlobalParmsInstance TheGlobalParms;

// Creates TheGlobalParms when none exists, so the first caller's program name fixes the
// mode (later calls change nothing). programName is the program's file name without
// directory and extension (programNameFromPath), or null for none. Returns QVX_Success, or
// QVX_NoMemory when the instance could not be allocated (a later call tries again).
int initGlobalParms(const char* programName);
// Posts termination (value 0) and lets TheGlobalParms go: it is freed once the last
// reference to it is dropped, and TheGlobalParms tests false from now on. A later
// initGlobalParms creates a fresh instance.
int termGlobalParms();
// TheGlobalParms, created first without a program name when there is none (as
// initGlobalParms(nullptr) does), held for the caller. Null only when it could not be
// allocated.
QVGlobalParmsRef holdGlobalParms();

// A setting used as a count, interval or timeout: a value of 0 or less falls back to the
// default, with the trace line "Setting <name> of <value> is not positive; using
// <default>" (state class). Every point of use of the export limit, an interval, a
// timeout or a thread count goes through it, so that no setting can spin a loop or stop
// every export:
//   positiveSetting(parms->getExportLimit(), zpa_defaults::kExportLimit,
//                   "ZPA_EXPORTLIMIT")   (parms: a QVGlobalParmsRef)
int32_t positiveSetting(int32_t value, int32_t defaultValue, const char* settingName);

// The program name that initGlobalParms expects: the file name of `path` without its
// directory and without its extension (the last "." and what follows, unless the name
// starts with it). Null gives "". The command line passes argv[0] through it before it
// calls initGlobalParms, which uses the name exactly as given.
std::string programNameFromPath(const char* path);

// The installation's default account password (DEFAULT_PASSWORD), shared by the POP3
// account and the database login, into `password`. Never traced, logged or printed.
QVSettingStatus defaultAccountPassword(QVSecret& password);
