// Faults on the whole road, each ending with nothing lost. A table of cases: each injects
// its fault into a real export (the server killed at a chosen packet, the database held busy
// or stopped, the broker down, the agent process killed, hostile peers), lets the system
// recover, runs the next exports, and then counts the rows in the warehouse against the rows
// written: none may be missing, and none may arrive twice (no case here reaches the one window
// the protocol cannot close, a post lost after the server committed).
#include <atomic>
#include <mutex>
#include <sqlite3.h>
#include <thread>

#include <libpq-fe.h>

#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"
#include "tests/road/roadfixture.h"
#include "tests/road/rpcrelay.h"

namespace road {
namespace {

using namespace std::chrono_literals;

enum class Fault {
  ServerKilledAfterCreate,
  ServerKilledInTheData,
  ServerKilledAfterTheLastBuffer,
  SecondBufferLost,
  SecondBufferReplyLost,
  DatabaseBusy,
  DatabaseBusyPastItsTimeout,
  DatabaseStopped,
  BrokerDown,
  AgentKilledInTheExport,
  AgentKilledInTheTrim,
  HostilePeers,
  BufferBudgetFilled,
  ServerStoppedWithTheExportQueued,
};

struct FaultCase {
  const char* name;
  Fault fault;
  Backend backend;
};

// Holds the warehouse busy the way another writer would: an exclusive SQLite transaction, or
// a PostgreSQL transaction holding an exclusive lock on a table.
class WarehouseLock {
 public:
  WarehouseLock(const TestWarehouse& w, const std::string& table) {
    if (w.backend() == Backend::SQLite) {
      if (sqlite3_open(w.sqliteFile().c_str(), &db_) == SQLITE_OK) {
        // The server may be writing at this moment: wait for it as any writer would.
        sqlite3_busy_timeout(db_, 20000);
        locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      return;
    }
    std::map<std::string, std::string> state;
    if (!loadTestDbState(state)) return;
    pg_ = PQconnectdb(("host=127.0.0.1 port=" + state["PGPORT"] + " user=" + w.userId() +
                       " password=" + w.password() + " dbname=" + state["PGDATABASE"])
                          .c_str());
    if (PQstatus(pg_) != CONNECTION_OK) return;
    PGresult* r =
        PQexec(pg_, ("BEGIN; LOCK TABLE " + w.schema() + ".\"" + table + "\" IN EXCLUSIVE MODE").c_str());
    locked_ = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  ~WarehouseLock() {
    if (db_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
    }
    if (pg_) PQfinish(pg_);
  }
  WarehouseLock(const WarehouseLock&) = delete;
  WarehouseLock& operator=(const WarehouseLock&) = delete;
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  PGconn* pg_ = nullptr;
  bool locked_ = false;
};

// A raw client of the server's export interface (no call-back): requests of one 8-byte row
// layout, for peers that hold the server's resources the way a test needs.
class RawRequests {
 public:
  explicit RawRequests(const std::string& server) {
    socket__addr_t a{};
    uint32_t len = SOCKET__ADDR_MAX, st = 0;
    socket__from_name(0, server.c_str(), static_cast<uint32_t>(server.size()), 0, &a, &len, &st);
    if (st == 0) binding_ = rpc__bind(&uuid__nil, &a, len, &st);
  }
  ~RawRequests() {
    uint32_t st = 0;
    if (binding_) rpc__free_handle(binding_, &st);
  }
  RawRequests(const RawRequests&) = delete;
  RawRequests& operator=(const RawRequests&) = delete;

  // A request of table `table`: its status; the handle in *handle.
  uint32_t create(const std::string& table, uint32_t* handle) {
    ZPA_CreateParams p;
    p.type = 2;
    p.format = 2;
    p.rowSize = 8;
    p.numColumns = 1;
    p.originnode = ZPA_VarChar::of("road-raw-peer");
    p.applName = ZPA_VarChar::of("RAW");
    p.objectName = ZPA_VarChar::of(table);
    p.tableName = ZPA_VarChar::of(table);
    p.route[3] = ZPA_VarChar::of(table);
    p.route[4] = ZPA_VarChar::of(table);
    ZPA_PropertyList_V610 list;
    ZPA_Property_V610 e;
    e.dsDataType = 452;
    e.length = 8;
    e.propertyNameLength = 4;
    std::memcpy(e.propertyName, "DATA", 4);
    e.columnNameLength = 4;
    std::memcpy(e.columnName, "DATA", 4);
    list.elements.push_back(e);
    uint32_t status = 99;
    *handle = 0;
    try {
      zpaxns1c::ZPA_CreateExportRequest_V610(binding_, p, list, handle, &status);
    } catch (const FRM1_Raised& f) {
      return f.status;
    }
    return status;
  }
  // `rows` rows of 8 characters: the status.
  uint32_t send(uint32_t handle, uint32_t rows, bool last) {
    std::vector<unsigned char> data(static_cast<size_t>(rows) * 8, 'r');
    ZPA_SendBuff b;
    b.requestHandle = handle;
    b.rowCount = rows;
    b.bufferFlags = last ? ZPA_SENDBUFF_LAST : 0;
    b.lastByte = b.maxByte = static_cast<uint32_t>(data.size()) - 1;
    b.data = data.data();
    uint32_t status = 99;
    try {
      zpaxns1c::ZPA_SendData(binding_, b, &status);
    } catch (const FRM1_Raised& f) {
      return f.status;
    }
    return status;
  }

 private:
  rpc__handle_t binding_ = nullptr;
};

class Faults : public RoadTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  Backend backend() const override { return GetParam().backend; }
  bool privateCluster() const override { return GetParam().fault == Fault::DatabaseStopped; }

  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    // An agent whose server died waits this long for the status that never comes.
    setenv("ZPA_STATUSTIMEOUT", "10", 1);
    if (GetParam().fault == Fault::DatabaseBusyPastItsTimeout)
      warehouse().setDataSourceOptions({{"Timeout", "1000"}});
    // The server looks every second whether a restarted broker lost its entries.
    serverExtraEnv["ZPA_GLB_CHECK_INTERVAL"] = "1";
    if (GetParam().fault == Fault::BufferBudgetFilled) {
      // Room for fifty buffers of 4000 bytes (a request of the agent takes about 100,000);
      // an unfinished request is swept after 5 s.
      serverExtraEnv["ZPA_MAX_BUFFERED_BYTES"] = "200000";
      serverExtraEnv["ZPA_SRV_STATUSTIMEOUT"] = "5";
      serverExtraEnv["ZPA_CLEANUP_WAIT"] = "1";
    }
    if (GetParam().fault == Fault::ServerStoppedWithTheExportQueued)
      serverExtraEnv["ZPA_EXPORT_THREADS"] = "1";
    startServer();
    if (HasFatalFailure()) return;
    serverToKill = serverPid();
    relay.setTarget(serverAddress);
    startAgentListener();
    // 50 hours of rows a minute apart: four requests of the default export limit, each of
    // three buffers.
    table = makeTable(1, 50, 1);
  }

