// Tables and names on SQLite and PostgreSQL: what the drivers report about their
// database, very wide tables with long names, names translated for the warehouse and
// their record in WAREHOUSEID, a table without the columns of the search index.
#include <future>

#include "tests/warehouse/support/descriptions.h"
#include "tests/warehouse/support/exporterfixture.h"

namespace {

using namespace std::chrono_literals;

class Described : public LiveWarehouse {};

// The builder's unit tests assume these descriptions; a driver that changed them would
// make those tests describe another database.
TEST_P(Described, TheDriversDescribeTheirDatabaseAsTheUnitTestsAssume) {
  connect();
  ASSERT_EQ(driver->getTypeInfo(&cnx), 0);
  const DriverDescription d = isPG() ? postgresqlDescription() : sqliteDescription();
  for (int slot = 0; slot < QVSQL::kTypeSlots; ++slot) {
    const char* expected = d.typeNames[static_cast<size_t>(slot)];
    const char* actual = driver->getTypeName(slot);
    EXPECT_STREQ(actual ? actual : "(none)", expected ? expected : "(none)") << "slot " << slot;
  }
  const QVSQL::Limits& l = driver->limits();
  EXPECT_EQ(l.maxColumnNameLen, d.limits.maxColumnNameLen);
  EXPECT_EQ(l.maxTableNameLen, d.limits.maxTableNameLen);
  EXPECT_EQ(l.maxCharLen, d.limits.maxCharLen);
  EXPECT_EQ(l.maxVarcharLen, d.limits.maxVarcharLen);
  EXPECT_EQ(l.maxLongVarcharLen, d.limits.maxLongVarcharLen);
  EXPECT_EQ(l.longVarcharType, d.limits.longVarcharType);
  EXPECT_EQ(l.maxNationalCharLen, d.limits.maxNationalCharLen);
  EXPECT_EQ(l.maxNationalLongVarcharLen, d.limits.maxNationalLongVarcharLen);
  EXPECT_EQ(l.maxNumericPrecision, d.limits.maxNumericPrecision);
  EXPECT_EQ(l.maxDecimalPrecision, d.limits.maxDecimalPrecision);
  EXPECT_STREQ(driver->getQuoteString(), d.quote);
}

INSTANTIATE_LIVE(Described);

// A driver that reports PostgreSQL's name limit (63) whatever the product: SQLite's own
// limit is never reached by the names an export can carry.
class NameLimitedDriver : public QVODBC {
 public:
  int getTypeInfo(QVODBCCnx* cnx) override {
    int status = QVODBC::getTypeInfo(cnx);
    limits_.maxTableNameLen = limits_.maxColumnNameLen = 63;
    return status;
  }
};

class Names : public ExporterLive {
 protected:
  // The process-wide driver becomes one with PostgreSQL's name limits.
  void limitNames() {
    termCnxPool();
    termODBCBase();
    // Both are made once per process by their init calls: they are replaced directly.
    TheODBCDriver = new NameLimitedDriver;
    TheCnxPool = new QVCnxPool();
    QVODBCCnx* cnx = TheCnxPool->getCnx();
    ASSERT_EQ(TheODBCDriver->InitializeDatabase(cnx), 0);
    TheCnxPool->releaseCnx(cnx);
  }
  // `count` distinct names of `length` characters.
  static std::vector<std::string> longNames(int count, size_t length) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      std::string n = "Attribute_" + std::to_string(1000 + i) + "_";
      n.resize(length, 'x');
      names.push_back(n);
    }
    return names;
  }
  std::string columnCount(const char* table) const {
    return isPG()
               ? query(std::string("SELECT count(*) FROM information_schema.columns WHERE table_name = '") +
                       table + "' AND table_schema = current_schema()")
               : query(std::string("SELECT count(*) FROM pragma_table_info('") + table + "')");
  }
};

// 120 columns with the longest names the product keeps: the CREATE TABLE and the INSERT
// are far beyond 4096 bytes and run as they are. With one character more, PostgreSQL
// takes the short column names and records each in WAREHOUSEID.
TEST_P(Names, AHundredAndTwentyColumnsWithLongNamesAreCreatedAndFilled) {
  for (size_t length : {size_t{63}, size_t{64}}) {
    SCOPED_TRACE(length);
    const std::string object = "Wide" + std::to_string(length);
    const auto names = longNames(120, length);
    std::vector<MemoryColumn> columns = {{"ORIGINNODE", DS_CHAR, 32, 0, "ORIGINNODE"},
                                         {"WRITETIME", DS_CHAR, 16, 0, "WRITETIME"}};
    for (size_t i = 0; i < names.size(); ++i)
      columns.push_back({names[i], DS_LONG, 4, 0, "C" + std::to_string(100 + i)});
    MemorySource source(columns, object);
    for (int row = 0; row < 150; ++row) {
      std::vector<MemorySource::Value> values = {"n", "1250101120000000"};
      for (int i = 0; i < 120; ++i) values.emplace_back(row * 1000 + i);
      source.addRow(values);
    }
    StatementRecorder recorder;
    Result r = exportOnce(source);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 150);
    size_t create = 0, insert = 0;
    for (const auto& t : recorder.texts())
      if (t.rfind("CREATE TABLE", 0) == 0) create = t.size();
    for (const auto& t : recorder.insertsInto(object)) insert = std::max(insert, t.size());
    const bool renamed = isPG() && length == 64;
    if (!renamed) {
      EXPECT_GT(create, 4096u);
    }
    EXPECT_GT(insert, 4096u);
    EXPECT_EQ(columnCount(object.c_str()), "122\n");
    const std::string last = renamed ? "C219" : names.back();
    EXPECT_EQ(query("SELECT sum(\"" + last + "\") FROM \"" + object + "\""),
              std::to_string(150 * 119 + 1000 * (149 * 150 / 2)) + "\n");
    EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSEID WHERE RECTYPE = 'COL'"), renamed ? "120\n" : "0\n");
  }
}

