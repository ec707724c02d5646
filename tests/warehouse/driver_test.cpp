// The driver object without a database: process-wide object, wrappers on an unconnected
// slot, credentials and their secrecy, connection-level diagnostics.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/registry.h"
#include "platform/xgb/xgb.h"
#include "tests/support/capture.h"
#include "tests/support/coredump.h"
#include "tests/support/tempdir.h"
#include "warehouse/qvodbc.h"

namespace {

// An ODBC configuration with no data source at all.
class EmptyOdbcConfig {
 public:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array
  // and not a string literal. Both variables are pointed into the new, empty directory; with only
  // one of them changed, the driver manager could still find data sources configured on the
  // machine.
  EmptyOdbcConfig() {
    char tmpl[] = "/tmp/zpa-wh-unit.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
  }
  ~EmptyOdbcConfig() { removeTree(dir_); }

 private:
  std::string dir_;
};

// The credential source is a plain function and cannot carry the fixture with it, so the current
// test's map is reached through this pointer. SetUp sets it before the source is installed.
std::map<std::string, std::string>* sourceValues = nullptr;
// A name that is not in the map is reported as absent, which is different from a value found
// empty: an absent user ID leads to the default, an empty one to an error.
int mapSource(const char* name, QVSecret& value) {
  auto it = sourceValues->find(name);
  if (it == sourceValues->end()) return kCredentialAbsent;
  value.assign(it->second);
  return kCredentialFound;
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalParms(nullptr);
    sourceValues = &values;
    setCredentialSource(&mapSource);
  }
  // The map belongs to the fixture and is destroyed with it, so the source that reads it is taken
  // out first.
  void TearDown() override { setCredentialSource(nullptr); }
  std::map<std::string, std::string> values;
  QVODBC driver;
};

// Both calls may be repeated. A second initODBC succeeds and keeps the existing object, so
// pointers taken earlier remain valid, and termODBCBase returns 0 when there is nothing to delete.
// It also resets TheODBCDriver to null, which is how a later start can tell that it needs a new
// driver.
TEST(DriverObject, InitCreatesOneODBCDriverAndTermIsRepeatable) {
  EXPECT_EQ(termODBCBase(), 0);  // nothing to delete yet
  ASSERT_EQ(initODBC(), 0);
  ASSERT_NE(TheODBCDriver, nullptr);
  QVODBCBase* first = TheODBCDriver;
  EXPECT_NE(dynamic_cast<QVODBC*>(first), nullptr);
  EXPECT_EQ(dynamic_cast<QVJDBC*>(first), nullptr);
  EXPECT_EQ(initODBC(), 0);
  EXPECT_EQ(TheODBCDriver, first);
  EXPECT_EQ(first->getDbmsFlags(), 0u);
  EXPECT_STREQ(first->getQuoteString(), " ");
  EXPECT_EQ(termODBCBase(), 0);
  EXPECT_EQ(TheODBCDriver, nullptr);
  EXPECT_EQ(termODBCBase(), 0);
  // A server started again in the same process gets a driver again.
  ASSERT_EQ(initODBC(), 0);
  EXPECT_NE(TheODBCDriver, nullptr) << "no driver after a second start";
  EXPECT_EQ(termODBCBase(), 0);
}

// Code that holds the cache lock has to be able to report an error. If recording one waited for
// that same lock, this test would never reach releaseCacheLock.
TEST(DriverObject, AFailureIsRecordedWhileTheCacheLockIsHeld) {
  QVODBC driver;
  EXPECT_EQ(driver.setCacheLock(), 0);
  EXPECT_EQ(driver.fail(QVX_ODBCError, "recorded under the cache lock"), QVX_ODBCError);
  EXPECT_EQ(driver.releaseCacheLock(), 0);
  EXPECT_EQ(driver.lastCode(), QVX_ODBCError);
}

