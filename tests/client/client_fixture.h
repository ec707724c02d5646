// Test fixture of the client road: this process is the agent (a history-file test set
// under QVUKA_HIST_DIR, its call-back listener on loopback, the export client), and the
// export server is zpa_fake_server in a process of its own, whose record file says what it
// received.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clienttesting.h"
#include "client/qvdataexporterclient.h"
#include "client/zpaxrpic.h"
#include "core/qvglobalparms.h"
#include "engine/attributecatalog_testing.h"
#include "engine/exportconfig.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "tests/platform/xqr/spawned_process.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/support/capture.h"
#include "tests/support/historydir.h"
#include "tests/support/testfiles.h"
#include "tools/histfixture/histfixture.h"

// One line of the fake server's record: its kind and its key=value items.
struct ServerRecord {
  std::string kind;
  std::map<std::string, std::string> items;
  const std::string& operator[](const std::string& key) const {
    static const std::string none;
    auto it = items.find(key);
    return it == items.end() ? none : it->second;
  }
  uint64_t number(const std::string& key) const { return std::stoull((*this)[key]); }
};

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The comma-separated fields of a record item.
inline std::vector<std::string> fields(const std::string& item) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t comma; (comma = item.find(',', from)) != std::string::npos; from = comma + 1)
    out.push_back(item.substr(from, comma - from));
  out.push_back(item.substr(from));
  return out;
}

// The test set's rows as an export sends them: each without the SAMPLES counter (a column
// without attribute: it stays on the agent).
constexpr int kSentRowLength = kFixtureRowLength - 4;
inline std::string sentRow(const FixtureRow& r) {
  return r.bytes.substr(0, 16) + r.bytes.substr(20);
}
// The sound rows of a test set in file order, from the `from`-th on, at most `count`.
inline std::string soundRows(const FixtureResult& f, size_t from = 0, size_t count = SIZE_MAX) {
  std::string out;
  size_t seen = 0;
  for (const auto& r : f.rows) {
    if (r.corrupt) continue;
    if (seen++ < from) continue;
    if (count-- == 0) break;
    out += sentRow(r);
  }
  return out;
}

class ClientRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case starts with a library that was never started (no status manager, timers
    // or first caller's flags of an earlier case).
    zpaRestartClientForTesting();
    // The history directory and the attribute catalogue are read once per process: the
    // tests share them, each starting with the directory empty and no export-status
    // manager or global parameters left by another.
    dir = testHistoryDirectory();
    ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
    std::filesystem::create_directories(dir + "/attr");
    termConfigurationMgr();
    termGlobalParms();
    tzset();
    options.dir = dir;
    options.attrDir = dir + "/attr";
    // The catalogue holds the test set's attributes, whatever an earlier case loaded.
    writeFile(options.attrDir + "/" + options.table + ".atr", fixtureAttributeFile(options));
    ATTR1_ReloadForTesting();
    ASSERT_EQ(initConfigurationMgr(), 0);
  }
  void TearDown() override {
    // The status manager's worker and timers end before the server they may export to.
    zpaRestartClientForTesting();
    server.reset();
    termConfigurationMgr();
    termGlobalParms();
  }
  // Settings of the tests, restored when each ends (tests change some of them).
  ScopedEnv attributes{"ATTRLIB", testHistoryDirectory() + "/attr"};
  ScopedEnv retryDelay{"ZPA_HISTRETRYDELAY", "1"};
  ScopedEnv listenHost{"XQR_LISTEN_HOST", "127.0.0.1"};
  ScopedEnv timeZone{"TZ", "UTC"};
  ScopedEnv exportLimit{"ZPA_EXPORTLIMIT", std::nullopt};
  ScopedEnv statusTimeout{"ZPA_STATUSTIMEOUT", std::nullopt};
  ScopedEnv connectTimeout{"XQR_CONNECT_TIMEOUT", std::nullopt};
  // Routes: no well-known address and no broker unless a test starts one. A well-known
  // address left set would send a later test's exports to whatever server holds that port
  // on the machine.
  ScopedEnv wellKnownPort{"ZPA_WELLKNOWNPORT", std::nullopt};
  ScopedEnv wellKnownHost{"ZPA_WELLKNOWNHOSTNAME", std::nullopt};
  ScopedEnv brokerAddress{"XQR_GLB_ADDR", std::nullopt};
  ScopedEnv callbackAnyHost{"ZPA_CALLBACK_ANYHOST", std::nullopt};

  // A short test set (rows every 30 minutes over the last 5 hours, all sound) and a status
  // wait of 20 seconds.
  void useShortTestSet() {
    setenv("ZPA_STATUSTIMEOUT", "20", 1);
    options.hoursBack = 5;
    options.hoursAhead = 0;
    options.corrupt = 0;
    options.partial = false;
  }

  void writeHistory() {
    std::string error;
    ASSERT_EQ(writeFixture(options, &fixture, &error), 0) << error;
  }

  // Starts the stand-in server with these options; its address goes to `serverAddress`.
  void startServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--record", recordPath()});
    server = std::make_unique<SpawnedProcess>(FAKE_SERVER_PATH, args);
    serverAddress = server->address();
    ASSERT_FALSE(serverAddress.empty()) << "the stand-in server did not start";
  }

  // The agent's call-back listener; its address text is the notify socket.
  void startAgentListener() {
    listener = std::make_unique<LoopbackListener>();
    notify = listener->text() + ";";
    ASSERT_EQ(initRPCClient(), 0);
  }

  std::string recordPath() const { return dir + "/server.rec"; }
  std::vector<ServerRecord> records(const std::string& kind = "") const {
    std::vector<ServerRecord> out;
    std::istringstream lines(readFile(recordPath()));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      ServerRecord r;
      words >> r.kind;
      std::string w;
      while (words >> w) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) r.items[w.substr(0, eq)] = w.substr(eq + 1);
      }
      if (kind.empty() || r.kind == kind) out.push_back(r);
    }
    return out;
  }
  // Waits (bounded) for the server's record of a post.
  bool waitForPostRecord(size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (records("posted").size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A history source over the test set; its session is not started yet.
  std::unique_ptr<QVHistorySource> openSource(QVExporterParameters& parms) {
    auto source = std::make_unique<QVHistorySource>(&parms);
    EXPECT_EQ(source->initInstance(), 0);
    EXPECT_EQ(source->specifyConnectionParameters(options.histFile.c_str(), nullptr, nullptr, nullptr,
                                                  options.table.c_str(), options.group.c_str()),
              0);
    return source;
  }

  struct Outcome {
    int status = -1;
    int rows = -1;
  };
  // One export of the test set: parameters, an ODBC export client and a history source,
  // driven through one request.
  Outcome exportOnce(const std::string& route, const std::string& warehouseParms = "") {
    Outcome o;
    QVExporterParameters parms;
    if (!warehouseParms.empty()) {
      EXPECT_EQ(parms.parseWarehouseParms(warehouseParms.c_str()), 0);
    }
    auto exporter = std::make_unique<QVODBCExporterClient>(&parms);
    EXPECT_EQ(exporter->specifyTarget(targetDsn.c_str(), targetUser.c_str(), targetPassword.c_str(), nullptr,
                                      nullptr, nullptr),
              0);
    EXPECT_EQ(exporter->specifyRouteParameters(route.empty() ? nullptr : route.c_str(), notify.c_str(),
                                               nullptr, "agent-node"),
              0);
    std::unique_ptr<QVHistorySource> source = openSource(parms);
    o.status = source->startSession(nullptr, 2);
    if (o.status == 0) {
      o.status = exporter->routeExportRequest(source.get(), 2, &o.rows);
      source->endSession();
    }
    return o;
  }

  // The rows a request sent, in order, from the server's record.
  std::string sentData() const {
    std::string data;
    for (const auto& s : records("send")) data += fromHex(s["data"]);
    return data;
  }

  std::string dir;
  // The export's target: data source, user and password (route strings 1 to 3).
  std::string targetDsn = "WH";
  std::string targetUser = "whuser";
  std::string targetPassword = "s3cret-pw";
  FixtureOptions options;
  FixtureResult fixture;
  std::unique_ptr<SpawnedProcess> server;
  std::string serverAddress;
  std::unique_ptr<LoopbackListener> listener;
  std::string notify;
};
