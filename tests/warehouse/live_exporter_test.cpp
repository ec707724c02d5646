// The warehouse exporter on SQLite and PostgreSQL: tables made and extended, rows stored
// with their types, rows the database refuses, sample failures, status logging, names.
// Every check reads the warehouse through the product's own client.
#include <atomic>
#include <future>
#include <thread>

#include "tests/support/capture.h"
#include "tests/warehouse/support/exporterfixture.h"
#include "warehouse/qvwhcache.h"

namespace {

using namespace std::chrono_literals;

void addDiskRow(MemorySource& s, const std::string& node, const std::string& time, int free, int pct = 1234,
                const std::string& name = "sda") {
  s.addRow({node, time, 0, name, free, pct, -5, 2.5});
}

class Exporter : public ExporterLive {};

TEST_P(Exporter, AFirstSampleMakesTheTableAndStoresEveryRowWithItsTypes) {
  StatementRecorder recorder;
  MemorySource source(diskRowShape(), "Disk");
  addDiskRow(source, "node1", "1250101123045123", 100, 1234,
             "s\xC3\xBC"
             "d");  // "süd"
  addDiskRow(source, "node1", "1250101123145999", -7, -50);
  Result r = exportOnce(source);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.rows, 2);

  const auto ddl = recorder.ddl();
  ASSERT_EQ(ddl.size(), isPG() ? 3u : 2u);
  EXPECT_EQ(ddl[0].rfind("CREATE TABLE \"Disk\"(\"ORIGINNODE\" ", 0), 0u) << ddl[0];
  if (isPG()) {
    EXPECT_EQ(ddl[1], "GRANT SELECT ON \"Disk\" TO PUBLIC");
  }
  EXPECT_EQ(ddl.back(), "CREATE INDEX \"Disk_IDX\" ON \"Disk\"(\"ORIGINNODE\", \"WRITETIME\", \"TMZDIFF\")");

  // Seconds and milliseconds of WRITETIME are zeroed; scaled integers are decimals.
  EXPECT_EQ(
      query("SELECT trim(\"ORIGINNODE\"), \"WRITETIME\", trim(\"Disk_Name\"), \"Free_Space\", \"Pct_Used\", "
            "\"Queue\", \"Rate\" FROM \"Disk\" ORDER BY \"Free_Space\""),
      isPG() ? "node1|1250101123100000|sda|-7|-0.50|-0.5|2.5\n"
               "node1|1250101123000000|süd|100|12.34|-0.5|2.5\n"
             : "node1|1250101123100000|sda|-7|-0.5|-0.5|2.5\n"
               "node1|1250101123000000|süd|100|12.34|-0.5|2.5\n");
  if (isPG()) {
    EXPECT_EQ(
        query("SELECT column_name || ':' || data_type FROM information_schema.columns WHERE table_name = "
              "'Disk' AND table_schema = current_schema() ORDER BY ordinal_position"),
        "ORIGINNODE:character\nWRITETIME:character\nTMZDIFF:integer\nDisk_Name:character\n"
        "Free_Space:integer\nPct_Used:numeric\nQueue:numeric\nRate:double precision\n");
  }
  EXPECT_EQ(logCounts(), "2|2|0\n");
  EXPECT_EQ(query("SELECT trim(STARTTIME) || '|' || trim(ENDTIME) || '|' || trim(OBJECT) FROM WAREHOUSELOG"),
            "1250101123000000|1250101123100000|Disk\n");

  // A second sample finds the table in the cache and runs no DDL.
  recorder.clear();
  MemorySource again(diskRowShape(), "Disk");
  addDiskRow(again, "node2", "1250101124000000", 5);
  ASSERT_EQ(exportOnce(again).status, 0);
  EXPECT_TRUE(recorder.ddl().empty());
  EXPECT_EQ(query("SELECT count(*) FROM \"Disk\""), "3\n");
}

