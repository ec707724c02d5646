// Schema bootstrap against an empty SQLite file and an empty PostgreSQL schema.
#include "tests/support/capture.h"
#include "tests/warehouse/support/livefixture.h"

namespace {

// Starts the driver on a fresh warehouse and checks the result from two sides: the catalogue as
// wh->cli reads it, and the DDL texts that a StatementRecorder collected. The parameterized tests
// cover first, repeated and partly prepared starts, with isPG() choosing what differs between the
// backends. The plain tests at the end build their own TestWarehouse for cases tied to one
// backend. A successful InitializeDatabase leaves its slot connected, so a test must disconnect
// it, directly or through start().
class Bootstrap : public LiveWarehouse {
 protected:
  // The names come back sorted, one per line, so a single string comparison catches a missing
  // table as well as an extra one.
  std::string tables() const {
    return isPG() ? wh->cli("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() ORDER BY 1")
                  : wh->cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1");
  }
  // Each line pairs an index with its table, such as "whid_idx warehouseid" on PostgreSQL, so an
  // index created on the wrong table fails the comparison too.
  std::string indexes() const {
    return isPG()
               ? wh->cli(
                     "SELECT indexname || ' ' || tablename FROM pg_indexes WHERE schemaname = "
                     "current_schema() ORDER BY 1")
               : wh->cli("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY 1");
  }
  // Performs one complete start and returns its status. The slot is local, so its connection must
  // be released here; after a failed start the handle may be null and there is nothing to
  // disconnect.
  int start() {
    QVODBCCnx slot;
    int status = driver->InitializeDatabase(&slot);
    if (slot.getConnectionHandle()) driver->disconnectDatasource(&slot);
    return status;
  }
};

TEST_P(Bootstrap, FirstStartCreatesBothStatusTablesWithTheirIndexes) {
  StatementRecorder recorder;
  QVODBCCnx slot;
  ASSERT_EQ(driver->InitializeDatabase(&slot), 0) << lastErrorMessage();
  EXPECT_NE(slot.getConnectionHandle(), nullptr);  // stays connected for the pool
  // stored() gives the spelling the backend keeps: PostgreSQL folds unquoted names to lower case.
  // WAREHOUSEID sorts before WAREHOUSELOG, hence this order.
  EXPECT_EQ(tables(), stored("WAREHOUSEID") + "\n" + stored("WAREHOUSELOG") + "\n");
  EXPECT_EQ(indexes(), stored("WHID_IDX") + " " + stored("WAREHOUSEID") + "\n" + stored("WHLOG_IDX1") + " " +
                           stored("WAREHOUSELOG") + "\n" + stored("WHLOG_IDX2") + " " +
                           stored("WAREHOUSELOG") + "\n" + stored("WHLOG_IDX3") + " " +
                           stored("WAREHOUSELOG") + "\n");
  if (isPG()) {
    EXPECT_EQ(wh->cli("SELECT table_name || ' ' || privilege_type FROM information_schema.role_table_grants "
                      "WHERE table_schema = current_schema() AND grantee = 'PUBLIC' ORDER BY 1"),
              "warehouseid SELECT\nwarehouselog SELECT\n");
    // Checks the width through the server's catalogue, so a column created with another type or
    // length fails even though the table exists.
    EXPECT_EQ(wh->cli("SELECT data_type || ' ' || character_maximum_length FROM information_schema.columns "
                      "WHERE table_schema = current_schema() AND table_name = 'warehouselog' AND column_name "
                      "= 'errormsg'"),
              "character 254\n");
  }
  // Two CREATE TABLE and four CREATE INDEX statements make 6; PostgreSQL adds one GRANT for each
  // table, which makes 8.
  const size_t expectedDdl = isPG() ? 8 : 6;  // SQLite has no GRANT
  EXPECT_EQ(recorder.ddl().size(), expectedDdl);
  // The start itself must have filled the cache with the tables it just created; nothing here
  // loads it separately.
  QVWhTable_List* cache = driver->getWhTableList();
  ASSERT_NE(cache, nullptr);
  EXPECT_NE(cache->queryTable(stored("WAREHOUSELOG").c_str()), nullptr);
  EXPECT_NE(cache->queryTable(stored("WAREHOUSEID").c_str()), nullptr);
  // The database is described for the builder.
  EXPECT_STREQ(driver->getQuoteString(), "\"");
  EXPECT_EQ(driver->dialect().kind, isPG() ? DbmsKind::PostgreSQL : DbmsKind::SQLite);
  driver->disconnectDatasource(&slot);
}

TEST_P(Bootstrap, SecondStartCreatesNothingAndReturnsZero) {
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  // A new process: a new driver object on the same warehouse.
  driver = std::make_unique<QVODBC>();
  // Created only after the first start, so that start's DDL cannot be counted against the second.
  StatementRecorder recorder;
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(recorder.ddl().empty()) << recorder.ddl().front();
  // This driver created nothing, so what its cache knows about the table has to come from the
  // existing database.
  QVWhTable_List* cache = driver->getWhTableList();
  ASSERT_NE(cache, nullptr);
  QVWhTable* log = cache->queryTable(stored("WAREHOUSELOG").c_str());
  ASSERT_NE(log, nullptr);
  ASSERT_NE(log->getWhColumnList(), nullptr);
  QVWhColumn* object = log->getWhColumnList()->queryColumn(stored("OBJECT").c_str());
  ASSERT_NE(object, nullptr);
  // Asks for the type class rather than one SQL type code, because the same check runs on both
  // backends.
  EXPECT_TRUE(isCharacterType(driver->dialect(), object->getSqlType())) << object->getSqlType();
  EXPECT_EQ(object->getLength(), 64);
}

TEST_P(Bootstrap, OnlyTheMissingStatusTableIsCreated) {
  // rfind with position 0 matches only at the start of the output, so npos means that it does not
  // begin with "ERROR".
  ASSERT_EQ(
      wh->cli("CREATE TABLE WAREHOUSELOG (ORIGINNODE CHAR(32), OBJECT CHAR(64), STARTQUEUE CHAR(16), "
              "ENDQUEUE CHAR(16), STARTEXPORT CHAR(16), EXPORTTIME CHAR(16), ROWSINSERTED INT, "
              "ROWSRECEIVED INT, ROWSSKIPPED INT, STARTTIME CHAR(16), ENDTIME CHAR(16), ERRORMSG CHAR(254) )")
          .rfind("ERROR", 0),
      std::string::npos);
  for (const char* index : {"CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)",
                            "CREATE INDEX WHLOG_IDX2 ON WAREHOUSELOG(EXPORTTIME)",
                            "CREATE INDEX WHLOG_IDX3 ON WAREHOUSELOG(OBJECT)"})
    ASSERT_EQ(wh->cli(index), "");
  // With the grant in place WAREHOUSELOG is complete. Without it the start would issue the grant
  // itself, and the check that each statement names WAREHOUSEID would fail.
  if (isPG()) {
    ASSERT_EQ(wh->cli("GRANT SELECT ON WAREHOUSELOG TO PUBLIC"), "");
  }
  StatementRecorder recorder;
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  std::vector<std::string> ddl = recorder.ddl();
  // An empty list would pass the loop below without checking anything.
  ASSERT_FALSE(ddl.empty());
  for (const auto& text : ddl) EXPECT_NE(text.find("WAREHOUSEID"), std::string::npos) << text;
  // The table and its index make 2 statements; PostgreSQL's GRANT is the third.
  EXPECT_EQ(ddl.size(), isPG() ? 3u : 2u);
  EXPECT_EQ(tables(), stored("WAREHOUSEID") + "\n" + stored("WAREHOUSELOG") + "\n");
}

TEST_P(Bootstrap, MissingIndexesOfAnExistingStatusTableAreCreated) {
  // A start that stopped after creating WAREHOUSELOG left it without its indexes.
  ASSERT_EQ(wh->cli("CREATE TABLE WAREHOUSELOG (ORIGINNODE CHAR(32), OBJECT CHAR(64), EXPORTTIME CHAR(16))"),
            "");
  ASSERT_EQ(wh->cli("CREATE TABLE WAREHOUSEID (RECTYPE CHAR(3) NOT NULL, TABLENAME CHAR(20) NOT NULL, "
                    "COLUMNNAME CHAR(20) NOT NULL)"),
            "");
  // One of the three log indexes exists beforehand, so the repair has to decide index by index:
  // only WHLOG_IDX1 and WHLOG_IDX3 may be created.
  ASSERT_EQ(wh->cli("CREATE INDEX WHLOG_IDX2 ON WAREHOUSELOG(EXPORTTIME)"), "");
  ASSERT_EQ(wh->cli("CREATE UNIQUE INDEX WHID_IDX ON WAREHOUSEID(RECTYPE, TABLENAME,COLUMNNAME)"), "");
  StatementRecorder recorder;
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  // The grants of the tables were never run either (PostgreSQL has them).
  std::vector<std::string> expected = {"CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)",
                                       "CREATE INDEX WHLOG_IDX3 ON WAREHOUSELOG(OBJECT)"};
  if (isPG()) {
    // The order matters because whole vectors are compared: index statements first, then the
    // grants, WAREHOUSELOG before WAREHOUSEID.
    expected.insert(expected.end(),
                    {"GRANT SELECT ON WAREHOUSELOG TO PUBLIC", "GRANT SELECT ON WAREHOUSEID TO PUBLIC"});
  }
  EXPECT_EQ(recorder.ddl(), expected);
  if (isPG()) {
    EXPECT_EQ(wh->cli("SELECT table_name || ' ' || privilege_type FROM information_schema.role_table_grants "
                      "WHERE table_schema = current_schema() AND grantee = 'PUBLIC' ORDER BY 1"),
              "warehouseid SELECT\nwarehouselog SELECT\n");
  }
  // Repaired once: the next start finds everything in place.
  driver = std::make_unique<QVODBC>();
  // Drops the repair's statements, so the check below sees only the DDL of the next start.
  recorder.clear();
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  EXPECT_TRUE(recorder.ddl().empty()) << recorder.ddl().front();
  EXPECT_EQ(indexes(), stored("WHID_IDX") + " " + stored("WAREHOUSEID") + "\n" + stored("WHLOG_IDX1") + " " +
                           stored("WAREHOUSELOG") + "\n" + stored("WHLOG_IDX2") + " " +
                           stored("WAREHOUSELOG") + "\n" + stored("WHLOG_IDX3") + " " +
                           stored("WAREHOUSELOG") + "\n");
}

TEST_P(Bootstrap, ASecretNeverReachesTraceOrEventLog) {
  // Capturing begins before the first connect, so the lines written while the credentials are in
  // use are searched as well.
  TraceCapture trace("0xFF");
  auto sink = std::make_shared<MemoryEventSink>();
  initEventLog();
  // Replaces the sinks with one in memory, whose events the test can read back. TheEventLog is
  // dereferenced here, so initEventLog() has to come first.
  TheEventLog->setSinks({sink});
  ASSERT_EQ(start(), 0) << lastErrorMessage();
  // A failing connection attempt as well (wrong data source).
  QVODBCCnx slot;
  slot.setRequestedCredentials("No Such DSN", nullptr, nullptr);
  EXPECT_EQ(driver->connectDatasource(&slot), QVX_DatabaseCallFailed);
  // An empty password would be found at position 0 of every line and fail each check, so the
  // search runs only when there is one.
  if (!wh->password().empty()) {
    for (const auto& line : trace.lines()) EXPECT_EQ(line.find(wh->password()), std::string::npos) << line;
    for (const auto& e : sink->events())
      for (const auto& s : e.strings) EXPECT_EQ(s.find(wh->password()), std::string::npos) << s;
  }
  // Shows that events were recorded at all; with none, the search above would prove nothing.
  EXPECT_FALSE(sink->events().empty());
  termEventLog();
}

INSTANTIATE_LIVE(Bootstrap);

// After a start that met an existing table its indexes are still created: SQLite finds a
// lower-case table under another spelling than the cache asks for.
TEST(BootstrapSQLite, IndexesAreCreatedWhenTheTableExistedAlready) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::SQLite);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  // The table has just the three columns that the WHLOG indexes use, so each missing index can be
  // created on it.
  ASSERT_EQ(wh.cli("CREATE TABLE warehouselog (ORIGINNODE CHAR(32), OBJECT CHAR(64), EXPORTTIME CHAR(16))"),
            "");
  QVODBC driver;
  QVODBCCnx slot;
  ASSERT_EQ(driver.InitializeDatabase(&slot), 0);
  // The LIKE pattern leaves out WHID_IDX, which belongs to the other status table.
  EXPECT_EQ(wh.cli("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'WHLOG%' ORDER BY 1"),
            "WHLOG_IDX1\nWHLOG_IDX2\nWHLOG_IDX3\n");
  driver.disconnectDatasource(&slot);
}

