// The history-file source driven through the export driving with a recording exporter:
// starting point, export limit, progress records, trim to retention and its failure
// recovery, locks, save and delete. Everything lives under QVUKA_HIST_DIR in a temporary
// directory; row stamps are relative to now with margins of half an hour.
#include "engine/historysource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/attributecatalogapi.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/zpaxparm.h"
#include "platform/xfile/historyfileops.h"
#include "tests/engine/syncwatch.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "tests/support/exporterstub.h"
#include "tests/support/historydir.h"
#include "tests/support/statusfile.h"
#include "tests/support/tempdir.h"
#include "tests/support/testfiles.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRowLength = 28;  // WRITETIME 0,16 | SAMPLES 16,4 | VALUE 20,8
const char* const kMetafile =
    "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.SAMPLES ( int , 16 , 4 )\tWTABLE.VALUE ( char , 20 , 8 )\n";
constexpr const char* kObject = "WGROUP";

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_type != DT_DIR) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every stamp of a test is relative to one reading of the clock (taken in SetUp), so rows
// meant to share a second do and an expected row is the row written, however slowly the
// test runs. The code under test reads the clock itself; the margins of half an hour cover
// the difference.
std::time_t testNow = 0;

std::string stampAt(long minutesFromNow) {
  char out[17] = {};
  QVExporterBase::genTimestamp2(testNow + minutesFromNow * 60, out);
  return std::string(out, 16);
}

std::string row(const std::string& stamp, uint32_t samples, const std::string& value) {
  std::string r(kRowLength, ' ');
  r.replace(0, 16, stamp.substr(0, 16));
  std::memcpy(&r[16], &samples, 4);
  std::string v = value.substr(0, 8);
  v.resize(8, ' ');
  r.replace(20, 8, v);
  return r;
}

struct Row {
  std::string stamp;
  uint32_t samples;
  std::string bytes;
};

// Rows from 47.5 hours back to half an hour ahead, one an hour, counters 1, 2, ...
std::vector<Row> hourlyRows(int count = 49, long firstMinutes = -47 * 60 - 30, uint32_t firstCounter = 1) {
  std::vector<Row> rows;
  for (int k = 0; k < count; ++k) {
    Row r;
    r.stamp = stampAt(firstMinutes + k * 60L);
    r.samples = firstCounter + static_cast<uint32_t>(k);
    r.bytes = row(r.stamp, r.samples, "v" + std::to_string(k));
    rows.push_back(r);
  }
  return rows;
}

std::string concat(const std::vector<Row>& rows) {
  std::string s;
  for (const auto& r : rows) s += r.bytes;
  return s;
}

// A "zpaexp.cfg" image with the progress of kObject (tests/support/statusfile.h).
std::string progressImage(uint32_t num, const std::string& stamp) {
  return statusFileHeader(2) + statusFileRecord(2, kObject, statusType2Data(num, stamp)) +
         statusFileRecord(1, kObject, statusType1Data(stamp));
}

// An exporter that keeps the WRITETIME of every row it is given.
class RecordingExporter : public StubExporter {
 public:
  explicit RecordingExporter(QVExporterParameters* p) : StubExporter(p) {}
  int processRow() override {
    if (failAt >= 0 && static_cast<int>(rows.size()) == failAt) return QVX_ODBCError;
    rows.emplace_back(colDef->getWritetimeColumn()->getInData(), 16);
    if (QVExporterColumn* v = colDef->findAllColumn("VALUE", 5)) {
      std::string value(v->getInData(), 8);
      values.push_back(value.substr(0, value.find_last_not_of(' ') + 1));
    }
    return 0;
  }
  std::vector<std::string> rows;
  std::vector<std::string> values;  // the VALUE column, trailing blanks removed
  int failAt = -1;
};

class HistorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history directory and the attribute catalogue are read once per process: every
    // test of this binary shares them, and each starts with an empty directory and no
    // export-status manager.
    dir = testHistoryDirectory();
    ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
    tzset();
    testNow = std::time(nullptr);
    termConfigurationMgr();
    termGlobalParms();  // read again with this test's settings
    char group[80] = {};
    InitializeAttributes();
    ASSERT_EQ(ATTR1_GetAttributeTableName("WTABLE", group, nullptr), 1)
        << "the attribute catalogue of this process was loaded without fixtures/schema";
    ASSERT_STREQ(group, kObject);
    writeFile(hist() + ".hdr", kMetafile);
  }
  void TearDown() override {
    histSetFaultHook({});
    termConfigurationMgr();
    termGlobalParms();
  }
  static std::string schemaFixture() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/schema";
  }
  std::string hist() const { return dir + "/WTABLE"; }
  std::string cfg() const { return dir + "/zpaexp.cfg"; }
  // The export-status file holds exactly the object's two progress records for this point,
  // type 2 then type 1, byte for byte, and the type-2 record carries the count of rows of
  // that point exported (in its reserved words, which exportconfig_test pins).
  ::testing::AssertionResult progressIs(uint32_t num, const std::string& stamp, uint32_t count) const {
    const std::string bytes = readFile(cfg());
    std::string masked = bytes;
    if (masked.size() >= 156 + 12) masked.replace(156 + 4, 8, 8, '\0');
    if (masked != progressImage(num, stamp))
      return ::testing::AssertionFailure() << "the file is not the progress (" << num << ", " << stamp << ")";
    QVConfigImage img = parseConfigImage(bytes);
    if (img.entries.empty() || img.entries[0].record.startCount != count)
      return ::testing::AssertionFailure()
             << "start count " << (img.entries.empty() ? 0 : img.entries[0].record.startCount) << ", not "
             << count;
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<QVHistorySource> makeSource(const char* rename = nullptr, const char* histName = "WTABLE") {
    auto s = std::make_unique<QVHistorySource>(&parms);
    EXPECT_EQ(s->initInstance(), 0);
    EXPECT_EQ(s->specifyConnectionParameters(histName, nullptr, rename, nullptr, nullptr, nullptr), 0);
    return s;
  }
  // Records the object's progress the way an export does: type 2, then type 1 with the save.
  void storeProgress(uint32_t num, const std::string& stamp) {
    QVConfigMgrUse mgr;
    ASSERT_TRUE(mgr);
    std::string d2 = statusType2Data(num, stamp), d1 = statusType1Data(stamp);
    ASSERT_EQ(mgr->replaceConfigRecord(HISTORYCONFIG2, kObject, d2.data(), 24, QVConfigIfMissing::Insert,
                                       QVConfigSave::Later, QVConfigLock::Take),
              QVX_Success);
    ASSERT_EQ(mgr->replaceConfigRecord(HISTORYCONFIG1, kObject, d1.data(), 17, QVConfigIfMissing::Insert,
                                       QVConfigSave::Now, QVConfigLock::Take),
              QVX_Success);
  }
  // One export cycle on a fresh source and exporter.
  int exportOnce(RecordingExporter& ex, QVHistorySource& src) {
    int n = 0;
    return ex.driveExport(&src, 1, &n);
  }
  // One session that repeats the export while the export limit leaves rows, as the client
  // does; the VALUE of every row exported, in order.
  std::vector<std::string> exportInCycles(int* cycles = nullptr) {
    auto src = makeSource();
    RecordingExporter ex(&parms);
    int n = 0, done = 0;
    EXPECT_EQ(src->startSession(&ex, 1), 0);
    EXPECT_EQ(ex.startSession(src.get(), 1), 0);
    for (;;) {
      EXPECT_EQ(ex.exportData(&n), 0);
      ++done;
      if (src->checkExportLimitReached() != QVX_ExportLimitReached || done >= 100) break;
    }
    src->endSession();
    if (cycles) *cycles = done;
    return ex.values;
  }
  // Appends rows the way an agent does: under the history-file lock.
  void appendRows(const std::string& bytes) {
    int out = 0;
    ASSERT_EQ(zpaLockHistoryFile(0, "WTABLE", &out), 0);
    std::ofstream app(hist(), std::ios::binary | std::ios::app);
    app << bytes;
    app.close();
    ASSERT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 0);
  }

  // Settings the tests change are restored when the test ends.
  ScopedEnv attributes{"ATTRLIB", schemaFixture()};
  ScopedEnv retryDelay{"ZPA_HISTRETRYDELAY", "1"};
  ScopedEnv timeZone{"TZ", "UTC"};
  ScopedEnv exportLimit{"ZPA_EXPORTLIMIT", std::nullopt};
  ScopedEnv retention{"ZPA_HISTRETENTION", std::nullopt};
  std::string dir;
  QVExporterParameters parms;
};

}  // namespace