  // Exports through the relay: in this process, or with zpaagent for the agent cases.
  int exportOnce() {
    const Fault f = GetParam().fault;
    if (f != Fault::AgentKilledInTheExport && f != Fault::AgentKilledInTheTrim) {
      const int code = exportTable(table, relay.address() + ";");
      journal += "export: " + std::to_string(code) + "\n";
      return code;
    }
    auto agent = agentProcess(table, exportArgs(table, relay.address()));
    const int code = agent->await(300);
    journal += "zpaagent export: " + std::to_string(code) + "\n" + agent->out() + agent->err();
    if (code != 0) ADD_FAILURE() << agent->out() << agent->err();
    return code;
  }

  // What a failed count shows beside itself: every export's status (and an agent's output),
  // the warehouse's log of requests, the export-status file and the events of both sides.
  std::string diagnostics() {
    bool sound = false;
    return "\nexports:\n" + journal + "WAREHOUSELOG:\n" +
           warehouse().cli(
               "SELECT STARTQUEUE, STARTEXPORT, EXPORTTIME, ROWSINSERTED, ROWSRECEIVED, "
               "ROWSSKIPPED, STARTTIME, ENDTIME, ERRORMSG FROM WAREHOUSELOG ORDER BY 2") +
           "zpaexp.cfg:\n" + dumpConfigImage(readFile(table.options.dir + "/zpaexp.cfg"), &sound) +
           "server events:\n" + readFile(dir + "/server-events.log") + "agent events:\n" +
           readFile(dir + "/agent-events.log") + readFile(dir + "/events-" + table.options.group + ".log");
  }

