// The ODBC source on SQLite and PostgreSQL: a SELECT's result handed out as binary rows
// with data-source types, read-only, on a connection slot of its own that goes back to
// the pool whatever happens.
#include <cmath>
#include <cstring>
#include <future>

#include "tests/support/exporterstub.h"
#include "tests/warehouse/support/exporterfixture.h"
#include "tests/warehouse/support/schemaview.h"
#include "warehouse/qvodbcsource.h"

namespace {

using namespace std::chrono_literals;

// An exporter that keeps each row as the export driving transfers it (binary rows).
class RowCollector : public StubExporter {
 public:
  RowCollector() : StubExporter(nullptr) {}
  int beginSample() override {
    out_.assign(static_cast<size_t>(colDef->getOutRowLength()) + 1, '\0');
    shape = schemaShapeOf(colDef);
    objectName = colDef->getObjectName();
    rows.clear();
    return colDef->bindOutputColumns(out_.data());
  }
  int processRow() override {
    // The output row holds the same bytes as the input row in binary format.
    rows.push_back(inputRowOf(colDef));
    EXPECT_EQ(std::memcmp(out_.data(), colDef->getFirstColumn()->getInData(),
                          static_cast<size_t>(colDef->getOutRowLength())),
              0);
    return QVX_Success;
  }
  std::string shape, objectName;
  std::vector<std::string> rows;