TEST_F(HistorySourceTest, ExportReadsNewRowsWritesProgressAndTrims) {
  ASSERT_EQ(initConfigurationMgr(), 0);
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  // The previous export ended at the row 10 hours back.
  const Row& start = rows[37];
  storeProgress(start.samples, start.stamp);
  auto src = makeSource();
  RecordingExporter ex(&parms);
  ASSERT_EQ(exportOnce(ex, *src), 0);
  EXPECT_EQ(std::string(src->getObjectName()), kObject);
  std::vector<std::string> expected;
  for (size_t k = 38; k < rows.size(); ++k) expected.push_back(rows[k].stamp);
  EXPECT_EQ(ex.rows, expected) << "only the rows newer than the starting point, future ones included";

  // Progress: type 2 then type 1 after the export, byte for byte.
  EXPECT_TRUE(progressIs(rows.back().samples, rows.back().stamp, 1));
  // Trimmed to 24 hours: rows from 23.5 hours back on stay.
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
  EXPECT_EQ(dirEntries(dir),
            (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "zpaexp.cfg", "zpaexp.cfg.lock"}));

  // The next export starts where this one ended: only appended rows are new.
  std::vector<Row> more = hourlyRows(2, 90, rows.back().samples + 1);
  {
    int out = 0;
    ASSERT_EQ(zpaLockHistoryFile(0, "WTABLE", &out), 0);  // the agent's contract
    std::ofstream app(hist(), std::ios::binary | std::ios::app);
    app << concat(more);
    app.close();
    ASSERT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 0);
  }
  auto next = makeSource();
  RecordingExporter ex2(&parms);
  ASSERT_EQ(exportOnce(ex2, *next), 0);
  EXPECT_EQ(ex2.rows, (std::vector<std::string>{more[0].stamp, more[1].stamp}));
  EXPECT_TRUE(progressIs(more[1].samples, more[1].stamp, 1));
}