TEST_P(Exporter, ColumnsTheTableLacksAreAddedOnceAndTheRowsKept) {
  auto base = diskRowShape();
  MemorySource first(base, "Disk");
  addDiskRow(first, "n", "1250101120000000", 1);
  ASSERT_EQ(exportOnce(first).status, 0);

  auto wider = base;
  wider.push_back({"Read_Rate", DS_LONG, 4});
  wider.push_back({"Write_Rate", DS_LONG, 4});
  StatementRecorder recorder;
  MemorySource second(wider, "Disk");
  second.addRow({"n", "1250101121000000", 0, "sdb", 2, 0, 0, 0.0, 7, 8});
  Result r = exportOnce(second);
  ASSERT_EQ(r.status, 0) << r.message;
  auto ddl = recorder.ddl();
  if (isPG()) {
    ASSERT_EQ(ddl.size(), 1u);
    EXPECT_EQ(ddl[0], "ALTER TABLE \"Disk\" ADD \"Read_Rate\" int4, ADD \"Write_Rate\" int4");
  } else {
    ASSERT_EQ(ddl.size(), 2u);
    EXPECT_EQ(ddl[0].rfind("ALTER TABLE \"Disk\" ADD \"Read_Rate\" ", 0), 0u) << ddl[0];
  }
  EXPECT_EQ(query("SELECT \"Free_Space\" || '|' || coalesce(\"Read_Rate\", -1) FROM \"Disk\" ORDER BY 1"),
            "1|-1\n2|7\n");
  recorder.clear();
  MemorySource third(wider, "Disk");
  third.addRow({"n", "1250101122000000", 0, "sdb", 3, 0, 0, 0.0, 9, 9});
  ASSERT_EQ(exportOnce(third).status, 0);
  EXPECT_TRUE(recorder.ddl().empty());
}

TEST_P(Exporter, AColumnAddedMeanwhileByAnotherProgramIsTakenAsItIs) {
  MemorySource first(diskRowShape(), "Disk");
  addDiskRow(first, "n", "1250101120000000", 1);
  ASSERT_EQ(exportOnce(first).status, 0);
  ASSERT_EQ(query("ALTER TABLE \"Disk\" ADD \"Read_Rate\" INTEGER"), "");
  auto wider = diskRowShape();
  wider.push_back({"Read_Rate", DS_LONG, 4});
  wider.push_back({"Write_Rate", DS_LONG, 4});
  MemorySource second(wider, "Disk");
  second.addRow({"n", "1250101121000000", 0, "sdb", 2, 0, 0, 0.0, 7, 8});
  Result r = exportOnce(second);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(query("SELECT \"Read_Rate\" || '|' || \"Write_Rate\" FROM \"Disk\" WHERE \"Free_Space\" = 2"),
            "7|8\n");
}

// Rows whose values the database refuses are dropped and counted as skipped; the rest
// commit. Sent as parameter arrays or one at a time, the outcome is the same.
TEST_P(Exporter, RefusedRowsAreSkippedTheSameWithAndWithoutParameterArrays) {
  ASSERT_EQ(
      query("CREATE TABLE \"Disk\" (\"ORIGINNODE\" CHAR(32), \"WRITETIME\" CHAR(16), \"TMZDIFF\" INTEGER, "
            "\"Disk_Name\" VARCHAR(32), \"Free_Space\" INTEGER CHECK (\"Free_Space\" <> 13), "
            "\"Pct_Used\" NUMERIC(28,2), \"Queue\" NUMERIC(10,1), \"Rate\" DOUBLE PRECISION)"),
      "");
  std::string outcome[2];
  int batches[2] = {1, 4};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(batches[pass]);
    ASSERT_EQ(query("DELETE FROM \"Disk\""), "");
    ASSERT_EQ(query("DELETE FROM WAREHOUSELOG"), "");
    MemorySource source(diskRowShape(), "Disk");
    for (int i = 0; i < 11; ++i) {
      // Rows 3 and 9 break the CHECK; on PostgreSQL row 6 is not UTF-8.
      const std::string name = i == 6 && isPG() ? std::string("bad\xC3(") : "disk" + std::to_string(i);
      addDiskRow(source, "n", "12501011" + std::to_string(20 + i) + "00000", i == 3 || i == 9 ? 13 : i, 0,
                 name);
    }
    Result r = exportOnce(source, batches[pass]);
    ASSERT_EQ(r.status, 0) << r.message;
    const int refused = isPG() ? 3 : 2;
    EXPECT_EQ(r.rows, 11 - refused);
    EXPECT_EQ(r.skipped, refused);
    outcome[pass] = query("SELECT \"WRITETIME\" FROM \"Disk\" ORDER BY 1") + logCounts() +
                    query("SELECT trim(ENDTIME) || '|' || length(ERRORMSG) FROM WAREHOUSELOG");
    EXPECT_EQ(logCounts(), std::to_string(11 - refused) + "|11|" + std::to_string(refused) + "\n");
    EXPECT_NE(query("SELECT ERRORMSG FROM WAREHOUSELOG"), "\n");  // the last refusal's message
  }
  EXPECT_EQ(outcome[0], outcome[1]);
}

