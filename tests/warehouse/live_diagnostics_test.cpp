// Diagnostics on live databases: "already exists" conditions keep the connection; any
// other error takes the fatal path (rollback, autocommit on, disconnect: 212) once.
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "tests/warehouse/support/livefixture.h"

namespace {

class Diagnostics : public LiveWarehouse {
 protected:
  void SetUp() override {
    LiveWarehouse::SetUp();
    if (HasFatalFailure()) return;
    connect();
  }
  // A trivial query on the slot works.
  bool usable() { return cnx.getConnectionHandle() && driver->executeDirect("SELECT 1", &cnx) == 0; }
  size_t countLines(const TraceCapture& trace, const std::string& text) {
    size_t n = 0;
    for (const auto& l : trace.lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

TEST_P(Diagnostics, ExistingObjectsAreClassifiedAndTheConnectionStaysUsable) {
  ASSERT_EQ(driver->executeDirect("CREATE TABLE DIAG_T (A INT, B CHAR(8))", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("CREATE UNIQUE INDEX DIAG_IDX ON DIAG_T(A)", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("INSERT INTO DIAG_T (A, B) VALUES (1, 'x')", &cnx), 0);
  struct Case {
    const char* statement;
    int expected;
  } cases[] = {
      {"CREATE TABLE DIAG_T (A INT)", QVX_TableExists},
      {"ALTER TABLE DIAG_T ADD B CHAR(8)", QVX_ColumnExists},
      {"CREATE INDEX DIAG_IDX ON DIAG_T(B)", QVX_IndexExists},
      {"INSERT INTO DIAG_T (A, B) VALUES (1, 'y')", QVX_RowExists},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver->executeDirect(c.statement, &cnx), c.expected) << c.statement;
    EXPECT_TRUE(usable()) << "after " << c.statement;
  }
  // Inside a transaction too: the condition leaves the transaction running.
  ASSERT_EQ(driver->AutoCommitOff(&cnx), 0);
  EXPECT_EQ(driver->executeDirect("INSERT INTO DIAG_T (A, B) VALUES (2, 'z')", &cnx), 0);
  EXPECT_EQ(driver->executeDirect("INSERT INTO DIAG_T (A, B) VALUES (1, 'y')", &cnx), QVX_RowExists);
  EXPECT_EQ(driver->CommitTX(&cnx), 0);
  ASSERT_EQ(driver->AutoCommitOn(&cnx), 0);
  EXPECT_EQ(wh->cli("SELECT count(*) FROM DIAG_T"), "2\n");
}

// A statement naming a table or column the database does not have (another program
// dropped it) gives 202 with its diagnostic recorded; the connection, the transaction and
// the statement stay, so the caller can learn the table as it is and go on.
TEST_P(Diagnostics, AMissingTableOrColumnIsReportedAndTheConnectionStaysUsable) {
  ASSERT_EQ(driver->executeDirect("CREATE TABLE DIAG_G (A INT)", &cnx), 0);
  ASSERT_EQ(driver->AutoCommitOff(&cnx), 0);
  ASSERT_EQ(driver->executeDirect("INSERT INTO DIAG_G (A) VALUES (3)", &cnx), 0);
  for (const char* sql : {"INSERT INTO DIAG_GONE (A) VALUES (1)",
                          "INSERT INTO DIAG_G (A, GONE) VALUES (1, 2)", "ALTER TABLE DIAG_GONE ADD B INT"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(driver->executeDirect(sql, &cnx), QVX_ColumnNotCached);
    EXPECT_TRUE(usable());
    EXPECT_NE(lastErrorMessage(), "");
    // Prepared: the handle stays the caller's to free.
    SQLHSTMT h = nullptr;
    int status = driver->SQL_Prepare(sql, &h, &cnx);
    if (status == 0) status = driver->SQL_Execute(&cnx, &h);
    EXPECT_EQ(status, QVX_ColumnNotCached);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(driver->SQL_FreeStmt(&h), 0);
  }
  EXPECT_EQ(driver->CommitTX(&cnx), 0);
  ASSERT_EQ(driver->AutoCommitOn(&cnx), 0);
  EXPECT_EQ(wh->cli("SELECT A FROM DIAG_G"), "3\n");
}

TEST_P(Diagnostics, SyntaxErrorRollsBackAndDisconnectsOnce) {
  ASSERT_EQ(driver->executeDirect("CREATE TABLE DIAG_R (A INT)", &cnx), 0);
  ASSERT_EQ(driver->AutoCommitOff(&cnx), 0);
  ASSERT_EQ(driver->executeDirect("INSERT INTO DIAG_R (A) VALUES (7)", &cnx), 0);
  if (isPG()) {
    EXPECT_EQ(wh->serverSessions(), 1);
  }
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver->executeDirect("CREAT TABLE oops", &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  EXPECT_EQ(cnx.getEnvironmentHandle(), nullptr);
  // The connection was ended, not merely forgotten: the server session is gone.
  if (isPG()) {
    EXPECT_TRUE(wh->awaitServerSessions(0)) << wh->serverSessions();
  }
  EXPECT_FALSE(cnx.inCleanup());
  EXPECT_EQ(countLines(trace, "Error executing SQLExecDirect"), 1u);
  EXPECT_EQ(countLines(trace, "clean-up of a failed connection"), 0u);  // rollback and autocommit worked
  int code = 0;
  driver->getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(code, QVX_ODBCError);
  EXPECT_NE(lastErrorMessage().find("syntax error"), std::string::npos) << lastErrorMessage();
  // The uncommitted row was rolled back.
  EXPECT_EQ(wh->cli("SELECT count(*) FROM DIAG_R"), "0\n");
  // Statements on the disconnected slot report 212 and touch nothing.
  SQLHSTMT h = nullptr;
  EXPECT_EQ(driver->SQL_Prepare("SELECT 1", &h, &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver->disconnectDatasource(&cnx), 0);
  // The next session connects the slot again.
  ASSERT_EQ(driver->connectDatasource(&cnx), 0);
  EXPECT_TRUE(usable());
  if (isPG()) {
    EXPECT_EQ(wh->serverSessions(), 1);
  }
}

TEST_P(Diagnostics, PreparedStatementFailureThroughTheMessageVariantKeepsTheConnection) {
  ASSERT_EQ(driver->executeDirect("CREATE TABLE DIAG_M (A INT NOT NULL)", &cnx), 0);
  SQLHSTMT h = nullptr;
  ASSERT_EQ(driver->SQL_Prepare("INSERT INTO DIAG_M (A) VALUES (?)", &h, &cnx), 0);
  SQLINTEGER value = 0;
  SQLLEN indicator = SQL_NULL_DATA;
  ASSERT_EQ(driver->SQL_BindInputParameter(&cnx, &h, 1, 2, 0, 0, &value, 0, &indicator), 0);
  char message[kODBCMessageSize] = {};
  EXPECT_EQ(driver->SQL_Execute(&cnx, &h, message), QVX_ODBCError);  // recorded; the caller decides
  EXPECT_NE(std::string(message), "");
  EXPECT_NE(h, nullptr);
  indicator = 0;
  value = 5;
  EXPECT_EQ(driver->SQL_Execute(&cnx, &h, message), 0);
  EXPECT_EQ(driver->SQL_FreeStmt(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(wh->cli("SELECT A FROM DIAG_M"), "5\n");
}

TEST_P(Diagnostics, TypeInfoFillsTheTypeSlots) {
  ASSERT_EQ(driver->getTypeInfo(&cnx), 0);
  for (int slot : {QVSQL::kChar, QVSQL::kInteger, QVSQL::kShort, QVSQL::kDouble, QVSQL::kVarchar,
                   QVSQL::kLongVarchar, QVSQL::kNumeric, QVSQL::kDecimal, QVSQL::kNationalChar,
                   QVSQL::kNationalVarchar, QVSQL::kNationalLongVarchar})
    EXPECT_NE(driver->getTypeName(slot), nullptr) << "slot " << slot;
  EXPECT_GE(driver->limits().maxCharLen, 1);
  EXPECT_GE(driver->limits().maxVarcharLen, 255);
  if (isPG()) {
    EXPECT_STREQ(driver->getTypeName(QVSQL::kInteger), "int4");
    EXPECT_STREQ(driver->getTypeName(QVSQL::kNumeric), "numeric");
    EXPECT_STREQ(driver->getTypeName(QVSQL::kLongVarchar), "text");
    EXPECT_EQ(driver->limits().maxNumericPrecision, 28);
  } else {
    EXPECT_STREQ(driver->getTypeName(QVSQL::kNumeric), "NUMERIC");
    EXPECT_EQ(driver->limits().maxNumericPrecision, 38);
    EXPECT_GT(driver->limits().maxLongVarcharLen, 32767);  // 65536: kept, not wrapped
  }
}

TEST_P(Diagnostics, SlotRemembersItsIdentityAndCurrentSchema) {
  EXPECT_EQ(cnx.connectedIdentity().dataSource, wh->dataSource());
  EXPECT_EQ(cnx.connectedIdentity().userId, wh->userId());
  EXPECT_EQ(cnx.dbmsKind(), isPG() ? DbmsKind::PostgreSQL : DbmsKind::SQLite);
  EXPECT_EQ(cnx.currentSchema(), wh->schema());
  driver->setSchemaName(nullptr, &cnx);
  EXPECT_EQ(driver->getSchemaName(), wh->schema());
}

INSTANTIATE_LIVE(Diagnostics);

TEST(DiagnosticsPostgreSQL, KilledBackendGives212AndTheNextSessionReconnects) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  QVODBC driver;
  QVODBCCnx cnx;
  ASSERT_EQ(driver.initInstance(), 0);
  ASSERT_EQ(driver.connectDatasource(&cnx), 0);
  ASSERT_EQ(driver.getDatabaseInfo(&cnx), 0);
  TraceCapture trace("0xFF");
  auto running =
      startThread([&] { return driver.executeDirect("SELECT pg_sleep(60) AS zpa_kill_me", &cnx); });
  // A second connection ends the backend while the statement runs: this warehouse's
  // backend only, since the same case may run at once in another process (the whole run).
  const std::string kill =
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE query LIKE 'SELECT pg_sleep(60) AS zpa_kill_me%' AND pid <> pg_backend_pid() "
      "AND application_name = '" +
      wh.schema() + "'";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string killed;
  while (std::chrono::steady_clock::now() < deadline) {
    killed = wh.cli(kill);
    if (killed == "1\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(killed, "1\n");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(running.get(), QVX_DatabaseCallFailed);
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  EXPECT_EQ(cnx.getEnvironmentHandle(), nullptr);
  EXPECT_FALSE(cnx.inCleanup());
  size_t fatal = 0;
  for (const auto& l : trace.lines())
    if (l.find("Error executing SQLExecDirect") != std::string::npos) ++fatal;
  EXPECT_EQ(fatal, 1u);
  ASSERT_EQ(driver.connectDatasource(&cnx), 0);
  EXPECT_EQ(driver.executeDirect("SELECT 1", &cnx), 0);
  EXPECT_TRUE(wh.awaitServerSessions(1)) << wh.serverSessions();  // nothing left of the old one
  EXPECT_EQ(driver.disconnectDatasource(&cnx), QVX_DatabaseCallFailed);
  EXPECT_TRUE(wh.awaitServerSessions(0)) << wh.serverSessions();
}

// A server notice comes back as SQL_SUCCESS_WITH_INFO: a success whose text is traced,
// with the connection's password masked wherever a message repeats it.
TEST(DiagnosticsPostgreSQL, InformationIsTracedAsSuccessWithoutTheSecret) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  ASSERT_FALSE(wh.password().empty());
  QVODBC driver;
  QVODBCCnx cnx;
  ASSERT_EQ(driver.initInstance(), 0);
  ASSERT_EQ(driver.connectDatasource(&cnx), 0);
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.executeDirect(
                ("DO $$BEGIN RAISE NOTICE 'zpa-notice <%>', '" + wh.password() + "'; END$$").c_str(), &cnx),
            0);
  // (The statement text itself carries the value here; the notice's trace must not.)
  EXPECT_TRUE(trace.containsSubstring("zpa-notice <****>"));
  for (const auto& l : trace.lines()) {
    if (l.find("returned information") != std::string::npos) {
      EXPECT_EQ(l.find(wh.password()), std::string::npos) << l;
    }
  }
  EXPECT_NE(cnx.getConnectionHandle(), nullptr);
  driver.disconnectDatasource(&cnx);
}

TEST(DiagnosticsPostgreSQL, WrongPasswordIsVisibleInTheErrorButNotTheSecret) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  QVODBC driver;
  unsetenv("PGPASSFILE");  // no fallback: the given password is the only one
  driver.specifyConnectionParameters(wh.dataSource().c_str(), wh.userId().c_str(), "Wrong-Pw-1234");
  QVODBCCnx cnx;
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.connectDatasource(&cnx), QVX_DatabaseCallFailed);
  const char* message = nullptr;
  driver.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("password authentication failed"), std::string::npos) << message;
  for (const auto& l : trace.lines()) EXPECT_EQ(l.find("Wrong-Pw-1234"), std::string::npos) << l;
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
}

}  // namespace

namespace {

// A driver whose autocommit switch fails on a broken connection and reports through the
// diagnostics routine, as the real one does: the clean-up must not start again.
class FailingAutocommitDriver : public QVODBC {
 public:
  int AutoCommitOn(QVODBCCnx* cnx) override {
    ++calls;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "AutoCommitOn", "SQLSetConnectAttr");
  }
  int calls = 0;
};

class FatalPath : public LiveWarehouse {};

TEST_P(FatalPath, AFailureInsideTheCleanUpDoesNotReenterIt) {
  FailingAutocommitDriver failing;
  ASSERT_EQ(failing.initInstance(), 0);
  ASSERT_EQ(failing.connectDatasource(&cnx), 0);
  TraceCapture trace("0xFF");
  EXPECT_EQ(failing.executeDirect("SELEC nothing", &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(failing.calls, 1);
  EXPECT_TRUE(trace.containsSubstring("Error during the clean-up of a failed connection"));
  EXPECT_FALSE(cnx.inCleanup());
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  EXPECT_EQ(cnx.getEnvironmentHandle(), nullptr);
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_TRUE(wh->awaitServerSessions(0)) << wh->serverSessions();
  }
  // The slot works again after reconnecting.
  ASSERT_EQ(failing.connectDatasource(&cnx), 0);
  EXPECT_EQ(failing.executeDirect("SELECT 1", &cnx), 0);
  failing.disconnectDatasource(&cnx);
}

INSTANTIATE_LIVE(FatalPath);

}  // namespace
