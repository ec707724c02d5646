// The export-status file "zpaexp.cfg": byte layout, reconciliation, record order,
// corrupt input, atomic rewrites, sharing between managers and threads.
#include "engine/exportconfig.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xfile/historyfileops.h"
#include "tests/engine/syncwatch.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "tests/support/historydir.h"
#include "tests/support/statusfile.h"
#include "tests/support/tempdir.h"
#include "tests/support/testfiles.h"

namespace {

// mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
// pointer to a literal. A failure is recorded with EXPECT, because ASSERT needs a function
// returning void; the caller then gets an empty string.
std::string makeTempDir() {
  char tmpl[] = "/tmp/zpacfgXXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

// Gives the names in the order readdir yields them, so callers should compare counts or search,
// not rely on positions. A directory that cannot be opened gives an empty list, the same as an
// empty directory.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Result of one look-up, copied out so that tests can compare it in a single expression. The data
// holds the raw record bytes, including NULs, and stays empty when nothing was found.
struct Located {
  bool found = false;
  int status = 0;
  std::string data;
};

// Status is passed on whether or not the record is found, since it separates "no such record" from
// "the file could not be loaded". The data is copied by its length and not as a C string: a type-2
// record starts with a binary counter, and 5 already contains zero bytes.
Located locate(QVExporterConfiguration& cfg, int type, const char* key) {
  Located l;
  QVConfigData d;
  l.found = cfg.locateConfigRecord(type, key, &l.status, &d);
  if (l.found) l.data.assign(reinterpret_cast<const char*>(d.bytes), static_cast<size_t>(d.length));
  return l;
}

// Inserts or replaces a type-2 record of 24 bytes: a 4-byte counter followed by the time text.
// With save 0 the change stays in the manager's list until a later save writes it, which is how
// the tests build a type-2 and type-1 pair with one rewrite.
int replace2(QVExporterConfiguration& cfg, const char* key, uint32_t num, const char* time, int save,
             uint32_t startCount = 0) {
  std::string d = statusType2Data(num, time);
  return cfg.replaceConfigRecord(HISTORYCONFIG2, key, d.data(), 24, QVConfigIfMissing::Insert,
                                 save ? QVConfigSave::Now : QVConfigSave::Later, QVConfigLock::Take,
                                 startCount);
}

// Returns the start count of a type-2 record. A missing record gives 0xFFFFFFFF rather than 0, so
// a test expecting 0 fails if the record itself has disappeared.
uint32_t locatedCount(QVExporterConfiguration& cfg, const char* key) {
  QVConfigData d;
  int status = 0;
  return cfg.locateConfigRecord(2, key, &status, &d) ? d.startCount : 0xFFFFFFFFu;
}

// Counterpart of replace2 for type 1, whose 17 bytes are the 16 time digits and their NUL. It
// passes no start count, as the tests use that only with type 2.
int replace1(QVExporterConfiguration& cfg, const char* key, const char* time, int save) {
  std::string d = statusType1Data(time);
  return cfg.replaceConfigRecord(HISTORYCONFIG1, key, d.data(), 17, QVConfigIfMissing::Insert,
                                 save ? QVConfigSave::Now : QVConfigSave::Later, QVConfigLock::Take);
}

// Gives each test its own directory, so the manager starts without a file unless the test writes
// one first. Tests that look for an exact number of directory entries depend on nothing else being
// put there.
class ExportConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir();
    path = dir + "/zpaexp.cfg";
  }
  void TearDown() override {
    // The hook is set through a free function and would outlive the fixture, while the lambdas
    // tests install refer to their local variables. It is cleared before the tree is removed and
    // before another test runs.
    histSetFaultHook({});
    ASSERT_TRUE(removeTree(dir)) << dir;
  }
  std::string dir;
  std::string path;
};

// T1 is the earlier time. Both have 16 digits, so text order is time order: they first differ at
// the ninth digit, 4 against 5. The reconciliation tests rely on T2 being the newer one.
constexpr const char* T1 = "1261217143005000";
constexpr const char* T2 = "1261217150000000";

}  // namespace

// Constructing the manager is enough to create the file; no record has to be saved first. Later
// tests use this to have a file in place before they change its mode or fork.
TEST_F(ExportConfigTest, MissingFileIsCreatedWithAnEmptyHeader) {
  QVExporterConfiguration cfg(path);
  EXPECT_EQ(cfg.getInitStatus(), 0);
  EXPECT_EQ(readFile(path), statusFileHeader(0));
}

TEST_F(ExportConfigTest, HistoryExportWritesGoldenBytes) {
  QVExporterConfiguration cfg(path);
  // As a history export does: type 2 without saving, then type 1 with saving.
  ASSERT_EQ(replace2(cfg, "WTABLE_OBJ", 7, T1, 0), 0);
  EXPECT_EQ(readFile(path), statusFileHeader(0)) << "type 2 alone is not saved";
  ASSERT_EQ(replace1(cfg, "WTABLE_OBJ", T1, 1), 0);
  // Records follow the order of the replace calls, type 2 before type 1, and the single save
  // writes both. The size is a 156-byte header plus two records of 112 bytes, 380 in all.
  std::string expected = statusFileHeader(2) + statusFileRecord(2, "WTABLE_OBJ", statusType2Data(7, T1)) +
                         statusFileRecord(1, "WTABLE_OBJ", statusType1Data(T1));
  ASSERT_EQ(expected.size(), 156u + 2 * 112u);
  EXPECT_EQ(readFile(path), expected);
}