TEST_F(HistorySourceTest, WithoutACounterTheTimeAloneFilters) {
  struct Case {
    const char* name;
    const char* metafile;
    const char* trace;
  } cases[] = {
      {"no SAMPLES column", "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 20 , 8 )",
       "SAMPLES column filtering not available for \"WGROUP\""},
      {"2-byte SAMPLES",
       "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.SAMPLES ( short , 16 , 2 )\tWTABLE.VALUE ( char , 20 , 8 "
       ")",
       "Unexpected SAMPLES data length: 2, can't filter on row counter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(hist() + ".hdr", c.metafile);
    std::vector<Row> rows = hourlyRows(5, -120);
    writeFile(hist(), concat(rows));
    ::unlink(cfg().c_str());
    termConfigurationMgr();
    auto src = makeSource("NO");
    RecordingExporter ex(&parms);
    TraceCapture trace("historysource:0x10");
    ASSERT_EQ(exportOnce(ex, *src), 0);
    EXPECT_TRUE(trace.containsSubstring(c.trace));
    EXPECT_EQ(ex.rows.size(), 5u);
    EXPECT_TRUE(progressIs(0, rows.back().stamp, 1));
  }
}

TEST_F(HistorySourceTest, ExportLimitDefersTheTrimUntilTheLastCycle) {
  setenv("ZPA_EXPORTLIMIT", "3", 1);
  std::vector<Row> rows = hourlyRows();
  const std::string original = concat(rows);
  writeFile(hist(), original);
  auto src = makeSource();
  RecordingExporter ex(&parms);
  int n = 0;
  ASSERT_EQ(src->startSession(&ex, 1), 0);
  ASSERT_EQ(ex.startSession(src.get(), 1), 0);
  std::vector<std::string> all;
  int cycles = 0;
  for (;;) {
    ex.rows.clear();
    ASSERT_EQ(ex.exportData(&n), 0);
    ++cycles;
    all.insert(all.end(), ex.rows.begin(), ex.rows.end());
    ASSERT_EQ(parseConfigImage(readFile(cfg())).entries.size(), 2u);
    if (src->checkExportLimitReached() != QVX_ExportLimitReached) break;
    EXPECT_EQ(readFile(hist()), original) << "no trim while rows remain (cycle " << cycles << ")";
    ASSERT_LT(cycles, 100);
  }
  src->endSession();
  EXPECT_GT(cycles, 10);
  std::vector<std::string> expected;
  for (const auto& r : rows) expected.push_back(r.stamp);
  EXPECT_EQ(all, expected) << "every row exactly once, in order";
  EXPECT_TRUE(progressIs(rows.back().samples, rows.back().stamp, 1));
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
}

// Rows of one sample share WRITETIME and the SAMPLES counter: the export limit must never
// split them, and a row after the limit that the next export would take as old is sent now.
TEST_F(HistorySourceTest, ExportLimitNeverLeavesARowBehind) {
  const char* const withoutSamples = "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 20 , 8 )";
  struct Sample {
    long minutes;  // stamp: now plus this many minutes
    uint32_t counter;
    int rows;
  };
  struct Case {
    const char* name;
    const char* metafile;
    const char* limit;
    std::vector<Sample> samples;  // written in this order; values "s<i>r<j>"
  } cases[] = {
      {"three samples of four rows, no SAMPLES column",
       withoutSamples,
       "3",
       {{-30, 0, 4}, {-20, 0, 4}, {-10, 0, 4}}},
      {"three samples of four rows, counters from 10",
       kMetafile,
       "3",
       {{-30, 20, 4}, {-30, 21, 4}, {-30, 22, 4}}},
      {"three samples of four rows, counters below 10",
       kMetafile,
       "3",
       {{-30, 1, 4}, {-20, 2, 4}, {-10, 3, 4}}},
      {"the limit falls on the end of a sample", kMetafile, "3", {{-30, 11, 3}, {-20, 12, 3}, {-10, 13, 1}}},
      {"a sample larger than the limit", kMetafile, "2", {{-30, 10, 7}, {-20, 11, 1}}},
      {"a row stamped between the start and the limit row",
       withoutSamples,
       "2",
       {{-30, 0, 1}, {-10, 0, 1}, {-20, 0, 1}, {-5, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ZPA_EXPORTLIMIT", c.limit, 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    termConfigurationMgr();
    ::unlink(cfg().c_str());
    writeFile(hist() + ".hdr", c.metafile);
    std::string data;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.samples.size(); ++i)
      for (int j = 0; j < c.samples[i].rows; ++j) {
        std::string value = "s" + std::to_string(i) + "r" + std::to_string(j);
        data += row(stampAt(c.samples[i].minutes), c.samples[i].counter, value);
        expected.push_back(value);
      }
    writeFile(hist(), data);
    int cycles = 0;
    EXPECT_EQ(exportInCycles(&cycles), expected) << "every row exactly once, in file order";
    EXPECT_GT(cycles, 1) << "the limit was in force";
    EXPECT_TRUE(exportInCycles().empty()) << "nothing is sent twice";
  }
}

// An agent may write one sample in several locked writes with an export in between: the
// rows added to the sample last exported are sent by the next export, and no row twice.
TEST_F(HistorySourceTest, RowsAddedLaterToTheLastExportedSampleAreExported) {
  const char* const withoutSamples = "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 20 , 8 )";
  struct Case {
    const char* name;
    const char* metafile;
    uint32_t counter;
  } cases[] = {
      {"no SAMPLES column", withoutSamples, 0},
      {"counter from 10", kMetafile, 42},
      {"counter below 10", kMetafile, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ZPA_EXPORTLIMIT", "1000", 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    termConfigurationMgr();
    ::unlink(cfg().c_str());
    ::unlink(hist().c_str());
    writeFile(hist() + ".hdr", c.metafile);
    const std::string a = stampAt(-20), b = stampAt(-10);
    appendRows(row(a, c.counter, "a0") + row(a, c.counter, "a1") + row(a, c.counter, "a2"));
    // Only a counter of 10 or more orders the rows of one second (and is kept as startNum).
    const uint32_t num = c.counter >= 10 ? c.counter : 0;
    EXPECT_EQ(exportInCycles(), (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_TRUE(progressIs(num, a, 3));
    appendRows(row(a, c.counter, "a3") + row(a, c.counter, "a4"));
    EXPECT_EQ(exportInCycles(), (std::vector<std::string>{"a3", "a4"})) << "only the added rows";
    EXPECT_TRUE(progressIs(num, a, 5));
    EXPECT_TRUE(exportInCycles().empty());
    EXPECT_TRUE(progressIs(num, a, 5)) << "an export without rows leaves the progress";
    appendRows(row(a, c.counter, "a5") + row(b, c.counter + 1, "b0"));
    EXPECT_EQ(exportInCycles(), (std::vector<std::string>{"a5", "b0"}));
    appendRows(row(b, c.counter + 1, "b1"));
    // Within the export limit's cycles too.
    setenv("ZPA_EXPORTLIMIT", "1", 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    appendRows(row(b, c.counter + 1, "b2") + row(stampAt(-5), c.counter + 2, "c0"));
    EXPECT_EQ(exportInCycles(), (std::vector<std::string>{"b1", "b2", "c0"}));
    EXPECT_TRUE(exportInCycles().empty());
  }
}

// Progress written without a row count (an older file, or a record changed by another
// writer) cannot tell how many rows of its sample were sent: none of them is sent again.
TEST_F(HistorySourceTest, ProgressWithoutARowCountSendsNoRowOfItsSampleAgain) {
  const std::string a = stampAt(-20), b = stampAt(-10);
  writeFile(hist(), row(a, 42, "a0") + row(a, 42, "a1") + row(b, 43, "b0"));
  std::string stale = progressImage(42, a);
  // A count whose check value does not match the record is no count.
  put32(stale, 156 + 4, 1);
  put32(stale, 156 + 8, 0x12345678);
  for (const std::string& image : {progressImage(42, a), stale}) {
    writeFile(cfg(), image);
    termConfigurationMgr();
    EXPECT_EQ(exportInCycles(), (std::vector<std::string>{"b0"}));
  }
}

TEST_F(HistorySourceTest, FailedExportWritesNothingAndKeepsTheFile) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  ASSERT_EQ(initConfigurationMgr(), 0);
  const std::string cfgBefore = readFile(cfg());
  auto src = makeSource();
  RecordingExporter ex(&parms);
  ex.failAt = 5;
  EXPECT_NE(exportOnce(ex, *src), 0);
  EXPECT_EQ(readFile(hist()), concat(rows));
  EXPECT_EQ(readFile(cfg()), cfgBefore);
}

TEST_F(HistorySourceTest, FailedExportWithReplaceOptionTrimsWithoutProgress) {
  parms.setOptions(QVOPT_Replace);
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  ASSERT_EQ(initConfigurationMgr(), 0);
  const std::string cfgBefore = readFile(cfg());
  auto src = makeSource();
  RecordingExporter ex(&parms);
  ex.failAt = 5;
  EXPECT_NE(exportOnce(ex, *src), 0);
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
  EXPECT_EQ(readFile(cfg()), cfgBefore);
}

// With option P3 the Global_Timestamp column takes WRITETIME's place: it decides which
// rows are new, it is the progress recorded, and it is what the trim compares with the
// cut-off; and a failed export still trims. Without P3 the same file goes by WRITETIME.
TEST_F(HistorySourceTest, OptionP3FiltersAndTrimsOnGlobalTimestamp) {
  writeFile(
      hist() + ".hdr",
      "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.SAMPLES ( int , 16 , 4 )\tWTABLE.VALUE ( char , 20 , 8 "
      ")\tWTABLE.GBLTS ( char , 28 , 16 )");
  // The two stamps of a row disagree: WRITETIME runs forward, Global_Timestamp does not.
  struct Stamps {
    long writetime;  // hours from now
    long global;
  };
  const Stamps stamps[] = {{-50, -1}, {-40, -30}, {-2, -45}, {-1, -3}};
  std::string data;
  std::vector<std::string> writetimes, globals, rowBytes;
  for (size_t i = 0; i < 4; ++i) {
    std::string r =
        row(stampAt(stamps[i].writetime * 60), static_cast<uint32_t>(20 + i), "r" + std::to_string(i));
    globals.push_back(stampAt(stamps[i].global * 60));
    writetimes.push_back(r.substr(0, 16));
    rowBytes.push_back(r + globals.back());
    data += rowBytes.back();
  }
  const std::string start = stampAt(-10 * 60);
  struct Case {
    const char* name;
    bool p3;
    int failAt;  // the exporter fails at this row (-1: never)
    std::vector<std::string> exported;
    std::string progressTime;  // "" when the progress must stay at the start
    uint32_t progressNum;
    std::string trimmed;  // the history file afterwards
  } cases[] = {
      {"P3", true, -1, {"r0", "r3"}, globals[0], 0, rowBytes[0] + rowBytes[3]},
      {"P3, failed export", true, 1, {"r0"}, "", 0, rowBytes[0] + rowBytes[3]},
      {"without P3", false, -1, {"r2", "r3"}, writetimes[3], 23, rowBytes[2] + rowBytes[3]},
      {"without P3, failed export", false, 1, {"r2"}, "", 0, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(hist(), data);
    writeFile(cfg(), progressImage(0, start));
    termConfigurationMgr();
    QVExporterParameters options;
    if (c.p3) options.setOptions(QVOPT_GlobalTimestamp);
    auto src = std::make_unique<QVHistorySource>(&options);
    ASSERT_EQ(src->specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    RecordingExporter ex(&options);
    ex.failAt = c.failAt;
    TraceCapture trace("historysource:0x01");
    int n = 0;
    EXPECT_EQ(ex.driveExport(src.get(), 1, &n) == 0, c.failAt < 0);
    EXPECT_TRUE(trace.containsSubstring(c.p3 ? "Filtering on Global_Timestamp" : "Filtering on WRITETIME"));
    EXPECT_EQ(ex.values, c.exported);
    if (c.progressTime.empty())
      EXPECT_TRUE(progressIs(0, start, 0)) << "a failed export leaves the progress";
    else
      EXPECT_TRUE(progressIs(c.progressNum, c.progressTime, 1));
    EXPECT_EQ(readFile(hist()), c.trimmed);
  }
}

TEST_F(HistorySourceTest, NoNewRowsTrimsButKeepsTheProgress) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  ASSERT_EQ(initConfigurationMgr(), 0);
  storeProgress(rows.back().samples, rows.back().stamp);
  const std::string cfgBefore = readFile(cfg());
  auto src = makeSource();
  RecordingExporter ex(&parms);
  ASSERT_EQ(exportOnce(ex, *src), 0);
  EXPECT_TRUE(ex.rows.empty());
  EXPECT_EQ(readFile(cfg()), cfgBefore);
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
}

// An export trims only a history a trim would change: a file whose rows are all whole,
// sound and within the retention stays as it is (no rewrite, no sync, the same file); one
// expired row anywhere, a corrupted row or a partial row at the end makes it trim.
TEST_F(HistorySourceTest, AnExportRewritesTheHistoryOnlyWhenTheTrimChangesIt) {
  const std::vector<Row> recent = hourlyRows(20, -19 * 60 - 30);  // 19.5 hours back on
  const std::string expired = row(stampAt(-30 * 60), 500, "old");
  const std::string corrupted = row("12612X7000000000", 501, "bad");
  struct Case {
    const char* name;
    std::string history;
    std::string trimmed;  // "" for a history left as it is
    size_t exported;
  } cases[] = {
      {"every row within the retention", concat(recent), "", recent.size()},
      {"an expired row after the recent ones", concat(recent) + expired, concat(recent), recent.size() + 1},
      {"a corrupted row", concat(recent) + corrupted, concat(recent), recent.size()},
      {"a partial row at the end", concat(recent) + "stray", concat(recent), recent.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(cfg().c_str());
    writeFile(hist(), c.history);
    struct stat before;
    ASSERT_EQ(stat(hist().c_str(), &before), 0);
    ASSERT_EQ(initConfigurationMgr(), 0);
    SyncWatch watch;
    auto src = makeSource();
    RecordingExporter ex(&parms);
    ASSERT_EQ(exportOnce(ex, *src), 0);
    EXPECT_EQ(ex.rows.size(), c.exported);
    EXPECT_TRUE(progressIs(recent.back().samples, recent.back().stamp, 1)) << "the progress is saved";
    struct stat after;
    ASSERT_EQ(stat(hist().c_str(), &after), 0);
    if (c.trimmed.empty()) {
      EXPECT_EQ(readFile(hist()), c.history);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the history file was not replaced";
      for (const auto& sync : watch.syncs()) EXPECT_NE(sync.inode, before.st_ino) << "the history was synced";
    } else {
      EXPECT_EQ(readFile(hist()), c.trimmed);
      EXPECT_NE(after.st_ino, before.st_ino) << "the trimmed rows replaced the file";
    }
    EXPECT_EQ(dirEntries(dir),
              (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "zpaexp.cfg", "zpaexp.cfg.lock"}));
    termConfigurationMgr();
  }
}

TEST_F(HistorySourceTest, RenameNoLeavesTheFileByteIdentical) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows) + "partial");
  auto src = makeSource("no");
  EXPECT_FALSE(src->hasRenamePath());
  RecordingExporter ex(&parms);
  ASSERT_EQ(exportOnce(ex, *src), 0);
  EXPECT_EQ(ex.rows.size(), rows.size());
  EXPECT_EQ(readFile(hist()), concat(rows) + "partial");
}

TEST_F(HistorySourceTest, TrimKeepsRetainedFutureAndDropsOldCorruptAndPartialRows) {
  std::vector<Row> rows = hourlyRows();
  std::string corruptRecent = row("12612X7000000000", 99, "bad");
  std::string corruptBlank = row("126121700000000 ", 98, "bad");
  std::string data = concat(rows) + corruptRecent + corruptBlank + row(stampAt(120), 100, "fut") + "stray";
  writeFile(hist(), data);
  ASSERT_EQ(chmod(hist().c_str(), 0640), 0);
  auto src = makeSource();
  TraceCapture trace("historysourcefiles:0x10");
  ASSERT_EQ(src->trimHistoryFile(), 0);
  std::string expected =
      concat(std::vector<Row>(rows.begin() + 24, rows.end())) + row(stampAt(120), 100, "fut");
  EXPECT_EQ(readFile(hist()), expected);
  EXPECT_TRUE(trace.containsSubstring("52 read, 24 skipped, 26 written, 2 corrupted")) << "counts traced";
  struct stat st;
  ASSERT_EQ(stat(hist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new file keeps the old mode";
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));

  // A longer retention moves the cut-off.
  std::vector<Row> rows2 = hourlyRows();
  writeFile(hist(), concat(rows2));
  auto src2 = makeSource();
  src2->setRetain(40);
  ASSERT_EQ(src2->trimHistoryFile(), 0);
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows2.begin() + 8, rows2.end())));
}

TEST_F(HistorySourceTest, RetentionSettingIsTakenAndANonPositiveOneIsTheDefault) {
  struct Case {
    const char* setting;
    int hours;
    size_t firstKept;  // of the 49 hourly rows from 47.5 hours back
    bool traced;       // "not positive" trace
  } cases[] = {
      {"2", 2, 46, false},  {"30", 30, 18, false},     {"0", 24, 24, false},
      {"-5", 24, 24, true}, {"-100000", 24, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    setenv("ZPA_HISTRETENTION", c.setting, 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    std::vector<Row> rows = hourlyRows();
    writeFile(hist(), concat(rows));
    TraceCapture trace("qvglobalparms:0x10");
    auto src = makeSource();
    EXPECT_EQ(src->getRetentionHours(), c.hours);
    EXPECT_EQ(trace.containsSubstring("Setting ZPA_HISTRETENTION of " + std::string(c.setting) +
                                      " is not positive; using 24"),
              c.traced);
    ASSERT_EQ(src->trimHistoryFile(), 0);
    EXPECT_EQ(readFile(hist()),
              concat(std::vector<Row>(rows.begin() + static_cast<long>(c.firstKept), rows.end())));
  }
}

TEST_F(HistorySourceTest, SetRetainTakesOnlyAPositiveValue) {
  auto src = makeSource();
  ASSERT_EQ(src->getRetentionHours(), 24);
  for (const auto& [value, expected] :
       {std::pair{0, 24}, std::pair{-6, 24}, std::pair{40, 40}, std::pair{-1, 40}}) {
    src->setRetain(value);
    EXPECT_EQ(src->getRetentionHours(), expected) << value;
  }
  // A negative request keeps the rows within the retention, future ones included.
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  auto trimmer = makeSource();
  trimmer->setRetain(-48);
  ASSERT_EQ(trimmer->trimHistoryFile(), 0);
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
}

TEST_F(HistorySourceTest, NonPositiveExportLimitMeansTheDefault) {
  // A limit of 0 or less must neither stop every export nor defer the trim for ever.
  for (const char* setting : {"0", "-3"}) {
    SCOPED_TRACE(setting);
    setenv("ZPA_EXPORTLIMIT", setting, 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    termConfigurationMgr();
    ::unlink(cfg().c_str());
    std::vector<Row> rows = hourlyRows();
    writeFile(hist(), concat(rows));
    auto src = makeSource();
    RecordingExporter ex(&parms);
    ASSERT_EQ(exportOnce(ex, *src), 0);
    EXPECT_EQ(ex.rows.size(), rows.size()) << "one cycle takes every row";
    EXPECT_EQ(src->checkExportLimitReached(), 0);
    EXPECT_TRUE(progressIs(rows.back().samples, rows.back().stamp, 1));
    EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
  }
}

TEST_F(HistorySourceTest, TrimFailuresNeverLoseRows) {
  std::vector<Row> rows = hourlyRows();
  const std::string original = concat(rows);
  struct Case {
    const char* name;
    HistFileOp op;
    const char* pathPart;  // the operation fails on a path containing this
  } cases[] = {
      {"rename to the target", HistFileOp::Rename, "/WTABLE"},
      {"open of the renamed file", HistFileOp::Open, ".old"},
      {"create of the new file", HistFileOp::Open, ".new"},
      {"chmod of the new file", HistFileOp::Chmod, ".new"},
      {"read", HistFileOp::Read, ".old"},
      {"write", HistFileOp::Write, ".new"},
      {"flush", HistFileOp::Flush, ".new"},
      {"fsync", HistFileOp::Sync, ".new"},
      {"close of the new file", HistFileOp::Close, ".new"},
      {"link of the new file to the history name", HistFileOp::Link, ".new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(hist(), original);
    std::atomic<int> hits{0};
    histSetFaultHook([&](HistFileOp op, const char* p) {
      if (op != c.op || !std::strstr(p, c.pathPart)) return 0;
      if (c.op == HistFileOp::Rename && std::string(c.pathPart) == "/WTABLE" && std::strstr(p, ".old"))
        return 0;
      ++hits;
      return EIO;
    });
    auto src = makeSource();
    EXPECT_NE(src->trimHistoryFile(), 0);
    histSetFaultHook({});
    EXPECT_GT(hits.load(), 0) << "the failure was injected";
    EXPECT_EQ(readFile(hist()), original) << "every original row is in the history file";
    EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"})) << "no .old or .new left";
  }
}

// The kept rows (of a trim, or of a merge that puts a target's rows back) are durable
// before they take the history name: the new file is synced with all its rows, the
// directory after the rename. A sync that fails fails the trim and keeps every row.
TEST_F(HistorySourceTest, RewrittenHistoryIsSyncedBeforeItReplacesTheFile) {
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  const std::string old = hist() + ".old";
  struct Case {
    const char* name;
    std::string target;  // rows left in the rename target, "" for none
    std::string history;
    std::string trimmed;
  } cases[] = {
      {"trim", "", concat(rows), concat(std::vector<Row>(rows.begin() + 24, rows.end()))},
      {"merge of a target, then trim", concat(rows), concat(agentRows),
       concat(std::vector<Row>(rows.begin() + 24, rows.end())) + concat(agentRows)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setUpFiles = [&] {
      ::unlink(old.c_str());
      if (!c.target.empty()) writeFile(old, c.target);
      writeFile(hist(), c.history);
    };
    setUpFiles();
    {
      SyncWatch watch;
      auto src = makeSource();
      ASSERT_EQ(src->trimHistoryFile(), 0);
      EXPECT_EQ(readFile(hist()), c.trimmed);
      const int file = watch.lastSyncOf(hist().c_str());
      EXPECT_GE(file, 0) << "the kept rows were synced";
      EXPECT_GT(watch.lastSyncOf(dir.c_str()), file) << "the directory was synced after";
    }
    setUpFiles();
    {
      SyncWatch failing(true);
      auto src = makeSource();
      EXPECT_EQ(src->trimHistoryFile(), QVX_HistoryIOError);
      EXPECT_FALSE(failing.syncs().empty());
    }
    EXPECT_EQ(readFile(hist()), c.history);
    std::vector<std::string> files = {"WTABLE", "WTABLE.hdr"};
    if (!c.target.empty()) {
      EXPECT_EQ(readFile(old), c.target);
      files.emplace_back("WTABLE.old");
    }
    EXPECT_EQ(dirEntries(dir), files) << "no work file left";
  }
}

TEST_F(HistorySourceTest, TrimFailureAfterAnExportKeepsEveryRowAndRecordsIt) {
  // The export's own trim: the progress is written, the failed trim loses nothing and is
  // recorded on the source, and the lock is released.
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  histSetFaultHook([](HistFileOp op, const char* p) {
    return op == HistFileOp::Write && std::strstr(p, ".new") ? ENOSPC : 0;
  });
  auto src = makeSource();
  RecordingExporter ex(&parms);
  EXPECT_EQ(exportOnce(ex, *src), 0) << "the progress update decides the result";
  histSetFaultHook({});
  EXPECT_EQ(ex.rows.size(), rows.size());
  EXPECT_EQ(readFile(hist()), concat(rows));
  EXPECT_TRUE(progressIs(rows.back().samples, rows.back().stamp, 1));
  int code = 0, native = 0;
  src->getLastError(&code, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(code, QVX_HistoryIOError);
  EXPECT_EQ(native, ENOSPC);
  int out = 0;
  EXPECT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 4) << "not left locked";
  EXPECT_EQ(dirEntries(dir),
            (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "zpaexp.cfg", "zpaexp.cfg.lock"}));
}

TEST_F(HistorySourceTest, FailedRestoreIsRepairedByTheNextTrim) {
  std::vector<Row> rows = hourlyRows();
  const std::string original = concat(rows);
  writeFile(hist(), original);
  // The copy fails and so does every attempt to rename the target back.
  histSetFaultHook([](HistFileOp op, const char* p) {
    if (op == HistFileOp::Write && std::strstr(p, ".new")) return ENOSPC;
    if (op == HistFileOp::Rename && std::strstr(p, ".old")) return EIO;
    return 0;
  });
  auto src = makeSource();
  EXPECT_NE(src->trimHistoryFile(), 0);
  histSetFaultHook({});
  EXPECT_FALSE(histExists(hist().c_str()));
  EXPECT_EQ(readFile(hist() + ".old"), original) << "the rows wait in the rename target";
  auto again = makeSource();
  ASSERT_EQ(again->trimHistoryFile(), 0);
  EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())));
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));
}