// A UTF-8 value that ends inside a character (the agent cut it at the field's width, or
// cut it and padded the rest) keeps its complete characters and its row; only bytes that
// are wrong inside a value may still cost the row.
TEST_P(Exporter, AUtf8ValueEndingInACutCharacterKeepsItsRowAndItsWholeCharacters) {
  const std::string a31(31, 'a'), a30(30, 'a');
  struct Case {
    std::string value;  // as the agent wrote it into the 32-byte field
    std::string stored;
  } cases[] = {
      {a31 + "\xC3", a31},         // the first byte of a two-byte character
      {a30 + "\xE3\x81", a30},     // two bytes of a three-byte character
      {"abc\xF0\x9F\x98", "abc"},  // three bytes of a four-byte one, then NULs
      {"ab\xC3\xA4" + std::string(27, ' ') + "\xC3", "ab\xC3\xA4"},  // blanks before the cut
      {a30 + "\xC3\xA4", a30 + "\xC3\xA4"},                          // complete: kept as it is
  };
  for (int batch : {1, 8}) {
    SCOPED_TRACE(batch);
    ASSERT_EQ(query("DELETE FROM WAREHOUSELOG"), "");
    MemorySource source(diskRowShape(), "Disk");
    for (int i = 0; i < 5; ++i)
      addDiskRow(source, "n", "1250101120000000", i + 10 * batch, 0, cases[i].value);
    Result r = exportOnce(source, batch);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 5);
    EXPECT_EQ(r.skipped, 0) << r.message;
    EXPECT_EQ(logCounts(), "5|5|0\n");
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(query("SELECT trim(\"Disk_Name\") FROM \"Disk\" WHERE \"Free_Space\" = " +
                      std::to_string(i + 10 * batch)),
                cases[i].stored + "\n")
          << "row " << i;
  }
}

// An error that is not about one row fails the whole sample: nothing is stored, a failure
// row is logged, the client gets a failure and keeps its history.
TEST_P(Exporter, AnErrorNotAboutOneRowFailsTheWholeSample) {
  MemorySource first(diskRowShape(), "Disk");
  addDiskRow(first, "n", "1250101120000000", 1);
  ASSERT_EQ(exportOnce(first).status, 0);
  // A trigger refuses the second row with an error of its own, which says nothing about
  // the row's values.
  ASSERT_EQ(refuseInserts("\"Disk\"", "NEW.\"Free_Space\" = 3"), "");
  MemorySource second(diskRowShape(), "Disk");
  addDiskRow(second, "n", "1250101121000000", 2);
  addDiskRow(second, "n", "1250101122000000", 3);
  addDiskRow(second, "n", "1250101123000000", 4);
  Result r = exportOnce(second);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.message.find("refused by zpa_refuse"), std::string::npos) << r.message;
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(query("SELECT count(*) FROM \"Disk\""), "1\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED > 0"), "1\n");
}