// The count of rows of the start point already exported rides in the record's reserved
// words: the count and a check value over it and the record, pinned here, so that files
// written by one build are read by the next.
TEST_F(ExportConfigTest, StartCountTravelsInTheReservedWords) {
  {
    QVExporterConfiguration cfg(path);
    ASSERT_EQ(replace2(cfg, "WTABLE_OBJ", 7, T1, 0, 5), 0);
    ASSERT_EQ(replace1(cfg, "WTABLE_OBJ", T1, 1), 0);
  }
  // The expected record is built without a count and then patched: the count 5 goes in at offset 4
  // and its check value at offset 8. The key starts at 16, the data length is at 84 and the data
  // begins at 88, which the changes further down use.
  std::string counted = statusFileRecord(2, "WTABLE_OBJ", statusType2Data(7, T1));
  put32(counted, 4, 5);
  put32(counted, 8, 0x269357F6u);
  const std::string type1 = statusFileRecord(1, "WTABLE_OBJ", statusType1Data(T1));
  EXPECT_EQ(readFile(path), statusFileHeader(2) + counted + type1);
  {
    QVExporterConfiguration cfg(path);
    EXPECT_EQ(locatedCount(cfg, "WTABLE_OBJ"), 5u);
    // Another table's update re-reads and rewrites the file: the count stays.
    ASSERT_EQ(replace1(cfg, "OTHER", T2, 1), 0);
  }
  {
    QVExporterConfiguration cfg(path);
    EXPECT_EQ(locatedCount(cfg, "WTABLE_OBJ"), 5u);
  }

  // A count is only taken with the record it was written with.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"check value changed", [](std::string& r) { put32(r, 8, 0x269357F7u); }},
      {"count changed", [](std::string& r) { put32(r, 4, 6); }},
      {"start time changed", [](std::string& r) { r[88 + 4 + 15] = '1'; }},
      {"counter changed", [](std::string& r) { put32(r, 88, 8); }},
      {"key changed", [](std::string& r) { r[16] = 'X'; }},
      {"no count, check kept", [](std::string& r) { put32(r, 4, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = counted;
    c.change(changed);
    // Type-1 records are written for both keys, so the type-2 record has a partner of equal time
    // even when its key was changed to XTABLE_OBJ. Otherwise a lost count could come from
    // reconciliation instead of the check.
    writeFile(path, statusFileHeader(2) + changed + statusFileRecord(1, "WTABLE_OBJ", statusType1Data(T1)) +
                        statusFileRecord(1, "XTABLE_OBJ", statusType1Data(T1)));
    QVExporterConfiguration cfg(path);
    ASSERT_EQ(cfg.getInitStatus(), 0);
    const char* key = changed[16] == 'X' ? "XTABLE_OBJ" : "WTABLE_OBJ";
    EXPECT_EQ(locatedCount(cfg, key), 0u);
  }

  // Reconciliation gives a type-2 record the newer type-1 time, and with it no count.
  writeFile(path, statusFileHeader(2) + counted + statusFileRecord(1, "WTABLE_OBJ", statusType1Data(T2)));
  QVExporterConfiguration cfg(path);
  EXPECT_EQ(locate(cfg, 2, "WTABLE_OBJ").data, statusType2Data(0, T2));
  EXPECT_EQ(locatedCount(cfg, "WTABLE_OBJ"), 0u);
}

// Feeds the reader bytes put together by the test helpers, not by the manager, so a mistake shared
// by its writer and reader cannot hide. Both records carry the same time, which leaves
// reconciliation nothing to change.
TEST_F(ExportConfigTest, HandBuiltImageIsReadBack) {
  // The header count (9) is not what follows; the reader ignores it.
  writeFile(path, statusFileHeader(9) + statusFileRecord(2, "OBJ", statusType2Data(42, T2)) +
                      statusFileRecord(1, "OBJ", statusType1Data(T2)));
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(cfg.getInitStatus(), 0);
  Located l = locate(cfg, 2, "OBJ");
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.data, statusType2Data(42, T2));
  QVConfigType2 t2 = decodeConfigType2(reinterpret_cast<const unsigned char*>(l.data.data()), 24);
  EXPECT_EQ(t2.startNum, 42u);
  EXPECT_STREQ(t2.startTime, T2);
  EXPECT_FALSE(locate(cfg, 2, "obj").found) << "keys are case-sensitive";
}

// One row of the reconciliation table: the records on disk and the pair the manager must hold
// after start-up. Both types are expected for key K in each row, even where the file has just one.
struct ReconcileCase {
  const char* name;
  std::string fileBody;     // records after the header
  bool rewritten;           // whether start-up rewrites the file
  std::string expectType1;  // expected type-1 time
  uint32_t expectNum;       // expected type-2 counter
  std::string expectType2;  // expected type-2 time
};

// At load the two records of a key are brought to the newer time. If type 1 is newer, type 2 takes
// its time and the counter drops to 0, so (5, T1) with T2 becomes (0, T2). If type 2 is newer, its
// counter stays and type 1 takes the time. A missing partner is created by the same rules.
TEST_F(ExportConfigTest, ReconciliationTable) {
  const ReconcileCase cases[] = {
      {"only type 1", statusFileRecord(1, "K", statusType1Data(T1)), true, T1, 0, T1},
      {"only type 2", statusFileRecord(2, "K", statusType2Data(5, T1)), true, T1, 5, T1},
      {"type 1 newer",
       statusFileRecord(1, "K", statusType1Data(T2)) + statusFileRecord(2, "K", statusType2Data(5, T1)), true,
       T2, 0, T2},
      {"type 2 newer",
       statusFileRecord(1, "K", statusType1Data(T1)) + statusFileRecord(2, "K", statusType2Data(5, T2)), true,
       T2, 5, T2},
      {"equal",
       statusFileRecord(2, "K", statusType2Data(5, T1)) + statusFileRecord(1, "K", statusType1Data(T1)),
       false, T1, 5, T1},
  };
  // The image is written before the manager is constructed, because loading and reconciling happen
  // in the constructor. The file is compared after the look-ups, which shows that they did not
  // rewrite it either when the pair was equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A header count of 99 shows whether the file was rewritten (a rewrite fixes it).
    std::string image = statusFileHeader(99) + c.fileBody;
    writeFile(path, image);
    QVExporterConfiguration cfg(path);
    ASSERT_EQ(cfg.getInitStatus(), 0);
    Located l1 = locate(cfg, 1, "K");
    Located l2 = locate(cfg, 2, "K");
    ASSERT_TRUE(l1.found);
    ASSERT_TRUE(l2.found);
    EXPECT_EQ(l1.data, statusType1Data(c.expectType1));
    EXPECT_EQ(l2.data, statusType2Data(c.expectNum, c.expectType2));
    std::string after = readFile(path);
    if (c.rewritten) {
      QVConfigImage img = parseConfigImage(after);
      // A rewrite replaces the 99 with the real number of records, 2. In the equal case the whole
      // image must match byte for byte, the wrong 99 included.
      EXPECT_EQ(img.headerCount, 2u);
      EXPECT_EQ(img.entries.size(), 2u);
    } else {
      EXPECT_EQ(after, image);
    }
  }
}

