// The export driving: each outcome path against the exact call sequence, with the sample
// timeout on a test clock, and the rules for rowsExported, filtering and closing.
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/columneditlist.h"
#include "engine/zpaxparm.h"
#include "tests/engine/exportdoubles.h"
#include "tests/support/capture.h"

namespace {

// The time source is a plain function pointer and carries no context, so the current second lives
// here at namespace scope. It stands still unless a test assigns it or calls tick, which makes
// every elapsed time in these tests exact.
std::atomic<time_t> g_now{1000000};
void testClock(struct timespec* ts) {
  ts->tv_sec = g_now.load();
  ts->tv_nsec = 0;
}
// Moves the clock one second. Hooked to onEndSample it turns a wait of 1 second, which passes the
// check at the start, into a wait of 2 seconds at the check before the commit.
void tick() {
  g_now += 1;
}

// The sample timeout is 2 seconds (ZPA_SRV_STATUSTIMEOUT) on a clock the test moves.
class Driving : public ::testing::Test {
 protected:
  // The ScopedEnv members are constructed before this body runs, so the variables are in place
  // when the global parameters are dropped and built again. Without the rebuild the tests would
  // run with whatever settings an earlier test left behind.
  Driving() : timeout_("ZPA_SRV_STATUSTIMEOUT", "2"), limit_("ZPA_EXPORTLIMIT", std::nullopt) {
    termGlobalParms();
    initGlobalParms(nullptr);
    g_now = 1000000;
    SVC1_SetTimeSource(&testClock);
  }
  // The body runs before the members are destroyed, so the test clock is detached first and the
  // two environment variables are put back afterwards.
  ~Driving() override { SVC1_SetTimeSource(nullptr); }

  ScopedEnv timeout_;
  ScopedEnv limit_;
  QVExporterParameters parms_;
};

// Values count from 1, so the text of an exported row is also its position: rowsOf(4) reaches the
// exporter as "1", "2", "3", "4".
std::vector<ScriptedRow> rowsOf(int n) {
  std::vector<ScriptedRow> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)].value = i + 1;
  return rows;
}

// Joins the parts in order, so an expected sequence can mix the shared pieces with call names
// written in place.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four calls that open both sides. A case that fails during them spells out its shorter list
// itself.
const std::vector<std::string> kStart = {"src.startSession", "exp.startSession", "src.open",
                                         "src.openSource"};
// One fetch and one processRow for each exported row. The fetch that reports the end of the rows
// is not included, so a complete run of 3 rows is rowCalls(3) followed by one more "src.fetch".
std::vector<std::string> rowCalls(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back("src.fetch");
    out.emplace_back("exp.processRow");
  }
  return out;
}
// The closing half of a sample that succeeds. The status is logged before the commit, so a failure
// in logStatus can still roll the whole sample back; autocommit goes back on last.
const std::vector<std::string> kCommit = {"exp.endSample", "exp.logStatus", "exp.commitSample",
                                          "exp.autocommitOn"};
// The two texts differ only in the stage. They are compared as whole log entries, so the space
// after the bracket and the trailing table name matter.
const char* kStartReject =
    "exp.logWHLOG( Sample data rejected for timeout reason at stage START EXPORT,OUTTBL)";
const char* kCommitReject =
    "exp.logWHLOG( Sample data rejected for timeout reason at stage COMMIT EXPORT,OUTTBL)";

}  // namespace

