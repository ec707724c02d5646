// The history test-set tool: what it writes, that the history source reads it as meant,
// and the export-status dump.
#include "tools/histfixture/histfixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/metafile.h"
#include "engine/zpaxparm.h"
#include "tests/support/capture.h"
#include "tests/support/exporterstub.h"
#include "tests/support/historydir.h"
#include "tests/support/tempdir.h"
#include "tests/support/testfiles.h"

namespace {
// The build directory: ZPA_BINARY_DIR, else the parent of this test program's directory
// (test programs are built into <build>/tests/).
std::string binaryDir() {
  // ZPA_BINARY_DIR is returned as it stands, so it must name the build directory itself, with no
  // "/tests" behind it.
  if (const char* bin = std::getenv("ZPA_BINARY_DIR")) return bin;
  char exe[4096] = {};
  // readlink() writes no terminating NUL, so the string is built from the returned length. On
  // failure the relative path "./tests/x" stands in, which the two cuts below turn into ".", the
  // current directory.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./tests/x");
  // The first cut drops the program name and the second drops its directory: "/b/tests/prog"
  // becomes "/b/tests", then "/b".
  path = path.substr(0, path.find_last_of('/'));
  return path.substr(0, path.find_last_of('/'));
}

// Runs the tool; returns its exit status and its standard output.
int runTool(const std::string& args, std::string* output) {
  // The arguments reach the shell unquoted. That lets a caller add a redirection such as
  // "2>/dev/null", but a path with a blank in it would be split in two.
  std::string cmd = binaryDir() + "/bin/zpahistfix " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  output->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  // pclose() gives a wait status, not an exit code. A tool ended by a signal yields -1, which no
  // test here expects, so a crash is not mistaken for a refusal with status 1.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newline that ends the text adds no empty line, so the size of the result is the number of
// printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keeps the write time of each row handed to it, in order of arrival. Comparing `rows` with a list
// of expected stamps therefore shows lost, repeated and reordered rows alike.
class RecordingExporter : public StubExporter {
 public:
  RecordingExporter() : StubExporter(nullptr) {}
  int processRow() override {
    // Exactly 16 characters are copied, the length of a stamp, so no terminating NUL is needed in
    // the row data.
    rows.emplace_back(colDef->getWritetimeColumn()->getInData(), 16);
    return 0;
  }
  std::vector<std::string> rows;
};

// The environment members are set up before SetUp() runs and are destroyed after TearDown(), so
// both work with the test's own ATTRLIB and TZ.
class HistFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history directory is read once per process: the tests share it, each starting
    // with it empty and with no export-status manager or parameters left from another.
    dir = testHistoryDirectory();
    // The reset must come before the mkdir below, which fails if an "attr" directory of an earlier
    // test is still there.
    ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
    ASSERT_EQ(mkdir((dir + "/attr").c_str(), 0755), 0);
    // Makes the C library take up the TZ value set by the `timeZone` member; localtime_r() is not
    // bound to look at the variable again by itself.
    tzset();
    termConfigurationMgr();
    termGlobalParms();
  }
  void TearDown() override {
    termConfigurationMgr();
    termGlobalParms();
  }
  // Settings the tests change are restored when the test ends.
  ScopedEnv attributes{"ATTRLIB", testHistoryDirectory() + "/attr"};
  // UTC has no daylight saving, so no local hour is skipped or repeated and steps of whole hours
  // stay whole hours in local time.
  ScopedEnv timeZone{"TZ", "UTC"};
  ScopedEnv exportLimit{"ZPA_EXPORTLIMIT", std::nullopt};
  ScopedEnv retryDelay{"ZPA_HISTRETRYDELAY", std::nullopt};
  std::string dir;
};
}  // namespace

