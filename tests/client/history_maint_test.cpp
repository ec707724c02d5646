// The history maintenance exports in this process (the agent): ZPA_SyncHistoryData's
// comparison, its export and delete or its save, the repair of an interrupted trim before
// it, ZPA_TrimHistoryData's retention, and both under the agent's own history-file lock.
#include <chrono>
#include <filesystem>
#include <future>

#include "client/clientapi.h"
#include "engine/historylock.h"
#include "tests/client/client_fixture.h"
#include "tests/client/test_clock.h"

using namespace std::chrono_literals;

namespace {

// The test set's metafile describes 7 columns: an agent that collects 3 matches it.
struct Columns {
  Columns(std::vector<std::string> n, bool names = true, bool lengths = true, std::vector<int32_t> l = {})
      : names(std::move(n)), withNames(names), withLengths(lengths), lengths(std::move(l)) {}
  Columns(std::initializer_list<const char*> n) : Columns(std::vector<std::string>(n.begin(), n.end())) {}

  ZPA_ColumnList list() {
    pointers.clear();
    for (auto& n : names) pointers.push_back(n.data());
    if (lengths.empty())
      for (auto& n : names) lengths.push_back(static_cast<int32_t>(n.size()));
    return {static_cast<int32_t>(names.size()), withNames ? pointers.data() : nullptr,
            withLengths ? lengths.data() : nullptr};
  }