TEST_F(HistorySourceTest, TrimRecoversEveryStateAnInterruptedTrimLeaves) {
  // The target holds the file as the interrupted trim found it; the agent may have started
  // a new history file since.
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  const std::string kept = concat(std::vector<Row>(rows.begin() + 24, rows.end()));
  const std::string old = hist() + ".old", work = hist() + ".old.new";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
  } cases[] = {
      {"stopped before the copy: target only", [&] { writeFile(old, concat(rows)); }, kept},
      {"stopped during the copy: target and a partial work file",
       [&] {
         writeFile(old, concat(rows));
         writeFile(work, concat(rows).substr(0, 100));
       },
       kept},
      {"stopped after the copy took the history name",
       [&] {
         writeFile(old, concat(rows));
         writeFile(work, kept);
         ASSERT_EQ(link(work.c_str(), hist().c_str()), 0);
       },
       kept},
      {"stopped before the copy, then the agent started a new file",
       [&] {
         writeFile(old, concat(rows) + "partial");
         writeFile(hist(), concat(agentRows));
       },
       kept + concat(agentRows)},
      {"stopped during the copy, then the agent started a new file",
       [&] {
         writeFile(old, concat(rows));
         writeFile(work, "stale");
         writeFile(hist(), concat(agentRows));
       },
       kept + concat(agentRows)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hist().c_str());
    ::unlink(old.c_str());
    ::unlink(work.c_str());
    c.make();
    auto src = makeSource();
    ASSERT_EQ(src->trimHistoryFile(), 0);
    EXPECT_EQ(readFile(hist()), c.expected);
    EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));
  }
}

