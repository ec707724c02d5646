// Failures inside a sample on SQLite and PostgreSQL, made at a chosen point: triggers
// that refuse chosen rows (of the exported table or of the status log), and tables or
// columns another program drops while the server runs. What must hold: nothing of a
// failed sample stays stored, a failed sample keeps its rows for the client to send again,
// the counts in WAREHOUSELOG are those of the rows read, and a table changed behind the
// catalogue cache's back is made again instead of failing every later export.
#include "tests/warehouse/support/exporterfixture.h"
#include "warehouse/qvwhcache.h"

namespace {

class SampleFaults : public ExporterLive {
 protected:
  // `count` rows whose Free_Space is first, first + 1, ...
  static std::unique_ptr<MemorySource> rows(int first, int count, const std::string& object = "Disk") {
    auto s = std::make_unique<MemorySource>(diskRowShape(), object);
    for (int i = first; i < first + count; ++i)
      s->addRow({"n", "12501011" + std::to_string(10 + i % 50) + "00000", 0, "sda", i, 0, 0, 2.5});
    return s;
  }
  std::string count(const std::string& table) const { return query("SELECT count(*) FROM " + table); }
  // The log rows as "inserted|received|skipped|<error message given>" lines, oldest first.
  std::string logLines() const {
    return query(
        "SELECT ROWSINSERTED || '|' || ROWSRECEIVED || '|' || ROWSSKIPPED || '|' || CASE WHEN "
        "trim(ERRORMSG) = '' OR ERRORMSG IS NULL THEN 'ok' ELSE 'error' END FROM WAREHOUSELOG ORDER BY "
        "EXPORTTIME, ROWSRECEIVED");
  }
};

// Another program drops the exported table, one of its columns, or the status log while
// the server runs, its catalogue cache still listing them: the next export makes them
// again and stores its rows. The same with the statements the connection kept from the
// export before, and on a connection made afresh.
TEST_P(SampleFaults, TablesAnotherProgramDroppedAreMadeAgainByTheNextExport) {
  struct Case {
    const char* what;
    const char* change;  // %s: the table
    const char* stored;  // rows in the table, and of them rows with a Rate, afterwards
    int logged;          // of the three exports
  } cases[] = {
      {"the table", "DROP TABLE \"%s\"", "10|10", 3},
      {"a column", "ALTER TABLE \"%s\" DROP COLUMN \"Rate\"", "15|10", 3},
      {"the status log", "DROP TABLE WAREHOUSELOG", "15|15", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool fresh : {false, true}) {
      const std::string table = "Disk" + std::to_string(++n);
      SCOPED_TRACE(std::string(c.what) + (fresh ? ", on a new connection" : ", with kept statements"));
      Result first = exportOnce(*rows(0, 5, table), 4);
      ASSERT_EQ(first.status, 0) << first.message;
      char change[128];
      std::snprintf(change, sizeof change, c.change, table.c_str());
      ASSERT_EQ(query(change), "");
      if (fresh)
        for (int i = 0; i < TheCnxPool->size(); ++i)
          if (TheCnxPool->slot(i)->getConnectionHandle())
            TheODBCDriver->disconnectDatasource(TheCnxPool->slot(i));
      const std::string log = query("SELECT count(*) FROM WAREHOUSELOG");
      for (int e = 1; e <= 2; ++e) {
        SCOPED_TRACE("export " + std::to_string(e) + " after the change");
        Result r = exportOnce(*rows(10 * e, 5, table), 4);
        EXPECT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(r.rows, 5);
      }
      EXPECT_EQ(query("SELECT count(*) || '|' || count(\"Rate\") FROM \"" + table + "\""),
                std::string(c.stored) + "\n");
      EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED = 5 AND trim(OBJECT) = '" +
                      table + "'"),
                std::to_string(c.logged) + "\n");
      // No export after the change failed (and logged its failure).
      EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"),
                std::to_string(std::atoi(log.c_str()) + 2) + "\n");
    }
  }
  // Made again by the other program without a column and with a narrower one: the rows
  // read for the old width are not sent into it (the export fails and keeps them); the
  // export after takes the table as it is and stores its rows, cut to the new width.
  Result first = exportOnce(*rows(0, 5, "Narrow"), 4);
  ASSERT_EQ(first.status, 0) << first.message;
  ASSERT_EQ(query("DROP TABLE \"Narrow\""), "");
  ASSERT_EQ(
      query("CREATE TABLE \"Narrow\" (\"ORIGINNODE\" CHAR(32), \"WRITETIME\" CHAR(16), \"TMZDIFF\" INTEGER, "
            "\"Disk_Name\" CHAR(2), \"Free_Space\" INTEGER, \"Pct_Used\" NUMERIC(28,2), "
            "\"Queue\" NUMERIC(10,1))"),
      "");
  Result failed = exportOnce(*rows(10, 5, "Narrow"), 4);
  EXPECT_EQ(failed.status, QVX_ColumnNotCached) << failed.message;
  EXPECT_EQ(count("\"Narrow\""), "0\n");
  Result next = exportOnce(*rows(10, 5, "Narrow"), 4);
  EXPECT_EQ(next.status, 0) << next.message;
  EXPECT_EQ(
      query("SELECT count(*) || '|' || count(\"Rate\") || '|' || max(trim(\"Disk_Name\")) FROM \"Narrow\""),
      "5|5|sd\n");
}

