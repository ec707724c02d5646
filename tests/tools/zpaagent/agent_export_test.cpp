// zpaagent's exports: the history test set through libzpaxcl1.so (loaded with dlopen) to
// the stand-in server and to the real export server with its SQLite warehouse; the queued
// exports of the status manager; what an agent without a call-back listener gets.
#include <csignal>
#include <ctime>

#include "core/qvstatus.h"
#include "engine/historylock.h"
#include "tests/tools/zpaagent/agent_fixture.h"

namespace {

const char* const kReady = "Brenic Export Server Ready for Operations at ";

// The sound rows of the test set stamped at `from` or later (a 16-digit stamp compares as
// its time).
std::vector<FixtureRow> soundRowsFrom(const FixtureResult& f, const std::string& from) {
  std::vector<FixtureRow> out;
  for (const auto& r : f.rows)
    if (!r.corrupt && r.stamp >= from) out.push_back(r);
  return out;
}

// The export server zpaxprto SERVER of this build with an SQLite warehouse of its own, and
// the broker daemon it registers with, as processes of their own.
class RealServer {
 public:
  RealServer() : server_(serverprocess::launcher(), {"SERVER"}, workspace_.env(broker_.address())) {
    if (auto ready = server_.awaitOutput(kReady)) address_ = *ready;
  }
  // "ip:127.0.0.1[port]", or empty when the server did not start.
  const std::string& address() const { return address_; }
  std::string startupOutput() const { return broker_.address() + "\n" + server_.out() + server_.err(); }
  std::string sql(const std::string& query) const {
    return commandOutput("sqlite3 -batch " + workspace_.warehouse() + " \"" + query + "\"");
  }
  std::string events() const { return readFile(workspace_.dir() + "/events.log"); }
  // The warehouse table the exports made (the first that is not a status table), or "".
  std::string exportedTable() const {
    const std::string tables =
        sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
            "('WAREHOUSELOG', 'WAREHOUSEID', 'UTF8TEST');");
    return tables.substr(0, tables.find('\n'));
  }
  // The console server's exit on an interrupt (3).
  int stop() { return server_.stop(SIGINT); }
  std::string err() const { return server_.err(); }

 private:
  serverprocess::Broker broker_;
  serverprocess::Workspace workspace_;
  serverprocess::Child server_;
  std::string address_;
};

// The test set as the warehouse takes it: byte strings of one byte only, so the 8 flag
// bytes go as characters.
void flagsAsCharacters(const FixtureResult& fixture) {
  std::string meta = readFile(fixture.metaPath);
  meta.replace(meta.find("FLAGS ( byte"), 12, "FLAGS ( char");
  writeFile(fixture.metaPath, meta);
}

TEST_F(AgentProcess, ExportSendsTheNewRowsRecordsTheProgressAndTrims) {
  // Rows a quarter past and to the hour: none lies on the trim's cut-off.
  options.now = std::time(nullptr) - 15 * 60;
  writeHistory();
  startServer();
  // One call sends every row, in requests of the export limit.
  extraEnv["ZPA_EXPORTLIMIT"] = "10";
  AgentRun first = agent(exportArgs("export"));
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.value("status"), "0");
  const std::vector<FixtureRow> sound = soundRowsFrom(fixture, "");
  std::string expected;
  for (const auto& r : sound) expected += sentRow(r);
  EXPECT_EQ(sentData(), expected);
  EXPECT_EQ(records("create").size(), (sound.size() + 9) / 10);

  // Trimmed to the 24 hours of the default retention: older, corrupt and partial rows gone.
  const std::string cutoff = fixtureStamp(std::time(nullptr) - 24 * 3600);
  std::string kept;
  for (const auto& r : soundRowsFrom(fixture, cutoff)) kept += r.bytes;
  EXPECT_EQ(readFile(fixture.histPath), kept);

  // Rows the agent adds later are the rows newer than the progress point: exactly those go.
  std::vector<FixtureRow> added;
  uint32_t counter = 500;
  for (int minutes : {70, 80, 90})  // after the test set's last row (45 minutes ahead)
    added.push_back(fixtureRow(options, std::time(nullptr) + minutes * 60, counter++));
  std::string error;
  // (No agent runs meanwhile: this process's own lock table stands in for the agent's.)
  ASSERT_EQ(appendFixtureRows(fixture.histPath, options.histFile, added, zpaLockHistoryFile,
                              zpaUnlockHistoryFile, &error),
            0)
      << error;
  std::filesystem::remove(recordPath());
  AgentRun second = agent(exportArgs("export"));
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  std::string addedRows;
  for (const auto& r : added) addedRows += sentRow(r);
  EXPECT_EQ(sentData(), addedRows);
  const FixtureRow& last = added.back();
  ProcessResult cfg = runProcess(binaryDir() + "/bin/zpahistfix",
                                 {"checkcfg", options.dir + "/zpaexp.cfg", options.group,
                                  std::to_string(last.samples >= 10 ? last.samples : 0), last.stamp});
  EXPECT_EQ(cfg.exitCode, 0) << cfg.out << cfg.err;

  // Nothing new: nothing sent, status 0.
  std::filesystem::remove(recordPath());
  AgentRun again = agent(exportArgs("export"));
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(records("send").empty());
}