// Cleanup depends on how far the start got: when open fails nothing is closed, when openSource
// fails only src.close is called, and once both have succeeded closeSource comes before close. The
// number in src.close(n) is the status handed to it.
TEST_F(Driving, OutcomePathsTable) {
  struct PathCase {
    const char* name;
    // Scripts the failure through results. Keys for the source have no prefix ("fetch"), while
    // keys for the exporter carry "exp.", except "processRow". The recorded calls have a prefix on
    // both sides.
    std::function<void(ScriptedSource&, RecordingExporter&)> setup;
    int status;
    // Counts committed rows only: any rollback leaves 0, however many rows processRow accepted
    // before it.
    int rowsExported;
    std::vector<std::string> calls;
  };
  const std::vector<PathCase> cases = {
      {"success with 3 rows", [](ScriptedSource& s, RecordingExporter&) { s.rows = rowsOf(3); }, 0, 3,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(3),
               {"src.fetch"},
               kCommit,
               {"src.closeSource", "src.close(0)"}})},
      {"first fetch ends the rows", [](ScriptedSource&, RecordingExporter&) {}, 0, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff", "src.fetch"},
               kCommit,
               {"src.closeSource", "src.close(0)"}})},
      {"processRow fails on row 5",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(6);
         // The failing fifth call is itself recorded, hence rowCalls(5), and the sixth row is
         // never fetched. The rollback comes before the statement handle is freed and the
         // connection dropped.
         e.failRowAt = 5;
         e.results["processRow"] = 20;
       },
       20, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(5),
               {"exp.rollbackSample", "exp.autocommitOn", "exp.freeStatementHandle", "exp.logWHLOG(NULL,Obj)",
                "exp.disconnectCnx", "src.closeSource", "src.close(20)"}})},
      {"UTF-8 translation fails on row 2",
       [](ScriptedSource& s, RecordingExporter&) {
         s.rows = rowsOf(3);
         // Index 1 is the second row. It is fetched but fails before processRow, so only one full
         // pair is expected. Unlike a processRow failure, this path keeps the connection: no
         // disconnectCnx appears.
         s.rows[1].badUtf8 = true;
       },
       200, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch", "exp.rollbackSample", "exp.autocommitOn", "exp.freeStatementHandle",
                "exp.logWHLOG(Error when translating from UTF8 to UCS2,Obj)", "src.closeSource",
                "src.close(200)"}})},
      {"queued exactly the timeout ago: rejected at START EXPORT",
       [](ScriptedSource& s, RecordingExporter&) {
         s.rows = rowsOf(2);
         // The wait is exactly 2 seconds against a timeout of 2, so reaching the limit already
         // counts as timed out. The rejection comes before autocommitOff and before any fetch, yet
         // rollback and autocommitOn are still called.
         s.setStartQueueTime(g_now - 2);
       },
       216, 0,
       concat({kStart,
               {"exp.beginSample", kStartReject, "exp.rollbackSample", "exp.autocommitOn", "src.closeSource",
                "src.close(216)"}})},
      {"timeout reached during the sample: rejected at COMMIT EXPORT",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(2);
         // The queue time set by the loop is 1 second ago, so the start check passes; tick then
         // makes it 2 and the commit check rejects. Rollback and autocommitOn are expected twice,
         // once on each side of the logged rejection.
         e.onEndSample = &tick;
       },
       216, 0,
       concat(
           {kStart,
            {"exp.beginSample", "exp.autocommitOff"},
            rowCalls(2),
            {"src.fetch", "exp.endSample", "exp.logStatus", "exp.rollbackSample", "exp.autocommitOn",
             kCommitReject, "exp.rollbackSample", "exp.autocommitOn", "src.closeSource", "src.close(216)"}})},
      {"beginSample fails",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(1);
         // When beginSample fails there is no rollback and no change of autocommit; the run goes
         // straight to closing the source.
         e.results["exp.beginSample"] = 34;
       },
       34, 0, concat({kStart, {"exp.beginSample", "src.closeSource", "src.close(34)"}})},
      {"endSample fails",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(1);
         // The status is not logged for a sample whose endSample failed; the rollback follows at
         // once.
         e.results["exp.endSample"] = 12;
       },
       12, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch", "exp.endSample", "exp.rollbackSample", "exp.autocommitOn", "src.closeSource",
                "src.close(12)"}})},
      {"logStatus fails",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(1);
         e.results["exp.logStatus"] = 20;
       },
       20, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch", "exp.endSample", "exp.logStatus", "exp.rollbackSample", "exp.autocommitOn",
                "src.closeSource", "src.close(20)"}})},
      {"commit fails",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(1);
         e.results["exp.commitSample"] = 20;
       },
       20, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch", "exp.endSample", "exp.logStatus", "exp.commitSample", "exp.rollbackSample",
                "exp.autocommitOn", "src.closeSource", "src.close(20)"}})},
      {"autocommitOff fails",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.rows = rowsOf(1);
         // This failure takes the same route as a failed row, including the disconnect, although
         // no row has been fetched yet.
         e.results["exp.autocommitOff"] = 20;
       },
       20, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff", "exp.rollbackSample", "exp.autocommitOn",
                "exp.freeStatementHandle", "exp.logWHLOG(NULL,Obj)", "exp.disconnectCnx", "src.closeSource",
                "src.close(20)"}})},
      {"fetch fails and the disconnect does not happen",
       [](ScriptedSource& s, RecordingExporter& e) {
         s.results["fetch"] = 29;
         // The result of the disconnect must not replace the status of the failed fetch: the run
         // still returns 29, and close receives 29.
         e.results["exp.disconnectCnx"] = 0;
       },
       29, 0,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff", "src.fetch", "exp.rollbackSample", "exp.autocommitOn",
                "exp.freeStatementHandle", "exp.logWHLOG(NULL,Obj)", "exp.disconnectCnx", "src.closeSource",
                "src.close(29)"}})},
      {"empty schema", [](ScriptedSource& s, RecordingExporter&) { s.emptySchema = true; }, 58, 0,
       concat({kStart, {"src.closeSource", "src.close(58)"}})},
      {"close fails after a committed sample",
       [](ScriptedSource& s, RecordingExporter&) {
         s.rows = rowsOf(1);
         // The close is called with 0 because everything before it succeeded, and its own failure
         // then becomes the returned status. The row count stays 1, since the sample was already
         // committed.
         s.results["close"] = 5;
       },
       5, 1,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch"},
               kCommit,
               {"src.closeSource", "src.close(0)"}})},
      {"closeSource fails after a committed sample",
       [](ScriptedSource& s, RecordingExporter&) {
         s.rows = rowsOf(1);
         // Here the failure comes one step earlier than in the case above, so 29 is already known
         // when close is called and is passed on to it.
         s.results["closeSource"] = 29;
       },
       29, 1,
       concat({kStart,
               {"exp.beginSample", "exp.autocommitOff"},
               rowCalls(1),
               {"src.fetch"},
               kCommit,
               {"src.closeSource", "src.close(29)"}})},
      {"open fails",
       [](ScriptedSource& s, RecordingExporter&) { s.results["open"] = 26; },
       26,
       0,
       {"src.startSession", "exp.startSession", "src.open"}},
      {"openSource fails",
       [](ScriptedSource& s, RecordingExporter&) { s.results["openSource"] = 29; },
       29,
       0,
       {"src.startSession", "exp.startSession", "src.open", "src.openSource", "src.close(29)"}},
      {"source session fails",
       [](ScriptedSource& s, RecordingExporter&) { s.results["startSession"] = 15; },
       15,
       0,
       {"src.startSession"}},
      {"exporter session fails",
       [](ScriptedSource&, RecordingExporter& e) { e.results["exp.startSession"] = 16; },
       16,
       0,
       {"src.startSession", "exp.startSession"}},
  };
  for (const auto& c : cases) {
    // The clock is reset for each case because the commit timeout case leaves it one second ahead.
    g_now = 1000000;
    CallLog log;
    ScriptedSource src(&log);
    // Set before the setup function runs, so a case can replace it. One second is below the
    // timeout of 2, so the other cases are not rejected.
    src.setStartQueueTime(g_now - 1);
    RecordingExporter exp(&log, &parms_);
    // The rejection cases rest on a timeout of 2; this stops the test if the environment setting
    // did not reach the exporter.
    ASSERT_EQ(exp.getSampleTimeout(), 2);
    c.setup(src, exp);
    // Starts at -1 so that an expected 0 proves driveExport wrote the count on a failing path too.
    int rows = -1;
    // The empty schema case prints a hint to standard output. The text is thrown away here, but
    // the capture must be ended in each round because googletest allows only one at a time.
    testing::internal::CaptureStdout();
    int status = exp.driveExport(&src, 2, &rows);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(rows, c.rowsExported) << c.name;
    EXPECT_EQ(log, c.calls) << c.name;
  }
}

