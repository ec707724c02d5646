// Conservation on the whole road, on SQLite and on PostgreSQL: with an export limit of 3 rows
// (so every export runs many request cycles), writers appending under the history-file lock
// while the exports run, several tables of this process's agent and zpaagent processes as
// further agents, and a server whose connection pool and export threads are fewer than the
// exports: every row written reaches the warehouse exactly once, the trim after the last
// cycle keeps exactly the rows within the retention, and each table's progress names its
// last row.
#include <atomic>
#include <thread>

#include "tests/road/roadfixture.h"

namespace road {
namespace {

class Conservation : public RoadTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }

  // zpaagent exporting a table of its own `rounds` times; the exit code of the first failing
  // round, or 0.
  int agentProcessRounds(const Table& t, int rounds, std::string* output) const {
    for (int round = 0; round < rounds; ++round) {
      auto agent = agentProcess(t, exportArgs(t, serverAddress));
      const int code = agent->await(300);
      *output += agent->out() + agent->err();
      if (code != 0) return code == -1 ? 255 : code;
    }
    return 0;
  }
};

TEST_P(Conservation, EveryRowWrittenWhileExportsRunArrivesExactlyOnce) {
  setenv("ZPA_EXPORTLIMIT", "3", 1);
  startServer();
  startAgentListener();

  // Three tables of this agent, each with a writer and an exporter thread.
  constexpr int kTables = 3;
  const int batches = 8 * kScale;
  std::vector<Table> tables;
  for (int n = 1; n <= kTables; ++n) tables.push_back(makeTable(n, 30, 60));
  // Two agent processes with a table each, in directories of their own.
  std::vector<Table> others;
  for (int n = kTables + 1; n <= kTables + 2; ++n)
    others.push_back(makeTable(n, 30, 20, dir + "/agent" + std::to_string(n)));

  std::atomic<int> writersRunning{kTables};
  std::vector<std::vector<int>> statuses(kTables);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTables; ++i) {
    threads.emplace_back([&, i] {
      uint32_t counter = 1000 * static_cast<uint32_t>(i + 1);
      for (int b = 0; b < batches; ++b) {
        appendRows(tables[static_cast<size_t>(i)], 1 + b % 3, &counter);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      --writersRunning;
    });
    threads.emplace_back([&, i] {
      // Exports while the writers write, then one after the last row.
      bool last = false;
      while (!last) {
        last = writersRunning.load() == 0;
        statuses[static_cast<size_t>(i)].push_back(exportTable(tables[static_cast<size_t>(i)]));
      }
    });
  }
  std::vector<std::string> agentOutput(others.size());
  std::vector<int> agentCodes(others.size(), -1);
  for (size_t k = 0; k < others.size(); ++k)
    threads.emplace_back([&, k] { agentCodes[k] = agentProcessRounds(others[k], 2, &agentOutput[k]); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kTables; ++i) {
    const Table& t = tables[static_cast<size_t>(i)];
    SCOPED_TRACE(t.group());
    const std::vector<int>& st = statuses[static_cast<size_t>(i)];
    EXPECT_TRUE(std::all_of(st.begin(), st.end(), [](int s) { return s == 0; }))
        << "export statuses: " << ::testing::PrintToString(st) << "\n"
        << readFile(dir + "/agent-events.log");
    EXPECT_GE(st.size(), 2u) << "exports ran while the writer wrote, and once after";
    EXPECT_EQ(warehouseStamps(t.group()), t.soundStamps()) << "every row exactly once";
    expectHistoryKept(t);
    expectProgressAt(t);
  }
  for (size_t k = 0; k < others.size(); ++k) {
    const Table& t = others[k];
    SCOPED_TRACE(t.group());
    EXPECT_EQ(agentCodes[k], 0) << agentOutput[k] << readFile(dir + "/events-" + t.group() + ".log");
    EXPECT_EQ(warehouseStamps(t.group()), t.soundStamps()) << "every row exactly once";
    expectHistoryKept(t);
    expectProgressAt(t);
  }
  // One WAREHOUSELOG line per request, and the rows they count are the rows there.
  size_t total = 0;
  for (const auto* set : {&tables, &others})
    for (const auto& t : *set) total += t.soundRows().size();
  std::string logged = warehouse().cli("SELECT SUM(ROWSINSERTED), SUM(ROWSSKIPPED) FROM WAREHOUSELOG");
  EXPECT_EQ(logged.substr(0, logged.find('\n')), std::to_string(total) + "|0");
  EXPECT_EQ(stopServer(SIGINT), 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, Conservation, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const auto& info) { return std::string(backendName(info.param)); });

}  // namespace
}  // namespace road