// Names from a source become quoted names of the table and its columns, or are refused
// with 91 before any statement runs (no DDL, no INSERT, no status row).
TEST_P(Exporter, NamesAreTakenQuotedOrRefusedBeforeAnyStatement) {
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {"Di\"sk", false},
      {"a;b\x01", false},
      {" lead", false},
      {"trail ", false},
      {"ctl\x1F", false},
      {"x\"); DROP TABLE WAREHOUSELOG; --", false},
      {"a;b", true},
      {"Disk Usage", true},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       true},
      {std::string(63, 'd'), true},
  };
  int table = 0;
  for (const Case& c : cases) {
    for (bool asColumn : {false, true}) {
      SCOPED_TRACE(printableName(c.name) + (asColumn ? " as a column" : " as a table"));
      auto columns = diskRowShape();
      if (asColumn) columns.push_back({c.name, DS_LONG, 4});
      const std::string object = asColumn ? "Disk" + std::to_string(++table) : c.name;
      StatementRecorder recorder;
      MemorySource source(columns, object);
      source.addRow({"n", "1250101120000000", 0, "d", 1, 0, 0, 0.0, 42});
      Result r = exportOnce(source);
      if (!c.taken) {
        EXPECT_EQ(r.status, QVX_NameTranslationError);
        EXPECT_TRUE(recorder.texts().empty()) << recorder.texts().front();
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.message;
      const std::string column = asColumn ? c.name : "Free_Space";
      EXPECT_EQ(query("SELECT \"" + column + "\" FROM \"" + object + "\""), asColumn ? "42\n" : "1\n");
    }
  }
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "8\n");
}

TEST_P(Exporter, EightExportsOfOneNewTableCreateItOnce) {
  StatementRecorder recorder;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<MemorySource>> sources;
  for (int t = 0; t < kThreads; ++t) {
    sources.push_back(std::make_unique<MemorySource>(diskRowShape(), "Disk"));
    for (int i = 0; i < 5; ++i)
      addDiskRow(*sources.back(), "node" + std::to_string(t), "1250101120000000", i);
  }
  std::vector<std::future<Result>> runs;
  for (int t = 0; t < kThreads; ++t)
    runs.push_back(std::async(std::launch::async, [this, &sources, t] { return exportOnce(*sources[t]); }));
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "an export did not end";
    Result r = run.get();
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 5);
  }
  int creates = 0;
  for (const auto& t : recorder.ddl())
    if (t.rfind("CREATE TABLE", 0) == 0) ++creates;
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(query("SELECT count(*) FROM \"Disk\""), "40\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED = 5"), "8\n");
}

TEST_P(Exporter, OverlongStatusValuesAreCutToTheirColumnsAndTheSampleCommits) {
  MemorySource source(diskRowShape(), "Disk");
  addDiskRow(source, "n", "1250101120000000", 1);
  source.setOriginnode((std::string(38, 'o') + "\xC3\xA4\xC3\xA4").c_str());
  Result r = exportOnce(source);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(query("SELECT length(trim(ORIGINNODE)) FROM WAREHOUSELOG"), "32\n");
  // A 600-character failure text goes into ERRORMSG cut to 254 characters.
  QVExporterParameters parameters;
  QVODBCExporter exporter(&parameters);
  ASSERT_EQ(exporter.initInstance(), 0);
  MemorySource other(diskRowShape(), "Disk");
  ASSERT_EQ(other.startSession(&exporter, 2), 0);
  ASSERT_EQ(exporter.startSession(&other, 2), 0);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // 600 bytes of "é"
  EXPECT_EQ(exporter.logWHLOG(text.c_str(), "Disk"), 0);
  exporter.endSession();
  EXPECT_EQ(query("SELECT length(ERRORMSG) FROM WAREHOUSELOG WHERE ROWSINSERTED = 0"), "127\n");
}

TEST_P(Exporter, ASampleQueuedTooLongIsRejectedAtItsStart) {
  MemorySource source(diskRowShape(), "Disk");
  addDiskRow(source, "n", "1250101120000000", 1);
  source.setStartQueueTime(time(nullptr) - 100000);
  StatementRecorder recorder;
  Result r = exportOnce(source);
  EXPECT_EQ(r.status, QVX_SampleTimeout);
  EXPECT_TRUE(recorder.ddl().empty());
  EXPECT_EQ(query("SELECT ERRORMSG || '|' || trim(OBJECT) FROM WAREHOUSELOG"),
            " Sample data rejected for timeout reason at stage START SAMPLE|Disk\n");
}

TEST_P(Exporter, AnEmptySampleLogsOneRowWithNothingInserted) {
  MemorySource source(diskRowShape(), "Disk");
  Result r = exportOnce(source);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(logCounts(), "0|0|0\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSEID"), "0\n");
}

