// Test fixture of the whole road between real processes. The warehouse is a database of the
// test's own (an SQLite file, or a schema of the private PostgreSQL cluster started by the
// ctest fixture); the broker daemon and the export server (zpaxprto SERVER of this build)
// run as processes of their own; this process is an agent (libzpaxcl1.so linked as agents
// load it, its call-back listener on loopback, writers appending under the history-file
// lock), and zpaagent processes are further agents.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "client/zpaxcl1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/process/serverprocess.h"
#include "tests/support/testfiles.h"
#include "tests/warehouse/support/testdb.h"
#include "tools/histfixture/histfixture.h"

namespace road {

// A loopback address no other test process uses (127.100-163.x.y, from the pid). A server
// listens on its well-known port there: were it on 127.0.0.1, a server that another test
// starts while this test's server is down (killed, restarting) would take that port and
// address, and this test's agent, still sending to the address, would export its rows into
// the other test's warehouse, where the same fixture rows then show up twice.
inline std::string ownLoopbackHost() {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + ((pid >> 16) & 63U)) + "." + std::to_string((pid >> 8) & 255U) + "." +
         std::to_string(pid & 255U);
}

// Sanitizer builds run the same cases on fewer rows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 1;
#else
constexpr int kScale = 3;
#endif

const char* const kReady = "Brenic Export Server Ready for Operations at ";

// One table of an agent: its test set and the rows appended to it since.
struct Table {
  FixtureOptions options;
  FixtureResult fixture;
  std::vector<FixtureRow> appended;

  std::string group() const { return options.group; }
  // Every sound row ever written, in file order.
  std::vector<FixtureRow> soundRows() const {
    std::vector<FixtureRow> out;
    for (const auto& r : fixture.rows)
      if (!r.corrupt) out.push_back(r);
    out.insert(out.end(), appended.begin(), appended.end());
    return out;
  }
  // The stamps as the warehouse keeps them (to the minute; the rows here are a minute or
  // more apart).
  std::vector<std::string> soundStamps() const {
    std::vector<std::string> out;
    for (const auto& r : soundRows()) out.push_back(r.stamp.substr(0, 11) + "00000");
    return out;
  }
};

class RoadTest : public ::testing::Test {
 protected:
  virtual Backend backend() const = 0;
  // A PostgreSQL cluster of the test's own (one it may stop) instead of the shared one.
  virtual bool privateCluster() const { return false; }

