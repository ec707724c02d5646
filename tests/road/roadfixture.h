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
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/zpaxcl1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/process/serverprocess.h"
#include "tests/support/testfiles.h"
#include "tests/warehouse/support/testdb.h"
#include "tools/histfixture/histfixture.h"

namespace road {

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

class RoadTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    warehouse_ = std::make_unique<TestWarehouse>(GetParam());
    ASSERT_TRUE(warehouse_->ready());
    dir = warehouse_->directory();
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
    writeFile(dir + "/registry.conf",
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n\"ODBCUSERID\"=sz:\"" +
                  warehouse_->userId() + "\"\n");
    std::filesystem::permissions(dir + "/registry.conf", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    writeFile(dir + "/zpa.conf", "DEFAULT_PASSWORD=\n");
  }
  void TearDown() override {
    stopServer(SIGINT);
    listener_.reset();
  }

  // The server's environment: loopback, this warehouse, the broker, a small connection
  // pool and few export threads so that exports queue for them.
  EnvChanges serverEnv() const {
    EnvChanges env = {{"ODBCSYSINI", dir},
                                     {"ODBCINI", dir + "/odbc.ini"},
                                     {"ZPA_REGISTRY_FILE", dir + "/registry.conf"},
                                     {"ZPA_SETTINGS_FILE", dir + "/zpa.conf"},
                                     {"ZPA_EVENTLOG_SYSLOG", "0"},
                                     {"ZPA_EVENTLOG_FILE", dir + "/server-events.log"},
                                     {"XQR_LISTEN_HOST", "127.0.0.1"},
                                     {"XQR_HOST", "127.0.0.1"},
                                     {"XQR_GLB_ADDR", broker_.address()},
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
    ASSERT_FALSE(broker_.address().empty()) << "the broker did not start";
    server_ = std::make_unique<serverprocess::Child>(serverprocess::launcher(), std::vector<std::string>{"SERVER"},
                                                     serverEnv());
    auto ready = server_->awaitOutput(kReady, 120);
    ASSERT_TRUE(ready) << server_->out() << server_->err() << readFile(dir + "/server-events.log");
    serverAddress = *ready;
  }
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
  int exportTable(const Table& t, const std::string& originNode = "road-agent") const {
    const std::string route = serverAddress + ";";
    return ZPA_ExportHistory(0, t.options.histFile.c_str(), nullptr, nullptr, t.options.appl.c_str(),
                             t.options.table.c_str(), "ZEV Warehouse", t.options.group.c_str(),
                             originNode.c_str(), nullptr, warehouse_->userId().c_str(), route.c_str(),
                             notify.c_str(), nullptr);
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

  // The WRITETIME stamps of a warehouse table, in order (duplicates kept).
  std::vector<std::string> warehouseStamps(const std::string& table) const {
    std::string out = warehouse_->cli("SELECT \"WRITETIME\" FROM \"" + table + "\" ORDER BY 1");
    std::vector<std::string> stamps;
    size_t from = 0;
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string line = out.substr(from, nl - from);
      if (!line.empty()) stamps.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    if (out.rfind("ERROR", 0) == 0) ADD_FAILURE() << out;
    return stamps;
  }

  // The rows the trim keeps of a table: those within the retention (24 hours), in file order.
  static std::string keptRows(const Table& t, time_t now) {
    const std::string cutoff = fixtureStamp(now - 24 * 3600);
    std::string kept;
    for (const auto& r : t.soundRows())
      if (r.stamp >= cutoff) kept += r.bytes;
    return kept;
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

  const TestWarehouse& warehouse() const { return *warehouse_; }

  std::string dir;
  std::string serverAddress;
  std::string notify;
  EnvChanges serverExtraEnv;

 private:
  std::unique_ptr<TestWarehouse> warehouse_;
  serverprocess::Broker broker_;
  std::unique_ptr<serverprocess::Child> server_;
  std::unique_ptr<LoopbackListener> listener_;
};

inline std::string backendLabel(const ::testing::TestParamInfo<Backend>& info) {
  return backendName(info.param);
}

}  // namespace road