// The keys are unsorted, and "b" and "B" differ in case alone, so they must not be paired. A has
// both types and is levelled to T2 with counter 0; B lacks type 1 and b lacks type 2, so the four
// records in the file become six.
TEST_F(ExportConfigTest, ReconciliationWalksSeveralKeysInOrder) {
  writeFile(path, statusFileHeader(0) + statusFileRecord(1, "b", statusType1Data(T1)) +
                      statusFileRecord(2, "B", statusType2Data(3, T2)) +
                      statusFileRecord(1, "A", statusType1Data(T2)) +
                      statusFileRecord(2, "A", statusType2Data(1, T1)));
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(cfg.getInitStatus(), 0);
  EXPECT_EQ(locate(cfg, 2, "A").data, statusType2Data(0, T2));
  EXPECT_EQ(locate(cfg, 1, "B").data, statusType1Data(T2));
  EXPECT_EQ(locate(cfg, 2, "b").data, statusType2Data(0, T1));
  EXPECT_EQ(cfg.getRecordCount(), 6);
  EXPECT_EQ(parseConfigImage(readFile(path)).entries.size(), 6u);
}

// Replacing drops the old record and appends the new one, so A, B, C followed by a new A is stored
// as B, C, A. The count stays 3, which also shows that a save does not create the missing type-2
// partners.
TEST_F(ExportConfigTest, ReplaceMovesRecordToTheEndAndKeepsTheCount) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  ASSERT_EQ(replace1(cfg, "B", T1, 1), 0);
  ASSERT_EQ(replace1(cfg, "C", T1, 1), 0);
  ASSERT_EQ(replace1(cfg, "A", T2, 1), 0);
  QVConfigImage img = parseConfigImage(readFile(path));
  ASSERT_EQ(img.entries.size(), 3u);
  EXPECT_EQ(img.headerCount, 3u);
  EXPECT_STREQ(img.entries[0].record.key, "B");
  EXPECT_STREQ(img.entries[1].record.key, "C");
  EXPECT_STREQ(img.entries[2].record.key, "A");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.entries[2].record.data), 16), T2);

  std::string before = readFile(path);
  std::string d = statusType1Data(T1);
  // With Refuse, an unknown key is an error and nothing is added. Save is set to Now, so the
  // unchanged file shows that the refusal comes before any rewrite.
  EXPECT_EQ(cfg.replaceConfigRecord(1, "MISSING", d.data(), 17, QVConfigIfMissing::Refuse, QVConfigSave::Now,
                                    QVConfigLock::Take),
            QVX_ConfigRecordNotFound);
  EXPECT_FALSE(locate(cfg, 1, "MISSING").found);
  EXPECT_EQ(readFile(path), before);
}