// The warehouse described as a product whose CREATE TABLE commits the open transaction
// (as Oracle's does), so that a status table is not made while a sample's rows wait in it.
class CommittingDdlDriver : public QVODBC {
 public:
  int connectDatasource(QVODBCCnx* cnx) override {
    const int status = QVODBC::connectDatasource(cnx);
    if (status == 0 && cnx->dialect()) cnx->setDialect(committing(cnx->dialect()->kind));
    return status;
  }

 private:
  static const DialectTraits* committing(DbmsKind kind) {
    auto make = [](DbmsKind k) {
      DialectTraits d = dialectFor(k);
      d.transactionalDdl = false;
      return d;
    };
    static const DialectTraits postgresql = make(DbmsKind::PostgreSQL), sqlite = make(DbmsKind::SQLite);
    return kind == DbmsKind::PostgreSQL ? &postgresql : &sqlite;
  }
};

// There the sample that finds the status log gone fails (none of its rows stored, rather
// than committed by the CREATE TABLE before its log row), the log is made again once the
// transaction has ended, and the next export stores its rows.
TEST_P(SampleFaults, WhereCreateTableCommitsTheStatusLogIsMadeAgainAfterTheSample) {
  termCnxPool();
  termODBCBase();
  // Both are made once per process by their init calls: they are replaced directly.
  TheODBCDriver = new CommittingDdlDriver;
  TheCnxPool = new QVCnxPool(1);
  Result first = exportOnce(*rows(0, 3), 4);
  ASSERT_EQ(first.status, 0) << first.message;
  ASSERT_EQ(query("DROP TABLE WAREHOUSELOG"), "");
  Result failed = exportOnce(*rows(10, 3), 4);
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(count("\"Disk\""), "3\n");
  EXPECT_EQ(count("WAREHOUSELOG"), "0\n");  // there again, empty
  Result next = exportOnce(*rows(10, 3), 4);
  EXPECT_EQ(next.status, 0) << next.message;
  EXPECT_EQ(count("\"Disk\""), "6\n");
  EXPECT_EQ(logLines(), "3|3|0|ok\n");
}

// A table that refuses its inserts (a trigger's own error, or a constraint no row meets)
// fails the sample: nothing is stored, the client gets a failure and keeps its rows, and
// the log says why. Only rows refused among rows that go in are dropped as skipped.
TEST_P(SampleFaults, ATableThatRefusesEveryInsertFailsTheSampleAndKeepsItsRows) {
  ASSERT_EQ(exportOnce(*rows(0, 1)).status, 0);
  ASSERT_EQ(query("DELETE FROM WAREHOUSELOG"), "");
  struct Case {
    const char* what;
    const char* condition;  // of the trigger, over NEW
    int batch;
  } cases[] = {
      {"a trigger refusing every row", "1 = 1", 4},
      {"a trigger refusing every row, one row an INSERT", "1 = 1", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trigger = "zpa_refuse_" + std::to_string(++n);
    ASSERT_EQ(refuseInserts("\"Disk\"", c.condition, trigger), "");
    Result r = exportOnce(*rows(10, 5), c.batch);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.rows, 0);
    EXPECT_NE(r.message.find("refused by " + trigger), std::string::npos) << r.message;
    EXPECT_EQ(count("\"Disk\""), "1\n");
    EXPECT_EQ(query(isPG() ? "DROP TRIGGER " + trigger + " ON \"Disk\"" : "DROP TRIGGER " + trigger), "");
  }
  // A CHECK that no row meets refuses each row for its value: still nothing goes in.
  ASSERT_EQ(query("DROP TABLE \"Disk\""), "");
  ASSERT_EQ(
      query("CREATE TABLE \"Disk\" (\"ORIGINNODE\" CHAR(32), \"WRITETIME\" CHAR(16), \"TMZDIFF\" INTEGER, "
            "\"Disk_Name\" VARCHAR(32), \"Free_Space\" INTEGER CHECK (\"Free_Space\" < 0), "
            "\"Pct_Used\" NUMERIC(28,2), \"Queue\" NUMERIC(10,1), \"Rate\" DOUBLE PRECISION)"),
      "");
  for (int batch : {1, 4}) {
    SCOPED_TRACE("a CHECK no row meets, " + std::to_string(batch) + " rows an INSERT");
    Result r = exportOnce(*rows(10, 5), batch);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(count("\"Disk\""), "0\n");
  }
  // No failed sample committed a row or logged one as inserted.
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED > 0"), "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE trim(ERRORMSG) <> ''"), "4\n");
}