// A trim interrupted after its rename leaves the rows in the rename target. The export
// repairs that under the history-file lock before it reads, so those rows are exported, in
// order, before the rows an agent appended since.
TEST_F(HistorySourceTest, ExportFirstRepairsWhatAnInterruptedTrimLeft) {
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  const std::string kept = concat(std::vector<Row>(rows.begin() + 24, rows.end()));
  const std::string old = hist() + ".old", work = hist() + ".old.new";
  // The progress stands at the row 10 hours back; the interrupted trim came after that export.
  const Row& start = rows[37];
  std::vector<std::string> newer;
  for (size_t k = 38; k < rows.size(); ++k) newer.push_back(rows[k].stamp);
  std::vector<std::string> newerAndAgent = newer;
  for (const auto& r : agentRows) newerAndAgent.push_back(r.stamp);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> exported;
    std::string trimmed;
    const Row& last;
  } cases[] = {
      {"stopped before the copy: the target only", [&] { writeFile(old, concat(rows)); }, newer, kept,
       rows.back()},
      {"stopped before the copy, then the agent started a new file",
       [&] {
         writeFile(old, concat(rows));
         writeFile(hist(), concat(agentRows));
       },
       newerAndAgent, kept + concat(agentRows), agentRows.back()},
      {"stopped during the copy, then the agent started a new file",
       [&] {
         writeFile(old, concat(rows));
         writeFile(work, "stale");
         writeFile(hist(), concat(agentRows));
       },
       newerAndAgent, kept + concat(agentRows), agentRows.back()},
      {"stopped after the copy took the history name",
       [&] {
         writeFile(old, concat(rows));
         writeFile(work, kept);
         ASSERT_EQ(link(work.c_str(), hist().c_str()), 0);
       },
       newer, kept, rows.back()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {hist(), old, work}) ::unlink(p.c_str());
    writeFile(cfg(), progressImage(start.samples, start.stamp));
    termConfigurationMgr();
    c.make();
    auto src = makeSource();
    RecordingExporter ex(&parms);
    ASSERT_EQ(exportOnce(ex, *src), 0);
    EXPECT_EQ(ex.rows, c.exported);
    EXPECT_EQ(readFile(hist()), c.trimmed);
    EXPECT_TRUE(progressIs(c.last.samples, c.last.stamp, 1));
    EXPECT_EQ(dirEntries(dir),
              (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "zpaexp.cfg", "zpaexp.cfg.lock"}));
  }
}