// Rejected input still returns 0, so the status says nothing about whether a record was added; the
// record count and the look-up do. Lengths must match the type exactly: 17 for type 1 and 24 for
// type 2.
TEST_F(ExportConfigTest, BadInputToSaveIsIgnored) {
  QVExporterConfiguration cfg(path);
  std::string d = statusType1Data(T1);
  EXPECT_EQ(cfg.saveConfigRecord(1, "", d.data(), 17, QVConfigLock::Take), 0);
  EXPECT_EQ(cfg.saveConfigRecord(1, nullptr, d.data(), 17, QVConfigLock::Take), 0);
  EXPECT_EQ(cfg.saveConfigRecord(1, "K", nullptr, 17, QVConfigLock::Take), 0);
  EXPECT_EQ(cfg.saveConfigRecord(1, "K", d.data(), 0, QVConfigLock::Take), 0);
  EXPECT_EQ(cfg.saveConfigRecord(1, "K", d.data(), 16, QVConfigLock::Take), 0) << "type 1 takes 17 bytes";
  std::string d2 = statusType2Data(1, T1);
  EXPECT_EQ(cfg.saveConfigRecord(2, "K", d2.data(), 17, QVConfigLock::Take), 0) << "type 2 takes 24 bytes";
  EXPECT_EQ(cfg.saveConfigRecord(3, "K", d2.data(), 25, QVConfigLock::Take), 0)
      << "no record holds more than 24";
  EXPECT_EQ(cfg.getRecordCount(), 0);
  EXPECT_EQ(cfg.saveConfigRecord(1, "K", d.data(), 17, QVConfigLock::Take), 0);
  std::string other = statusType1Data(T2);
  // Unlike replaceConfigRecord, saveConfigRecord keeps the record that is already there, so the
  // look-up still gives the T1 data.
  EXPECT_EQ(cfg.saveConfigRecord(1, "K", other.data(), 17, QVConfigLock::Take), 0) << "duplicate ignored";
  EXPECT_EQ(locate(cfg, 1, "K").data, d);
  // A long key is cut to 67 characters and stays terminated in the file.
  std::string longKey(100, 'x');
  ASSERT_EQ(replace1(cfg, longKey.c_str(), T1, 1), 0);
  ASSERT_EQ(replace1(cfg, longKey.c_str(), T2, 1), 0);
  EXPECT_EQ(cfg.getRecordCount(), 2) << "the long key is replaced, not added again";
  EXPECT_EQ(locate(cfg, 1, longKey.c_str()).data, statusType1Data(T2));
  QVConfigImage img = parseConfigImage(readFile(path));
  for (const auto& e : img.entries) EXPECT_EQ(e.error, nullptr);
}

TEST_F(ExportConfigTest, CorruptRecordsAreSkippedAndGoodOnesKept) {
  // Both good keys have equal pairs, so reconciliation adds nothing to them. A bad record that was
  // accepted would be alone under its key and gain a partner, giving 6 records instead of the
  // expected 4.
  std::string good1 = statusFileRecord(2, "GOOD1", statusType2Data(1, T1)) +
                      statusFileRecord(1, "GOOD1", statusType1Data(T1));
  std::string good2 = statusFileRecord(2, "GOOD2", statusType2Data(2, T2)) +
                      statusFileRecord(1, "GOOD2", statusType1Data(T2));
  std::string noNul = statusFileRecord(1, "X", statusType1Data(T1));
  // Fills all 68 bytes of the key field, leaving no terminator inside it; a reader treating it as
  // a C string would run on into the data length.
  for (int i = 16; i < 84; ++i) noNul[i] = 'k';
  std::string bigData = statusFileRecord(1, "BIG", statusType1Data(T1));
  // Claims 200 data bytes where a record has room for 24. The two changes below go the other way:
  // the length is too small for the type, though the data itself is complete.
  put32(bigData, 84, 200);
  std::string shortType2 = statusFileRecord(2, "SHORT", statusType2Data(9, T2));
  put32(shortType2, 84, 17);
  std::string shortType1 = statusFileRecord(1, "SHORT", statusType1Data(T2));
  put32(shortType1, 84, 5);
  // In the first six cases the bad record lies between two good ones, so GOOD2 is found only if
  // the reader moves on by the fixed 112 bytes and does not trust the length word. The last two
  // end in a piece shorter than a record, 50 and 3 bytes, which is dropped.
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {
      {"length 0", statusFileHeader(5) + good1 + statusFileRecord(1, "Z", statusType1Data(T1), 0) + good2},
      {"length 10^6",
       statusFileHeader(5) + good1 + statusFileRecord(1, "Z", statusType1Data(T1), 1000000) + good2},
      {"data length 200", statusFileHeader(5) + good1 + bigData + good2},
      {"key without NUL", statusFileHeader(5) + good1 + noNul + good2},
      {"type 2 data length 17", statusFileHeader(5) + good1 + shortType2 + good2},
      {"type 1 data length 5", statusFileHeader(5) + good1 + shortType1 + good2},
      {"truncated mid-record",
       statusFileHeader(5) + good1 + good2 + statusFileRecord(1, "Z", statusType1Data(T1)).substr(0, 50)},
      {"partial length word", statusFileHeader(5) + good1 + good2 + std::string(3, '\x70')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.image);
    // Capture has to start before the manager is constructed, since the messages are written
    // during the load.
    TraceCapture trace("exportconfig:0x80");
    QVExporterConfiguration cfg(path);
    EXPECT_EQ(cfg.getInitStatus(), 0);
    EXPECT_EQ(locate(cfg, 2, "GOOD1").data, statusType2Data(1, T1));
    EXPECT_EQ(locate(cfg, 2, "GOOD2").data, statusType2Data(2, T2));
    EXPECT_EQ(cfg.getRecordCount(), 4);
    EXPECT_TRUE(trace.containsSubstring("Skipping bad config record") ||
                trace.containsSubstring("Dropping trailing fragment"));
  }
}