// A row that fails the sample in the last INSERT of the sample (sent when the rows are
// read to the end): the INSERTs before it are undone before autocommit comes back on, so
// nothing of the sample stays stored and the client can send it all again.
TEST_P(SampleFaults, WhenTheLastInsertOfASampleFailsNothingOfTheSampleIsStored) {
  ASSERT_EQ(exportOnce(*rows(0, 1)).status, 0);
  ASSERT_EQ(refuseInserts("\"Disk\"", "NEW.\"Free_Space\" = 19"), "");
  for (int batch : {4, 100}) {
    SCOPED_TRACE(std::to_string(batch) + " rows an INSERT");
    Result r = exportOnce(*rows(10, 11), batch);  // rows 10 to 20: 19 is in the last INSERT
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(count("\"Disk\""), "1\n");
  }
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED > 0"), "1\n");
}

// The status log refuses the sample's row: the sample fails and none of its rows stays,
// rather than the rows committed with no record of them. Refused by a trigger (an error
// that ends the connection) or as a duplicate of a row already there (which keeps it).
TEST_P(SampleFaults, ALogRowTheDatabaseRefusesFailsTheSample) {
  ASSERT_EQ(exportOnce(*rows(0, 1)).status, 0);
  struct Case {
    const char* what;
    std::string make, undo;
  } cases[] = {
      {"by a trigger", "", isPG() ? "DROP TRIGGER zpa_refuse ON WAREHOUSELOG" : "DROP TRIGGER zpa_refuse"},
      {"as a duplicate", "CREATE UNIQUE INDEX zpa_one_log ON WAREHOUSELOG(OBJECT) WHERE ROWSINSERTED > 0",
       "DROP INDEX zpa_one_log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make.empty() ? refuseInserts("WAREHOUSELOG", "NEW.ROWSINSERTED > 0") : query(c.make), "");
    for (int batch : {1, 4}) {
      SCOPED_TRACE(std::to_string(batch) + " rows an INSERT");
      Result r = exportOnce(*rows(10, 5), batch);
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.rows, 0);
      EXPECT_EQ(count("\"Disk\""), "1\n");
    }
    EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED > 0"), "1\n");
    ASSERT_EQ(query(c.undo), "");
  }
  // Accepted again, the log takes the next sample's row with its rows.
  Result r = exportOnce(*rows(10, 5));
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(count("\"Disk\""), "6\n");
}

// ROWSRECEIVED counts the rows read, whether a row inside an INSERT of several rows is
// refused for its value (dropped, the sample goes on) or fails the sample (then the rows
// read up to it, as when each row is sent alone).
TEST_P(SampleFaults, RowsReceivedStayExactAfterARowRefusedOrFailingInsideAnInsert) {
  ASSERT_EQ(
      query("CREATE TABLE \"Disk\" (\"ORIGINNODE\" CHAR(32), \"WRITETIME\" CHAR(16), \"TMZDIFF\" INTEGER, "
            "\"Disk_Name\" VARCHAR(32), \"Free_Space\" INTEGER CHECK (\"Free_Space\" <> 16), "
            "\"Pct_Used\" NUMERIC(28,2), \"Queue\" NUMERIC(10,1), \"Rate\" DOUBLE PRECISION)"),
      "");
  ASSERT_EQ(exportOnce(*rows(0, 1)).status, 0);
  struct Case {
    const char* what;
    const char* trigger;  // condition of a trigger failing the sample (null: none)
    int status;           // 0, or non-zero for a failure
    const char* log;      // the sample's log line
  } cases[] = {
      // Rows 10 to 20; 16 (the seventh) breaks the CHECK.
      {"a row refused", nullptr, 0, "10|11|1|error"},
      // The seventh row fails the sample: seven rows read, nothing inserted.
      {"a row failing the sample", "NEW.\"Free_Space\" = 16", 1, "0|7|0|error"},
  };
  for (const Case& c : cases) {
    if (c.trigger) {
      ASSERT_EQ(refuseInserts("\"Disk\"", c.trigger), "");
    }
    for (int batch : {1, 4, 8, 100}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(batch) + " rows an INSERT");
      ASSERT_EQ(query("DELETE FROM WAREHOUSELOG"), "");
      Result r = exportOnce(*rows(10, 11), batch);
      EXPECT_EQ(r.status != 0, c.status != 0) << r.status << " " << r.message;
      EXPECT_EQ(logLines(), std::string(c.log) + "\n");
      EXPECT_EQ(count("\"Disk\""), c.status ? "1\n" : "11\n");
      if (c.status == 0) {
        ASSERT_EQ(query("DELETE FROM \"Disk\" WHERE \"Free_Space\" >= 10"), "");
      }
    }
  }
}

INSTANTIATE_LIVE(SampleFaults);

}  // namespace