  void SetUp() override {
    started_ = std::time(nullptr);
    if (privateCluster()) {
      clusterState_ = std::filesystem::temp_directory_path() / ("zpa-road-pg-" + std::to_string(::getpid()));
      ASSERT_EQ(cluster("start"), 0) << "the private PostgreSQL cluster did not start";
      setenv("ZPA_TESTDB_STATE", clusterState_.c_str(), 1);
    }
    warehouse_ = std::make_unique<TestWarehouse>(backend());
    ASSERT_TRUE(warehouse_->ready());
    dir = warehouse_->directory();
    startBroker("ip:127.0.0.1[0]");
    // This process's agent: read on first use, and each test runs in its own process.
    setenv("QVUKA_HIST_DIR", (dir + "/hist").c_str(), 1);
    setenv("ATTRLIB", (dir + "/attr").c_str(), 1);
    setenv("ZPA_STATUSTIMEOUT", "120", 1);
    setenv("ZPA_HISTRETRYDELAY", "10", 1);
    setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
    setenv("ZPA_REGISTRY_FILE", (dir + "/agent-registry.conf").c_str(), 1);
    setenv("ZPA_SETTINGS_FILE", (dir + "/agent.conf").c_str(), 1);
    setenv("ZPA_EVENTLOG_SYSLOG", "0", 1);
    setenv("ZPA_EVENTLOG_FILE", (dir + "/agent-events.log").c_str(), 1);
    unsetenv("ZPA_TRACE");
    // The server's login: the role of the test cluster, its password from the password
    // file (no default password), as an installation keeps them.
    writeFile(
        dir + "/registry.conf",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n\"ODBCUSERID\"=sz:\"" +
            warehouse_->userId() + "\"\n");
    writeFile(dir + "/zpa.conf", "DEFAULT_PASSWORD=\n");
    // Files that hold credentials are used only when no one else may read them.
    for (const char* file : {"/registry.conf", "/zpa.conf"})
      std::filesystem::permissions(dir + file,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    stopServer(SIGINT);
    listener_.reset();
    broker_.reset();
    warehouse_.reset();
    if (!clusterState_.empty()) cluster("stop");
  }

  // pg-cluster.sh start, stop, halt or resume on the private cluster; its exit status.
  int cluster(const std::string& action) const {
    ProcessResult r = runProcess(
        "/bin/bash",
        {std::string(ZPA_SOURCE_DIR_DEFAULT) + "/tools/testdb/pg-cluster.sh", action, clusterState_});
    if (r.exitCode != 0) ADD_FAILURE() << "pg-cluster.sh " << action << ": " << r.out << r.err;
    return r.exitCode;
  }

  // The broker daemon at `address` ("ip:127.0.0.1[0]": a free port); this process's own
  // broker calls go there too.
  void startBroker(const std::string& address) {
    broker_ = std::make_unique<serverprocess::Child>(binaryDir() + "/bin/xqrlbd",
                                                     std::vector<std::string>{address}, EnvChanges{});
    auto at = broker_->awaitOutput("xqrlbd listening at ", 20);
    ASSERT_TRUE(at) << "the broker did not start: " << broker_->out() << broker_->err();
    brokerAddress = *at;
    setenv("XQR_GLB_ADDR", brokerAddress.c_str(), 1);
  }
  void stopBroker() {
    if (broker_) broker_->stop(SIGTERM, 20);
    broker_.reset();
  }

  // The server's environment: a loopback address of this test process alone (see
  // ownLoopbackHost), this warehouse, the broker, a small connection pool and few export
  // threads so that exports queue for them.
  EnvChanges serverEnv() const {
    // This process's ODBC configuration, where the warehouse's data source is.
    EnvChanges env = {{"ODBCSYSINI", std::string(std::getenv("ODBCSYSINI"))},
                      {"ODBCINI", std::string(std::getenv("ODBCINI"))},
                      {"ZPA_ODBCDATASOURCE", warehouse_->dataSource()},
                      {"ZPA_REGISTRY_FILE", dir + "/registry.conf"},
                      {"ZPA_SETTINGS_FILE", dir + "/zpa.conf"},
                      {"ZPA_EVENTLOG_SYSLOG", "0"},
                      {"ZPA_EVENTLOG_FILE", dir + "/server-events.log"},
                      {"XQR_LISTEN_HOST", ownLoopbackHost()},
                      {"XQR_HOST", ownLoopbackHost()},
                      {"XQR_GLB_ADDR", brokerAddress},
                      {"TEMP", dir},
                      {"ZPA_CNX_POOL_SIZE", "2"},
                      {"ZPA_EXPORT_THREADS", "2"},
                      {"ZPA_EXPORTLIMIT", std::nullopt},
                      {"QVUKA_HIST_DIR", std::nullopt},
                      {"INVOCATION_ID", std::nullopt},
                      {"ZPA_SERVICE_ARGS", std::nullopt},
                      {"NOTIFY_SOCKET", std::nullopt},
                      {"ZPA_TRACE", std::nullopt},
                      {"ZPA_TRACE_FILE", std::nullopt}};
    for (const auto& [name, value] : serverExtraEnv) env[name] = value;
    return env;
  }

  void startServer() {
    server_ = wrapped(serverWrapper, serverprocess::launcher(), {"SERVER"}, serverEnv());
    auto ready = server_->awaitOutput(kReady, 120);
    ASSERT_TRUE(ready) << server_->out() << server_->err() << readFile(dir + "/server-events.log");
    serverAddress = *ready;
  }
  pid_t serverPid() const { return server_ ? server_->pid() : -1; }
  // Stops the server with `signal`; its exit code (-1 when it had to be killed).
  int stopServer(int signal) {
    if (!server_) return -1;
    const int code = server_->stop(signal);
    server_.reset();
    return code;
  }

  // This process's call-back listener; its address is the notify socket of the exports.
  void startAgentListener() {
    listener_ = std::make_unique<LoopbackListener>();
    notify = listener_->text() + ";";
  }

  // A table: a test set in the history directory of this process's agent, or in `histDir`.
  Table makeTable(int n, int hoursBack, int stepMinutes, const std::string& histDir = "") {
    Table t;
    t.options.dir = histDir.empty() ? dir + "/hist" : histDir;
    t.options.attrDir = dir + "/attr";
    t.options.histFile = "WTAB" + std::to_string(n);
    t.options.table = t.options.histFile;
    t.options.group = "WGRP" + std::to_string(n);
    t.options.appl = "WAPPL";
    t.options.hoursBack = hoursBack;
    t.options.hoursAhead = 0;
    t.options.stepMinutes = stepMinutes;
    t.options.corrupt = 0;
    t.options.partial = false;
    t.options.flagsLength = 1;
    // A quarter of an hour off the full hour: no row near the trim's cut-off.
    t.options.now = std::time(nullptr) - 15 * 60;
    std::string error;
    EXPECT_EQ(writeFixture(t.options, &t.fixture, &error), 0) << error;
    return t;
  }

  // One ZPA_ExportHistory of a table of this process, to the server's address.
  // `route` empty: the server's own address; "broker": a look-up at the broker.
  int exportTable(const Table& t, const std::string& route = "", const char* parms = nullptr) const {
    const bool broker = route == "broker";
    const std::string r = route.empty() ? serverAddress + ";" : route;
    return ZPA_ExportHistory(
        broker ? ZPA_EXPORT_TZK : 0, t.options.histFile.c_str(), nullptr, nullptr, t.options.appl.c_str(),
        t.options.table.c_str(), warehouse_->dataSource().c_str(), t.options.group.c_str(), "road-agent",
        parms, warehouse_->userId().c_str(), broker ? nullptr : r.c_str(), notify.c_str(), nullptr);
  }

  // The arguments of a zpaagent export of a table to `route` (an address).
  std::vector<std::string> exportArgs(const Table& t, const std::string& route) const {
    return {"export",
            "--histfile",
            t.options.histFile,
            "--tablename",
            t.options.table,
            "--applname",
            t.options.appl,
            "--odbctable",
            t.options.group,
            "--datasource",
            warehouse_->dataSource(),
            "--originnode",
            "road-process-agent",
            "--vantrel",
            route + ";",
            "--userid",
            warehouse_->userId()};
  }
  // zpaagent as an agent process of its own on a table's history directory (this process
  // must not export that table meanwhile); it inherits this process's settings.
  std::unique_ptr<serverprocess::Child> agentProcess(const Table& t,
                                                     const std::vector<std::string>& args) const {
    return wrapped(agentWrapper, binaryDir() + "/bin/zpaagent", args,
                   EnvChanges{{"QVUKA_HIST_DIR", t.options.dir},
                              {"ATTRLIB", t.options.attrDir},
                              {"ZPA_EVENTLOG_FILE", dir + "/events-" + t.options.group + ".log"}});
  }
  // `program` started through `wrapper` (a command line that runs the program after it),
  // or directly when it is empty.
  static std::unique_ptr<serverprocess::Child> wrapped(const std::vector<std::string>& wrapper,
                                                       const std::string& program,
                                                       std::vector<std::string> args, const EnvChanges& env) {
    if (wrapper.empty()) return std::make_unique<serverprocess::Child>(program, args, env);
    args.insert(args.begin(), program);
    args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
    return std::make_unique<serverprocess::Child>(wrapper.front(), args, env);
  }

  // Appends rows to a table the way an agent's writer must (lock, append, unlock), with
  // stamps after every row the table holds; `counter` numbers them.
  void appendRows(Table& t, int count, uint32_t* counter) {
    std::vector<FixtureRow> rows;
    const time_t last = t.options.now + 3600 + static_cast<time_t>(t.appended.size()) * 60;
    for (int i = 0; i < count; ++i)
      rows.push_back(fixtureRow(t.options, last + static_cast<time_t>(i + 1) * 60, (*counter)++));
    std::string error;
    ASSERT_EQ(appendFixtureRows(t.fixture.histPath, t.options.histFile, rows, ZPA_LockHistoryFile,
                                ZPA_UnlockHistoryFile, &error),
              0)
        << error;
    t.appended.insert(t.appended.end(), rows.begin(), rows.end());
  }

  // The WRITETIME stamps of a warehouse table, in order (duplicates kept); none while no
  // export has made the table yet.
  std::vector<std::string> warehouseStamps(const std::string& table) const {
    std::string out = warehouse_->cli("SELECT \"WRITETIME\" FROM \"" + table + "\" ORDER BY 1");
    if (out.rfind("ERROR", 0) == 0 &&
        (out.find("no such table") != std::string::npos || out.find("does not exist") != std::string::npos))
      return {};
    std::vector<std::string> stamps;
    size_t from = 0;
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string line = out.substr(from, nl - from);
      if (!line.empty()) stamps.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    if (out.rfind("ERROR", 0) == 0) ADD_FAILURE() << out;
    return stamps;
  }

  // The rows of a table in the warehouse against the rows written.
  struct RowCount {
    size_t written = 0;                   // sound rows written to the history
    size_t stored = 0;                    // rows in the warehouse table
    size_t distinct = 0;                  // different rows among them
    std::vector<std::string> missing;     // written, not in the warehouse
    std::vector<std::string> duplicates;  // in the warehouse more than once (each extra copy)
    size_t unknown() const { return distinct + missing.size() - written; }  // stored, never written
  };
  RowCount countRows(const Table& t) const {
    RowCount c;
    const std::vector<std::string> expected = t.soundStamps();
    std::vector<std::string> stored = warehouseStamps(t.group());
    std::vector<std::string> distinct = stored;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::set_difference(expected.begin(), expected.end(), distinct.begin(), distinct.end(),
                        std::back_inserter(c.missing));
    for (size_t i = 1; i < stored.size(); ++i)
      if (stored[i] == stored[i - 1]) c.duplicates.push_back(stored[i]);
    c.written = expected.size();
    c.stored = stored.size();
    c.distinct = distinct.size();
    return c;
  }

  // The history file holds the rows the trim keeps: the newest rows down to a cut-off 24
  // hours before a moment between the test's start and now (a trim reads the clock once),
  // whole and in order. Told by row counts, not by dumping the bytes.
  void expectHistoryKept(const Table& t) const {
    const std::string have = readFile(t.fixture.histPath);
    const std::vector<FixtureRow> rows = t.soundRows();
    const std::string earliest = fixtureStamp(started_ - 24 * 3600);
    const std::string latest = fixtureStamp(std::time(nullptr) - 24 * 3600);
    // The newest rows of as many bytes as the file holds.
    size_t first = rows.size(), bytes = 0;
    while (first > 0 && bytes < have.size()) bytes += rows[--first].bytes.size();
    std::string kept;
    for (size_t k = first; k < rows.size(); ++k) kept += rows[k].bytes;
    const auto row = static_cast<size_t>(t.fixture.rowLength);
    const bool ok = kept == have && (first == rows.size() || rows[first].stamp >= earliest) &&
                    (first == 0 || rows[first - 1].stamp < latest);
    EXPECT_TRUE(ok) << t.group() << ": the history holds " << have.size() / row << " rows ("
                    << have.size() % row << " bytes over) of " << rows.size() << ", "
                    << (kept == have ? "the newest ones" : "not the newest ones in order")
                    << "; the cut-off lies between " << earliest << " and " << latest;
  }

  // The table's progress record names its last row (its counter when that is 10 or more).
  static void expectProgressAt(const Table& t) {
    const std::vector<FixtureRow> rows = t.soundRows();
    ASSERT_FALSE(rows.empty());
    const FixtureRow& last = rows.back();
    std::string why;
    EXPECT_TRUE(verifyConfigImage(readFile(t.options.dir + "/zpaexp.cfg"), t.options.group,
                                  last.samples >= 10 ? last.samples : 0, last.stamp, &why))
        << t.options.group << ": " << why;
  }

  TestWarehouse& warehouse() { return *warehouse_; }
  const TestWarehouse& warehouse() const { return *warehouse_; }

  std::string dir;
  std::string brokerAddress;
  std::string serverAddress;
  std::string notify;
  EnvChanges serverExtraEnv;
  // Command lines in front of the server and of zpaagent processes (empty: none).
  std::vector<std::string> serverWrapper;
  std::vector<std::string> agentWrapper;

 private:
  time_t started_ = 0;
  std::string clusterState_;
  std::unique_ptr<TestWarehouse> warehouse_;
  std::unique_ptr<serverprocess::Child> broker_;
  std::unique_ptr<serverprocess::Child> server_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace road