TEST_F(HistFixtureTest, ToolWritesTheTestSet) {
  std::string out;
  ASSERT_EQ(runTool("make " + dir + " " + dir + "/attr", &out), 0);
  std::vector<std::string> rows = lines(out);
  // From 48 hours back to 1 hour ahead is 49 hours, or 98 half-hour steps, and both ends count: 99
  // rows.
  ASSERT_EQ(rows.size(), 99u) << "every half hour from 48 hours back to 1 hour ahead";
  int corrupt = 0;
  // The tool prints one line per row and ends it with the corrupt mark, so the last character
  // alone is enough to count them.
  for (const auto& l : rows) corrupt += l.back() == '1';
  EXPECT_EQ(corrupt, 3);

  std::string hist = readFile(dir + "/WTABLE");
  // The partial row is half a row and one byte. With rows of 98 bytes that is 50, so the file
  // holds 99 * 98 + 50 = 9752 bytes.
  EXPECT_EQ(hist.size(), 99u * kFixtureRowLength + kFixtureRowLength / 2 + 1) << "rows and a partial row";
  std::vector<MetafileColumn> cols;
  MetafileError err;
  ASSERT_EQ(parseMetafile(readFile(dir + "/WTABLE.hdr"), &cols, &err), 0) << err.detail;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(metafileRowLength(cols), kFixtureRowLength);
  const int types[] = {452, 496, 452, 1022, 500, 496, 1008};
  for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols[i].dsDataType, types[i]) << cols[i].column;
  std::string atr = readFile(dir + "/attr/WTABLE.atr");
  EXPECT_NE(atr.find("entr\nname WGROUP.Node\ntabl WTABLE\ncolu NODE\nappl WAPPL\n"), std::string::npos);
  EXPECT_EQ(atr.find("WRITETIME"), std::string::npos) << "WRITETIME stays a special column";

  // Rows lie from 48 hours back to 1 hour ahead, SAMPLES counting up.
  std::vector<FixtureRow> built = fixtureRows(FixtureOptions{});
  EXPECT_EQ(built.front().samples, 1u);
  EXPECT_EQ(built.back().samples, 99u);
  // These rows are built from a later clock reading than the tool's. The bounds leave an hour at
  // the old end and half an hour at the new end, so the time between two readings cannot fail the
  // test.
  EXPECT_LE(built.front().stamp, fixtureStamp(std::time(nullptr) - 47 * 3600));
  EXPECT_GE(built.back().stamp, fixtureStamp(std::time(nullptr) + 1800));
}

// The shape the warehouse takes whole: a one-byte FLAGS column ends every row, and the
// history source reads those rows (not 98-byte ones) as the metafile describes them.
TEST_F(HistFixtureTest, OneFlagByteShortensEveryRow) {
  std::string out;
  ASSERT_EQ(runTool("make " + dir + "/tool " + dir + "/attr flags=1", &out), 0) << out;
  std::vector<MetafileColumn> cols;
  MetafileError err;
  ASSERT_EQ(parseMetafile(readFile(dir + "/tool/WTABLE.hdr"), &cols, &err), 0) << err.detail;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(metafileRowLength(cols), 91);
  // Seven flag bytes fewer than the usual 98 give 91. The partial row is then 45 + 1 = 46 bytes
  // and the file 9055.
  EXPECT_EQ(readFile(dir + "/tool/WTABLE").size(), 99u * 91 + 91 / 2 + 1) << "rows and a partial row";
  EXPECT_NE(runTool("make " + dir + "/bad flags=9 2>/dev/null", &out), 0);

  // The set is written again, now in this process and into the history directory itself, because
  // writeFixture() also returns the rows, with which the export can be compared.
  FixtureOptions o;
  o.dir = dir;
  o.attrDir = dir + "/attr";
  o.flagsLength = 1;
  FixtureResult res;
  std::string error;
  ASSERT_EQ(writeFixture(o, &res, &error), 0) << error;
  EXPECT_EQ(res.rowLength, 91);
  QVExporterParameters parms;
  QVHistorySource src(&parms);
  ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  RecordingExporter ex;
  int n = 0;
  ASSERT_EQ(ex.driveExport(&src, 1, &n), 0);
  std::vector<std::string> expected;
  for (const auto& r : res.rows) {
    EXPECT_EQ(r.bytes.size(), 91u);
    if (!r.corrupt) expected.push_back(r.stamp);
  }
  EXPECT_EQ(ex.rows, expected) << "every sound row read whole, in step with the metafile";

  // The lengths just outside the range are tried: one flag byte and eight are both used in these
  // tests, zero and nine are refused.
  for (int bad : {0, 9}) {
    o.flagsLength = bad;
    EXPECT_EQ(writeFixture(o, &res, &error), 1) << bad;
  }
}

