// The whole road between real processes: this process is the agent (history test set,
// call-back listener, export client), the export server is zpaxprto SERVER of this build
// with an SQLite warehouse, found directly or through the broker daemon.
#include <gtest/gtest.h>

#include "engine/historylock.h"
#include "tests/client/client_fixture.h"
#include "tests/server/process/serverprocess.h"

namespace {

const char* const kReady = "Brenic Export Server Ready for Operations at ";

class ClientToServer : public ClientRoad {
 protected:
  // The workspace's SQLite warehouse, which needs no login.
  void startRealServer() {
    targetDsn = "ZEV Warehouse";
    targetUser.clear();
    targetPassword.clear();
    server_ = std::make_unique<serverprocess::Child>(
        serverprocess::launcher(), std::vector<std::string>{"SERVER"}, workspace_.env(broker_.address()));
    auto ready = server_->awaitOutput(kReady);
    ASSERT_TRUE(ready) << server_->out() << server_->err();
    serverAddress = *ready;
  }
  void TearDown() override {
    if (server_) server_->stop(SIGINT);
    ClientRoad::TearDown();
  }
  std::string sql(const std::string& query) const {
    return commandOutput("sqlite3 -batch " + workspace_.warehouse() + " \"" + query + "\"");
  }

  serverprocess::Broker broker_;
  serverprocess::Workspace workspace_;
  std::unique_ptr<serverprocess::Child> server_;
};

TEST_F(ClientToServer, AHistoryFileLandsInTheWarehouseAndTheServersStatusEndsTheExport) {
  ASSERT_FALSE(broker_.address().empty()) << "the broker did not start";
  writeHistory();
  // The warehouse takes byte strings of one byte only: the 8 flag bytes go as characters.
  std::string meta = readFile(fixture.metaPath);
  meta.replace(meta.find("FLAGS ( byte"), 12, "FLAGS ( char");
  writeFile(fixture.metaPath, meta);
  startRealServer();
  startAgentListener();
  int sound = 0;
  for (const auto& r : fixture.rows) sound += !r.corrupt;

  Outcome direct = exportOnce(serverAddress + ";");
  ASSERT_EQ(direct.status, 0) << readFile(workspace_.dir() + "/events.log");
  EXPECT_EQ(direct.rows, sound);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM WAREHOUSELOG;"), "1\n") << sql(".tables");
  EXPECT_EQ(sql("SELECT ORIGINNODE FROM WAREHOUSELOG;"), "agent-node\n");
  // The rows went in whole: every sound row's node text is there once.
  const std::string table =
      sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
          "('WAREHOUSELOG', 'WAREHOUSEID', 'UTF8TEST');");
  ASSERT_FALSE(table.empty()) << sql(".tables");
  const std::string name = table.substr(0, table.find('\n'));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + name + ";"), std::to_string(sound) + "\n");
  std::string expectedNodes;
  for (const auto& r : fixture.rows) {
    if (r.corrupt) continue;
    std::string node = r.bytes.substr(20, 32);
    expectedNodes += node.substr(0, node.find_last_not_of(std::string(" \0", 2)) + 1) + "\n";
  }
  EXPECT_EQ(sql("SELECT RTRIM(NODE) FROM " + name + " ORDER BY WRITETIME;"), expectedNodes)
      << sql("PRAGMA table_info(" + name + ");");

  // The next export finds the server through the broker and has nothing new to send.
  Outcome looked = exportOnce("", "TRIGGER(1),P4(Y)");
  EXPECT_EQ(looked.status, 0);
  EXPECT_EQ(looked.rows, 0);
  // Rows the agent adds later go on the next export, and only those.
  FixtureRow added = fixtureRow(options, std::time(nullptr) + 2 * 3600, 9999);
  std::string error;
  ASSERT_EQ(appendFixtureRows(fixture.histPath, options.histFile, {added}, zpaLockHistoryFile,
                              zpaUnlockHistoryFile, &error),
            0)
      << error;
  Outcome more = exportOnce("", "TRIGGER(1),P4(Y)");
  EXPECT_EQ(more.status, 0) << readFile(workspace_.dir() + "/events.log");
  EXPECT_EQ(more.rows, 1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + name + ";"), std::to_string(sound + 1) + "\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM WAREHOUSELOG;"), "2\n");
}

}  // namespace