  // A server the test killed is started again, and the relay sends new connections there.
  void restartServerIfKilled() {
    if (!killed) return;
    stopServer(SIGKILL);
    startServer();
    relay.setTarget(serverAddress);
  }

  // Kills the server from the relay's thread, once.
  bool killServerOnce() {
    if (!killed.exchange(true)) ::kill(serverToKill.load(), SIGKILL);
    return false;
  }

  RpcRelay relay;
  Table table;
  std::atomic<bool> killed{false};
  std::atomic<pid_t> serverToKill{-1};
  std::string journal;
};

constexpr uint16_t kSend = ZPAXNS1_SEND_DATA;

TEST_P(Faults, NothingIsLost) {
  ASSERT_FALSE(table.fixture.rows.empty());
  const FaultCase& c = GetParam();
  std::atomic<int> sends{0};
  std::mutex lockMutex;
  std::unique_ptr<WarehouseLock> lock;
  std::thread helper;
  int first = -1;

  switch (c.fault) {
    case Fault::ServerKilledAfterCreate:
      // The second request is created; its first buffer never reaches the server.
      relay.setHook([&](const RpcRelay::Packet& p) {
        return !(p.request && p.opnum == kSend && ++sends == 4) || killServerOnce();
      });
      first = exportOnce();
      break;
    case Fault::ServerKilledInTheData:
      relay.setHook([&](const RpcRelay::Packet& p) {
        return !(p.request && p.opnum == kSend && ++sends == 5) || killServerOnce();
      });
      first = exportOnce();
      break;
    case Fault::ServerKilledAfterTheLastBuffer:
      // The second request's last buffer goes on while another writer holds the warehouse,
      // and the server dies once it has answered it: it has every row and has written none.
      relay.setHook([&](const RpcRelay::Packet& p) {
        if (p.opnum != kSend) return true;
        if (p.request && ++sends == 6) {
          std::lock_guard<std::mutex> g(lockMutex);
          lock = std::make_unique<WarehouseLock>(warehouse(), table.group());
          EXPECT_TRUE(lock->locked());
        }
        return !(!p.request && sends == 6) || killServerOnce();
      });
      first = exportOnce();
      {
        std::lock_guard<std::mutex> g(lockMutex);
        lock.reset();
      }
      break;
    case Fault::SecondBufferLost:
    case Fault::SecondBufferReplyLost: {
      // The connection breaks at the second buffer of the first request, on its way to the
      // server or on the way of its answer back, while the server lives on. The agent
      // cannot tell the two apart: the request must fail either way (had it gone on, the
      // first case's rows would be recorded as sent and never stored).
      const bool reply = c.fault == Fault::SecondBufferReplyLost;
      relay.setHook([&sends, reply](const RpcRelay::Packet& p) {
        if (p.opnum != kSend) return true;
        if (p.request) ++sends;
        return !(sends == 2 && p.request != reply);
      });
      first = exportOnce();
      break;
    }
    case Fault::DatabaseBusy:
    case Fault::DatabaseBusyPastItsTimeout: {
      // Another writer holds the warehouse for 3 seconds from the second request's first
      // buffer: within SQLite's busy timeout of 10 seconds (and PostgreSQL's lock wait) the
      // export waits and succeeds; with a busy timeout of 1 second, shorter than the hold,
      // nothing may be lost either.
      std::atomic<bool> held{false};
      relay.setHook([&](const RpcRelay::Packet& p) {
        sends += p.request && p.opnum == kSend;
        return true;
      });
      helper = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (sends < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        WarehouseLock busy(warehouse(), table.group());
        held = busy.locked();
        std::this_thread::sleep_for(3s);
      });
      first = exportOnce();
      helper.join();
      EXPECT_TRUE(held.load()) << "the other writer got its lock";
      if (c.fault == Fault::DatabaseBusy) {
        EXPECT_EQ(first, 0) << "a busy warehouse is waited for";
      }
      break;
    }
    case Fault::DatabaseStopped:
      // The database stops while the second request is on its way, and comes back after the
      // export has failed.
      relay.setHook([&](const RpcRelay::Packet& p) {
        if (p.request && p.opnum == kSend && ++sends == 4) {
          EXPECT_EQ(cluster("halt"), 0);
        }
        return true;
      });
      first = exportOnce();
      EXPECT_EQ(cluster("resume"), 0);
      break;
    case Fault::BrokerDown: {
      // Found through the broker; with the broker down a look-up fails and a direct address
      // still works; with the broker back, look-ups work again.
      first = exportTable(table, "broker");
      EXPECT_EQ(first, 0);
      uint32_t counter = 5000;
      appendRows(table, 10, &counter);
      const std::string address = brokerAddress;
      stopBroker();
      EXPECT_EQ(exportTable(table, "broker"), 74) << "the broker did not answer";
      EXPECT_EQ(exportTable(table, relay.address() + ";"), 0);
      appendRows(table, 10, &counter);
      startBroker(address);
      // The server registers again within its check interval.
      int found = 73;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (found == 73 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(200ms);
        found = exportTable(table, "broker");
      }
      EXPECT_EQ(found, 0) << "the server is found again once the broker is back";
      break;
    }
    case Fault::AgentKilledInTheExport: {
      auto agent = agentProcess(table, exportArgs(table, relay.address()));
      const pid_t pid = agent->pid();
      // The pid goes into the hook by value: the relay's thread may run it after this case.
      relay.setHook([&sends, pid](const RpcRelay::Packet& p) {
        if (p.request && p.opnum == kSend && ++sends == 5) ::kill(pid, SIGKILL);
        return true;
      });
      first = agent->await(120);
      EXPECT_EQ(first, -1) << "killed";
      relay.setHook({});
      break;
    }
    case Fault::AgentKilledInTheTrim: {
      // Everything exported; then trims to one hour killed at ever later moments. Each
      // leaves the history whole or trimmed, never short of a row within the hour.
      first = exportOnce();
      EXPECT_EQ(first, 0);
      const std::vector<FixtureRow> rows = table.soundRows();
      std::string all;
      for (const auto& r : rows) all += r.bytes;
      for (int delayMs = 0; delayMs <= 40; delayMs += 2) {
        auto trim = agentProcess(
            table, {"trim", "--histfile", table.options.histFile, "--applname", table.options.appl,
                    "--tablename", table.options.table, "--parms", "RETAIN(1)"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(trim->pid(), SIGKILL);
        journal +=
            "trim killed at " + std::to_string(delayMs) + " ms: " + std::to_string(trim->await(30)) + "\n";
        // The next export repairs what an interrupted trim left and sends nothing new.
        EXPECT_EQ(exportOnce(), 0) << "after a trim killed at " << delayMs << " ms";
        const std::string now = readFile(table.fixture.histPath);
        const std::string hour = fixtureStamp(std::time(nullptr) - 3600);
        std::string within;
        for (const auto& r : rows)
          if (r.stamp >= hour) within += r.bytes;
        EXPECT_TRUE(now.size() <= all.size() && all.compare(all.size() - now.size(), now.size(), now) == 0 &&
                    now.size() >= within.size())
            << "after a trim killed at " << delayMs << " ms the history holds "
            << now.size() / static_cast<size_t>(table.fixture.rowLength)
            << " rows, not the newest ones down to the last hour ("
            << within.size() / static_cast<size_t>(table.fixture.rowLength) << ")";
      }
      break;
    }
    case Fault::HostilePeers: {
      // 200 idle connections from twenty loopback addresses and a volley of malformed
      // packets at the server's own port while a real export runs.
      const size_t colon = serverAddress.find(':'), open = serverAddress.find('['),
                   close = serverAddress.find(']');
      const int port = std::stoi(serverAddress.substr(open + 1, close - open - 1));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, serverAddress.substr(colon + 1, open - colon - 1).c_str(), &to.sin_addr);
      to.sin_port = htons(static_cast<uint16_t>(port));
      std::vector<int> idle;
      for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<uint32_t>(i % 20));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
          idle.push_back(fd);
        else
          ::close(fd);
      }
      EXPECT_EQ(idle.size(), 200u);
      std::atomic<bool> done{false};
      helper = std::thread([&] {
        const std::vector<std::string> volley = {
            std::string(48, '\xFF'),  // not our magic
            std::string("XQR1\x01\x00", 6) + std::string(34, '\0') + "\x7F\xFF\xFF\xFF" +
                std::string(4, '\0'),                                // a 2 GB body announced
            std::string("XQR1\x01\x00", 6) + std::string(20, '\0'),  // a header cut short
            std::string("XQR1\x01\x00", 6) + std::string(34, '\0') + std::string("\0\0\0\x10", 4) +
                std::string(4, '\0') + std::string(16, '\xAB'),  // an unknown interface
        };
        for (int round = 0; !done && round < 200; ++round) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in from{};
          from.sin_family = AF_INET;
          from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 40 + static_cast<uint32_t>(round % 10));
          if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const std::string& p = volley[static_cast<size_t>(round) % volley.size()];
            [[maybe_unused]] ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
          }
          ::close(fd);
          std::this_thread::sleep_for(5ms);
        }
      });
      first = exportOnce();
      done = true;
      helper.join();
      EXPECT_EQ(first, 0) << "the export goes through beside hostile and idle peers";
      for (int fd : idle) ::close(fd);
      break;
    }
    case Fault::BufferBudgetFilled: {
      // A peer fills the server's budget of buffered rows with a request it never finishes:
      // the agent's first buffer is refused (219) and its export fails without recording
      // progress; once the sweep has ended the peer's request, the next export sends all.
      RawRequests peer(serverAddress);
      uint32_t held = 0;
      ASSERT_EQ(peer.create("RAWHOLD", &held), 0u);
      int taken = 0;
      while (taken < 60 && peer.send(held, 500, false) == 0) ++taken;
      EXPECT_EQ(taken, 50) << "buffers of 4000 bytes the budget of 200000 took";
      first = exportOnce();
      EXPECT_EQ(first, QVX_WorkQueueFull) << "the agent's buffer beyond the budget";
      EXPECT_TRUE(warehouseStamps(table.group()).empty()) << "rows of the refused export were stored";
      const auto until = std::chrono::steady_clock::now() + 60s;
      uint32_t probe = 0;
      while ((probe = peer.send(held, 0, false)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
      EXPECT_EQ(probe, static_cast<uint32_t>(QVX_RPCRequestHandleError))
          << "the peer's request was not swept";
      break;
    }
    case Fault::ServerStoppedWithTheExportQueued: {
      // The server's one export thread is busy with another peer's request (held by another
      // writer of the warehouse) when the agent's first request is queued, and the server is
      // stopped then: the agent is told 220 (nothing stored) as the server stops, long
      // before its status time-out, and the next export sends every row.
      auto busy = std::make_unique<WarehouseLock>(warehouse(), table.group());
      EXPECT_TRUE(busy->locked());
      RawRequests peer(serverAddress);
      uint32_t blocker = 0;
      ASSERT_EQ(peer.create("RAWBUSY", &blocker), 0u);
      ASSERT_EQ(peer.send(blocker, 10, true), 0u);
      relay.setHook([&](const RpcRelay::Packet& p) {
        // The answer to the first request's last buffer: it is queued behind the peer's.
        if (!p.request && p.opnum == kSend && ++sends == 3) {
          killed = true;
          ::kill(serverToKill.load(), SIGTERM);
        }
        return true;
      });
      helper = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!killed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        busy.reset();
      });
      // After the post the agent's destroy meets the stopping server through the relay, which
      // takes its connection and closes it: the runtime tries again for its call time.
      setenv("XQR_CALL_TIMEOUT", "10", 1);
      first = exportOnce();
      unsetenv("XQR_CALL_TIMEOUT");
      helper.join();
      EXPECT_TRUE(killed) << "the fault was never injected";
      EXPECT_EQ(first, QVX_WorkQueueStopping)
          << "the queued request's agent is told the server stops (53: it waited for its status time-out)";
      break;
    }
  }
  if (helper.joinable()) helper.join();
  relay.setHook({});
  const bool serverKilled = c.fault == Fault::ServerKilledAfterCreate ||
                            c.fault == Fault::ServerKilledInTheData ||
                            c.fault == Fault::ServerKilledAfterTheLastBuffer;
  if (serverKilled || c.fault == Fault::DatabaseStopped) {
    EXPECT_TRUE(killed || c.fault == Fault::DatabaseStopped) << "the fault was never injected";
    EXPECT_NE(first, 0) << "the export that met the fault reports it";
  }
  if (c.fault == Fault::SecondBufferLost || c.fault == Fault::SecondBufferReplyLost) {
    EXPECT_GE(sends.load(), 2) << "the fault was never injected";
    EXPECT_EQ(first, QVX_RPCError) << "an unanswered buffer fails the export";
  }

  // Recovery: the server back if it died, then exports until one succeeds.
  restartServerIfKilled();
  int status = -1;
  for (int attempt = 0; attempt < 3 && status != 0; ++attempt) status = exportOnce();
  ASSERT_EQ(status, 0) << "the first export after the fault ended with " << first << "\n"
                       << readFile(dir + "/server-events.log");

  // Every row written is in the warehouse, once.
  const RowCount rows = countRows(table);
  const std::string why = rows.missing.empty() && rows.duplicates.empty() ? "" : diagnostics();
  EXPECT_TRUE(rows.missing.empty()) << rows.missing.size() << " rows lost of " << rows.written
                                    << " (first export status " << first << ")" << why;
  EXPECT_EQ(rows.duplicates.size(), 0u) << "rows stored twice" << why;
  EXPECT_EQ(rows.unknown(), 0u) << "rows that were never written";
  if (c.fault != Fault::AgentKilledInTheTrim) expectHistoryKept(table);
  expectProgressAt(table);
}

