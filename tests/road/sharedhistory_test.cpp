// Several agent processes on one history file and its directory: this process (the agent
// linked with libzpaxcl1.so, which keeps the export-status file of the directory in memory
// between its exports) and zpaagent processes exporting the same table, some at the same
// moment. An export of the file runs in one process at a time (the others answer 100), each
// starts from the progress the last one saved, whichever process saved it, and so every row
// reaches the warehouse exactly once.
#include <memory>
#include <vector>

#include "core/qvstatus.h"
#include "tests/road/roadfixture.h"

namespace road {
namespace {

class SharedHistory : public RoadTest {
 protected:
  Backend backend() const override { return Backend::SQLite; }
};

TEST_F(SharedHistory, AgentProcessesOnOneHistoryFileSendEachRowOnce) {
  startServer();
  startAgentListener();
  // Rows a minute apart over the last 30 hours.
  Table table = makeTable(1, 30, 1);
  std::string journal;
  // This process exports first: it now holds the directory's progress in memory.
  ASSERT_EQ(exportTable(table), 0);

  uint32_t counter = 10000;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    appendRows(table, 1000 * kScale, &counter);
    // Four agent processes export the new rows at once: one sends them, the others find
    // the file's export running (100) or nothing new.
    std::vector<std::unique_ptr<serverprocess::Child>> agents;
    for (int k = 0; k < 4; ++k) agents.push_back(agentProcess(table, exportArgs(table, serverAddress)));
    int sent = 0;
    for (auto& agent : agents) {
      const int code = agent->await(300);
      journal += "zpaagent export: " + std::to_string(code) + "\n";
      EXPECT_TRUE(code == 0 || code == QVX_ExportInProgress) << agent->out() << agent->err();
      sent += code == 0;
    }
    EXPECT_GE(sent, 1) << "no agent process exported";
  }
  // Rows the agent processes sent and recorded: this process's next export starts after
  // them, not at the progress it held in memory.
  appendRows(table, 10, &counter);
  EXPECT_EQ(exportTable(table), 0);
  journal += "export: 0\n";

  const RowCount rows = countRows(table);
  EXPECT_TRUE(rows.missing.empty()) << rows.missing.size() << " rows lost of " << rows.written << "\n"
                                    << journal;
  EXPECT_EQ(rows.duplicates.size(), 0u) << "rows stored twice (of " << rows.written << ")\n"
                                        << journal << readFile(dir + "/events-" + table.group() + ".log");
  EXPECT_EQ(rows.unknown(), 0u);
  expectProgressAt(table);
}

}  // namespace
}  // namespace road