TEST_F(HistorySourceTest, FailedRepairFailsTheExportAndLosesNothing) {
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  const std::string old = hist() + ".old";
  writeFile(old, concat(rows));
  writeFile(hist(), concat(agentRows));
  ASSERT_EQ(initConfigurationMgr(), 0);
  const std::string cfgBefore = readFile(cfg());
  histSetFaultHook([](HistFileOp op, const char* p) {
    return op == HistFileOp::Write && std::strstr(p, ".old.new") ? ENOSPC : 0;
  });
  auto src = makeSource();
  RecordingExporter ex(&parms);
  EXPECT_EQ(exportOnce(ex, *src), QVX_HistoryIOError);
  histSetFaultHook({});
  EXPECT_TRUE(ex.rows.empty()) << "no row is read past the rows left in the target";
  EXPECT_EQ(readFile(cfg()), cfgBefore);
  EXPECT_EQ(readFile(old), concat(rows));
  EXPECT_EQ(readFile(hist()), concat(agentRows));
  int out = 0;
  EXPECT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 4) << "not left locked";

  auto again = makeSource();
  RecordingExporter ex2(&parms);
  ASSERT_EQ(exportOnce(ex2, *again), 0);
  EXPECT_EQ(ex2.rows.size(), rows.size() + agentRows.size());
  EXPECT_EQ(dirEntries(dir),
            (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "zpaexp.cfg", "zpaexp.cfg.lock"}));
}

// The client's synchronisation repairs the files the same way before it compares, exports,
// saves or deletes them; like the trim it runs under the agent's lock and takes none.
TEST_F(HistorySourceTest, RepairForTheSynchronisationRunsUnderTheCallersLock) {
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  writeFile(hist() + ".old", concat(rows));
  writeFile(hist(), concat(agentRows));
  auto src = makeSource();
  ASSERT_EQ(src->startSession(nullptr, 0), 0);
  int out = 0;
  ASSERT_EQ(zpaLockHistoryFile(0, "WTABLE", &out), 0);
  auto repair = std::async(std::launch::async, [&] { return src->recoverInterruptedTrim(); });
  ASSERT_EQ(repair.wait_for(30s), std::future_status::ready) << "it must not wait for the lock";
  EXPECT_EQ(repair.get(), 0);
  ASSERT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 0);
  EXPECT_EQ(readFile(hist()), concat(rows) + concat(agentRows));
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));
  // Nothing left: a second repair changes nothing.
  EXPECT_EQ(src->recoverInterruptedTrim(), 0);
  EXPECT_EQ(readFile(hist()), concat(rows) + concat(agentRows));
  src->endSession();
}

TEST_F(HistorySourceTest, FailedMergeKeepsBothFilesAndIsRetried) {
  const std::vector<Row> rows = hourlyRows();
  const std::vector<Row> agentRows = hourlyRows(2, 90, 100);
  const std::string old = hist() + ".old";
  for (HistFileOp failing : {HistFileOp::Open, HistFileOp::Read, HistFileOp::Write, HistFileOp::Sync,
                             HistFileOp::Close, HistFileOp::Link, HistFileOp::Rename}) {
    SCOPED_TRACE(histFileOpName(failing));
    writeFile(old, concat(rows));
    writeFile(hist(), concat(agentRows));
    std::atomic<int> hits{0};
    histSetFaultHook([&](HistFileOp op, const char* p) {
      if (op != failing) return 0;
      std::string path(p);
      // Only the merge's own steps: its work file, or reading the two files.
      bool mergeStep = path.find(".old.") != std::string::npos ||
                       (failing == HistFileOp::Read && (path == old || path == hist()));
      if (!mergeStep) return 0;
      ++hits;
      return EIO;
    });
    auto src = makeSource();
    EXPECT_EQ(src->trimHistoryFile(), QVX_HistoryIOError);
    histSetFaultHook({});
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(readFile(old), concat(rows));
    EXPECT_EQ(readFile(hist()), concat(agentRows));
    EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr", "WTABLE.old"}));
    auto again = makeSource();
    ASSERT_EQ(again->trimHistoryFile(), 0);
    EXPECT_EQ(readFile(hist()), concat(std::vector<Row>(rows.begin() + 24, rows.end())) + concat(agentRows));
    EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));
  }
}

TEST_F(HistorySourceTest, RenameTargetThatIsTheHistoryFileOrMetafileIsRefused) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  ASSERT_EQ(link(hist().c_str(), (dir + "/ALIAS").c_str()), 0);
  // "H" as the target of the history file "H.new": the target's work file is the history.
  writeFile(dir + "/H.new", concat(rows));
  writeFile(dir + "/H.new.hdr", kMetafile);
  struct Case {
    const char* histName;
    const char* target;
  } cases[] = {
      {"WTABLE", "WTABLE"},   {"WTABLE", "WTABLE.hdr"}, {"WTABLE", "ALIAS"},
      {"WTABLE", "./WTABLE"}, {"H.new", "H"},           {"H.new", "H.new.hdr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.histName) + " -> " + c.target);
    auto src = makeSource(c.target, c.histName);
    EXPECT_EQ(src->trimHistoryFile(), QVX_InternalError);
    EXPECT_EQ(readFile(dir + "/" + c.histName), concat(rows));
    EXPECT_EQ(readFile(dir + "/" + c.histName + ".hdr"), kMetafile);
  }
}