// The 20 bytes are fewer than the 156 of a header. Such a file counts as holding no records, not
// as an error, and the next save replaces it with a complete one.
TEST_F(ExportConfigTest, ShortFileIsTakenAsEmpty) {
  writeFile(path, std::string(20, '\0'));
  QVExporterConfiguration cfg(path);
  EXPECT_EQ(cfg.getInitStatus(), 0);
  ASSERT_EQ(replace1(cfg, "K", T1, 1), 0);
  EXPECT_EQ(parseConfigImage(readFile(path)).entries.size(), 1u);
}

// A missing file may be created, but one that exists and cannot be opened may hold export
// progress, and writing an empty one over it would lose that. The error is therefore reported both
// at start-up and by look-ups until a load succeeds.
TEST_F(ExportConfigTest, OpenFailureOtherThanMissingLeavesTheFileAlone) {
  std::string image = statusFileHeader(1) + statusFileRecord(2, "K", statusType2Data(4, T1)) +
                      statusFileRecord(1, "K", statusType1Data(T1));
  writeFile(path, image);
  std::atomic<bool> fail{true};
  // The hook returns the errno an operation should fail with, or 0 to let it go ahead. Comparing
  // the exact path confines the failure to the status file and leaves its lock file alone.
  histSetFaultHook(
      [&](HistFileOp op, const char* p) { return fail && op == HistFileOp::Open && path == p ? EACCES : 0; });
  QVExporterConfiguration cfg(path);
  EXPECT_EQ(cfg.getInitStatus(), QVX_ConfigFileOpenError);
  EXPECT_EQ(readFile(path), image) << "not recreated";
  Located l = locate(cfg, 2, "K");
  EXPECT_FALSE(l.found);
  EXPECT_EQ(l.status, QVX_ConfigFileOpenError);
  fail = false;  // the next look-up retries the load
  l = locate(cfg, 2, "K");
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.data, statusType2Data(4, T1));
}

TEST_F(ExportConfigTest, FailedRewriteKeepsTheOldFileAndNoTemporary) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  std::string before = readFile(path);
  // Runs through the steps of a rewrite, failing one at a time. The name filter ".tmp." hits the
  // temporary file and spares the status file and the lock file, so what fails is the writing of
  // the replacement and not the reading before it.
  for (HistFileOp failing :
       {HistFileOp::Open, HistFileOp::Write, HistFileOp::Sync, HistFileOp::Close, HistFileOp::Rename}) {
    SCOPED_TRACE(histFileOpName(failing));
    histSetFaultHook(
        [&](HistFileOp op, const char* p) { return op == failing && std::strstr(p, ".tmp.") ? ENOSPC : 0; });
    int rc = replace1(cfg, "B", T2, 1);
    // Cleared before the checks, so that reading the file and the look-up below run without
    // injected failures.
    histSetFaultHook({});
    EXPECT_TRUE(rc == QVX_ConfigFileIOError || rc == QVX_ConfigFileOpenError) << rc;
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dirEntries(dir).size(), 2u) << "only zpaexp.cfg and its lock file";
    EXPECT_TRUE(locate(cfg, 1, "B").found) << "the list in memory is kept";
  }
  // A successful save of a different key writes the whole list, and so also B, which had stayed in
  // memory after the failed attempts. A second manager reads the file to prove that it is on disk.
  ASSERT_EQ(replace1(cfg, "C", T2, 1), 0);
  QVExporterConfiguration again(path);
  EXPECT_TRUE(locate(again, 1, "A").found);
  EXPECT_TRUE(locate(again, 1, "B").found) << "the failed change is saved by the next rewrite";
  EXPECT_TRUE(locate(again, 1, "C").found);
}

// The room check tries out a write on a file of its own, with ".room." in its name, and reports
// the status a real rewrite would give for the same failing step. The status file must stay
// untouched and the trial file must be gone, after failures too.
TEST_F(ExportConfigTest, RoomCheckFailsLikeTheRewriteItStandsForAndLeavesNothing) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  const std::string before = readFile(path);
  EXPECT_EQ(cfg.checkRoomForSave(), QVX_Success);
  const struct {
    HistFileOp op;
    int status;
  } cases[] = {{HistFileOp::Open, QVX_ConfigFileOpenError},
               {HistFileOp::Write, QVX_ConfigFileIOError},
               {HistFileOp::Close, QVX_ConfigFileIOError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(histFileOpName(c.op));
    histSetFaultHook(
        [&](HistFileOp op, const char* p) { return op == c.op && std::strstr(p, ".room.") ? ENOSPC : 0; });
    EXPECT_EQ(cfg.checkRoomForSave(), c.status);
    histSetFaultHook({});
  }
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(dirEntries(dir).size(), 2u) << "only zpaexp.cfg and its lock file";
}

