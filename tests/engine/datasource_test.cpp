// QVDataSource: the export-progress filter, the export limit, naming from the catalogue,
// the error hook; QVNullSource.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/nullsource.h"
#include "tests/engine/exportdoubles.h"
#include "tests/support/capture.h"

namespace {

// Takes the directory part of this source's own path as the compiler recorded it, so the fixtures
// are found beside the test. A relative __FILE__ makes the result depend on the working directory.
std::string fixture(const char* dir) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/" + dir;
}

}  // namespace

// Each case runs one row against one starting point in a new source. The results are 0 for a row
// to export, 68 for a row already behind the start and 4 for a stamp that can't be used. Without a
// deciding counter all 16 characters are compared; with a counter of 10 or more, the part down to
// the seconds is compared first and then the counter.
TEST(FilterRecord, DecisionTable) {
  struct Case {
    const char* what;
    const char* start;
    int32_t startNum;
    const char* row;
    int32_t counter;
    // The 2-byte cases pin an unsigned read: 40000 must beat 39999, while a signed read would give
    // -25536. A length of 40 must be cut to 4, as the buffer behind it has only 8 bytes.
    int32_t counterLength;  // 0: no counter
    int expected;
  } cases[] = {
      {"milliseconds decide", "1060303140509000", 0, "1060303140509999", 0, 0, 0},
      {"same stamp is old", "1060303140509000", 0, "1060303140509000", 0, 0, 68},
      {"older row", "1060303140509000", 0, "1060303140508999", 0, 0, 68},
      {"counter 12 after 11", "1060303140509000", 11, "1060303140509000", 12, 4, 0},
      {"counter 12 after 12", "1060303140509999", 12, "1060303140509000", 12, 4, 68},
      {"counter: seconds decide first", "1060303140509000", 50, "1060303140510000", 12, 4, 0},
      {"counter 9: 16 characters", "1060303140509000", 11, "1060303140509000", 9, 4, 68},
      {"counter 9, newer ms", "1060303140509000", 50, "1060303140509001", 9, 4, 0},
      // 10 is the first counter that decides: the milliseconds no longer do.
      {"counter 10 after 9, older ms", "1060303140509999", 9, "1060303140509000", 10, 4, 0},
      {"counter 10 after 10, newer ms", "1060303140509000", 10, "1060303140509999", 10, 4, 68},
      {"2-byte counter", "1060303140509000", 11, "1060303140509000", 12, 2, 0},
      {"2-byte counter above 32767", "1060303140509000", 39999, "1060303140509000", 40000, 2, 0},
      {"2-byte counter reads 2 bytes only", "1060303140509000", 11, "1060303140509000", 0x7FFF0000 | 12, 2,
       0},
      {"counter length above 4 is cut", "1060303140509000", 11, "1060303140509000", 12, 40, 0},
      {"blank at position 10", "1060303140509000", 0, "106030314 509999", 0, 0, 4},
  };
  for (const auto& c : cases) {
    CallLog log;
    ScriptedSource src(&log);
    src.setStart(c.start, c.startNum);
    char counter[8] = {};
    // Copied in host byte order. On a little-endian host the two low bytes come first, which is
    // why 0x7FFF0000 | 12 with length 2 reads as 12 and passes a start of 11.
    std::memcpy(counter, &c.counter, 4);
    src.pointFilterAt(c.row, c.counterLength ? counter : nullptr, c.counterLength);
    src.setRowsFetched(1);
    EXPECT_EQ(src.filterRecord(), c.expected) << c.what;
    // A bad row goes into both counts: it is reported as bad and also counts as skipped.
    if (c.expected == 4) {
      EXPECT_EQ(src.getBadRowCount(), 1) << c.what;
      EXPECT_EQ(src.getRowsSkipped(), 1) << c.what;
    }
    // An accepted first row becomes the high-water mark with its stamp unchanged, even where the
    // counter and not the milliseconds let it through.
    if (c.expected == 0) {
      EXPECT_EQ(std::string(src.getHighTime()), c.row) << c.what;
    }
  }
  CallLog log;
  ScriptedSource src(&log);
  // No filter has been pointed at a row here. That must end in the bad-row code and a trace line,
  // and the names that were never set have to print as NULL.
  TraceCapture trace("0x80");
  EXPECT_EQ(src.filterRecord(), 4);
  EXPECT_TRUE(trace.contains("timeFilter is NULL, can't process record for NULL, NULL"));
}

