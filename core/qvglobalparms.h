// QVGlobalParameters: every ZPA_ setting of the environment, read once at construction,
// and the server's mode derived from the program name of the first initGlobalParms call.
// The single instance TheGlobalParms is read by all threads; the flag words are atomic
// because a few setters run on other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zpamem.h"

class QVGlobalParameters {
 public:
  explicit QVGlobalParameters(const char* programName);
  virtual ~QVGlobalParameters();
  static void* operator new(std::size_t size) noexcept { return QVMemoryObject::operator new(size); }
  static void operator delete(void* p) noexcept { QVMemoryObject::operator delete(p); }

  // Environment readers. getEnvFlag: 0 for a yes value ("Y"/"YES", any case), 59 otherwise.
  // getEnvInteger: the number, or the default when unset, not a number or 0 (out-of-range
  // values are clamped to the 32-bit range). getEnvString: the value or the default.
  static int getEnvFlag(const char* name);
  static int32_t getEnvInteger(const char* name, int32_t defaultValue);
  static std::string getEnvString(const char* name, const char* defaultValue);

  bool needDumpData(const char* objectName) const;
  // Blocks until termination is posted; returns 0 (the wait's status is left in errno).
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
  const char* getWellKnownHostName() const { return wellKnownHostName.c_str(); }
  const char* getJDBCDriver() const { return jdbcDriver.c_str(); }
  const char* getJDBCUrlPrefix() const { return jdbcUrlPrefix.c_str(); }
  const char* getDebugObject() const { return debugObject; }

  uint32_t getEnvironmentFlags() const { return environmentFlags.load(); }
  uint32_t getModeFlags() const { return modeFlags.load(); }

  bool isGLBDetected() const { return modeFlags.load() & 0x80000000u; }
  bool isJDBCMode() const { return modeFlags.load() & 0x40000000u; }
  bool isListenRequested() const { return modeFlags.load() & 0x20000000u; }
  bool isRegisterWithGLB() const { return modeFlags.load() & 0x10000000u; }
  bool isAgentMode() const { return modeFlags.load() & 0x08000000u; }
  bool isPOP3Mode() const { return modeFlags.load() & 0x04000000u; }
  bool isWellKnownAddress() const { return environmentFlags.load() & 0x80000000u; }
  bool isUseTempFile() const { return environmentFlags.load() & 0x40000000u; }
  bool isQALEmail() const { return environmentFlags.load() & 0x20000000u; }
  bool isValidateODBCDriver() const { return environmentFlags.load() & 0x10000000u; }
  bool isExportDebug() const { return environmentFlags.load() & 0x08000000u; }
  bool isDumpData() const { return environmentFlags.load() & 0x04000000u; }

  void setGLBDetected() { modeFlags.fetch_or(0x80000000u); }
  void setListenRequested() { modeFlags.fetch_or(0x20000000u); }
  void setWellKnownAddress() { environmentFlags.fetch_or(0x80000000u); }

 private:
  void setExportDebug() { environmentFlags.fetch_or(0x08000000u); }
  void setDumpData() { environmentFlags.fetch_or(0x04000000u); }
  void setJDBCMode() { modeFlags.fetch_or(0x40000000u); }
  void setRegisterWithGLB() { modeFlags.fetch_or(0x10000000u); }
  void setAgentMode() { modeFlags.fetch_or(0x08000000u); }
  void setPOP3Mode() { modeFlags.fetch_or(0x04000000u); }

  std::atomic<uint32_t> environmentFlags{0};
  std::atomic<uint32_t> modeFlags{0};
  int32_t statusTimeout = 900;
  int32_t statusCheck = 5;
  int32_t wellKnownPort = 34543;
  std::string wellKnownHostName;
  std::string jdbcDriver;
  std::string dataSourceName;
  std::string jdbcUrlPrefix;
  int32_t srvStatusTimeout = 600;
  int32_t cleanupWait = 3600;
  int32_t exportLimit = 1000;
  int32_t qalInterval = 86400;
  int32_t pop3Interval = 300;
  int32_t qalHour = 2;
  std::string qalEmailAddress;
  std::string smtpServer;
  std::string qalCustomerId;
  std::string pop3UserId;
  std::string pop3Password;
  int32_t histRetention = 24;
  char debugObject[64] = {};
};

extern QVGlobalParameters* TheGlobalParms;

// Creates TheGlobalParms once per process; the first caller's program name fixes the mode.
// Returns 0, or 3 when it could not be allocated.
int initGlobalParms(const char* programName);
// Posts termination (value 0) and deletes TheGlobalParms. A later initGlobalParms creates
// a fresh instance, so late readers never meet a null pointer after a successful init.
int termGlobalParms();

// A setting used as a count, interval or timeout: a value of 0 or less falls back to the
// default, with a trace line naming the setting.
int32_t positiveSetting(int32_t value, int32_t defaultValue, const char* settingName);

// Settings of the installation (the defaults that the environment may override).
namespace zpa_defaults {
constexpr const char* kWellKnownHostName = "localhost";
constexpr const char* kSMTPServer = "localhost";
constexpr const char* kQALEmailAddress = "qal@localhost";
constexpr const char* kDataSourceName = "ZEV Warehouse";
constexpr const char* kJDBCOracleDataSource = "localhost:1521:orcl";
constexpr const char* kJDBCWeblogicDataSource = "warehouse@localhost";
constexpr const char* kPOP3UserId = "ZEVUser";
// The installation's default account password comes from ZPA_DEFAULT_PASSWORD (or the
// file it names in ZPA_DEFAULT_PASSWORD_FILE); see defaultAccountPassword().
}  // namespace zpa_defaults

// The installation's default account password, shared by the POP3 account and the
// database login. Never traced, logged or printed.
std::string defaultAccountPassword();