 private:
  std::vector<char> out_;
};

class Source : public ExporterLive {
 protected:
  void SetUp() override {
    ExporterLive::SetUp();
    for (int i = 1; i <= 3; ++i)
      ASSERT_EQ(
          query(
              "INSERT INTO WAREHOUSELOG VALUES ('node" + std::to_string(i) +
              "', 'Disk', '1250101120000000', '1250101120100000', '1250101120200000', '1250101120300000', " +
              std::to_string(10 * i) + ", " + std::to_string(11 * i) + ", " + std::to_string(i) +
              ", '1250101110000000', '1250101115900000', 'message " + std::to_string(i) + "')"),
          "");
  }
  // The name a product gives an unquoted column (PostgreSQL folds it to lower case).
  std::string name(const char* upper) const {
    std::string s = upper;
    if (isPG())
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  struct Fetched {
    int open = -1, end = -1;
    std::string shape;
    std::vector<std::string> rows;
    std::string error;
  };
  // Opens the statement and fetches until the end (or the first failure).
  Fetched run(const char* sql) {
    QVODBCSource source(nullptr);
    Fetched f;
    EXPECT_EQ(source.initInstance(), 0);
    EXPECT_EQ(source.specifySQL(nullptr, "Query", sql), 0);
    EXPECT_EQ(source.startSession(nullptr, ZPAFMT_BinaryRows), 0);
    ColumnSchema* schema = nullptr;
    f.open = source.open(&schema);
    if (f.open == 0) {
      f.shape = schemaShapeOf(schema);
      while ((f.end = source.fetch()) == 0) f.rows.push_back(inputRowOf(schema));
    }
    const char* message = nullptr;
    source.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
    f.error = message ? message : "";
    source.close(f.end);
    EXPECT_EQ(source.getCnx(), nullptr);
    return f;
  }
  int freeSlots() const {
    int n = 0;
    for (int i = 0; i < TheCnxPool->size(); ++i) n += TheCnxPool->slot(i)->getState() == kCnxFree;
    return n;
  }
};

// Every column of the log with its type (character data at four bytes a character), every
// row, then the end.
TEST_P(Source, TheWholeLogTableComesWithItsColumnTypesAndEveryRow) {
  QVODBCSource source(nullptr);
  ASSERT_EQ(source.initInstance(), 0);
  ASSERT_EQ(source.specifySQL(nullptr, "Log", "SELECT * FROM WAREHOUSELOG ORDER BY ROWSINSERTED"), 0);
  RowCollector collector;
  int rows = 0;
  ASSERT_EQ(collector.driveExport(&source, ZPAFMT_BinaryRows, &rows), 0);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(collector.shape, name("ORIGINNODE") + ":452:128 " + name("OBJECT") + ":452:256 " +
                                 name("STARTQUEUE") + ":452:64 " + name("ENDQUEUE") + ":452:64 " +
                                 name("STARTEXPORT") + ":452:64 " + name("EXPORTTIME") + ":452:64 " +
                                 name("ROWSINSERTED") + ":496:4 " + name("ROWSRECEIVED") + ":496:4 " +
                                 name("ROWSSKIPPED") + ":496:4 " + name("STARTTIME") + ":452:64 " +
                                 name("ENDTIME") + ":452:64 " + name("ERRORMSG") + ":452:1016");
  ASSERT_EQ(collector.rows.size(), 3u);
  EXPECT_EQ(collector.rows[1],
            "node2|Disk|1250101120000000|1250101120100000|1250101120200000|1250101120300000|20|22|2|"
            "1250101110000000|1250101115900000|message 2");
  EXPECT_EQ(source.getColumnSchema(), nullptr);  // gone with close, and the slot with it
  EXPECT_EQ(freeSlots(), TheCnxPool->size());
}

// What real drivers give for counts, sums, decimals, expressions and names, and how each
// arrives.
TEST_P(Source, ResultTypesOfRealDriversArriveAsDataSourceTypes) {
  Fetched count =
      run("SELECT COUNT(*) AS n, SUM(ROWSRECEIVED) AS s, MIN(ROWSSKIPPED) AS m FROM WAREHOUSELOG");
  ASSERT_EQ(count.open, 0) << count.error;
  EXPECT_EQ(count.shape, "n:496:4 s:496:4 m:496:4");  // PostgreSQL's BIGINT counts included
  EXPECT_EQ(count.rows, std::vector<std::string>{"3|66|1"});
  EXPECT_EQ(count.end, QVX_EndOfData);

  Fetched numbers = run(
      "SELECT CAST(12.5 AS NUMERIC(10,2)) AS d, CAST(2.25 AS DOUBLE PRECISION) AS f, CAST(1.5 AS REAL) AS r, "
      "CAST(-3 AS SMALLINT) AS s");
  ASSERT_EQ(numbers.open, 0) << numbers.error;
  // PostgreSQL's decimals are their text; SQLite's driver calls them (and REAL) DOUBLE.
  EXPECT_EQ(numbers.shape,
            isPG() ? "d:452:40 f:1000:8 r:480:4 s:500:2" : "d:1000:8 f:1000:8 r:1000:8 s:496:4");
  EXPECT_EQ(numbers.rows, std::vector<std::string>{isPG() ? "12.50|2.25|1.5|-3" : "12.5|2.25|1.5|-3"});

  Fetched names =
      run("SELECT 'x' AS \"a b\", 'y' AS \"a b\", NULL AS e, ROWSSKIPPED + 1 FROM WAREHOUSELOG WHERE "
          "ROWSSKIPPED = 2");
  ASSERT_EQ(names.open, 0) << names.error;
  // Blanks become '_', a repeated name is numbered; NULL is empty text.
  EXPECT_EQ(names.shape, isPG() ? "a_b:452:4096 a_b_2:452:4096 e:452:4096 ?column?:496:4"
                                : "a_b:452:1020 a_b_2:452:1020 e:452:1020 ROWSSKIPPED_+_1:496:4");
  EXPECT_EQ(names.rows, std::vector<std::string>{"x|y||3"});

  // An integer beyond its place cannot be handed out: the fetch says so, whatever type the
  // driver reports for it.
  for (const char* sql : {"SELECT CAST(5000000000 AS BIGINT) AS b", "SELECT 5000000000 AS b",
                          "SELECT CAST(-3000000000 AS BIGINT) AS b"}) {
    SCOPED_TRACE(sql);
    Fetched big = run(sql);
    ASSERT_EQ(big.open, 0) << big.error;
    EXPECT_EQ(big.shape, "b:496:4");
    EXPECT_EQ(big.end, QVX_ParmDataLengthError);
    EXPECT_NE(big.error.find("000000000 of column \"b\""), std::string::npos) << big.error;
  }

  // Text beyond its place (the driver's size at four bytes a character, at most
  // kMaxTextColumn bytes) is cut on a character boundary.
  Fetched wide = run(isPG() ? "SELECT repeat('\xC3\xA4', 3000) AS t"
                            : "SELECT replace(hex(zeroblob(3000)), '00', '\xC3\xA4') AS t");
  ASSERT_EQ(wide.open, 0) << wide.error;
  ASSERT_EQ(wide.rows.size(), 1u);
  EXPECT_EQ(wide.shape, isPG() ? "t:452:4096" : "t:452:1020");  // SQLite says VARCHAR(255)
  std::string expected;
  while (expected.size() + 2 <= (isPG() ? 4096u : 1020u)) expected += "\xC3\xA4";
  EXPECT_EQ(wide.rows[0], expected);
}

// Values that do not fit their place in the row fail the fetch with what does not fit,
// never cut or wrapped: decimal text (which must arrive whole) longer than its place, and
// integers beyond 16 or 32 bits.
TEST_P(Source, ValuesBeyondTheirPlaceFailTheFetchInsteadOfBeingCutOrWrapped) {
  struct Case {
    const char* what;
    std::string table;  // its one column "v" holds the values in the order of "k"
    std::vector<std::string> values;
    const char* shape;
    std::vector<std::string> rows;  // the rows handed out before the failing one
    const char* error;
  };
  std::vector<Case> cases = {
      {"32-bit integers",
       "v INTEGER",
       {"2147483647", "-2147483648"},
       "v:496:4",
       {"2147483647", "-2147483648"},
       nullptr},
  };
  if (isPG()) {
    // PostgreSQL's NUMERIC without a precision: 40 characters of decimal text.
    cases.push_back({"decimal text",
                     "v NUMERIC",
                     {std::string(40, '9'), "-" + std::string(39, '9'), std::string(41, '9')},
                     "v:452:40",
                     {std::string(40, '9'), "-" + std::string(39, '9')},
                     "of column \"v\" of \"Query\" has more than 40 characters"});
  } else {
    // SQLite keeps any integer in a SMALLINT column.
    cases.push_back({"16-bit integers",
                     "v SMALLINT",
                     {"32767", "-32768", "70000"},
                     "v:500:2",
                     {"32767", "-32768"},
                     "The value 70000 of column \"v\" of \"Query\" does not fit 16 bits"});
    cases.push_back({"16-bit integers below",
                     "v SMALLINT",
                     {"-40000"},
                     "v:500:2",
                     {},
                     "The value -40000 of column \"v\" of \"Query\" does not fit 16 bits"});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "probe" + std::to_string(++n);
    ASSERT_EQ(query("CREATE TABLE " + table + " (k INTEGER, " + c.table + ")"), "");
    for (size_t i = 0; i < c.values.size(); ++i)
      ASSERT_EQ(query("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", " + c.values[i] + ")"),
                "");
    Fetched f = run(("SELECT v FROM " + table + " ORDER BY k").c_str());
    ASSERT_EQ(f.open, 0) << f.error;
    EXPECT_EQ(f.shape, c.shape);
    EXPECT_EQ(f.rows, c.rows);
    if (c.error) {
      EXPECT_EQ(f.end, QVX_ParmDataLengthError);
      EXPECT_NE(f.error.find(c.error), std::string::npos) << f.error;
    } else {
      EXPECT_EQ(f.end, QVX_EndOfData);
    }
  }
}

// The QAL mailer runs its configuration's statements one after another through one
// source: each result comes under its own name with only its own rows.
TEST_P(Source, OneSourceRunsOneStatementAfterAnother) {
  QVODBCSource source(nullptr);
  ASSERT_EQ(source.initInstance(), 0);
  EXPECT_EQ(source.specifySQL(nullptr, "Nothing", ""), QVX_InvalidParameter);
  RowCollector collector;
  struct Line {
    const char* name;
    const char* sql;
    std::vector<std::string> rows;
  } lines[] = {
      {"Nodes", "SELECT ORIGINNODE FROM WAREHOUSELOG ORDER BY ORIGINNODE", {"node1", "node2", "node3"}},
      {"Skipped", "SELECT SUM(ROWSSKIPPED) FROM WAREHOUSELOG", {"6"}},
      {"None", "SELECT OBJECT FROM WAREHOUSELOG WHERE OBJECT = 'Other'", {}}};
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    ASSERT_EQ(source.specifySQL(nullptr, line.name, line.sql), 0);
    int rows = -1;
    ASSERT_EQ(collector.driveExport(&source, ZPAFMT_BinaryRows, &rows), 0);
    EXPECT_EQ(rows, static_cast<int>(line.rows.size()));
    EXPECT_EQ(collector.objectName, line.name);
    EXPECT_EQ(collector.rows, line.rows);
  }
  EXPECT_EQ(freeSlots(), TheCnxPool->size());
}

TEST_P(Source, AnEmptyResultGivesNoRowsAndTheEnd) {
  Fetched f = run("SELECT ORIGINNODE FROM WAREHOUSELOG WHERE ROWSINSERTED < 0");
  ASSERT_EQ(f.open, 0) << f.error;
  EXPECT_TRUE(f.rows.empty());
  EXPECT_EQ(f.end, QVX_EndOfData);
  EXPECT_EQ(f.shape, name("ORIGINNODE") + ":452:128");
}

// A failing statement reports the driver's status and message, and its slot goes back:
// with one slot in the pool the next statement still runs.
TEST_P(Source, AFailingStatementGivesTheDriversStatusAndItsSlotBack) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(1);
  for (const char* sql :
       {"SELEC 1", "SELECT * FROM NO_SUCH_TABLE", "SELECT ORIGINNODE FROM WAREHOUSELOG WHERE"}) {
    SCOPED_TRACE(sql);
    auto failing = std::async(std::launch::async, [&] { return run(sql); });
    ASSERT_EQ(failing.wait_for(30s), std::future_status::ready) << "the statement did not end";
    Fetched f = failing.get();
    EXPECT_EQ(f.open, QVX_ODBCError);
    EXPECT_NE(f.error.find("\"Query\""), std::string::npos) << f.error;
    auto next = std::async(std::launch::async, [&] { return run("SELECT COUNT(*) FROM WAREHOUSELOG"); });
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "the slot was not given back";
    Fetched n = next.get();
    EXPECT_EQ(n.open, 0) << n.error;
    EXPECT_EQ(n.rows, std::vector<std::string>{"3"});
  }
}