// The slot was never connected, so it has no connection handle to work with. Each wrapper has to
// notice this itself and return QVX_DatabaseCallFailed before it touches its output arguments.
TEST(UnconnectedSlot, EveryCallReports212AndCallsNothing) {
  QVODBC driver;
  QVODBCCnx cnx;
  SQLHSTMT h = nullptr;
  SQLSMALLINT n = 0;
  char buffer[16];
  SQLLEN ind = 0;
  EXPECT_EQ(driver.SQL_Prepare("SELECT 1", &h, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_ExecDirect("SELECT 1", 0, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.executeDirect("SELECT 1", &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_Execute(&cnx, &h), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_Execute(&cnx, &h, buffer), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_Fetch(&cnx, &h), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_NumResultCols(&cnx, &h, &n), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_GetData(&cnx, &h, 1, 1, buffer, sizeof buffer, &ind), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_GetTypeInfo(&h, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_Tables(nullptr, "S", &h, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.SQL_Columns("T", "S", &h, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.CommitTX(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.RollBackTX(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.AutoCommitOn(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.AutoCommitOff(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.getDatabaseInfo(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver.getTypeInfo(&cnx), QVX_DatabaseCallFailed);
  QVWhTable_List tables;
  EXPECT_EQ(driver.createWhTableList(&tables, &cnx), QVX_DatabaseCallFailed);
  EXPECT_TRUE(tables.empty());
  // The same handle variable went through the prepare, type info, tables and columns calls above,
  // so one check at the end shows that none of them stored a statement handle.
  EXPECT_EQ(h, nullptr);
  // A disconnect of a slot without handles has nothing to do.
  EXPECT_EQ(driver.disconnectDatasource(&cnx), 0);
}

// The slot is unconnected here too, yet the result is QVX_InvalidDataType and not
// QVX_DatabaseCallFailed. The type is therefore checked before the connection, and swapping the
// two checks would change the status that callers see.
TEST(UnconnectedSlot, UnknownGetDataTypeIs19WithoutACall) {
  QVODBC driver;
  QVODBCCnx cnx;
  SQLHSTMT h = nullptr;
  char buffer[4];
  SQLLEN ind = 0;
  EXPECT_EQ(driver.SQL_GetData(&cnx, &h, 1, 7, buffer, sizeof buffer, &ind), QVX_InvalidDataType);
  EXPECT_EQ(driver.SQL_BindInputParameter(&cnx, &h, 1, 6, 0, 0, buffer, 0, nullptr), QVX_InvalidDataType);
}

// Two codes are involved: connectDatasource returns QVX_DatabaseCallFailed, while the recorded
// error is QVX_ODBCError with the driver manager's own text. After the failure both handles have
// to be null again, or the second attempt would start from leftovers of the first.
TEST(ConnectFailure, ConnectionDiagnosticIsRecordedAndSlotIsCleared) {
  EmptyOdbcConfig config;
  QVODBC driver;
  driver.specifyConnectionParameters("No Such Warehouse", "zpa", "Pw-never-shown-7");
  QVODBCCnx cnx;
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.connectDatasource(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  EXPECT_EQ(cnx.getEnvironmentHandle(), nullptr);
  EXPECT_FALSE(cnx.sessionOpen());
  const char* message = nullptr;
  int code = 0;
  // Each output of getLastError is optional, and null is passed for those not wanted.
  driver.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, QVX_ODBCError);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("not found"), std::string::npos) << message;
  EXPECT_TRUE(trace.containsSubstring(
      "Attempt to connect with ODBC Datasource \"No Such Warehouse\" User \"zpa\" failed!"));
  EXPECT_FALSE(trace.containsSubstring("Pw-never-shown-7"));
  // The slot connects again later (here it fails again the same way, without leftovers).
  EXPECT_EQ(driver.connectDatasource(&cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
}

// The map is empty, so each lookup reports an absent value. The data source and user ID then take
// built-in names, the password comes from ZPA_DEFAULT_PASSWORD, and the schema name follows the
// user ID. The trace may say that the default password is in use but must not show it.
TEST_F(Credentials, AbsentValuesTakeTheConfiguredDefaults) {
  ScopedEnv pw("ZPA_DEFAULT_PASSWORD", std::string("from-the-setting"));
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.initInstance(), 0);
  EXPECT_EQ(driver.getDataSourceName(), "ZEV Warehouse");
  EXPECT_EQ(driver.getUserId(), "ZEVUser");
  EXPECT_TRUE(driver.hasPassword());
  EXPECT_EQ(driver.getSchemaName(), "ZEVUser");
  EXPECT_TRUE(trace.containsSubstring("Using Default ODBC Datasource Password"));
  EXPECT_FALSE(trace.containsSubstring("from-the-setting"));
}

TEST_F(Credentials, StoredValuesAreDecodedAndNeverTraced) {
  char* text = nullptr;
  int length = 0;
  ASSERT_EQ(CPH_Encrypt("Top-Secret-Pw", 13, &text, &length), 0);
  values["ODBCDATASOURCE"] = "Warehouse A";
  values["ODBCUSERID"] = "whuser";
  // The encoded text is copied by its length, since CPH_Encrypt returns a pointer and a length.
  values["ODBCPASSWORD"] = std::string(text, length);
  free(text);
  TraceCapture trace("0xFF");
  // The test keeps its own reference to the sink, so that it can read the events after the calls.
  // Trace and sink have to be in place before the credentials are read, or output from that step
  // would go unchecked.
  auto sink = std::make_shared<MemoryEventSink>();
  initEventLog();
  TheEventLog->setSinks({sink});
  EXPECT_EQ(driver.getDefaultParameters(), 0);
  EXPECT_EQ(driver.getDataSourceName(), "Warehouse A");
  EXPECT_EQ(driver.getUserId(), "whuser");
  EXPECT_TRUE(driver.hasPassword());
  // A connection attempt (no such data source here) reports the failure without the secret.
  EmptyOdbcConfig config;
  QVODBCCnx cnx;
  EXPECT_EQ(driver.connectDatasource(&cnx), QVX_DatabaseCallFailed);
  for (const auto& line : trace.lines()) EXPECT_EQ(line.find("Top-Secret-Pw"), std::string::npos) << line;
  // Without this check the loop below would pass on an empty event list and prove nothing.
  EXPECT_FALSE(sink->events().empty());
  for (const auto& e : sink->events())
    for (const auto& s : e.strings) EXPECT_EQ(s.find("Top-Secret-Pw"), std::string::npos) << s;
  termEventLog();
}

// Each case uses a fresh driver, so parameters accepted or errors recorded by one case cannot show
// up in the next. The decode status becomes part of the message: 2 is what CPH_Decrypt returns for
// malformed text.
TEST_F(Credentials, EmptyUserIdOrUndecodableValueIs98) {
  values["ODBCUSERID"] = "";
  EXPECT_EQ(driver.getDefaultParameters(), QVX_RegistryCredentialError);
  const char* message = nullptr;
  driver.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_STREQ(message, "Userid in the registry is empty.");

  QVODBC second;
  values["ODBCUSERID"] = "{xgb1}not base64!";
  EXPECT_EQ(second.getDefaultParameters(), QVX_RegistryCredentialError);
  second.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_STREQ(message, "Userid decode failed. status = 2.  ");

  QVODBC third;
  values["ODBCUSERID"] = "whuser";
  values["ODBCPASSWORD"] = "{xgb1}@@@@";
  EXPECT_EQ(third.getDefaultParameters(), QVX_RegistryCredentialError);
  // A password that cannot be decoded leaves the driver with none at all, not with the encoded
  // text in its place.
  EXPECT_FALSE(third.hasPassword());
}

// The process-wide password and a slot's own live in memory left out of core dumps.
class CredentialProbe : public QVODBC {
 public:
  using QVODBC::credentialsFor;
};

// Null selects the process-wide credentials, and a slot's own password takes precedence over them.
// The memory check is made on the resolved copies as well as on the slot's stored password,
// because one unprotected copy would be enough to put the password into a core dump.
TEST(CredentialMemory, PasswordsAreKeptAsSecrets) {
  CredentialProbe driver;
  driver.specifyConnectionParameters("DSN", "user", "Hm4-process");
  QVODBCCnx slot;
  slot.setRequestedCredentials(nullptr, nullptr, "Hm4-slot");
  EXPECT_TRUE(leftOutOfCoreDumps(slot.requestedPassword().c_str()));
  auto processWide = driver.credentialsFor(nullptr);
  EXPECT_EQ(processWide.password.view(), "Hm4-process");
  EXPECT_TRUE(leftOutOfCoreDumps(processWide.password.c_str()));
  auto forSlot = driver.credentialsFor(&slot);
  EXPECT_EQ(forSlot.password.view(), "Hm4-slot");
  EXPECT_TRUE(leftOutOfCoreDumps(forSlot.password.c_str()));
}

// Neither data source exists, so both connects fail, and the failure message in the trace shows
// which names each slot used. The driver's own parameters have to be unchanged afterwards, or one
// client's login would carry over to other slots.
TEST_F(Credentials, SlotCredentialsApplyToThatSlotOnly) {
  driver.specifyConnectionParameters("Process DSN", "procuser", "procpw");
  EmptyOdbcConfig config;
  QVODBCCnx clientSlot, otherSlot;
  clientSlot.setRequestedCredentials("Client DSN", "client", "clientpw");
  TraceCapture trace("0xFF");
  driver.connectDatasource(&clientSlot);
  driver.connectDatasource(&otherSlot);
  EXPECT_TRUE(trace.containsSubstring("ODBC Datasource \"Client DSN\" User \"client\" failed!"));
  EXPECT_TRUE(trace.containsSubstring("ODBC Datasource \"Process DSN\" User \"procuser\" failed!"));
  EXPECT_EQ(driver.getDataSourceName(), "Process DSN");
  EXPECT_EQ(driver.getUserId(), "procuser");
  EXPECT_FALSE(trace.containsSubstring("clientpw"));
  EXPECT_FALSE(trace.containsSubstring("procpw"));
}

}  // namespace

namespace {

// The installation's credentials in the registry stand-in's store.
class RegistryCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalParms(nullptr);
    char tmpl[] = "/tmp/zpa-wh-reg.XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = dir_ + "/registry.conf";
    // The variable has to be set before the key is opened, since it decides which file the
    // registry calls use. The key is a local object and is closed when SetUp ends, before a test
    // reads the values.
    env_ = std::make_unique<ScopedEnv>("ZPA_REGISTRY_FILE", store_);
    Registry key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment", REGISTRY_CREATE,
                 nullptr);
    ASSERT_TRUE(key.isOpen());
    char* text = nullptr;
    int length = 0;
    ASSERT_EQ(CPH_Encrypt("Reg-Secret-99", 13, &text, &length), 0);
    ASSERT_EQ(key.setValue("ODBCPASSWORD", text, static_cast<uint32_t>(length)), 0);
    free(text);
    // Lengths are given without the terminating null: 7 for "reguser" and 12 in the next call for
    // "Registry DSN".
    ASSERT_EQ(key.setValue("ODBCUSERID", "reguser", 7), 0);
    ASSERT_EQ(key.setValue("ODBCDATASOURCE", "Registry DSN", 12), 0);
  }
  void TearDown() override {
    // The variable is restored before the directory goes, so it does not go on naming a deleted
    // file.
    env_.reset();
    EXPECT_TRUE(removeTree(dir_)) << dir_;
  }
  std::string dir_, store_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RegistryCredentials, ValuesComeFromTheStoreAndTheSecretStaysHidden) {
  TraceCapture trace("0xFF");
  auto sink = std::make_shared<MemoryEventSink>();
  initEventLog();
  TheEventLog->setSinks({sink});
  QVODBC driver;
  EXPECT_EQ(driver.getDefaultParameters(), 0);
  EXPECT_EQ(driver.getDataSourceName(), "Registry DSN");
  EXPECT_EQ(driver.getUserId(), "reguser");
  EXPECT_TRUE(driver.hasPassword());
  EXPECT_TRUE(trace.containsSubstring("ODBC Datasource Password Obtained from Registry"));
  for (const auto& l : trace.lines()) EXPECT_EQ(l.find("Reg-Secret-99"), std::string::npos) << l;
  for (const auto& e : sink->events())
    for (const auto& s : e.strings) EXPECT_EQ(s.find("Reg-Secret-99"), std::string::npos) << s;
  termEventLog();
}

// A password is taken only from a store that no one but its owner may read or change.
TEST_F(RegistryCredentials, APasswordInAStoreOthersMayReadIsRefused) {
  // One read or write bit for group or others is enough for a refusal: 0640 and 0620 both fail.
  // The owner's bits do not matter, so 0400 and 0700 are accepted.
  const struct {
    mode_t mode;
    bool used;
  } cases[] = {
      {0600, true},  {0400, true},  {0644, false}, {0604, false}, {0640, false},
      {0660, false}, {0606, false}, {0620, false}, {0602, false}, {0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.mode);
    ASSERT_EQ(chmod(store_.c_str(), c.mode), 0);
    QVODBC driver;
    EXPECT_EQ(driver.getDefaultParameters(), c.used ? 0 : QVX_RegistryCredentialError);
    EXPECT_EQ(driver.hasPassword(), c.used);
    // The user ID is still taken from the store in the refused cases, so the refusal concerns the
    // password alone.
    EXPECT_EQ(driver.getUserId(), "reguser");
  }
}

// A store that does not exist is a normal state and gives the defaults with status 0, unlike one
// whose permissions are too wide. Reading must not create the file.
TEST_F(RegistryCredentials, AMissingStoreMeansTheDefaults) {
  ScopedEnv other("ZPA_REGISTRY_FILE", dir_ + "/absent.conf");
  ScopedEnv pw("ZPA_DEFAULT_PASSWORD", std::string(""));
  QVODBC driver;
  EXPECT_EQ(driver.getDefaultParameters(), 0);
  EXPECT_EQ(driver.getDataSourceName(), "ZEV Warehouse");
  EXPECT_EQ(driver.getUserId(), "ZEVUser");
  struct stat st;
  EXPECT_NE(stat((dir_ + "/absent.conf").c_str(), &st), 0);  // reading created nothing
}

}  // namespace

namespace {

TEST(DriverObject, JdbcModeCreatesAJdbcDriverThatBehavesAsODBC) {
  // Global parameters left by an earlier test would not be in JDBC mode, so they are dropped
  // before the program name "ZPAXPRTJ" selects it.
  termGlobalParms();
  ASSERT_EQ(initGlobalParms("ZPAXPRTJ"), 0);
  ASSERT_TRUE(TheGlobalParms->isJDBCMode());
  ASSERT_EQ(initODBCBaseOnce(), 0);
  EXPECT_NE(dynamic_cast<QVJDBC*>(TheODBCDriver), nullptr);
  QVODBCCnx cnx;
  EXPECT_EQ(TheODBCDriver->executeDirect("SELECT 1", &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(termODBCBase(), 0);
  // Ends JDBC mode, so that a test run later in this process does not get a QVJDBC where it
  // expects the ODBC driver.
  termGlobalParms();
}

}  // namespace