// A rewrite is made durable before it takes the file's name: the new file is synced with
// all its bytes, then the directory after the rename. A sync that fails fails the rewrite
// and keeps the old file.
TEST_F(ExportConfigTest, RewriteIsSyncedBeforeItReplacesTheFile) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  {
    SyncWatch watch;
    ASSERT_EQ(replace2(cfg, "A", 3, T1, 0, 2), 0);
    ASSERT_EQ(replace1(cfg, "B", T2, 1), 0);
    // lastSyncOf gives a position in the list of observed syncs, so a larger number means a later
    // sync. The directory must come after the file: syncing it earlier would not cover the rename.
    const int file = watch.lastSyncOf(path.c_str());
    const int directory = watch.lastSyncOf(dir.c_str());
    EXPECT_GE(file, 0) << "the new file was synced whole";
    EXPECT_GT(directory, file) << "the directory was synced after the rename";
    // Guards the index in the next line; a negative position converted to size_t would read far
    // outside the list.
    ASSERT_GE(directory, 0);
    EXPECT_TRUE(watch.syncs()[static_cast<size_t>(directory)].directory);
  }
  const std::string before = readFile(path);
  {
    SyncWatch failing(true);
    EXPECT_EQ(replace1(cfg, "C", T2, 1), QVX_ConfigFileIOError);
    // Shows that the error came after a sync had really been tried; without this, a rewrite
    // failing earlier for another reason would pass as well.
    EXPECT_FALSE(failing.syncs().empty());
  }
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(dirEntries(dir).size(), 2u) << "only zpaexp.cfg and its lock file";
  ASSERT_EQ(replace1(cfg, "D", T2, 1), 0);
  QVExporterConfiguration again(path);
  EXPECT_TRUE(locate(again, 1, "C").found) << "the failed change is saved by the next rewrite";
}

// A save merges with what other writers saved since; while the file is the one this
// manager last read or wrote, that is its own list and the file is not read again. Any
// rewrite by another writer makes the next save read it (and keep what it holds).
TEST_F(ExportConfigTest, SaveReadsTheFileAgainOnlyAfterAnotherWriter) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  std::atomic<int> reads{0};
  // Counts opens of the status file by its exact path. Temporary and lock files have other names
  // and are not counted, and returning 0 lets each operation proceed.
  histSetFaultHook([&](HistFileOp op, const char* p) {
    if (op == HistFileOp::Open && path == p) ++reads;
    return 0;
  });
  ASSERT_EQ(replace1(cfg, "A", T2, 1), 0);
  ASSERT_EQ(replace2(cfg, "B", 4, T1, 1), 0);
  EXPECT_EQ(reads.load(), 0) << "its own file is not read again";

  // Reads the rewrite count from the first 8 bytes of the lock file, lowest byte first. The loop
  // runs from byte 7 down, so bytes 5, 1 and six zeros give 1 * 256 + 5 = 261. A shorter file is
  // padded with zeros and an empty one counts as 0.
  auto countInLockFile = [&] {
    std::string bytes = readFile(path + ".lock");
    bytes.resize(8, '\0');
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    return n;
  };
  // Each case is a different way for the file to change behind the manager's back. Together they
  // show that it must watch both the count in the lock file and the attributes of the status file,
  // since some writers change just one of them.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* keptKey;  // a record the other writer added, null when none
  } cases[] = {
      {"another manager saved",
       [&] {
         QVExporterConfiguration other(path);
         ASSERT_EQ(replace1(other, "OTHER", T1, 1), 0);
       },
       "OTHER"},
      {"another writer renamed a new file over it",
       [&] {
         // The record is appended without correcting the header count, which the reader ignores.
         // The lock file is not touched, so the rename has to be noticed from the status file
         // itself.
         writeFile(path + ".new", readFile(path) + statusFileRecord(1, "RENAMED", statusType1Data(T1)));
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "RENAMED"},
      {"another writer rewrote it in place, as long as before, later",
       [&] {
         // The type-1 record of A becomes Q's.
         std::string image = readFile(path);
         bool renamed = false;
         // Walks the fixed 112-byte records after the header, looking for type 1 at offset 12 and
         // the key at 16. Comparing two bytes, the A and its NUL, keeps longer keys starting with
         // A from matching. Changing one letter leaves the size as it was.
         for (size_t at = 156; at + 112 <= image.size(); at += 112)
           if (image[at + 12] == 1 && image.compare(at + 16, 2, std::string("A\0", 2)) == 0) {
             image[at + 16] = 'Q';
             renamed = true;
           }
         ASSERT_TRUE(renamed);
         writeFile(path, image);
         // Moves the modification time 100 seconds ahead, since a write soon after the last save
         // could otherwise get the same timestamp. UTIME_OMIT leaves the access time alone.
         struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       },
       "Q"},
      {"another writer counted a rewrite, the file's attributes as they were",
       [&] {
         const uint64_t next = countInLockFile() + 1;
         std::string count(8, '\0');
         for (int i = 0; i < 8; ++i) count[static_cast<size_t>(i)] = static_cast<char>(next >> (8 * i));
         // Opened for reading and writing so that the lock file is neither truncated nor replaced;
         // just its first 8 bytes change. The status file is not touched, so the raised count is
         // the sole sign of another writer.
         std::fstream lock(path + ".lock", std::ios::in | std::ios::out | std::ios::binary);
         lock.write(count.data(), 8);
       },
       nullptr},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Reset after the change, because the other manager in the first case opens the same path and
    // would be counted too.
    reads = 0;
    const std::string key = "MINE" + std::to_string(++round);
    ASSERT_EQ(replace1(cfg, key.c_str(), T2, 1), 0);
    EXPECT_EQ(reads.load(), 1) << "the file was read before it was rewritten";
    std::vector<std::string> keys;
    // Only type-1 keys are collected, as both this manager's new record and the other writers'
    // records are of that type.
    for (const auto& e : parseConfigImage(readFile(path)).entries)
      if (e.record.type == HISTORYCONFIG1) keys.emplace_back(e.record.key);
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
    if (c.keptKey) {
      EXPECT_NE(std::find(keys.begin(), keys.end(), c.keptKey), keys.end())
          << "the other writer's record is kept";
    }
    reads = 0;
    ASSERT_EQ(replace1(cfg, key.c_str(), T1, 1), 0);
    EXPECT_EQ(reads.load(), 0) << "after the read the file is its own again";
  }
}