  std::vector<std::string> names;
  bool withNames;
  bool withLengths;
  std::vector<int32_t> lengths;  // empty: each name's length
  std::vector<char*> pointers;
};

class HistoryMaintenance : public ClientRoad {
 protected:
  void SetUp() override {
    ClientRoad::SetUp();
    useShortTestSet();
  }
  int sync(Columns columns, uint32_t flags = 0, const char* renamefile = nullptr) {
    ZPA_ColumnList list = columns.list();
    return syncWith(&list, flags, renamefile);
  }
  int syncWith(const ZPA_ColumnList* list, uint32_t flags = 0, const char* renamefile = nullptr) {
    return zpaSyncHistoryData(flags, options.histFile.c_str(), nullptr, renamefile, options.appl.c_str(),
                              options.table.c_str(), "WH", options.group.c_str(), "agent-node", nullptr,
                              "whuser", (serverAddress + ";").c_str(), notify.c_str(), list);
  }
  int trim(const char* parmsText) {
    return zpaTrimHistoryData(0, options.histFile.c_str(), options.appl.c_str(), options.table.c_str(),
                              parmsText);
  }
  std::string hist() const { return fixture.histPath; }
  std::string meta() const { return fixture.metaPath; }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  std::string rowsOf(const std::vector<FixtureRow>& rows) const {
    std::string out;
    for (const auto& r : rows) out += r.bytes;
    return out;
  }
  // Rows stamped `hours` before now (negative: ahead).
  std::vector<FixtureRow> rowsAt(std::initializer_list<int> hours) const {
    std::vector<FixtureRow> rows;
    uint32_t counter = 100;
    for (int h : hours) rows.push_back(fixtureRow(options, std::time(nullptr) - h * 3600, ++counter));
    return rows;
  }
};

TEST_F(HistoryMaintenance, AnUnchangedColumnListChangesNothing) {
  writeHistory();
  startServer();
  startAgentListener();
  const std::string rows = readFile(hist());
  struct Case {
    const char* what;
    Columns columns;
  };
  const Case cases[] = {
      {"a run of consecutive columns from the middle", {{"NOTE", "CPU", "BYTES"}}},
      {"object.column names", {{"WTABLE.NOTE", "WTABLE.CPU", "WTABLE.BYTES"}}},
      {"the object part is not compared", {{"OTHER.NODE", "X.NOTE", ".CPU"}}},
      {"the length ends the name", Columns({"NOTEXX", "CPUYY", "BYTES"}, true, true, {4, 3, 5})},
      {"no names: the count alone", Columns({"A", "B", "C"}, false, true)},
      {"no lengths: the count alone", Columns({"A", "B", "C"}, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sync(c.columns), 0);
    EXPECT_EQ(readFile(hist()), rows);
    EXPECT_TRUE(exists(meta()));
    EXPECT_TRUE(records().empty()) << "nothing exported";
  }
}

// A changed list exports the old rows and deletes the history file; the metafile stays. The
// sync is the first call of this process: its names resolve in QVUKA_HIST_DIR all the same.
TEST_F(HistoryMaintenance, AChangedColumnListExportsTheOldRowsAndDeletesTheHistoryFile) {
  struct Case {
    const char* what;
    Columns columns;
  };
  const Case cases[] = {
      {"another count", {{"NOTE", "CPU", "BYTES", "FLAGS"}}},
      {"columns that do not follow each other", {{"NODE", "CPU", "BYTES"}}},
      {"a column the metafile lacks", {{"NOTE", "CPU", "DISK"}}},
      {"past the last column", {{"BYTES", "FLAGS", "MORE"}}},
      {"another letter case (names are compared exactly)", {{"Note", "CPU", "BYTES"}}},
  };
  startServer();
  startAgentListener();
  const time_t now = std::time(nullptr);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round's rows are newer than the last round's, which were exported.
    options.now = now + 6 * 3600 * round++;
    writeHistory();
    std::filesystem::remove(recordPath());
    EXPECT_EQ(sync(c.columns), 0);
    EXPECT_FALSE(exists(hist()));
    EXPECT_TRUE(exists(meta()));
    EXPECT_EQ(sentData(), soundRows(fixture)) << "every old row went to the server";
    EXPECT_FALSE(exists(hist() + ".prv"));
  }
}

TEST_F(HistoryMaintenance, KeepSavesBothFilesUnderTheirOldCopyNames) {
  writeHistory();
  startServer();
  startAgentListener();
  const std::string rows = readFile(hist()), description = readFile(meta());
  writeFile(hist() + ".prv", "an older saved copy");
  EXPECT_EQ(sync({"NODE"}, ZPA_EXPORT_KEEP), 0);
  EXPECT_TRUE(records().empty()) << "no export";
  EXPECT_FALSE(exists(hist()));
  EXPECT_FALSE(exists(meta()));
  EXPECT_EQ(readFile(hist() + ".prv"), "an older saved copy") << "an older copy is never replaced";
  EXPECT_TRUE(readFile(hist() + ".prv.1") == rows) << "the rows are saved beside it";
  EXPECT_EQ(readFile(dir + "/" + options.histFile + ".prvhdr.1"), description);
}

TEST_F(HistoryMaintenance, AFailedExportSavesTheFilesInstead) {
  startServer({"--post", "20"});
  startAgentListener();
  writeHistory();
  const std::string rows = readFile(hist());
  EXPECT_EQ(sync({"NODE"}), 0);
  EXPECT_EQ(readFile(hist() + ".prv"), rows) << "never deleted";
  EXPECT_TRUE(exists(dir + "/" + options.histFile + ".prvhdr"));
  EXPECT_FALSE(exists(hist()));

  // Without a history file the export fails too, and the metafile is saved all the same.
  writeHistory();
  std::filesystem::remove(hist());
  std::filesystem::remove(hist() + ".prv");
  std::filesystem::remove(dir + "/" + options.histFile + ".prvhdr");
  EXPECT_EQ(sync({"NODE"}), 0);
  EXPECT_TRUE(exists(dir + "/" + options.histFile + ".prvhdr"));
  EXPECT_FALSE(exists(meta()));
}

TEST_F(HistoryMaintenance, WithoutAMetafileThereIsNothingToSynchronise) {
  writeHistory();
  std::filesystem::remove(meta());
  const std::string rows = readFile(hist());
  EXPECT_EQ(sync({"NODE"}), 0);
  EXPECT_EQ(readFile(hist()), rows);
  EXPECT_FALSE(exists(hist() + ".prv"));
}

// Rows an interrupted trim left in the rename target are put back before the sync exports:
// they are exported (first, in order) and not deleted unseen.
TEST_F(HistoryMaintenance, TheSyncRepairsAnInterruptedTrimBeforeItExports) {
  writeHistory();
  startServer();
  startAgentListener();
  const std::vector<FixtureRow> older = rowsAt({4, 3}), newer = rowsAt({2, 1});
  writeFile(hist() + ".old", rowsOf(older));
  writeFile(hist(), rowsOf(newer));
  EXPECT_EQ(sync({"NODE"}), 0);
  std::string expected;
  for (const auto& r : older) expected += sentRow(r);
  for (const auto& r : newer) expected += sentRow(r);
  EXPECT_EQ(sentData(), expected);
  EXPECT_FALSE(exists(hist()));
  EXPECT_FALSE(exists(hist() + ".old"));
}

// An agent may call the sync while it holds the history-file lock (it is about to write the
// new layout): the sync and its nested export work under that lock instead of waiting for
// it. Without the lock the sync takes it itself, so a writer waits until the old rows are
// exported and the file deleted.
TEST_F(HistoryMaintenance, SyncRunsUnderTheCallersLockOrHoldsItAgainstWriters) {
  startServer({"--post-delay-ms", "600"});
  startAgentListener();
  writeHistory();
  int out = 0;
  auto underLock = std::async(std::launch::async, [&] {
    int o = 0;
    if (zpaLockHistoryFile(0, options.histFile.c_str(), &o) != 0) return -1;
    const int st = sync({"NODE"});
    zpaUnlockHistoryFile(0, options.histFile.c_str(), &o);
    return st;
  });
  ASSERT_EQ(underLock.wait_for(60s), std::future_status::ready) << "the sync waited for its caller's lock";
  EXPECT_EQ(underLock.get(), 0);
  EXPECT_FALSE(exists(hist()));
  EXPECT_EQ(sentData(), soundRows(fixture));

  std::filesystem::remove(recordPath());
  options.now = std::time(nullptr) + 6 * 3600;  // rows newer than those exported
  writeHistory();
  auto syncing = std::async(std::launch::async, [&] { return sync({"NODE"}); });
  ASSERT_TRUE(eventually([&] { return !records("send").empty(); }));
  auto writer = std::async(std::launch::async, [&] {
    int o = 0;
    const int st = zpaLockHistoryFile(0, options.histFile.c_str(), &o);
    const bool deleted = !exists(hist());
    zpaUnlockHistoryFile(0, options.histFile.c_str(), &o);
    return st == 0 && deleted;
  });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout) << "the writer waits for the sync";
  ASSERT_EQ(syncing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(syncing.get(), 0);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(writer.get()) << "the writer went on after the old file was gone";
  EXPECT_EQ(zpaUnlockHistoryFile(0, options.histFile.c_str(), &out), 4) << "nothing left locked";
}

TEST_F(HistoryMaintenance, BadColumnListsAreRefusedBeforeAnyFileIsTouched) {
  writeHistory();
  const std::string rows = readFile(hist());
  char note[] = "NOTE", obj[] = "WTABLE.NOTE";
  char* withNull[] = {note, nullptr};
  int32_t lengths2[] = {4, 4};
  char* oneObj[] = {obj};
  int32_t insidePrefix[] = {3};
  int32_t tooLong[] = {12};
  int32_t negative[] = {-1};
  struct Case {
    const char* what;
    ZPA_ColumnList list;
    bool given;
  };
  const Case cases[] = {
      {"no list", {}, false},
      {"a negative count", {-1, nullptr, nullptr}, true},
      {"a missing name", {2, withNull, lengths2}, true},
      {"a length inside the object prefix", {1, oneObj, insidePrefix}, true},
      {"a length beyond the name", {1, oneObj, tooLong}, true},
      {"a negative length", {1, oneObj, negative}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(syncWith(c.given ? &c.list : nullptr), QVX_InvalidParameter);
    EXPECT_EQ(readFile(hist()), rows);
    EXPECT_TRUE(exists(meta()));
  }
}

// The trim keeps the rows within the retention the parameter text gives ("RETAIN(" and its
// digits), else ZPA_HISTRETENTION (24 hours), and the rows stamped ahead.
TEST_F(HistoryMaintenance, TrimDropsTheRowsOlderThanTheRetention) {
  writeHistory();
  const std::vector<FixtureRow> rows = rowsAt({50, 30, 10, 3, -1});
  struct Case {
    const char* parms;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {"RETAIN(48)", {1, 2, 3, 4}}, {"TRIGGER(1),RETAIN(5),P1(Y)", {3, 4}},
      {"RETAIN(0)", {2, 3, 4}},     {"RETAIN(x)", {2, 3, 4}},
      {"retain(5)", {2, 3, 4}},     {nullptr, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parms ? c.parms : "no parameter text");
    writeFile(hist(), rowsOf(rows));
    EXPECT_EQ(trim(c.parms), 0);
    std::vector<FixtureRow> kept;
    for (size_t i : c.kept) kept.push_back(rows[i]);
    EXPECT_EQ(readFile(hist()), rowsOf(kept));
    EXPECT_FALSE(exists(hist() + ".old"));
  }
}

TEST_F(HistoryMaintenance, TrimWorksUnderTheCallersLockAndWaitsForAnotherThreads) {
  writeHistory();
  const std::vector<FixtureRow> rows = rowsAt({30, 1});
  writeFile(hist(), rowsOf(rows));
  int out = 0;
  ASSERT_EQ(zpaLockHistoryFile(0, options.histFile.c_str(), &out), 0);
  EXPECT_EQ(trim("RETAIN(24)"), 0) << "the caller holds the lock: no wait";
  EXPECT_EQ(readFile(hist()), rowsOf({rows[1]}));
  // Another thread's trim waits while this thread holds the lock.
  writeFile(hist(), rowsOf(rows));
  auto other = std::async(std::launch::async, [&] { return trim("RETAIN(24)"); });
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(readFile(hist()), rowsOf(rows));
  ASSERT_EQ(zpaUnlockHistoryFile(0, options.histFile.c_str(), &out), 0);
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(readFile(hist()), rowsOf({rows[1]}));
}

// The retention of ZPA_ExportHistory: RETAIN counts only among the items of a parameter text
// that holds "TRIGGER(".
TEST_F(HistoryMaintenance, AnExportTrimsToTheRetentionOfItsParameterText) {
  startServer();
  startAgentListener();
  writeHistory();
  const std::vector<FixtureRow> rows = rowsAt({50, 30, 10, -1});
  struct Case {
    const char* parms;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {"TRIGGER(1),RETAIN(48)", {1, 2, 3}},
      {"RETAIN(48)", {2, 3}},
      {"TRIGGER(1),RETAIN(0)", {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parms);
    writeFile(hist(), rowsOf(rows));
    ASSERT_EQ(zpaExportHistory(0, options.histFile.c_str(), nullptr, nullptr, options.appl.c_str(),
                               options.table.c_str(), "WH", options.group.c_str(), "agent-node", c.parms,
                               "whuser", (serverAddress + ";").c_str(), notify.c_str(), nullptr),
              0);
    std::vector<FixtureRow> kept;
    for (size_t i : c.kept) kept.push_back(rows[i]);
    EXPECT_EQ(readFile(hist()), rowsOf(kept));
  }
}

}  // namespace