TEST_F(HistorySourceTest, TargetThatCannotBeRemovedIsClearedByTheNextTrim) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  const std::string kept = concat(std::vector<Row>(rows.begin() + 24, rows.end()));
  histSetFaultHook([](HistFileOp op, const char* p) {
    return op == HistFileOp::Remove && std::string(p).size() > 4 &&
                   std::string(p).compare(std::string(p).size() - 4, 4, ".old") == 0
               ? EBUSY
               : 0;
  });
  auto src = makeSource();
  EXPECT_EQ(src->trimHistoryFile(), 0) << "the kept rows are in place";
  histSetFaultHook({});
  EXPECT_EQ(readFile(hist()), kept);
  EXPECT_TRUE(histExists((hist() + ".old").c_str()));
  auto again = makeSource();
  ASSERT_EQ(again->trimHistoryFile(), 0);
  EXPECT_EQ(readFile(hist()), kept);
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"WTABLE", "WTABLE.hdr"}));
}

TEST_F(HistorySourceTest, TrimIsSkippedWhileThisProcessHoldsTheFileOpen) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  int fd = ::open(hist().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto src = makeSource();
  EXPECT_EQ(src->trimHistoryFile(), QVX_HistoryIOError);
  ::close(fd);
  EXPECT_EQ(readFile(hist()), concat(rows));
}

TEST_F(HistorySourceTest, RowsAndPartialRow) {
  writeFile(hist() + ".hdr", "WTABLE.COL1 ( char , 0 , 8 )\tWTABLE.COL2 ( int , 8 , 4 )");
  std::string data;
  for (int i = 0; i < 10; ++i) data += std::string(12, static_cast<char>('a' + i));
  writeFile(hist(), data + "12345");
  auto src = makeSource("NO");
  EXPECT_EQ(src->fetch(), QVX_HistoryIOError) << "no file before openSource";
  ASSERT_EQ(src->startSession(nullptr, 1), 0);
  EXPECT_EQ(std::string(src->getTableName()), "WTABLE");
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(src->open(&schema), 0);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->getInRowLength(), 12);
  QVExporterColumn* c2 = schema->findAllColumn("COL2", 4);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->getDsDataType(), 496);
  EXPECT_EQ(c2->getRowOffset(), 8);
  ASSERT_EQ(src->openSource(), 0);
  int n = 0;
  while (src->fetch() == 0) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(src->fetch(), QVX_EndOfData);
  EXPECT_EQ(src->closeSource(), 0);
  EXPECT_EQ(src->endSession(), 0);
}

TEST_F(HistorySourceTest, WithoutARecordTheExportStartsAtZero) {
  writeFile(hist(), concat(hourlyRows(3, -60)));
  auto src = makeSource("NO");
  ASSERT_EQ(src->startSession(nullptr, 1), 0);
  TraceCapture trace("historysource:0x10");
  ASSERT_EQ(src->open(nullptr), 0);
  EXPECT_TRUE(trace.containsSubstring("Starting export at 0000000000000000, row 0 for WGROUP"));
  src->endSession();
}