// A rewrite puts a new file in place of the old one, so the mode has to be carried over or access
// for other users would change with each save. The mask 07777 drops the file-type bits from
// st_mode.
TEST_F(ExportConfigTest, RewriteKeepsTheFileMode) {
  QVExporterConfiguration cfg(path);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(replace1(cfg, "A", T1, 1), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ExportConfigTest, TwoManagersSharingTheFileKeepEachOthersUpdates) {
  // Two agent processes on one history directory each keep their own manager.
  QVExporterConfiguration a(path);
  QVExporterConfiguration b(path);
  ASSERT_EQ(replace2(a, "TABLE_A", 10, T1, 0), 0);
  ASSERT_EQ(replace1(a, "TABLE_A", T1, 1), 0);
  ASSERT_EQ(replace2(b, "TABLE_B", 20, T2, 0), 0);
  ASSERT_EQ(replace1(b, "TABLE_B", T2, 1), 0);
  ASSERT_EQ(replace2(a, "TABLE_A", 11, T2, 0), 0);
  ASSERT_EQ(replace1(a, "TABLE_A", T2, 1), 0);
  QVExporterConfiguration reader(path);
  EXPECT_EQ(locate(reader, 2, "TABLE_A").data, statusType2Data(11, T2));
  EXPECT_EQ(locate(reader, 1, "TABLE_A").data, statusType1Data(T2));
  EXPECT_EQ(locate(reader, 2, "TABLE_B").data, statusType2Data(20, T2));
  EXPECT_EQ(locate(reader, 1, "TABLE_B").data, statusType1Data(T2));
}

// An agent process's look-up finds the progress another process saved after this one read
// the file (its export would otherwise start from the older point and send rows again), its
// own unsaved changes stay on top, and an unchanged file is not read again.
TEST_F(ExportConfigTest, ALookupSeesWhatAnotherManagerSavedSinceItRead) {
  QVExporterConfiguration mine(path);
  QVExporterConfiguration other(path);
  EXPECT_FALSE(locate(mine, 2, "TABLE").found);
  ASSERT_EQ(replace2(other, "TABLE", 10, T1, 0), 0);
  ASSERT_EQ(replace1(other, "TABLE", T1, 1), 0);
  EXPECT_EQ(locate(mine, 2, "TABLE").data, statusType2Data(10, T1)) << "the other manager's first save";
  // Left unsaved on purpose: the next look-up has to read the file again for TABLE, and a plain
  // reload would throw this change away.
  ASSERT_EQ(replace2(mine, "MINE", 5, T1, 0), 0);  // not saved yet
  ASSERT_EQ(replace2(other, "TABLE", 11, T2, 0), 0);
  ASSERT_EQ(replace1(other, "TABLE", T2, 1), 0);
  EXPECT_EQ(locate(mine, 2, "TABLE").data, statusType2Data(11, T2)) << "its later save";
  EXPECT_EQ(locate(mine, 2, "MINE").data, statusType2Data(5, T1)) << "this manager's unsaved change";

  // The counter is installed after the last save by the other manager and the look-up that took it
  // in, so the two look-ups below have no reason to open the file.
  std::atomic<int> reads{0};
  histSetFaultHook([&](HistFileOp op, const char* p) {
    if (op == HistFileOp::Open && path == p) ++reads;
    return 0;
  });
  EXPECT_TRUE(locate(mine, 2, "TABLE").found);
  EXPECT_TRUE(locate(mine, 1, "TABLE").found);
  EXPECT_EQ(reads.load(), 0) << "a file nobody rewrote is not read again";
}

TEST_F(ExportConfigTest, TwoProcessesSharingTheFileKeepEachOthersUpdates) {
  { QVExporterConfiguration init(path); }
  constexpr int kRounds = 40;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork returns 0 in the child, so the two processes run the same loop with different keys. As no
  // key is written twice, an update lost by either side shows up as a missing record.
  const char* key = child == 0 ? "CHILD" : "PARENT";
  {
    QVExporterConfiguration cfg(path);
    for (int i = 0; i < kRounds; ++i) {
      std::string k = std::string(key) + std::to_string(i);
      if (replace1(cfg, k.c_str(), T1, 1) != 0) {
        // The child leaves with _exit, not by returning: otherwise it would go on with the test,
        // and its TearDown would delete the directory the parent is still using. Failure travels
        // back as the exit status.
        if (child == 0) _exit(1);
        ADD_FAILURE() << "save failed";
      }
    }
  }
  if (child == 0) _exit(0);
  std::optional<int> status = waitForChild(child, std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the other process did not finish within 20 s";
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 0);
  QVExporterConfiguration reader(path);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(locate(reader, 1, ("CHILD" + std::to_string(i)).c_str()).found) << i;
    EXPECT_TRUE(locate(reader, 1, ("PARENT" + std::to_string(i)).c_str()).found) << i;
  }
}