// A "SELECT" that would change data fails and changes nothing, and the slot writes again
// for the next export.
TEST_P(Source, StatementsRunReadOnlyAndTheSlotWritesAgainAfterwards) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(1);
  std::vector<const char*> writers = {"DELETE FROM WAREHOUSELOG RETURNING ORIGINNODE"};
  if (isPG()) writers.push_back("WITH d AS (DELETE FROM WAREHOUSELOG RETURNING 1) SELECT count(*) FROM d");
  for (const char* sql : writers) {
    SCOPED_TRACE(sql);
    Fetched f = run(sql);
    EXPECT_NE(f.open, 0);
    EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "3\n");
    // The slot is back in autocommit, as every user of the pool expects it.
    SQLULEN autocommit = SQL_AUTOCOMMIT_OFF;
    ASSERT_NE(TheCnxPool->slot(0)->getConnectionHandle(), nullptr);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetConnectAttr(TheCnxPool->slot(0)->getConnectionHandle(),
                                                SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr)));
    EXPECT_EQ(autocommit, static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON));
  }
  MemorySource source(diskRowShape(), "Disk");
  source.addRow({"n", "1250101120000000", 0, "sda", 1, 0, 0, 0.0});
  Result r = exportOnce(source);
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(query("SELECT count(*) FROM \"Disk\""), "1\n");
}