// The rows an INSERT of the full batch leaves at the end of a sample go in INSERTs of 2^n
// rows, largest first; the next samples find every statement prepared on the connection.
TEST_P(Exporter, StatementsStayPreparedAndTheLastRowsGoInPowersOfTwo) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(1);
  StatementRecorder recorder;
  auto insertsPrepared = [&recorder] {
    std::vector<int> rows;  // rows of each INSERT into "Disk" that was prepared
    for (const auto& t : recorder.insertsInto("Disk\"")) {
      int n = 1;
      for (size_t at = t.find("),("); at != std::string::npos; at = t.find("),(", at + 1)) ++n;
      rows.push_back(n);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (int sample = 0; sample < 3; ++sample) {
    SCOPED_TRACE(sample);
    recorder.clear();
    MemorySource source(diskRowShape(), "Disk");
    for (int i = 0; i < 7; ++i)
      addDiskRow(source, "n", "12501011" + std::to_string(10 + i) + "00000", sample * 10 + i);
    Result r = exportOnce(source, 4);  // 7 rows: an INSERT of 4, then of 2, then of 1
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 7);
    EXPECT_EQ(insertsPrepared(), sample == 0 ? std::vector<int>({1, 2, 4}) : std::vector<int>());
    if (sample > 0)
      for (const auto& t : recorder.texts()) ADD_FAILURE() << "prepared again: " << t;
  }
  EXPECT_EQ(query("SELECT count(*) || '|' || sum(\"Free_Space\") FROM \"Disk\""), "21|273\n");
  EXPECT_EQ(logCounts(), "7|7|0\n7|7|0\n7|7|0\n");
}

// Without the setting each product takes its own rows per INSERT: 100 on SQLite, on
// PostgreSQL (a round trip each) 1000.
TEST_P(Exporter, WithoutTheSettingEachProductTakesItsOwnRowsPerInsert) {
  StatementRecorder recorder;
  MemorySource source(diskRowShape(), "Disk");
  for (int i = 0; i < 300; ++i) addDiskRow(source, "n", "1250101120000000", i);
  Result r = exportOnce(source);  // no batch set: the product's
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.rows, 300);
  std::vector<int> rows;
  for (const auto& t : recorder.insertsInto("Disk\"")) {
    int n = 1;
    for (size_t at = t.find("),("); at != std::string::npos; at = t.find("),(", at + 1)) ++n;
    rows.push_back(n);
  }
  std::sort(rows.begin(), rows.end());
  // The first row alone is prepared up front; the rest go in full INSERTs and powers of two.
  EXPECT_EQ(rows, isPG() ? std::vector<int>({1, 4, 8, 32, 256}) : std::vector<int>({1, 100}));
  EXPECT_EQ(query("SELECT count(*) FROM \"Disk\""), "300\n");
}

// The INSERTs a connection keeps compiled follow a table another program changed between
// two samples: a column added, the table made anew with its columns in another order.
TEST_P(Exporter, KeptInsertsFollowATableAnotherProgramChanged) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(1);
  auto exportRows = [this](int first) {
    MemorySource source(diskRowShape(), "Disk");
    for (int i = first; i < first + 5; ++i)
      addDiskRow(source, "n", "12501011" + std::to_string(i) + "00000", i);
    Result r = exportOnce(source, 4);  // an INSERT of 4 rows and one of 1
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 5);
  };
  StatementRecorder recorder;
  exportRows(10);
  ASSERT_EQ(query("ALTER TABLE \"Disk\" ADD \"Extra\" INTEGER DEFAULT 7"), "");
  recorder.clear();
  exportRows(20);
  EXPECT_TRUE(recorder.insertsInto("Disk").empty());  // the kept statements were used
  EXPECT_EQ(query("SELECT count(*) || '|' || sum(\"Free_Space\") || '|' || sum(\"Extra\") FROM \"Disk\""),
            "10|170|70\n");

  ASSERT_EQ(query("DROP TABLE \"Disk\""), "");
  ASSERT_EQ(query("CREATE TABLE \"Disk\" (\"Rate\" DOUBLE PRECISION, \"Free_Space\" INTEGER, "
                  "\"Queue\" NUMERIC(10,1), \"Pct_Used\" NUMERIC(28,2), \"Disk_Name\" VARCHAR(32), "
                  "\"TMZDIFF\" INTEGER, \"WRITETIME\" CHAR(16), \"ORIGINNODE\" CHAR(32))"),
            "");
  exportRows(30);
  EXPECT_EQ(query("SELECT count(*) || '|' || sum(\"Free_Space\") || '|' || min(\"WRITETIME\") || '|' || "
                  "min(trim(\"Disk_Name\")) FROM \"Disk\""),
            "5|160|1250101130000000|sda\n");
}