// A renamed table and two renamed columns are recorded once each (TAB and COL rows); an
// export repeated, and two exports at once, keep one row per name.
TEST_P(Names, TranslatedNamesAreRecordedOncePerKeyInWarehouseId) {
  limitNames();
  const std::string object = "Disk_" + std::string(59, 'o');  // 64 characters
  const auto attributes = longNames(2, 64);
  auto shape = diskRowShape();
  shape.push_back({attributes[0], DS_LONG, 4, 0, "RDRATE"});
  shape.push_back({attributes[1], DS_LONG, 4, 0, "WRRATE"});
  auto sample = [&](int first) {
    auto s = std::make_unique<MemorySource>(shape, object);
    s->setTableName("WTDISK");
    for (int i = 0; i < 3; ++i) s->addRow({"n", "1250101120000000", 0, "sda", first + i, 0, 0, 0.0, 7, 8});
    return s;
  };
  const std::string rows =
      "SELECT trim(RECTYPE) || '|' || trim(TABLENAME) || '|' || trim(OBJECTNAME) || '|' || trim(COLUMNNAME) "
      "|| "
      "'|' || trim(ATTRNAME) FROM WAREHOUSEID ORDER BY RECTYPE, COLUMNNAME";
  const std::string expected = "COL|WTDISK|" + object + "|RDRATE|" + attributes[0] + "\nCOL|WTDISK|" +
                               object + "|WRRATE|" + attributes[1] + "\nTAB|WTDISK|" + object + "|N/A|\n";
  auto first = sample(0);
  Result r = exportOnce(*first);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(query(rows), expected);
  EXPECT_EQ(query("SELECT \"RDRATE\" FROM \"WTDISK\" WHERE \"Free_Space\" = 1"), "7\n");

  auto again = sample(10);
  ASSERT_EQ(exportOnce(*again).status, 0);
  EXPECT_EQ(query(rows), expected);

  auto one = sample(20), two = sample(30);
  auto a = std::async(std::launch::async, [&] { return exportOnce(*one); });
  auto b = std::async(std::launch::async, [&] { return exportOnce(*two); });
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready) << "an export did not end";
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready) << "an export did not end";
  Result ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 0) << ra.message;
  EXPECT_EQ(rb.status, 0) << rb.message;
  EXPECT_EQ(query(rows), expected);
  EXPECT_EQ(query("SELECT count(*) FROM \"WTDISK\""), "12\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED = 3"), "4\n");
}

// Another export stores the same WAREHOUSEID rows between this export's delete and its
// insert (a trigger here keeps the delete from removing anything, so every insert meets
// the row already there): the duplicate is no failure, and the sample commits its rows.
TEST_P(Names, WarehouseIdRowsAnotherExportStoredMeanwhileAreNoFailure) {
  limitNames();
  const std::string object = "Disk_" + std::string(59, 'o');
  auto shape = diskRowShape();
  shape.push_back({longNames(1, 64)[0], DS_LONG, 4, 0, "RDRATE"});
  auto sample = [&](int first) {
    auto s = std::make_unique<MemorySource>(shape, object);
    s->setTableName("WTDISK");
    for (int i = 0; i < 3; ++i) s->addRow({"n", "1250101120000000", 0, "sda", first + i, 0, 0, 0.0, 7});
    return s;
  };
  Result first = exportOnce(*sample(0));
  ASSERT_EQ(first.status, 0) << first.message;
  const std::string ids = query("SELECT trim(RECTYPE) || trim(COLUMNNAME) FROM WAREHOUSEID ORDER BY 1");
  ASSERT_EQ(ids, "COLRDRATE\nTABN/A\n");
  ASSERT_EQ(
      query(isPG() ? "CREATE FUNCTION zpa_keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; "
                     "END$$; CREATE TRIGGER zpa_keep BEFORE DELETE ON WAREHOUSEID FOR EACH ROW EXECUTE "
                     "FUNCTION zpa_keep()"
                   : "CREATE TRIGGER zpa_keep BEFORE DELETE ON WAREHOUSEID BEGIN SELECT RAISE(IGNORE); END"),
      "");
  for (int batch : {1, 4}) {
    SCOPED_TRACE(batch);
    Result r = exportOnce(*sample(10 * batch), batch);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 3);
  }
  EXPECT_EQ(query("SELECT count(*) FROM \"WTDISK\""), "9\n");
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG WHERE ROWSINSERTED = 3"), "3\n");
  EXPECT_EQ(query("SELECT trim(RECTYPE) || trim(COLUMNNAME) FROM WAREHOUSEID ORDER BY 1"), ids);
}