TEST_F(Driving, SuccessfulRowsReachTheExporterInOrder) {
  CallLog log;
  ScriptedSource src(&log);
  src.rows = rowsOf(4);
  RecordingExporter exp(&log, &parms_);
  TraceCapture trace("0x10");
  int rows = 0;
  ASSERT_EQ(exp.driveExport(&src, 2, &rows), 0);
  EXPECT_EQ(exp.rowsSeen, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(exp.getRowsRetrieved(), 4);
  EXPECT_STREQ(exp.getObjectName(), "Obj");
  EXPECT_TRUE(trace.contains("Exported 4 rows of data, status 0 - \"Obj\" \"NULL\""));
}

// Rows retrieved and rows exported part ways on failure: the fifth row counts as retrieved, but
// the rollback brings the exported count to 0. The disconnect result of 212 neither replaces
// status 20 nor is traced as a failure to disconnect.
TEST_F(Driving, ProcessRowFailureTracesTheSchemaAndKeepsItsStatus) {
  CallLog log;
  ScriptedSource src(&log);
  src.rows = rowsOf(6);
  RecordingExporter exp(&log, &parms_);
  exp.failRowAt = 5;
  exp.results["processRow"] = 20;  // the disconnect returns 212
  TraceCapture trace("0x80");
  int rows = -1;
  EXPECT_EQ(exp.driveExport(&src, 2, &rows), 20);
  EXPECT_EQ(exp.getRowsRetrieved(), 5);
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(trace.contains("processRow failed, status is 20"));
  EXPECT_TRUE(trace.contains("processRecord failed, status is 20"));
  EXPECT_TRUE(trace.containsSubstring("\n    ColumnSchema (object:"));
  EXPECT_FALSE(trace.contains("Unable to disconnect from the database"));
}

// Command-line, POP3 and QAL exports never pass a queue: their samples are not timed out.
TEST_F(Driving, NeverQueuedSourceIsNotTimedOut) {
  // If the unset queue time were taken as a real time, the wait would be about two billion seconds
  // and the sample would be rejected.
  g_now = 2000000000;
  CallLog log;
  ScriptedSource src(&log);
  src.rows = rowsOf(2);
  RecordingExporter exp(&log, &parms_);
  int rows = 0;
  EXPECT_EQ(exp.driveExport(&src, 1, &rows), 0);
  EXPECT_EQ(rows, 2);
  EXPECT_STREQ(exp.getStartQueueStamp(), "0000000000000000");
  EXPECT_STREQ(exp.getEndQueueStamp(), "0000000000000000");
  // Sixteen characters of timestamp and the terminator. The expected stamp is made from g_now,
  // which shows that the start of the export is taken from the test clock.
  char now[17] = {};
  QVExporterBase::genTimestamp2(g_now, now);
  EXPECT_STREQ(exp.getStartExportStamp(), now);
}

TEST_F(Driving, QueueTimesAndTargetNamesAreCopied) {
  CallLog log;
  ScriptedSource src(&log);
  src.setStartQueueTime(g_now - 1);
  src.setEndQueueTime(g_now);
  src.setOriginnode("agent1");
  RecordingExporter exp(&log, &parms_);
  // Only the middle name is set beforehand. The drive fills in the missing object name from the
  // source but leaves this one alone.
  exp.specifyTarget(nullptr, "PRESET", nullptr);
  // No rows are scripted and no row counter is passed; both are accepted and the export still
  // returns 0.
  ASSERT_EQ(exp.driveExport(&src, 2, nullptr), 0);
  char q[17] = {};
  QVExporterBase::genTimestamp2(g_now - 1, q);
  EXPECT_STREQ(exp.getStartQueueStamp(), q);
  EXPECT_EQ(exp.getEndQueueTime(), g_now.load());
  EXPECT_STREQ(exp.getOriginnode(), "agent1");
  EXPECT_STREQ(exp.getApplName(), "PRESET");  // a name already set is kept
  EXPECT_STREQ(exp.getObjectName(), "Obj");
}

// The format is refused after the source session has started but before the exporter session does,
// so one call is logged, no names are copied to the exporter, and the row count is set to 0.
TEST_F(Driving, FormatOtherThanOneOrTwoTouchesNothing) {
  CallLog log;
  ScriptedSource src(&log);
  RecordingExporter exp(&log, &parms_);
  int rows = -1;
  EXPECT_EQ(exp.driveExport(&src, 3, &rows), 2);
  EXPECT_EQ(log, (CallLog{"src.startSession"}));
  EXPECT_EQ(exp.getObjectName(), nullptr);
  EXPECT_EQ(rows, 0);
}

TEST_F(Driving, EmptySchemaPrintsTheHintAndRecords58) {
  CallLog log;
  ScriptedSource src(&log);
  src.emptySchema = true;
  RecordingExporter exp(&log, &parms_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(exp.driveExport(&src, 2, nullptr), 58);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No Valid Property Names Found.  Attribute File Missing?\n");
  EXPECT_EQ(exp.lastCode(), 58);
  EXPECT_EQ(log.back(), "src.close(58)");
}

// Rows are filtered when the source points at their timestamps: old and malformed rows are
// skipped and counted, the export limit ends the rows and leaves the limit row for later.
TEST_F(Driving, TimeFilterSkipsOldRowsAndStopsAtTheLimit) {
  // Overrides the fixture, which runs without a limit. The parameters must be rebuilt after this
  // line, or the new limit would not be seen.
  ScopedEnv limit("ZPA_EXPORTLIMIT", "2");
  termGlobalParms();
  initGlobalParms(nullptr);
  CallLog log;
  ScriptedSource src(&log);
  src.useTimeFilter = true;
  src.setStart("1260101000000005", 0);
  src.rows = rowsOf(6);
  // Against a start of ...005, row 1 (...001) and row 4 (...004) are too old, and row 3 is
  // malformed because of the blank. Rows 2 and 5 are exported and use up the limit of 2. Row 6 is
  // fetched, which makes 6 retrieved, but it ends the rows instead of being processed.
  const char* stamps[] = {"1260101000000001", "1260101000000006", "12601010000 0009",
                          "1260101000000004", "1260101000000007", "1260101000000008"};
  for (size_t i = 0; i < 6; ++i) src.rows[i].stamp = stamps[i];
  RecordingExporter exp(&log, &parms_);
  int rows = 0;
  ASSERT_EQ(exp.driveExport(&src, 2, &rows), 0);
  EXPECT_EQ(exp.rowsSeen, (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(exp.getRowsRetrieved(), 6);
  EXPECT_EQ(src.getBadRowCount(), 1);
  EXPECT_TRUE(src.isExportLimitReached());
  // The high time stays at the last exported row, not at row 6 (...008), so the row that met the
  // limit is still newer than it.
  EXPECT_STREQ(src.getHighTime(), "1260101000000007");
  // Skipped rows show up as fetches with no processRow. The fetch of row 6 is the last one:
  // reaching the limit ends the loop without asking the source for more.
  EXPECT_EQ(log, concat({kStart,
                         {"exp.beginSample", "exp.autocommitOff", "src.fetch"},
                         rowCalls(1),
                         {"src.fetch", "src.fetch"},
                         rowCalls(1),
                         {"src.fetch"},
                         kCommit,
                         {"src.closeSource", "src.close(0)"}}));
}

TEST_F(Driving, ColumnEditListIsAppliedAfterOpen) {
  // mkdtemp writes the generated name into its argument, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/driveeditXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/list.col";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("Obj.VAL\n", f);
  std::fclose(f);
  ColumnEditList list;
  ASSERT_EQ(list.buildList(path.c_str()), 0);
  // The file is deleted before the export starts, so the edit has to come from what buildList
  // already loaded.
  std::remove(path.c_str());
  rmdir(dir.c_str());
  CallLog log;
  ScriptedSource src(&log);
  src.rows = rowsOf(1);
  src.rows[0].badUtf8 = true;  // TXT is no longer exported, so it is never translated
  RecordingExporter exp(&log, &parms_);
  // The exporter is given a pointer; the list is declared before it and therefore outlives it.
  exp.setColumnEditList(&list);
  int rows = 0;
  EXPECT_EQ(exp.driveExport(&src, 2, &rows), 0);
  EXPECT_EQ(rows, 1);
  // One column is left, the VAL named in the list, which shows that the edit changed the schema of
  // the source itself.
  EXPECT_EQ(src.getColumnSchema()->getColumnCount(), 1);
}

TEST(DrivingDefaults, ExporterWithoutParametersWaits600Seconds) {
  ScopedEnv timeout("ZPA_SRV_STATUSTIMEOUT", "2");
  termGlobalParms();  // the parameters are read when they are created
  CallLog log;
  // Built without parameters, the exporter reports 600 although the environment says 2. The global
  // parameters were dropped just before, so finding them afterwards shows that they were created
  // again on demand.
  RecordingExporter exp(&log);
  EXPECT_EQ(exp.getSampleTimeout(), 600);
  EXPECT_TRUE(TheGlobalParms);
  QVExporterParameters parms;
  RecordingExporter withParms(&log, &parms);
  EXPECT_EQ(withParms.getSampleTimeout(), 2);
  // Drops the instance that was built with the temporary setting of 2, so that later tests do not
  // inherit it.
  termGlobalParms();
}

// A timeout of 0 or less would reject every queued sample at once: it means the default,
// and the trace says so.
TEST(DrivingDefaults, NonPositiveStatusTimeoutMeansTheDefault) {
  struct Case {
    const char* value;
    int32_t timeout;
    // Both negative values and 0 give 600, but only the negative ones are reported in the trace.
    bool traced;
  } cases[] = {{"-7", 600, true},
               {"-1", 600, true},
               {"0", 600, false},  // 0: unset
               {"1", 1, false},
               {"900", 900, false}};
  for (const auto& c : cases) {
    ScopedEnv timeout("ZPA_SRV_STATUSTIMEOUT", c.value);
    termGlobalParms();
    initGlobalParms(nullptr);
    // Capturing begins after the parameters have been built, so the message must be written later,
    // when the exporter takes up the setting.
    TraceCapture trace("0x10");
    CallLog log;
    QVExporterParameters parms;
    RecordingExporter exp(&log, &parms);
    EXPECT_EQ(exp.getSampleTimeout(), c.timeout) << c.value;
    EXPECT_EQ(trace.contains(std::string("Setting ZPA_SRV_STATUSTIMEOUT of ") + c.value +
                             " is not positive; using 600"),
              c.traced)
        << c.value;
  }
  termGlobalParms();
}

// With the default in force a request queued 599 seconds ago is exported, one queued 600
// seconds ago is rejected: a non-positive setting never rejects every sample.
TEST_F(Driving, NonPositiveStatusTimeoutStillExportsFreshRequests) {
  ScopedEnv timeout("ZPA_SRV_STATUSTIMEOUT", "-1");
  termGlobalParms();
  initGlobalParms(nullptr);
  // The clock does not move between the rounds. A wait of 599 is below the default of 600 and
  // exports one row, while 600 reaches it and returns 216 with none.
  for (int waited : {599, 600}) {
    CallLog log;
    ScriptedSource src(&log);
    src.rows = rowsOf(1);
    src.setStartQueueTime(g_now - waited);
    RecordingExporter exp(&log, &parms_);
    int rows = -1;
    EXPECT_EQ(exp.driveExport(&src, 2, &rows), waited < 600 ? 0 : 216) << waited;
    EXPECT_EQ(rows, waited < 600 ? 1 : 0) << waited;
  }
}

// Exporters and sources read the settings while the server terminates and a new export
// creates the parameters again: no reader may meet a freed or vanished instance (run under
// AddressSanitizer, a read of freed memory ends the test).
TEST(DrivingDefaults, SettingsReadersSurviveTerminationAndRecreation) {
  // Both variables are set before any thread starts and restored after all are joined, so each
  // rebuilt instance holds 700 and 5. A reader that sees anything else did not get a proper
  // instance.
  ScopedEnv timeout("ZPA_SRV_STATUSTIMEOUT", "700");
  ScopedEnv limit("ZPA_EXPORTLIMIT", "5");
  termGlobalParms();
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  std::atomic<bool> done{false};
  // Readers only count mismatches; the one check is made after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      QVExporterParameters parms;
      // A reader stops after 3000 rounds, or earlier once the main thread has finished its
      // rebuilds, since reading on would no longer overlap with them.
      for (int round = 0; round < 3000 && !done; ++round) {
        CallLog log;
        RecordingExporter exp(&log, &parms);
        if (exp.getSampleTimeout() != 700) ++wrong;
        ScriptedSource src(&log);
        src.setStart("1000000000000000", 0);
        // The row time is later than the start, so the row is not skipped as old and the limit
        // decides the result: 6 rows fetched against a limit of 5 must give the end of the data.
        src.pointFilterAt("1060303140509000", nullptr, 0);
        src.setRowsFetched(6);  // beyond the limit of 5
        if (src.filterRecord() != QVX_EndOfData) ++wrong;
      }
    });
  }
  for (int round = 0; round < 3000; ++round) {
    termGlobalParms();
    initGlobalParms(nullptr);
  }
  done = true;
  // The threads use done and wrong by reference, so they must finish before these go out of scope.
  // Destroying a std::thread that is still joinable would also end the program.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}