// A PostgreSQL database that does not store UTF-8 is refused (201), and the slot is
// disconnected for the retry.
TEST(BootstrapPostgreSQL, NonUtf8DatabaseGives201) {
  initGlobalParms(nullptr);
  std::map<std::string, std::string> state;
  ASSERT_TRUE(loadTestDbState(state));
  TestWarehouse wh(Backend::PostgreSQL, "ZEV Warehouse", state["PGDATABASE_ASCII"]);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  QVODBC driver;
  QVODBCCnx slot;
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.InitializeDatabase(&slot), QVX_NotUTF8Database);
  EXPECT_EQ(slot.getConnectionHandle(), nullptr);
  // A null handle shows only the client's side; this waits until the server counts no session
  // either.
  EXPECT_TRUE(wh.awaitServerSessions(0)) << wh.serverSessions();  // really disconnected
  EXPECT_EQ(driver.getWhTableList(), nullptr);
  EXPECT_TRUE(
      trace.containsSubstring("Database server encoding is not UTF8.You need to create a UTF8 database."));
  // The refusal has to come before any DDL, so the schema is still empty.
  EXPECT_EQ(wh.cli("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "0\n");
}

// A role that may not create in its schema: the first CREATE fails, the start returns
// 212 with the slot disconnected and nothing created; once the privilege is back, the
// next start completes.
TEST(BootstrapPostgreSQL, ACreateRefusedByTheServerFailsTheStartWithoutLeftovers) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  ASSERT_EQ(wh.cli("REVOKE CREATE ON SCHEMA " + wh.schema() + " FROM " + wh.userId()), "");
  QVODBC driver;
  QVODBCCnx slot;
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.InitializeDatabase(&slot), QVX_DatabaseCallFailed);
  EXPECT_EQ(slot.getConnectionHandle(), nullptr);
  EXPECT_EQ(driver.getWhTableList(), nullptr);
  EXPECT_TRUE(trace.containsSubstring("permission denied"));
  EXPECT_TRUE(wh.awaitServerSessions(0)) << wh.serverSessions();
  // pg_class also lists indexes, sequences and views, so this rules out more leftovers than a
  // count of tables would.
  EXPECT_EQ(wh.cli("SELECT count(*) FROM pg_class WHERE relnamespace = current_schema()::regnamespace"),
            "0\n");
  ASSERT_EQ(wh.cli("GRANT CREATE ON SCHEMA " + wh.schema() + " TO " + wh.userId()), "");
  // Uses the same driver and slot again: the failed start must leave both fit for another attempt.
  EXPECT_EQ(driver.InitializeDatabase(&slot), 0);
  EXPECT_EQ(wh.cli("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "2\n");
  driver.disconnectDatasource(&slot);
}

// A search path without any existing schema: the catalogue would see every schema, so
// the connection is refused with a clear reason.
TEST(BootstrapPostgreSQL, ASessionWithoutCurrentSchemaIsRefused) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  // Without CASCADE the drop succeeds only while the schema is empty, so it has to come before any
  // start.
  ASSERT_EQ(wh.cli("DROP SCHEMA " + wh.schema()), "");
  QVODBC driver;
  QVODBCCnx slot;
  EXPECT_EQ(driver.InitializeDatabase(&slot), QVX_DatabaseCallFailed);
  EXPECT_EQ(slot.getConnectionHandle(), nullptr);
  const char* message = nullptr;
  // Only the last output, the message text, is wanted; the other outputs are passed as null.
  driver.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("no current schema"), std::string::npos) << message;
  EXPECT_TRUE(wh.awaitServerSessions(0)) << wh.serverSessions();
}

}  // namespace