// The directories are made when missing; a test set that cannot be written whole is not
// written at all.
TEST_F(HistFixtureTest, MakeCreatesItsDirectoriesOrLeavesNothing) {
  std::string out;
  EXPECT_EQ(runTool("make " + dir + "/h/i " + dir + "/a/b/c", &out), 0) << out;
  EXPECT_FALSE(readFile(dir + "/a/b/c/WTABLE.atr").empty());
  EXPECT_FALSE(readFile(dir + "/h/i/WTABLE").empty());
  EXPECT_FALSE(readFile(dir + "/h/i/WTABLE.hdr").empty());

  // A plain file where a directory is needed makes the creation fail for every user, root
  // included, which a missing write permission would not.
  writeFile(dir + "/plain", "a file, not a directory");
  ASSERT_EQ(mkdir((dir + "/set").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"attribute directory under a file", dir + "/set " + dir + "/plain/attr"},
      {"history directory under a file", dir + "/plain/set " + dir + "/attr2"},
      {"attribute directory is a file", dir + "/set " + dir + "/plain"},
      {"table name too long", dir + "/set " + dir + "/attr2 table=ELEVENCHARSX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runTool("make " + c.args, &out), 1);
    // Both halves of the set are looked for in each case, since the half whose directory was
    // usable must not be written either.
    for (const char* name : {"/set/WTABLE", "/set/WTABLE.hdr", "/attr2/WTABLE.atr", "/plain/WTABLE.atr"}) {
      struct stat st;
      EXPECT_NE(stat((dir + name).c_str(), &st), 0) << name << " was written";
    }
    // The directory is also listed, so that a leftover under some other name, such as a temporary
    // file, is noticed.
    std::vector<std::string> left;
    if (DIR* d = opendir((dir + "/set").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') left.emplace_back(e->d_name);
      closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << (left.empty() ? "" : left[0]);
  }
  EXPECT_EQ(readFile(dir + "/plain"), "a file, not a directory");
}

TEST_F(HistFixtureTest, ToolRejectsBadItems) {
  std::string out;
  EXPECT_EQ(runTool("make " + dir + " step=0", &out), 1);
  EXPECT_EQ(runTool("make " + dir + " colour=red", &out), 1);
  EXPECT_EQ(runTool("make " + dir + " table=ELEVENCHARSX", &out), 1);
  EXPECT_EQ(runTool("bogus", &out), 1);
  EXPECT_EQ(runTool("dumpcfg " + dir + "/nothing", &out), 1);
}

TEST_F(HistFixtureTest, FixtureIsExportedTrimmedAndDumped) {
  // Half-hourly rows a quarter of an hour off the full hour from now: no row lies within a
  // quarter of an hour of the trim's cut-off, whichever second the trim reads the clock.
  const time_t now = std::time(nullptr);
  FixtureOptions o;
  o.dir = dir;
  o.attrDir = dir + "/attr";
  // Counted from `now`, the rows next to the cut-off lie at 24 hours 15 minutes back, which is
  // trimmed, and 23 hours 45 minutes back, which is kept.
  o.now = now - 900;
  FixtureResult res;
  std::string error;
  ASSERT_EQ(writeFixture(o, &res, &error), 0) << error;

  QVExporterParameters parms;
  QVHistorySource src(&parms);
  ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  RecordingExporter ex;
  int n = 0;
  ASSERT_EQ(ex.driveExport(&src, 1, &n), 0);
  std::vector<std::string> expected;
  // Points into res.rows, so `res` must not be written to again while `last` is in use.
  const FixtureRow* last = nullptr;
  for (const auto& r : res.rows)
    if (!r.corrupt) {
      expected.push_back(r.stamp);
      last = &r;
    }
  EXPECT_EQ(ex.rows, expected) << "the corrupt stamps and the partial row are not exported";
  ASSERT_NE(last, nullptr);

  // Trimmed to 24 hours: no corrupt row, no partial row, nothing older than the cut-off.
  std::string hist = readFile(res.histPath);
  ASSERT_EQ(hist.size() % kFixtureRowLength, 0u);
  // The trim has read the clock later than `now`, but the margin of a quarter of an hour makes
  // both cut-offs choose the same rows. Stamps have a fixed width, so comparing them as strings
  // compares their times.
  std::string cutoff = fixtureStamp(now - 24 * 3600);
  std::string kept;
  for (const auto& r : res.rows)
    if (!r.corrupt && r.stamp >= cutoff) kept += r.bytes;
  EXPECT_EQ(hist, kept);

  std::string out;
  ASSERT_EQ(runTool("dumpcfg " + dir + "/zpaexp.cfg", &out), 0) << out;
  EXPECT_NE(out.find("header: word0=0 version=101 count=2 records=2"), std::string::npos) << out;
  // The searches do not depend on the order of the two records. The 24 data bytes begin with the
  // row number in 4 and the time in 16; the 17 of type 1 are the time and its NUL.
  EXPECT_NE(out.find("type=2 key=\"WGROUP\" datalen=24 startNum=" + std::to_string(last->samples) +
                     " startTime=\"" + last->stamp + "\" startCount=1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("type=1 key=\"WGROUP\" datalen=17 startTime=\"" + last->stamp + "\""), std::string::npos)
      << out;

  const std::string num = std::to_string(last->samples);
  // Status 0 means that number and time both match, 3 that the file holds something else for the
  // group, and 1 that the number cannot be read. The "wgroup" case shows that the key is compared
  // with regard to case.
  struct Check {
    std::string args;
    int status;
  } checks[] = {
      {"WGROUP " + num + " " + last->stamp, 0},
      {"WGROUP " + std::to_string(last->samples + 1) + " " + last->stamp, 3},
      {"WGROUP " + num + " " + res.rows.front().stamp, 3},
      {"wgroup " + num + " " + last->stamp, 3},
      {"WGROUP x1 " + last->stamp, 1},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(runTool("checkcfg " + dir + "/zpaexp.cfg " + c.args, &out), c.status) << out;
  }

  // 50 bytes are less than a record of 112, so they can only be a fragment behind the sound
  // records.
  std::ofstream(dir + "/zpaexp.cfg", std::ios::binary | std::ios::app) << std::string(50, 'x');
  EXPECT_EQ(runTool("dumpcfg " + dir + "/zpaexp.cfg", &out), 2);
  EXPECT_NE(out.find("trailing fragment: partial record of 50 bytes"), std::string::npos) << out;
  // These arguments gave 0 before the fragment was added: damage outweighs a matching record.
  EXPECT_EQ(runTool("checkcfg " + dir + "/zpaexp.cfg WGROUP " + num + " " + last->stamp, &out), 3);
  EXPECT_NE(out.find("damaged"), std::string::npos) << out;
}

TEST_F(HistFixtureTest, AgentAppendingDuringExportsLosesAndDuplicatesNothing) {
  // The agent appends under the history-file lock while exports run one after another
  // with a small export limit, so that many request cycles and trims interleave.
  setenv("ZPA_EXPORTLIMIT", "3", 1);
  setenv("ZPA_HISTRETRYDELAY", "1", 1);
  const time_t now = std::time(nullptr);
  FixtureOptions o;
  o.dir = dir;
  o.attrDir = dir + "/attr";
  // The rows nearest the 24-hour cut-off are 23.5 and 24.5 hours old, so 23 of the 31 are kept and
  // 8 are trimmed.
  o.now = now - 5400;  // hourly rows from 31.5 to 1.5 hours back: half an hour of margin
  o.hoursBack = 30;
  o.hoursAhead = 0;
  o.stepMinutes = 60;
  o.corrupt = 0;
  o.partial = false;  // appends after a partial row would shift every later row
  FixtureResult res;
  std::string error;
  ASSERT_EQ(writeFixture(o, &res, &error), 0) << error;

  constexpr int kBatches = 25, kPerBatch = 4;
  std::vector<std::vector<FixtureRow>> batches;
  // The numbers carry on from the test set, 31 rows and then 100 appended ones. The appended
  // stamps run from 30 minutes back and are later than any in the set, so they count as new to an
  // export that has already recorded its progress.
  uint32_t counter = res.rows.back().samples;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<FixtureRow> batch;
    for (int i = 0; i < kPerBatch; ++i)
      batch.push_back(fixtureRow(o, now - 1800 + b * kPerBatch + i, ++counter));  // one second apart
    batches.push_back(batch);
  }

  std::atomic<bool> agentDone{false};
  std::string agentError;
  // The thread shares only `agentDone` and `agentError` with the loop below for writing. The
  // string is not atomic and so is read only after join().
  std::thread agent([&] {
    for (const auto& batch : batches) {
      if (appendFixtureRows(res.histPath, "WTABLE", batch, zpaLockHistoryFile, zpaUnlockHistoryFile,
                            &agentError) != 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not synchronisation
    }
    // Reached after a failed append too; otherwise the export loop would wait for an agent that
    // has stopped.
    agentDone = true;
  });

  std::vector<std::string> exported;
  int sessions = 0;
  // A failing ASSERT returns from this lambda only, not from the test, hence the check for a fatal
  // failure in the loop that calls it.
  auto runExport = [&] {
    QVExporterParameters parms;
    QVHistorySource src(&parms);
    ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    RecordingExporter ex;
    ASSERT_EQ(src.startSession(&ex, 1), 0);
    ASSERT_EQ(ex.startSession(&src, 1), 0);
    for (int cycle = 0;; ++cycle) {
      int n = 0;
      ASSERT_EQ(ex.exportData(&n), 0);
      // A reached limit means that rows may still be waiting, so the same session goes on with
      // another request; any other answer ends it.
      if (src.checkExportLimitReached() != QVX_ExportLimitReached) break;
      // Bounds the loop, so that an export limit reported without end fails the test instead of
      // hanging it.
      ASSERT_LT(cycle, 1000);
    }
    src.endSession();
    // Each session has an exporter of its own. Joining their rows in session order is what reveals
    // a row sent by two sessions or by none.
    exported.insert(exported.end(), ex.rows.begin(), ex.rows.end());
    ++sessions;
  };
  while (!agentDone) {
    runExport();
    // The loop is left with break, not return: destroying a thread that has not been joined ends
    // the whole program.
    if (::testing::Test::HasFatalFailure()) break;
  }
  agent.join();
  ASSERT_TRUE(agentError.empty()) << agentError;
  runExport();  // the rows appended after the last export

  std::vector<std::string> expected;
  std::string kept;
  const std::string cutoff = fixtureStamp(now - 24 * 3600);
  for (const auto& r : res.rows) {
    expected.push_back(r.stamp);
    // Rows past retention are still expected in the export, as they are sent before a trim removes
    // them; they are missing only from the file.
    if (r.stamp >= cutoff) kept += r.bytes;
  }
  for (const auto& batch : batches)
    for (const auto& r : batch) {
      expected.push_back(r.stamp);
      kept += r.bytes;
    }
  EXPECT_EQ(exported, expected) << "every row exactly once, in order (" << sessions << " sessions)";
  EXPECT_EQ(readFile(res.histPath), kept) << "the file holds the rows within retention";
  bool sound = false;
  std::string dump = dumpConfigImage(readFile(dir + "/zpaexp.cfg"), &sound);
  EXPECT_TRUE(sound) << dump;
  // The recorded progress must be the very last appended row, by number and by time, or the next
  // export would repeat or skip rows.
  EXPECT_NE(
      dump.find("startNum=" + std::to_string(counter) + " startTime=\"" + batches.back().back().stamp + "\""),
      std::string::npos)
      << dump;
}

TEST_F(HistFixtureTest, AppendReleasesTheLockAlsoOnFailure) {
  FixtureOptions o;
  std::vector<FixtureRow> rows = {fixtureRow(o, std::time(nullptr), 1)};
  std::string error;
  // The directory does not exist, so the append fails on the file, and the lock must be given back
  // on that path as well.
  EXPECT_EQ(appendFixtureRows(dir + "/missing/WTABLE", "WTABLE", rows, zpaLockHistoryFile,
                              zpaUnlockHistoryFile, &error),
            1);
  EXPECT_FALSE(error.empty());
  int out = 0;
  // The unlock is used as a probe: 4 is its answer when the table is not locked, whereas a lock
  // left behind would be released here with another status.
  EXPECT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 4) << "not left locked";
  ASSERT_EQ(
      appendFixtureRows(dir + "/WTABLE", "WTABLE", rows, zpaLockHistoryFile, zpaUnlockHistoryFile, &error), 0)
      << error;
  // SetUp() emptied the directory, so the append had to create the file, and it holds just the one
  // row.
  EXPECT_EQ(readFile(dir + "/WTABLE"), rows[0].bytes);
}