// WAREHOUSEID dropped by another program while the server runs: the next export with
// translated names makes it again and records them, and stores its rows.
TEST_P(Names, AWarehouseIdTableAnotherProgramDroppedIsMadeAgain) {
  limitNames();
  const std::string object = "Disk_" + std::string(59, 'o');
  auto sample = [&](int first) {
    auto s = std::make_unique<MemorySource>(diskRowShape(), object);
    s->setTableName("WTDISK");
    for (int i = 0; i < 3; ++i) s->addRow({"n", "1250101120000000", 0, "sda", first + i, 0, 0, 0.0});
    return s;
  };
  ASSERT_EQ(exportOnce(*sample(0)).status, 0);
  ASSERT_EQ(query("DROP TABLE WAREHOUSEID"), "");
  for (int e = 1; e <= 2; ++e) {
    SCOPED_TRACE(e);
    Result r = exportOnce(*sample(10 * e), 4);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rows, 3);
  }
  EXPECT_EQ(query("SELECT count(*) FROM \"WTDISK\""), "9\n");
  EXPECT_EQ(query("SELECT trim(RECTYPE) || '|' || trim(TABLENAME) FROM WAREHOUSEID"), "TAB|WTDISK\n");
}

// An object name beyond the limit that the catalogue cannot shorten is refused before any
// statement runs.
TEST_P(Names, ALongObjectNameWithoutAShortNameIsRefusedBeforeAnyStatement) {
  limitNames();
  MemorySource source(diskRowShape(), "Disk_" + std::string(59, 'o'));
  source.addRow({"n", "1250101120000000", 0, "sda", 1, 0, 0, 0.0});
  StatementRecorder recorder;
  EXPECT_EQ(exportOnce(source).status, QVX_NameTranslationError);
  EXPECT_TRUE(recorder.texts().empty()) << recorder.texts().front();
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "0\n");
}

// Object names longer than a table name of the schema may be (65 characters) are never
// cut, so two objects that share their first 65 characters never share a table, whatever
// the product's own limit: with a short table name each takes it (recorded in WAREHOUSEID
// with its whole object name), without one each is refused before any statement runs.
TEST_P(Names, ObjectNamesLongerThanATableNameMayBeAreNeverMergedIntoOneTable) {
  const std::string common = "Disk_" + std::string(60, 'o');  // 65 characters
  const std::string objects[] = {common + "_A", common + "_B"};
  StatementRecorder recorder;
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    MemorySource source(diskRowShape(), object);
    source.addRow({"n", "1250101120000000", 0, "sda", 1, 0, 0, 0.0});
    Result r = exportOnce(source, 0, object.c_str());
    EXPECT_EQ(r.status, QVX_NameTranslationError);
  }
  EXPECT_TRUE(recorder.texts().empty()) << recorder.texts().front();
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "0\n");

  const char* tables[] = {"WTDISKA", "WTDISKB"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(objects[i]);
    MemorySource source(diskRowShape(), objects[i]);
    source.setTableName(tables[i]);
    for (int row = 0; row <= i; ++row) source.addRow({"n", "1250101120000000", 0, "sda", row, 0, 0, 0.0});
    Result r = exportOnce(source, 0, objects[i].c_str());
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(query(std::string("SELECT count(*) FROM \"") + tables[i] + "\""), std::to_string(i + 1) + "\n");
  }
  EXPECT_EQ(query("SELECT trim(TABLENAME) || '|' || trim(OBJECTNAME) FROM WAREHOUSEID WHERE RECTYPE = 'TAB' "
                  "ORDER BY 1"),
            "WTDISKA|" + objects[0] + "\nWTDISKB|" + objects[1] + "\n");
  if (isPG()) {
    EXPECT_EQ(
        query(
            "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename LIKE 'Disk%'"),
        "0\n");
  } else {
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'Disk%'"), "0\n");
  }
}

// The search index needs at least one of its columns: without them the table is made
// without an index and the rows go in.
TEST_P(Names, ATableWithoutTheSearchColumnsGetsNoIndex) {
  MemorySource source({{"Free_Space", DS_LONG, 4}, {"Used", DS_LONG, 4}}, "Plain");
  source.addRow({1, 2});
  StatementRecorder recorder;
  Result r = exportOnce(source);
  ASSERT_EQ(r.status, 0) << r.message;
  for (const auto& t : recorder.ddl()) EXPECT_EQ(t.rfind("CREATE INDEX", 0), std::string::npos) << t;
  EXPECT_EQ(query("SELECT \"Free_Space\" || '|' || \"Used\" FROM \"Plain\""), "1|2\n");
}

INSTANTIATE_LIVE(Names);

}  // namespace