// Being accepted and raising the high-water mark are separate decisions: the first compares with
// the start, the second with the highest key so far. The three rows run through one source because
// each result depends on the mark left by the row before.
TEST(FilterRecord, HighWaterMarkRules) {
  CallLog log;
  ScriptedSource src(&log);
  src.setStart("1000000000000000", 0);
  int32_t num = 15;
  char counter[4];
  std::memcpy(counter, &num, 4);
  src.setRowsFetched(1);
  src.pointFilterAt("1060303140509000", counter, 4);
  ASSERT_EQ(src.filterRecord(), 0);
  EXPECT_EQ(src.getHighNum(), 15);
  // Same second, smaller counter: accepted against the start, but not a new high mark.
  num = 12;
  std::memcpy(counter, &num, 4);
  // The milliseconds are higher (999 against 000), but counter 12 is below the mark's 15 in the
  // same second, so both halves of the mark must stay.
  src.pointFilterAt("1060303140509999", counter, 4);
  ASSERT_EQ(src.filterRecord(), 0);
  EXPECT_STREQ(src.getHighTime(), "1060303140509000");
  EXPECT_EQ(src.getHighNum(), 15);
  // The 16-character path resets the counter.
  src.pointFilterAt("1060303150000000", nullptr, 0);
  ASSERT_EQ(src.filterRecord(), 0);
  EXPECT_STREQ(src.getHighTime(), "1060303150000000");
  EXPECT_EQ(src.getHighNum(), 0);
}