// A text of two statements never reaches the database: the second could end the read-only
// transaction and write (PostgreSQL runs such a text statement by statement).
TEST_P(Source, ATextOfMoreThanOneStatementIsRefusedBeforeItReachesTheDatabase) {
  StatementRecorder recorder;
  for (const char* sql :
       {"SELECT 1; COMMIT; CREATE TABLE x(a int)", "SELECT 1; COMMIT; DELETE FROM WAREHOUSELOG",
        "SELECT 1 /* one */; /* two */ CREATE TABLE x(a int)"}) {
    SCOPED_TRACE(sql);
    Fetched f = run(sql);
    EXPECT_EQ(f.open, QVX_InvalidParameter);
    EXPECT_NE(f.error.find("\"Query\" holds more than one statement"), std::string::npos) << f.error;
  }
  EXPECT_TRUE(recorder.texts().empty()) << recorder.texts().front();
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "3\n");
  EXPECT_NE(query("SELECT count(*) FROM x").rfind("ERROR", 0), std::string::npos);
  // One statement with a separator in its text, or at its end, runs.
  Fetched one = run("SELECT ';' AS s FROM WAREHOUSELOG WHERE ROWSSKIPPED = 1;");
  ASSERT_EQ(one.open, 0) << one.error;
  EXPECT_EQ(one.rows, std::vector<std::string>{";"});
  EXPECT_EQ(freeSlots(), TheCnxPool->size());
}

// Overlapping firings each hold a slot of their own; with every slot taken the next open
// waits until one comes back.
TEST_P(Source, EachOpenStatementHoldsASlotOfItsOwn) {
  delete TheCnxPool;
  TheCnxPool = new QVCnxPool(2);
  QVODBCSource first(nullptr), second(nullptr), third(nullptr);
  for (QVODBCSource* s : {&first, &second, &third}) {
    ASSERT_EQ(s->initInstance(), 0);
    ASSERT_EQ(s->specifySQL(nullptr, "Log", "SELECT ORIGINNODE FROM WAREHOUSELOG"), 0);
    ASSERT_EQ(s->startSession(nullptr, ZPAFMT_BinaryRows), 0);
  }
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(first.open(&schema), 0);
  ASSERT_EQ(second.open(&schema), 0);
  EXPECT_NE(first.getCnx(), second.getCnx());
  EXPECT_EQ(freeSlots(), 0);
  auto waiting = std::async(std::launch::async, [&] {
    ColumnSchema* s = nullptr;
    return third.open(&s);
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(first.fetch(), 0);
  QVODBCCnx* freed = first.getCnx();
  first.close(0);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the third statement never got the slot";
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(third.getCnx(), freed);
  second.endSession();
  third.close(0);
  EXPECT_EQ(freeSlots(), 2);
}

INSTANTIATE_LIVE(Source);

}  // namespace