TEST_F(HistorySourceTest, MetafileErrors) {
  struct Case {
    const char* name;
    const char* text;  // null: no metafile
    int status;
    int described;
  } cases[] = {
      {"missing", nullptr, QVX_MetafileNotfound, 0},
      {"empty", "", QVX_MetafileIOError, 0},
      {"trailing TAB", "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 20 , 8 )\t",
       QVX_MetafileFormatError, 2},
      {"invalid int length", "WTABLE.WRITETIME ( char , 0 , 16 )\tX ( int , 16 , 3 )",
       QVX_MetafileFormatError, 1},
      {"float", "WTABLE.WRITETIME ( char , 0 , 16 )\tX ( float , 16 , 4 )", QVX_MetafileFormatError, 1},
      {"newline between entries", "WTABLE.WRITETIME ( char , 0 , 16 )\nX ( char , 16 , 4 )",
       QVX_MetafileFormatError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((hist() + ".hdr").c_str());
    if (c.text) writeFile(hist() + ".hdr", c.text);
    auto src = makeSource("NO");
    int out = -1;
    EXPECT_EQ(src->queryMetaFile(&out), c.text ? 0 : QVX_MetafileNotfound);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(src->startSession(nullptr, 1), c.status);
    int code = 0;
    src->getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(code, c.status) << "recorded on the source";
    ASSERT_NE(src->getColumnSchema(), nullptr);
    EXPECT_EQ(src->getColumnSchema()->getDescribedCount(), c.described);
  }
}

TEST_F(HistorySourceTest, ExportHoldsTheLockBetweenOpenSourceAndCloseSource) {
  const std::string longName = "WTABLE_WITH_A_LONG_NAME_30CHR";
  ASSERT_GT(longName.size(), 21u);
  writeFile(dir + "/" + longName, concat(hourlyRows(3, -60)));
  writeFile(dir + "/" + longName + ".hdr", kMetafile);
  auto src = makeSource(nullptr, longName.c_str());
  EXPECT_EQ(src->getLockName(), longName);
  ASSERT_EQ(src->startSession(nullptr, 1), 0);
  ASSERT_EQ(src->open(nullptr), 0);
  ASSERT_EQ(src->openSource(), 0);
  // The agent locks the whole name: it must wait for the export.
  auto agent = startThread([&] {
    int out = 0;
    int rc = zpaLockHistoryFile(0, longName.c_str(), &out);
    if (rc == 0) rc = zpaUnlockHistoryFile(0, longName.c_str(), &out);
    return rc;
  });
  EXPECT_EQ(agent.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(src->closeSource(), 0);
  ASSERT_EQ(agent.wait_for(kPatience), std::future_status::ready) << "closeSource did not release the lock";
  EXPECT_EQ(agent.get(), 0);

  // close takes the lock again for the trim: it waits while the agent holds it.
  int out = 0;
  ASSERT_EQ(zpaLockHistoryFile(0, longName.c_str(), &out), 0);
  auto closing = startThread([&] { return src->close(0); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(zpaUnlockHistoryFile(0, longName.c_str(), &out), 0);
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready) << "close never got the lock";
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(zpaUnlockHistoryFile(0, longName.c_str(), &out), 4) << "close released its lock";
  src->endSession();
}

TEST_F(HistorySourceTest, MissingHistoryFileReleasesTheLock) {
  auto src = makeSource();
  ASSERT_EQ(src->startSession(nullptr, 1), 0);
  EXPECT_EQ(src->openSource(), QVX_HistoryFileNotfound);
  int out = 0;
  EXPECT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 4) << "not left locked";
  src->endSession();
}

TEST_F(HistorySourceTest, DeleteAndSave) {
  auto src = makeSource();
  EXPECT_EQ(src->deleteHistoryFile(), 0) << "a missing file is not an error";

  writeFile(hist(), "rows");
  writeFile(hist() + ".prv", "older saved rows");
  ASSERT_EQ(src->saveHistoryFile(), 0);
  EXPECT_FALSE(histExists(hist().c_str()));
  EXPECT_EQ(readFile(hist() + ".prv"), "older saved rows") << "an earlier saved copy is never replaced";
  EXPECT_EQ(readFile(hist() + ".prv.1"), "rows");
  EXPECT_EQ(src->saveHistoryFile(), QVX_HistoryFileNotfound);

  ASSERT_EQ(src->saveMetaFile(), 0);
  EXPECT_EQ(readFile(dir + "/WTABLE.prvhdr.1"), kMetafile) << "the metafile takes the number of its rows";
  EXPECT_FALSE(histExists((dir + "/WTABLE.prvhdr").c_str()));

  writeFile(hist(), "rows");
  ASSERT_EQ(src->deleteHistoryFile(), 0);
  EXPECT_FALSE(histExists(hist().c_str()));

  writeFile(dir + "/m.hdr", "x");
  auto shortMeta = std::make_unique<QVHistorySource>(&parms);
  ASSERT_EQ(shortMeta->specifyConnectionParameters("h", "ab", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(shortMeta->savedMetaPath(), dir + "/abprvhdr");
  ASSERT_EQ(shortMeta->specifyConnectionParameters("h", "m.hdr", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(shortMeta->deleteMetaFile(), 0);
  EXPECT_FALSE(histExists((dir + "/m.hdr").c_str()));
}

// A save takes the lowest number whose two names are free, and a name taken after it was
// chosen (by another saver) sends it to the next free number, never over the other's copy.
TEST_F(HistorySourceTest, ASaveTakesTheFirstNumberWhoseNamesAreBothFree) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // names there before the save
    const char* rows;                  // where the history file goes
    const char* layout;                // where the metafile goes
  };
  const Case cases[] = {
      {"none saved yet", {}, "WTABLE.prv", "WTABLE.prvhdr"},
      {"a metafile saved alone", {"WTABLE.prvhdr"}, "WTABLE.prv.1", "WTABLE.prvhdr.1"},
      {"the first two taken",
       {"WTABLE.prv", "WTABLE.prv.1", "WTABLE.prvhdr.1"},
       "WTABLE.prv.2",
       "WTABLE.prvhdr.2"},
      {"a gap", {"WTABLE.prv", "WTABLE.prvhdr", "WTABLE.prv.2"}, "WTABLE.prv.1", "WTABLE.prvhdr.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
    writeFile(hist() + ".hdr", kMetafile);
    writeFile(hist(), "rows");
    for (const auto& name : c.present) writeFile(dir + "/" + name, "earlier " + name);
    auto src = makeSource();
    ASSERT_EQ(src->saveHistoryFile(), 0);
    ASSERT_EQ(src->saveMetaFile(), 0);
    EXPECT_EQ(readFile(dir + "/" + c.rows), "rows");
    EXPECT_EQ(readFile(dir + "/" + c.layout), kMetafile);
    for (const auto& name : c.present) EXPECT_EQ(readFile(dir + "/" + name), "earlier " + name);
  }

  // Another saver takes the chosen name between the choice and the rename.
  ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
  writeFile(hist() + ".hdr", kMetafile);
  writeFile(hist(), "rows");
  histSetFaultHook([&](HistFileOp op, const char* p) {
    if (op == HistFileOp::Rename && std::string(p) == hist() && !histExists((hist() + ".prv").c_str()))
      writeFile(hist() + ".prv", "the other saver's rows");
    return 0;
  });
  auto src = makeSource();
  EXPECT_EQ(src->saveHistoryFile(), 0);
  histSetFaultHook({});
  EXPECT_EQ(readFile(hist() + ".prv"), "the other saver's rows");
  EXPECT_EQ(readFile(hist() + ".prv.1"), "rows");
}

TEST_F(HistorySourceTest, SaveAndDeleteRetryThenReport) {
  writeFile(hist(), "rows");
  std::atomic<int> attempts{0};
  histSetFaultHook([&](HistFileOp op, const char* p) {
    if ((op == HistFileOp::Rename || op == HistFileOp::Remove) && std::string(p) == hist()) {
      ++attempts;
      return EBUSY;
    }
    return 0;
  });
  auto src = makeSource();
  TraceCapture trace("historysourcefiles:0x80");
  EXPECT_EQ(src->saveHistoryFile(), QVX_HistorySaveError);
  EXPECT_EQ(attempts.load(), 6);
  EXPECT_TRUE(trace.containsSubstring("Unable to rename <" + hist() + "> to <" + hist() + ".prv> - " +
                                      std::to_string(EBUSY) + ": Will retry in 2 seconds"));
  attempts = 0;
  EXPECT_EQ(src->deleteHistoryFile(), QVX_HistoryDeleteError);
  EXPECT_EQ(attempts.load(), 6);
  histSetFaultHook({});
  EXPECT_EQ(readFile(hist()), "rows");
}

TEST_F(HistorySourceTest, NamesArePrefixedWithTheHistoryDirectory) {
  auto src = makeSource();
  EXPECT_EQ(src->getHistoryFilePath(), dir + "/WTABLE");
  EXPECT_EQ(src->getMetaFilePath(), dir + "/WTABLE.hdr");
  EXPECT_EQ(src->getRenamePath(), dir + "/WTABLE.old");
  EXPECT_EQ(src->savedHistoryPath(), dir + "/WTABLE.prv");
  auto named = std::make_unique<QVHistorySource>(&parms);
  ASSERT_EQ(named->specifyConnectionParameters("H", "M.hdr", "R.tmp", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(named->getMetaFilePath(), dir + "/M.hdr");
  EXPECT_EQ(named->getRenamePath(), dir + "/R.tmp");
  ASSERT_EQ(named->specifyConnectionParameters("/abs/H", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(named->getHistoryFilePath(), "/abs/H") << "absolute names are kept";
  EXPECT_EQ(named->specifyConnectionParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            QVX_InternalError);
}

TEST_F(HistorySourceTest, ReadErrorIsRecordedOnTheExporterAndLosesNothing) {
  std::vector<Row> rows = hourlyRows();
  writeFile(hist(), concat(rows));
  ASSERT_EQ(initConfigurationMgr(), 0);
  const std::string cfgBefore = readFile(cfg());
  std::atomic<int> reads{0};
  const std::string path = hist();
  // The rows come in blocks: the first read brings them all, the second fails.
  histSetFaultHook([&](HistFileOp op, const char* p) {
    return op == HistFileOp::Read && path == p && ++reads == 2 ? EIO : 0;
  });
  auto src = makeSource();
  RecordingExporter ex(&parms);
  EXPECT_EQ(exportOnce(ex, *src), QVX_HistoryIOError);
  histSetFaultHook({});
  int code = 0, native = 0;
  const char* function = nullptr;
  const char* api = nullptr;
  ex.getLastError(&code, nullptr, &native, nullptr, nullptr, &function, nullptr, &api, nullptr);
  EXPECT_EQ(code, QVX_HistoryIOError);
  EXPECT_EQ(native, EIO);
  ASSERT_NE(function, nullptr);
  EXPECT_NE(std::string(function).find("QVHistorySource::fetch"), std::string::npos) << function;
  EXPECT_STREQ(api, "readHistoryFile");
  EXPECT_EQ(readFile(hist()), concat(rows));
  EXPECT_EQ(readFile(cfg()), cfgBefore);

  // Without an exporter (a trim or sync session) the error stays on the source.
  auto alone = makeSource("NO");
  ASSERT_EQ(alone->startSession(nullptr, 1), 0);
  ASSERT_EQ(alone->openSource(), 0);
  histSetFaultHook(
      [&](HistFileOp op, const char* p) { return op == HistFileOp::Read && path == p ? EIO : 0; });
  EXPECT_EQ(alone->fetch(), QVX_HistoryIOError);
  histSetFaultHook({});
  alone->getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(code, QVX_HistoryIOError);
  EXPECT_EQ(alone->closeSource(), 0);
  alone->endSession();
}