// Thread exports: the roll-offs are counted, the export queued at the trigger, and a report
// while it runs answers 100; the agent then waits for the export's own status.
TEST_F(AgentProcess, ThreadExportsQueueTheExportAtTheTrigger) {
  writeHistory();
  startServer({"--post-delay-ms", "1000"});
  std::vector<std::string> args = exportArgs("thread");
  args.insert(args.end(), {"--trigger", "2", "--repeat", "3", "--await", "60"});
  AgentRun run = agent(args);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("call=1 status=0 last=0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("call=2 status=0 last=0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("call=3 status=100 last=0\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.value("final"), "0");
  EXPECT_EQ(records("create").size(), 1u) << "one export";
  EXPECT_FALSE(records("send").empty());

  // An export that fails is reported as the table's status (rows newer than those sent).
  options.now = std::time(nullptr) + 50 * 3600;
  writeHistory();
  std::filesystem::remove(recordPath());
  server.reset();
  startServer({"--post", "216"});
  args = exportArgs("thread");
  args.insert(args.end(), {"--trigger", "1", "--await", "60"});
  run = agent(args);
  EXPECT_EQ(run.exitCode, 216) << run.out << run.err;
  EXPECT_EQ(run.value("final"), "216");
}

TEST_F(AgentProcess, BadInputToTheExportsIsRefusedWith1) {
  writeHistory();
  startServer();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<std::string> base = {"--histfile", "WTABLE", "--tablename", "WTABLE"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"trigger 0", with({"thread", "--trigger", "0"}, base)},
      {"row count 0", with({"evt", "--rows", "0"}, base)},
      {"no table", with({"thread", "--trigger", "1", "--histfile", "WTABLE"})},
      {"no history file", with({"evt", "--rows", "1", "--tablename", "WTABLE"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentRun run = agent(c.args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("status=1 last=-1"), std::string::npos)
        << "the out-parameter untouched: " << run.out;
  }
  EXPECT_TRUE(records("create").empty());
}

// The server's status comes back on the agent's listener. Without one the export is refused
// before any row is sent; without a notify socket no server address is of its family.
TEST_F(AgentProcess, AnAgentThatServesNoCallBackSendsNothing) {
  writeHistory();
  startServer();
  const std::string history = readFile(fixture.histPath);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    int status;
  };
  const Case cases[] = {
      {"no listener", {"--no-listener", "--notify", "ip:127.0.0.1[1]"}, 87},
      {"no notify socket", {"--notify", "none"}, 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = exportArgs("export");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    AgentRun run = agent(args);
    EXPECT_EQ(run.exitCode, c.status) << run.out << run.err;
    EXPECT_TRUE(records("send").empty());
    EXPECT_EQ(readFile(fixture.histPath), history);
  }
}

// The server calls back the address the agent's call came from (here 127.0.0.1), at the
// notify port. A listener on another address of the host cannot take that call: the export
// is refused before any row is sent, instead of the server storing the rows while the agent
// waits in vain, fails and sends them again next time. A listener on every address serves it.
TEST_F(AgentProcess, AnExportWhoseCallBackCannotReachTheListenerSendsNothing) {
  writeHistory();
  flagsAsCharacters(fixture);
  const std::string history = readFile(fixture.histPath);
  RealServer exportServer;
  ASSERT_FALSE(exportServer.address().empty()) << exportServer.startupOutput();
  serverAddress = exportServer.address();
  extraEnv["ZPA_STATUSTIMEOUT"] = "3";
  std::vector<std::string> args = exportArgs("export");
  setOption(args, "--datasource", "ZEV Warehouse");
  struct Case {
    const char* listenHost;
    int status;
  };
  const Case cases[] = {{"127.0.83.32", QVX_CallbackRegistrationFailed}, {"0.0.0.0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("listener on ") + c.listenHost);
    extraEnv["XQR_LISTEN_HOST"] = c.listenHost;
    AgentRun run = agent(args);
    EXPECT_EQ(run.exitCode, c.status) << run.out << run.err << exportServer.events();
    if (c.status != 0) {
      EXPECT_EQ(exportServer.sql("SELECT COUNT(*) FROM WAREHOUSELOG;"), "0\n") << "the server stored rows";
      EXPECT_EQ(readFile(fixture.histPath), history);
    } else {
      EXPECT_EQ(exportServer.sql("SELECT SUM(ROWSINSERTED) FROM WAREHOUSELOG;"),
                std::to_string(soundRowsFrom(fixture, "").size()) + "\n")
          << "every row once";
    }
  }
  EXPECT_EQ(exportServer.stop(), 3) << exportServer.err();
}

TEST_F(AgentProcess, UsageErrorsAndAMissingLibrary) {
  EXPECT_EQ(agent({"fly"}).exitCode, 2);
  EXPECT_EQ(agent({"export", "--bogus", "1"}).exitCode, 2);
  EXPECT_EQ(agent({"thread", "--trigger", "two"}).exitCode, 2);
  AgentRun missing = agent({"trim", "--library", dir + "/nowhere/libzpaxcl1.so"});
  EXPECT_EQ(missing.exitCode, 126);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
}

// The road between real processes: zpaagent, the export server zpaxprto SERVER of this
// build with an SQLite warehouse, and the broker daemon it registers with.
TEST_F(AgentProcess, TheRealServerStoresTheRowsAndTheNextRunSendsNothingNew) {
  writeHistory();
  flagsAsCharacters(fixture);
  RealServer exportServer;
  ASSERT_FALSE(exportServer.address().empty()) << exportServer.startupOutput();
  serverAddress = exportServer.address();
  auto sql = [&](const std::string& query) { return exportServer.sql(query); };

  std::vector<std::string> args = exportArgs("export");
  setOption(args, "--datasource", "ZEV Warehouse");
  AgentRun run = agent(args);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err << exportServer.events();
  const std::vector<FixtureRow> sound = soundRowsFrom(fixture, "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM WAREHOUSELOG;"), "1\n");
  EXPECT_EQ(sql("SELECT ORIGINNODE FROM WAREHOUSELOG;"), "agent-node\n");
  const std::string table = exportServer.exportedTable();
  ASSERT_FALSE(table.empty()) << sql(".tables");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + table + ";"), std::to_string(sound.size()) + "\n");
  std::string nodes;
  for (const auto& r : sound) {
    std::string node = r.bytes.substr(20, 32);
    nodes += node.substr(0, node.find_last_not_of(std::string(" \0", 2)) + 1) + "\n";
  }
  EXPECT_EQ(sql("SELECT RTRIM(NODE) FROM " + table + " ORDER BY WRITETIME;"), nodes);

  AgentRun again = agent(args);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + table + ";"), std::to_string(sound.size()) + "\n")
      << "nothing sent twice";
  EXPECT_EQ(exportServer.stop(), 3) << "the console server's exit on an interrupt\n" << exportServer.err();
}

}  // namespace