// Rows carrying the starting point's own key: the first `count` of them were exported
// before. The high-water mark counts the rows of its key, earlier exports included, and
// the export limit never ends an export before a row that the next export would skip.
TEST(FilterRecord, RowsOfTheStartKeyAndTheLimit) {
  // One fetched row and the code the filter must return for it. The order of the steps matters,
  // since each row is judged against the state left by those before it.
  struct Step {
    const char* stamp;
    int32_t counter;  // -1: no counter column
    int expected;
  };
  struct Case {
    const char* what;
    const char* limit;
    int32_t startNum;
    // How many rows of the start key went out earlier. With 2, the first two such rows give 68 and
    // the third gives 0; with 0, every row of that key counts as sent.
    uint32_t startCount;
    std::vector<Step> rows;
    const char* highTime;
    int32_t highNum;
    // Rows known for the high key. In the count 2 case two skipped and two accepted rows make 4.
    // When counter 13 takes over from 12 the count starts again at 1, and a later row with 12 is
    // exported without changing it.
    uint32_t highCount;
  } cases[] = {
      {"no count: every row of the start key was sent",
       "1000",
       0,
       0,
       {{"1060303140509000", -1, 68}, {"1060303140509000", -1, 68}},
       "",
       0,
       0},
      {"count 2: the third row of the start key is new",
       "1000",
       0,
       2,
       {{"1060303140509000", -1, 68},
        {"1060303140509000", -1, 68},
        {"1060303140509000", -1, 0},
        {"1060303140509000", -1, 0}},
       "1060303140509000",
       0,
       4},
      {"counter 12, count 1, then a newer counter",
       "1000",
       12,
       1,
       {{"1060303140509000", 12, 68},
        {"1060303140509000", 12, 0},
        {"1060303140509000", 13, 0},
        {"1060303140509000", 12, 0},
        {"1060303140509000", 13, 0}},
       "1060303140509000",
       13,
       2},
      {"a row without a counter at the start key's time is older, not one of its rows",
       "1000",
       12,
       1,
       {{"1060303140509000", 5, 68}, {"1060303140509000", 12, 68}, {"1060303140509000", 12, 0}},
       "1060303140509000",
       12,
       2},
      {"a row without a counter is not counted with a high mark that has one",
       "1000",
       0,
       0,
       {{"1060303140510000", 12, 0}, {"1060303140510000", 5, 0}, {"1060303140510000", 12, 0}},
       "1060303140510000",
       12,
       2},
      {"the limit takes the rest of the last sample",
       "2",
       0,
       0,
       {{"1060303140510000", -1, 0},
        {"1060303140510000", -1, 0},
        {"1060303140510000", -1, 0},
        {"1060303140511000", -1, 18}},
       "1060303140510000",
       0,
       3},
      {"the limit takes a row stamped before the high-water mark",
       "2",
       0,
       0,
       {{"1060303140510000", -1, 0},
        {"1060303140512000", -1, 0},
        {"1060303140511000", -1, 0},
        {"1060303140509000", -1, 68},
        {"1060303140513000", -1, 18}},
       "1060303140512000",
       0,
       1},
      {"the limit with the start key's new rows",
       "1",
       0,
       1,
       {{"1060303140509000", -1, 68},
        {"1060303140509000", -1, 0},
        {"1060303140509000", -1, 0},
        {"1060303140510000", -1, 18}},
       "1060303140509000",
       0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The setting has to be in place before the parameters are made again, or the source would
    // work with the limit of the case before.
    ScopedEnv limit("ZPA_EXPORTLIMIT", c.limit);
    termGlobalParms();
    initGlobalParms(nullptr);
    CallLog log;
    ScriptedSource src(&log);
    src.setStart("1060303140509000", c.startNum, c.startCount);
    int32_t fetched = 0;
    for (const auto& r : c.rows) {
      char counter[4];
      std::memcpy(counter, &r.counter, 4);
      // The length stays 4 even without a counter, so the null pointer alone has to mean that the
      // row has none.
      src.pointFilterAt(r.stamp, r.counter < 0 ? nullptr : counter, 4);
      // The filter is called without a fetch loop, so the test advances the fetched count itself.
      // Skipped rows don't use up the limit: with limit 1, row 1 is skipped, row 2 reaches the
      // limit, row 3 shares its key and still goes, and row 4 gets 18.
      src.setRowsFetched(++fetched);
      EXPECT_EQ(src.filterRecord(), r.expected) << "row " << fetched;
    }
    // Checked after the last row, so a row that returned 18 must have left the mark alone.
    // Otherwise the next export would start behind a row that was never sent.
    EXPECT_STREQ(src.getHighTime(), c.highTime);
    EXPECT_EQ(src.getHighNum(), c.highNum);
    EXPECT_EQ(src.getHighCount(), c.highCount);
  }
  termGlobalParms();  // the next reader takes the setting as it is again
}

// The row that would be the 1001st accepted one ends the export and stays for the next.
TEST(FilterRecord, ExportLimitStopsAtTheLimitRow) {
  ScopedEnv limit("ZPA_EXPORTLIMIT", std::nullopt);
  CallLog log;
  ScriptedSource src(&log);
  src.setStart("1000000000000000", 0);
  char stamp[17];
  TraceCapture trace("0x10");
  for (int i = 1; i <= 1001; ++i) {
    // Nine fixed characters and seven digits make the 16 of a stamp, and the 17th byte holds the
    // terminator. Row 1000 gives 1060303140001000, and every stamp is newer than the one before,
    // so no shared key stretches the limit.
    std::snprintf(stamp, sizeof stamp, "106030314%07d", i);
    src.pointFilterAt(stamp, nullptr, 0);
    src.setRowsFetched(i);
    int rc = src.filterRecord();
    if (i <= 1000) {
      ASSERT_EQ(rc, 0) << i;
    } else {
      EXPECT_EQ(rc, 18);
    }
  }
  EXPECT_TRUE(src.isExportLimitReached());
  // The mark stays at row 1000; row 1001 is left for the next export. The trace shows 1001, one
  // more than the number of rows accepted.
  EXPECT_STREQ(src.getHighTime(), "1060303140001000");
  EXPECT_TRUE(trace.contains("Export limit (1001) reached for table NULL.NULL"));
}

// A limit of 0 or less would end every export before its first row (and the client
// repeats while the flag is set): it means the default.
TEST(FilterRecord, NonPositiveExportLimitMeansTheDefault) {
  ScopedEnv limit("ZPA_EXPORTLIMIT", "-5");
  termGlobalParms();
  initGlobalParms(nullptr);
  // The parameters keep the raw -5. The default is put in its place later, when the source applies
  // the limit.
  ASSERT_LT(TheGlobalParms->getExportLimit(), 1);
  CallLog log;
  ScriptedSource src(&log);
  src.setStart("1000000000000000", 0);
  TraceCapture trace("0x10");
  src.pointFilterAt("1060303140509000", nullptr, 0);
  // Jumping straight to 1000 fetched rows spares 999 calls, because the limit is judged by the row
  // counts and not by the number of filter calls. Row 1000 is still accepted and row 1001 ends the
  // export.
  src.setRowsFetched(1000);
  EXPECT_EQ(src.filterRecord(), 0);
  src.pointFilterAt("1060303140509001", nullptr, 0);
  src.setRowsFetched(1001);
  EXPECT_EQ(src.filterRecord(), 18);
  // The fallback is traced once for the source, not once per row.
  int traced = 0;
  for (const auto& line : trace.lines())
    if (line == "Setting ZPA_EXPORTLIMIT of -5 is not positive; using 1000") ++traced;
  EXPECT_EQ(traced, 1);
}

// Any one name is enough to look up the others: the table name gives object and application, and
// the object name gives application and table. The lookup reads the schema fixtures, so ATTRLIB is
// set before the sources are made.
TEST(DataSource, ConnectionParametersFromTheCatalogue) {
  ScopedEnv env("ATTRLIB", fixture("schema"));
  QVNullSource src;
  // The qualified call picks the base class's version, whatever QVNullSource declares under the
  // same name.
  src.QVDataSource::specifyConnectionParameters(nullptr, nullptr, "SYSTAB");
  EXPECT_STREQ(src.getObjectName(), "System");
  EXPECT_STREQ(src.getApplName(), "SYSAPP");
  EXPECT_STREQ(src.getTableName(), "SYSTAB");
  src.QVDataSource::specifyConnectionParameters("Disk", "X", "DISKTAB");  // nothing changes
  EXPECT_STREQ(src.getObjectName(), "System");
  EXPECT_STREQ(src.getApplName(), "SYSAPP");
  EXPECT_STREQ(src.getTableName(), "SYSTAB");

  QVNullSource byObject;
  // An empty table name counts as not given, so it is filled from the catalogue as a null one
  // would be.
  byObject.QVDataSource::specifyConnectionParameters("Disk", nullptr, "");
  EXPECT_STREQ(byObject.getApplName(), "DSKAPP");
  EXPECT_STREQ(byObject.getTableName(), "DISKTAB");
  EXPECT_EQ(byObject.specifyConnectionParameters(), 0);
  TraceCapture trace("0x10");
  // An empty name is treated like null: the request is traced and ignored, and the object keeps
  // "Disk".
  byObject.setObjectName("");
  EXPECT_TRUE(trace.contains("Input parm is NULL. Ignoring request."));
  EXPECT_STREQ(byObject.getObjectName(), "Disk");
  EXPECT_EQ(byObject.setOriginnode("node1"), 0);
  EXPECT_STREQ(byObject.getOriginnode(), "node1");
}

// Both calls return 32 wherever the error ends up. Once a session has an exporter the error goes
// there alone, so the source still reports its earlier 34.
TEST(DataSource, StoreErrorWithAndWithoutExporter) {
  CallLog log;
  ScriptedSource src(&log);
  // Before startSession there is no exporter: the source keeps the error.
  EXPECT_EQ(src.storeError(34, 3, __FILE__, "connect", __LINE__, 0, 0, "no server", nullptr), 32);
  EXPECT_EQ(src.lastCode(), 34);
  RecordingExporter exp(&log);
  src.startSession(&exp, 2);
  EXPECT_EQ(src.storeError(38, 3, __FILE__, "reply", __LINE__, 0, 0, "bad reply", nullptr), 32);
  EXPECT_EQ(exp.lastCode(), 38);
  EXPECT_EQ(src.lastCode(), 34);
  EXPECT_EQ(src.getExporterType(), QVDE_ODBC);
}

// The order of calls is part of the test: open fails until startSession has made the schema. After
// that the schema is valid but has no properties, and the first fetch returns 18, the code the
// filter also uses to end an export.
TEST(NullSource, EmptySchemaAndNoRows) {
  QVNullSource src;
  EXPECT_EQ(src.initInstance(), 0);
  ColumnSchema* schema = nullptr;
  EXPECT_EQ(src.open(&schema), QVX_NoMemory);  // no schema yet: never a null success
  EXPECT_EQ(src.startSession(nullptr, 1), 0);
  EXPECT_EQ(src.open(&schema), 0);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->getFormat(), 0u);
  EXPECT_EQ(schema->getPropertyCount(), 0);
  EXPECT_EQ(src.fetch(), 18);
  EXPECT_EQ(src.close(0), 0);
  EXPECT_EQ(src.endSession(), 0);
}