TEST_F(ExportConfigTest, EightThreadsReplaceAndLocateWithTheFileAlwaysParseable) {
  QVExporterConfiguration cfg(path);
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> badImages{0};
  // Reads the file without taking any lock, so it may look at any moment during a rewrite. It must
  // find a complete old or new image: header present, no trailing bytes, and a count that matches
  // the records. It does not ask for pairs, since one thread's save can write another's type-2
  // record before its type-1 record exists.
  std::thread checker([&] {
    while (!done) {
      QVConfigImage img = parseConfigImage(readFile(path));
      bool ok = img.headerPresent && img.trailer.empty() && img.headerCount == img.entries.size();
      for (const auto& e : img.entries) ok = ok && !e.error;
      if (!ok) ++badImages;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::string key = "OBJ" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        char time[17];
        // Seven fixed digits and nine for the round make 16, plus the NUL for the 17-byte buffer:
        // round 59 gives 1261217000000059. Times rise with each round.
        std::snprintf(time, sizeof time, "1261217%09d", i);
        EXPECT_EQ(replace2(cfg, key.c_str(), static_cast<uint32_t>(i), time, 0), 0);
        EXPECT_EQ(replace1(cfg, key.c_str(), time, 1), 0);
        // No other thread writes this key, so the look-up must give exactly what was just stored,
        // even while other threads' saves merge and rewrite the list.
        Located l = locate(cfg, 2, key.c_str());
        EXPECT_TRUE(l.found);
        EXPECT_EQ(l.data, statusType2Data(static_cast<uint32_t>(i), time));
        // Reads a key that another thread is replacing. The result is not checked, as that thread
        // may not have stored its first record yet; the call is there to run look-ups against
        // concurrent changes.
        locate(cfg, 1, ("OBJ" + std::to_string((t + 1) % kThreads)).c_str());
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have been joined, so the checker watches for as long as they write. It
  // is joined in turn before the count of bad images is read.
  done = true;
  checker.join();
  EXPECT_EQ(badImages.load(), 0);
  QVConfigImage img = parseConfigImage(readFile(path));
  // Eight keys with two types each give 16 records, however many rounds were run: replacing must
  // never leave a second copy behind.
  EXPECT_EQ(img.entries.size(), static_cast<size_t>(2 * kThreads));
  QVExporterConfiguration reader(path);
  char last[17];
  std::snprintf(last, sizeof last, "1261217%09d", kRounds - 1);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(locate(reader, 2, ("OBJ" + std::to_string(t)).c_str()).data,
              statusType2Data(kRounds - 1, last));
}

// Tests the process-wide manager instead of a local one, so it works in the shared test history
// directory and not in the fixture's. The first termination drops a manager an earlier test may
// have left, so that the one created next starts from the reset directory.
TEST(ExportConfigManager, UsesTheHistoryDirectoryAndSurvivesTermination) {
  const std::string& dir = testHistoryDirectory();
  ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
  termConfigurationMgr();
  ASSERT_EQ(initConfigurationMgr(), 0);
  {
    QVConfigMgrUse use;
    ASSERT_TRUE(use);
    EXPECT_EQ(std::string(use->getPath()), dir + "/zpaexp.cfg");
    EXPECT_EQ(replace1(*use.get(), "K", T1, 1), 0);
  }
  EXPECT_EQ(termConfigurationMgr(), 0);
  EXPECT_EQ(TheConfigurationMgr, nullptr);
  {
    // After termination a use can still be constructed but tests false, so callers have to check
    // it before reaching for the manager.
    QVConfigMgrUse use;
    EXPECT_FALSE(use);
  }
  // The new manager has nothing in memory from the earlier one, so finding K shows that the record
  // came back from the file.
  ASSERT_EQ(initConfigurationMgr(), 0);
  {
    QVConfigMgrUse use;
    ASSERT_TRUE(use);
    EXPECT_TRUE(locate(*use.get(), 1, "K").found);
  }
  termConfigurationMgr();
}
