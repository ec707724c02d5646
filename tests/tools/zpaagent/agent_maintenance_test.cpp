// zpaagent's history maintenance: ZPA_TrimHistoryData with RETAIN in the parameter text and
// ZPA_SyncHistoryData's export and delete, also while the agent holds the history-file lock
// (they must neither wait for it for ever nor leave it held).
#include <ctime>

#include "tests/tools/zpaagent/agent_fixture.h"

namespace {

class AgentMaintenance : public AgentProcess {
 protected:
  // Rows stamped `hours` before now (negative: ahead).
  std::string rowsAt(std::initializer_list<int> hours, std::vector<FixtureRow>* rows) const {
    std::string bytes;
    uint32_t counter = 100;
    for (int h : hours) {
      rows->push_back(fixtureRow(options, std::time(nullptr) - h * 3600, ++counter));
      bytes += rows->back().bytes;
    }
    return bytes;
  }
};

TEST_F(AgentMaintenance, TrimKeepsTheRetentionOfItsParameterText) {
  writeHistory();
  std::vector<FixtureRow> rows;
  const std::string bytes = rowsAt({50, 30, 10, 3, -1}, &rows);
  struct Case {
    std::vector<std::string> extra;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {{"--parms", "RETAIN(48)"}, {1, 2, 3, 4}},
      {{"--parms", "TRIGGER(1),RETAIN(5)"}, {3, 4}},
      {{"--parms", "RETAIN(0)"}, {2, 3, 4}},
      {{}, {2, 3, 4}},
      // The agent holds the lock while it calls: the trim works under it.
      {{"--parms", "RETAIN(5)", "--hold-lock", "WTABLE"}, {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"trim",   "--histfile", "WTABLE", "--tablename",
                                     "WTABLE", "--applname", "WAPPL"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(args.back());
    writeFile(fixture.histPath, bytes);
    AgentRun run = agent(args, 60);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::string kept;
    for (size_t i : c.kept) kept += rows[i].bytes;
    EXPECT_EQ(readFile(fixture.histPath), kept);
  }
}

// A changed column layout: the old rows are exported and the history file deleted, also
// when the agent calls while it holds the lock; an unchanged one changes nothing.
TEST_F(AgentMaintenance, SyncExportsTheOldLayoutBeforeTheAgentWritesTheNewOne) {
  writeHistory();
  startServer();
  const std::string history = readFile(fixture.histPath);
  std::vector<std::string> args = exportArgs("sync");
  args.insert(args.end(), {"--columns", "NOTE,CPU,BYTES"});
  AgentRun same = agent(args);
  EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
  EXPECT_EQ(readFile(fixture.histPath), history);
  EXPECT_TRUE(records("create").empty());

  for (bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "while the agent holds the lock" : "without the lock");
    options.now = std::time(nullptr) + (holding ? 50 * 3600 : 0);  // rows newer than the last export's
    writeHistory();
    std::filesystem::remove(recordPath());
    std::vector<std::string> changed = exportArgs("sync");
    changed.insert(changed.end(), {"--columns", "NODE,CPU"});
    if (holding) changed.insert(changed.end(), {"--hold-lock", "WTABLE"});
    AgentRun run = agent(changed);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(fixture.histPath)) << "deleted after the export";
    EXPECT_TRUE(std::filesystem::exists(fixture.metaPath));
    std::string expected;
    for (const auto& r : fixture.rows)
      if (!r.corrupt) expected += sentRow(r);
    EXPECT_EQ(sentData(), expected);
  }

  // The keep flag saves instead.
  writeHistory();
  std::vector<std::string> keep = exportArgs("sync");
  keep.insert(keep.end(), {"--count", "5", "--flags", "0x20000000"});
  AgentRun kept = agent(keep);
  EXPECT_EQ(kept.exitCode, 0) << kept.out << kept.err;
  EXPECT_TRUE(std::filesystem::exists(fixture.histPath + ".prv"));
  EXPECT_TRUE(std::filesystem::exists(options.dir + "/WTABLE.prvhdr"));
}

// Saved copies hold rows no export sent: a later save never replaces an earlier one. Each
// save keeps its rows with the metafile that describes them, under names of one number.
TEST_F(AgentMaintenance, EverySavedCopyIsKeptWithItsMetafile) {
  startServer({"--post", "20"});                           // the server fails every export
  std::vector<std::pair<std::string, std::string>> saved;  // rows and metafile of each save
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("save " + std::to_string(round + 1));
    options.now = std::time(nullptr) + round * 3600;
    options.flagsLength = 8 - round;  // each round a layout of its own
    writeHistory();
    saved.emplace_back(readFile(fixture.histPath), readFile(fixture.metaPath));
    std::vector<std::string> args = exportArgs("sync");
    args.insert(args.end(), {"--count", "5"});
    // The first and third save after a failed export, the second on the keep flag.
    if (round == 1) args.insert(args.end(), {"--flags", "0x20000000"});
    AgentRun run = agent(args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(fixture.histPath));
  }
  const std::string suffixes[] = {"", ".1", ".2"};
  for (size_t i = 0; i < saved.size(); ++i) {
    const std::string rows = fixture.histPath + ".prv" + suffixes[i];
    const std::string layout = options.dir + "/WTABLE.prvhdr" + suffixes[i];
    const std::string haveRows = readFile(rows), haveLayout = readFile(layout);
    EXPECT_TRUE(haveRows == saved[i].first) << rows << " holds " << haveRows.size() << " bytes, not the "
                                            << saved[i].first.size() << " bytes of save " << i + 1;
    EXPECT_TRUE(haveLayout == saved[i].second) << layout << " is not the metafile of save " << i + 1 << ":\n"
                                               << haveLayout;
  }
}

}  // namespace