// A connection keeps a bounded number of statements: the ones used last.
TEST_P(Exporter, AConnectionKeepsTheStatementsItUsedLast) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(1);
  StatementRecorder recorder;
  const int tables = static_cast<int>(QVODBCCnx::kKeptStatements);  // two INSERTs each, and the log's
  for (int t = 0; t < tables; ++t) {
    MemorySource source(diskRowShape(), "Disk" + std::to_string(t));
    addDiskRow(source, "n", "1250101120000000", t);
    ASSERT_EQ(exportOnce(source, 4).status, 0);
    EXPECT_LE(TheCnxPool->slot(0)->keptStatements(), QVODBCCnx::kKeptStatements);
  }
  EXPECT_EQ(TheCnxPool->slot(0)->keptStatements(), QVODBCCnx::kKeptStatements);
  auto preparesFor = [&](int t) {
    recorder.clear();
    MemorySource source(diskRowShape(), "Disk" + std::to_string(t));
    addDiskRow(source, "n", "1250101130000000", t);
    EXPECT_EQ(exportOnce(source, 4).status, 0);
    return static_cast<int>(recorder.insertsInto("Disk").size());
  };
  EXPECT_EQ(preparesFor(tables - 1), 0);  // used last: still prepared
  EXPECT_EQ(preparesFor(0), 1);           // used first: prepared again (its one-row INSERT)
}

INSTANTIATE_TEST_SUITE_P(Live, Exporter, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         backendParamName);

// The backend ends between two rows: the sample is rolled back with 212 and the next
// export on the same slot connects again.
TEST(ExporterPostgreSQL, ABackendKilledBetweenRowsLosesNothingAndTheNextExportReconnects) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  ASSERT_EQ(initODBC(), 0);
  TheCnxPool = new QVCnxPool(1);
  {
    MemorySource first(diskRowShape(), "Disk");
    addDiskRow(first, "n", "1250101120000000", 1);
    QVExporterParameters parameters;
    QVODBCExporter exporter(&parameters);
    exporter.initInstance();
    int rows = 0;
    ASSERT_EQ(exporter.driveExport(&first, 2, &rows), 0);
  }
  MemorySource source(diskRowShape(), "Disk");
  for (int i = 0; i < 6; ++i) addDiskRow(source, "n", "1250101121000000", 10 + i);
  source.beforeRow(3, [&wh] {
    wh.cli("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + wh.schema() +
           "' AND pid <> pg_backend_pid()");
  });
  {
    QVExporterParameters parameters;
    QVODBCExporter exporter(&parameters);
    exporter.initInstance();
    exporter.setBatchRows(1);
    int rows = 0;
    EXPECT_EQ(exporter.driveExport(&source, 2, &rows), QVX_DatabaseCallFailed);
    EXPECT_EQ(rows, 0);
  }
  EXPECT_EQ(wh.cli("SELECT count(*) FROM \"Disk\""), "1\n");
  MemorySource after(diskRowShape(), "Disk");
  addDiskRow(after, "n", "1250101122000000", 99);
  QVExporterParameters parameters;
  QVODBCExporter exporter(&parameters);
  exporter.initInstance();
  int rows = 0;
  EXPECT_EQ(exporter.driveExport(&after, 2, &rows), 0);
  EXPECT_EQ(rows, 1);
  exporter.endSession();
  EXPECT_EQ(wh.cli("SELECT count(*) FROM \"Disk\""), "2\n");
  termCnxPool();
  termODBCBase();
}

}  // namespace