const FaultCase kCases[] = {
    {"ServerKilledAfterCreate", Fault::ServerKilledAfterCreate, Backend::SQLite},
    {"ServerKilledInTheData", Fault::ServerKilledInTheData, Backend::SQLite},
    {"ServerKilledAfterTheLastBuffer", Fault::ServerKilledAfterTheLastBuffer, Backend::SQLite},
    {"ServerKilledAfterTheLastBufferPostgreSQL", Fault::ServerKilledAfterTheLastBuffer, Backend::PostgreSQL},
    {"SecondBufferLost", Fault::SecondBufferLost, Backend::SQLite},
    {"SecondBufferReplyLost", Fault::SecondBufferReplyLost, Backend::SQLite},
    {"SQLiteBusy", Fault::DatabaseBusy, Backend::SQLite},
    {"SQLiteBusyPastItsTimeout", Fault::DatabaseBusyPastItsTimeout, Backend::SQLite},
    {"PostgreSQLTableLocked", Fault::DatabaseBusy, Backend::PostgreSQL},
    {"PostgreSQLStoppedAndStarted", Fault::DatabaseStopped, Backend::PostgreSQL},
    {"BrokerDownAndBack", Fault::BrokerDown, Backend::SQLite},
    {"AgentKilledInTheExport", Fault::AgentKilledInTheExport, Backend::SQLite},
    {"AgentKilledInTheTrim", Fault::AgentKilledInTheTrim, Backend::SQLite},
    {"HostilePeersAndIdleConnections", Fault::HostilePeers, Backend::SQLite},
    {"BufferBudgetFilledByAnotherPeer", Fault::BufferBudgetFilled, Backend::SQLite},
    {"BufferBudgetFilledByAnotherPeerPostgreSQL", Fault::BufferBudgetFilled, Backend::PostgreSQL},
    {"ServerStoppedWithTheExportQueued", Fault::ServerStoppedWithTheExportQueued, Backend::SQLite},
};

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace road
