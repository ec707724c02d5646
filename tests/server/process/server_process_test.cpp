// The export server as a real process: zpaxprto SERVER and the service mode on loopback,
// with the location-broker daemon and an SQLite warehouse, driven through the client
// stubs and stopped with signals.
#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/process/serverprocess.h"
#include "tests/server/support/commandsocket.h"

using namespace serverprocess;

namespace {

const char* const kReady = "Brenic Export Server Ready for Operations at ";

xqr_uuid_t serverObject() {
  xqr_uuid_t u{};
  uint32_t st = 0;
  uuid__decode("85f536a00000.02.0a.09.fe.31.00.00.00", &u, &st);
  return u;
}

// The addresses registered under the server's object identifier.
std::vector<std::string> brokerEntries(const std::string& broker) {
  setenv("XQR_GLB_ADDR", broker.c_str(), 1);
  std::vector<std::string> names;
  xqr_uuid_t object = serverObject();
  uint32_t cursor = 0;
  for (int page = 0; page < 20; ++page) {
    lb__entry_t entries[5];
    uint32_t count = 0, st = 0;
    lb__lookup_object(&object, &cursor, 5, &count, entries, &st);
    if (st != 0) return {"lookup failed"};
    for (uint32_t i = 0; i < count; ++i) {
      char host[SOCKET__NAME_MAX] = {};
      uint32_t len = sizeof host, port = 0;
      socket__to_numeric_name(&entries[i].saddr, entries[i].saddr_len, host, &len, &port, &st);
      names.push_back(std::string(host) + "[" + std::to_string(port) + "]");  // "ip:a.b.c.d[port]"
    }
    if (count == 0 || cursor == 0) break;
  }
  return names;
}

rpc__handle_t bindTo(const std::string& address) {
  socket__addr_t a{};
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  socket__from_name(0, address.c_str(), static_cast<uint32_t>(address.size()), 0, &a, &len, &st);
  if (st != 0) return nullptr;
  return rpc__bind(&uuid__nil, &a, len, &st);
}

// Asks the server for its level: 610 when it serves.
int serverLevel(const std::string& address) {
  rpc__handle_t h = bindTo(address);
  if (!h) return -1;
  int level = -1;
  try {
    uint16_t l = 0;
    uint32_t v1 = 0, v2 = 0, v3 = 0, status = 0;
    ZPA_VarChar name = ZPA_VarChar::of("probe");
    zpaxns1c::ZPA_QueryServerInfo_V610(h, &l, &v1, &v2, &v3, &name, &status);
    level = l;
  } catch (const FRM1_Raised& f) {
    level = -static_cast<int>(f.status);
  }
  uint32_t st = 0;
  rpc__free_handle(h, &st);
  return level;
}

int portOf(const std::string& address) {
  size_t open = address.find('[');
  return open == std::string::npos ? -1 : std::atoi(address.c_str() + open + 1);
}

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Waits (at most `seconds`) for a message containing `text`.
  bool await(const std::string& text, int seconds = 30) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (seen_.find(text) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[1024];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) seen_.append(buffer, static_cast<size_t>(n)).append("\n");
      }
    }
    return seen_.find(text) != std::string::npos;
  }
  const std::string& seen() const { return seen_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string seen_;
};

TEST(ServerProcess, ServesRegistersAndEndsWith3OnInterrupt) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty()) << "the broker did not start";
  Workspace ws;
  Child server(launcher(), {"SERVER", "Password=secret"}, ws.env(broker.address()));
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  const std::string address = *ready;
  EXPECT_EQ(address.rfind("ip:127.0.0.1[", 0), 0u) << address;
  EXPECT_NE(server.out().find("rpc interface registration successful\n"), std::string::npos);
  EXPECT_NE(server.out().find("Using Datasource:     \"ZEV Warehouse\"\n"), std::string::npos);
  // The password item's value is not readable in the process's arguments.
  EXPECT_EQ(cmdline(server.pid()).find("secret"), std::string::npos);

  EXPECT_EQ(serverLevel(address), 610);
  auto entries = brokerEntries(broker.address());
  EXPECT_EQ(entries, std::vector<std::string>{address});

  // An unknown request handle is answered, and the server goes on serving.
  rpc__handle_t h = bindTo(address);
  ASSERT_NE(h, nullptr);
  ZPA_SendBuff b;
  unsigned char data[8] = {};
  b.requestHandle = 0x1234;
  b.rowCount = 1;
  b.lastByte = b.maxByte = 7;
  b.data = data;
  uint32_t status = 0;
  EXPECT_EQ(zpaxns1c::ZPA_SendData(h, b, &status), 0u);
  EXPECT_EQ(status, static_cast<uint32_t>(QVX_RPCRequestHandleError));
  uint32_t st = 0;
  rpc__free_handle(h, &st);

  EXPECT_EQ(server.stop(SIGINT), 3) << server.err();
  EXPECT_TRUE(brokerEntries(broker.address()).empty());
}

// The status call-backs this process receives.
struct Posts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, uint32_t>> received;  // client handle, export status
};
Posts& posts() {
  static auto* p = new Posts;
  return *p;
}
uint32_t recordPost(rpc__handle_t, uint32_t clientHandle, uint32_t, uint32_t, uint16_t, uint16_t,
                    uint32_t exportStatus, uint32_t, uint32_t, const ZPA_VarChar&, uint32_t* status) {
  std::lock_guard<std::mutex> g(posts().mutex);
  posts().received.emplace_back(clientHandle, exportStatus);
  posts().changed.notify_all();
  *status = 0;
  return 0;
}

// Waits (at most `seconds`) until `n` posts arrived; the posts received by then.
std::vector<std::pair<uint32_t, uint32_t>> awaitPosts(size_t n, int seconds) {
  std::unique_lock<std::mutex> g(posts().mutex);
  posts().changed.wait_for(g, std::chrono::seconds(seconds), [&] { return posts().received.size() >= n; });
  return posts().received;
}

// A raw client of the export interface in this process, speaking through the stubs: its
// binding to the server and the call-back listener its requests name. Requests are of one
// table, Disk_Usage (PCTUSED, a 4-byte integer, and DRIVE, 4 characters); a row is told by
// its PCTUSED value.
class RawClient {
 public:
  explicit RawClient(const std::string& server) {
    {
      std::lock_guard<std::mutex> g(posts().mutex);
      posts().received.clear();
    }
    static const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t callback = {recordPost};
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &ZPA_EXPORT_CALLBACK_v100_if, ZPA_EXPORT_CALLBACK_v100_server_epv,
                      &callback, &st);
    EXPECT_EQ(st, 0u);
    notify_ = std::make_unique<LoopbackListener>();
    binding_ = bindTo(server);
  }
  ~RawClient() {
    uint32_t st = 0;
    if (binding_) rpc__free_handle(binding_, &st);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool bound() const { return binding_ != nullptr; }

  // Creates a request whose posts carry `clientHandle`: its status (0x1000000 and up: the
  // call faulted), the handle in *handle.
  uint32_t create(uint32_t clientHandle, uint32_t* handle) {
    ZPA_CreateParams p;
    p.clientHandle = clientHandle;
    p.type = 2;
    p.format = 2;
    p.rowSize = 8;
    p.numColumns = 2;
    p.originnode = ZPA_VarChar::of("node1");
    p.ipNotifySock = ZPA_VarChar::of(notify_->text());
    p.applName = ZPA_VarChar::of("APP");
    p.objectName = ZPA_VarChar::of("Disk_Usage");
    p.tableName = ZPA_VarChar::of("DISKTBL");
    p.route[3] = ZPA_VarChar::of("DISKTBL");
    p.route[4] = ZPA_VarChar::of("Disk_Usage");
    ZPA_PropertyList_V610 list;
    for (auto [type, name] : {std::pair<uint16_t, const char*>{496, "PCTUSED"}, {452, "DRIVE"}}) {
      ZPA_Property_V610 e;
      e.dsDataType = type;
      e.length = 4;
      e.propertyNameLength = static_cast<uint16_t>(std::strlen(name));
      std::memcpy(e.propertyName, name, e.propertyNameLength);
      e.columnNameLength = e.propertyNameLength;
      std::memcpy(e.columnName, name, std::min<size_t>(e.propertyNameLength, sizeof e.columnName));
      list.elements.push_back(e);
    }
    uint32_t status = 99;
    *handle = 0;
    try {
      EXPECT_EQ(zpaxns1c::ZPA_CreateExportRequest_V610(binding_, p, list, handle, &status), 0u);
    } catch (const FRM1_Raised& f) {
      return f.status;
    }
    return status;
  }

  // Sends the rows of `values` in one buffer: the status (0x1000000 and up: the call faulted).
  uint32_t send(uint32_t handle, const std::vector<int32_t>& values, bool last) {
    std::vector<unsigned char> rows;
    for (int32_t v : values) {
      unsigned char row[8] = {0, 0, 0, 0, 'C', ':', ' ', ' '};
      std::memcpy(row, &v, 4);
      rows.insert(rows.end(), row, row + 8);
    }
    ZPA_SendBuff b;
    b.requestHandle = handle;
    b.rowCount = static_cast<uint32_t>(values.size());
    b.bufferFlags = last ? ZPA_SENDBUFF_LAST : 0;
    b.lastByte = b.maxByte = static_cast<uint32_t>(rows.size()) - 1;
    b.data = rows.data();
    uint32_t status = 99;
    try {
      EXPECT_EQ(zpaxns1c::ZPA_SendData(binding_, b, &status), 0u);
    } catch (const FRM1_Raised& f) {
      return f.status;
    }
    return status;
  }

  uint32_t destroy(uint32_t handle) {
    uint32_t status = 99;
    try {
      EXPECT_EQ(zpaxns1c::ZPA_DestroyExportRequest(binding_, handle, &status), 0u);
    } catch (const FRM1_Raised& f) {
      return f.status;
    }
    return status;
  }

 private:
  std::unique_ptr<LoopbackListener> notify_;
  rpc__handle_t binding_ = nullptr;
};

std::vector<int32_t> range(int32_t first, int32_t count) {
  std::vector<int32_t> v;
  for (int32_t i = first; i < first + count; ++i) v.push_back(i);
  return v;
}

// The PCTUSED values in the warehouse's Disk_Usage table, in order ("" when none).
std::string storedValues(const Workspace& ws) {
  return commandOutput("sqlite3 -batch " + ws.warehouse() +
                       " \"SELECT PCTUSED FROM Disk_Usage ORDER BY 1;\" 2>&1");
}
std::string valuesText(std::vector<int32_t> values) {
  std::sort(values.begin(), values.end());
  std::string out;
  for (int32_t v : values) out += std::to_string(v) + "\n";
  return out;
}

TEST(ServerProcess, ExportRequestEndsWithRowsInTheWarehouseAndAPost) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  Workspace ws;
  Child server(launcher(), {"SERVER"}, ws.env(broker.address()));
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();

  RawClient client(*ready);
  ASSERT_TRUE(client.bound());
  uint32_t handle = 0;
  ASSERT_EQ(client.create(0xABCD, &handle), 0u) << server.err();
  EXPECT_EQ(client.send(handle, {11, 22, 33}, true), 0u);
  const auto received = awaitPosts(1, 60);
  ASSERT_EQ(received.size(), 1u) << "no status call-back";
  EXPECT_EQ(received[0], std::make_pair(0xABCDu, 0u));
  EXPECT_EQ(client.destroy(handle), 0u);
  EXPECT_EQ(server.stop(SIGINT), 3) << server.err();

  auto sql = [&](const std::string& query) {
    return commandOutput("sqlite3 -batch " + ws.warehouse() + " \"" + query + "\"");
  };
  // Without an attribute catalogue the table is named after the object.
  EXPECT_EQ(sql("SELECT PCTUSED, DRIVE FROM Disk_Usage ORDER BY PCTUSED;"), "11|C:  \n22|C:  \n33|C:  \n")
      << sql(".tables");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM WAREHOUSELOG;"), "1\n");
  EXPECT_EQ(sql("SELECT ORIGINNODE FROM WAREHOUSELOG;"), "node1\n");
}

// Holds the SQLite warehouse the way another writer would (an exclusive transaction) until
// release().
class WarehouseHold {
 public:
  explicit WarehouseHold(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 20000);
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WarehouseHold() { release(); }
  WarehouseHold(const WarehouseHold&) = delete;
  WarehouseHold& operator=(const WarehouseHold&) = delete;
  bool held() const { return held_; }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A stop with one export running and nine queued: the running one is stored and posted as
// usual; each queued one is posted 220 (the server is stopping, nothing stored) before the
// process ends, so its agent sends it again at once instead of waiting its whole status
// time-out; none of their rows is stored.
TEST(ServerProcess, QueuedRequestsAtAStopArePostedStoppingAndNothingOfThemIsStored) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  env["ZPA_EXPORT_THREADS"] = "1";
  Child server(launcher(), {"SERVER"}, env);
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  RawClient client(*ready);
  ASSERT_TRUE(client.bound());

  WarehouseHold hold(ws.warehouse());
  ASSERT_TRUE(hold.held());
  // Request 0 runs (its export waits for the warehouse); requests 1 to 9 wait in the queue.
  constexpr uint32_t kRequests = 10;
  for (uint32_t i = 0; i < kRequests; ++i) {
    uint32_t handle = 0;
    ASSERT_EQ(client.create(100 + i, &handle), 0u) << "request " << i;
    ASSERT_EQ(client.send(handle, range(static_cast<int32_t>(i) * 10 + 1, 3), true), 0u) << "request " << i;
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker takes it
  }
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  hold.release();
  EXPECT_EQ(server.await(60), 3) << server.err();

  // The stop is over: every post it made has arrived.
  const auto received = awaitPosts(kRequests, 0);
  std::map<uint32_t, uint32_t> statusOf(received.begin(), received.end());
  EXPECT_EQ(received.size(), kRequests) << "requests without a post: their agents wait their whole time-out";
  EXPECT_EQ(statusOf.size(), kRequests) << "a request posted twice";
  int stopping = 0;
  std::vector<int32_t> stored;
  for (uint32_t i = 0; i < kRequests; ++i) {
    auto it = statusOf.find(100 + i);
    if (it == statusOf.end()) continue;
    if (it->second == static_cast<uint32_t>(QVX_WorkQueueStopping)) {
      ++stopping;
    } else {
      EXPECT_EQ(it->second, 0u) << "request " << i;
      for (int32_t v : range(static_cast<int32_t>(i) * 10 + 1, 3)) stored.push_back(v);
    }
  }
  EXPECT_GE(stopping, 9) << "the queued requests are posted 220";
  EXPECT_EQ(storedValues(ws), valuesText(stored)) << "the warehouse holds exactly the rows posted as stored";
}

// One server-wide budget of buffered rows (ZPA_MAX_BUFFERED_BYTES): a client that fills it
// with a request it never finishes makes the server refuse other clients' buffers with 219
// (nothing of them kept) until the sweep ends that request; then another client's export
// goes through whole, and nothing of the swept request is stored.
TEST(ServerProcess, OneClientFillingTheBufferBudgetHoldsOthersBackOnlyUntilItsRequestIsSwept) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  env["ZPA_MAX_BUFFERED_BYTES"] = "4096";  // 512 rows
  env["ZPA_SRV_STATUSTIMEOUT"] = "2";
  env["ZPA_CLEANUP_WAIT"] = "1";
  Child server(launcher(), {"SERVER"}, env);
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  RawClient filler(*ready);
  RawClient other(*ready);
  ASSERT_TRUE(filler.bound() && other.bound());

  uint32_t held = 0, refused = 0;
  ASSERT_EQ(filler.create(1, &held), 0u);
  EXPECT_EQ(filler.send(held, range(1000, 256), false), 0u);
  EXPECT_EQ(filler.send(held, range(2000, 255), false), 0u);
  EXPECT_EQ(filler.send(held, range(3000, 2), false), static_cast<uint32_t>(QVX_WorkQueueFull))
      << "the budget has room for one more row only";
  ASSERT_EQ(other.create(2, &refused), 0u);
  EXPECT_EQ(other.send(refused, range(1, 3), true), static_cast<uint32_t>(QVX_WorkQueueFull))
      << "another client's buffer passes the budget";
  EXPECT_EQ(other.destroy(refused), 0u);  // its export fails, as a client's does on a refusal

  // The sweep ends the unfinished request (older than 2 s, a sweep every second).
  const auto until = Clock::now() + std::chrono::seconds(20);
  uint32_t probe = 0;
  while ((probe = filler.send(held, {}, false)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(probe, static_cast<uint32_t>(QVX_RPCRequestHandleError)) << "the held request was never swept";

  uint32_t again = 0;
  ASSERT_EQ(other.create(3, &again), 0u);
  EXPECT_EQ(other.send(again, range(1, 300), false), 0u);
  EXPECT_EQ(other.send(again, range(301, 200), true), 0u);
  const auto received = awaitPosts(1, 60);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(3u, 0u));
  EXPECT_EQ(server.stop(SIGINT), 3) << server.err();
  EXPECT_EQ(storedValues(ws), valuesText(range(1, 500))) << "the stored rows are the finished export's, once";
}

TEST(ServerProcess, AgentCommandsRunSQLInTheWarehouse) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  const std::string socketPath = ws.dir() + "/agent.sock";
  env["XAG_COMMAND_SOCKET"] = socketPath;
  env["SQLLIB"] = ws.dir();
  std::ofstream(ws.dir() + "/fill.sql") << "INSERT INTO NOTES VALUES (7)";
  Child server(launcher(), {"SERVER"}, env);
  ASSERT_TRUE(server.awaitOutput(kReady)) << server.out() << server.err();
  EXPECT_EQ(commandOverSocket(socketPath, "PA:CREATE TABLE NOTES (N INTEGER)\n"), "0\t\n");
  EXPECT_EQ(commandOverSocket(socketPath, "PA:SQLFILE fill.sql\n"), "0\t\n");
  // A statement the database refuses answers its status with the driver's message.
  std::string failed = commandOverSocket(socketPath, "PA:SELECT FROM\n");
  EXPECT_NE(failed.rfind("0\t", 0), 0u) << failed;
  EXPECT_NE(failed.find("near \"FROM\": syntax error"), std::string::npos)
      << "the reply does not carry the database's message: " << failed;
  EXPECT_EQ(commandOverSocket(socketPath, "PA:SQLFILE absent.sql\n"),
            "77\tSQL file \"" + ws.dir() + "/absent.sql\" not found\n");
  EXPECT_EQ(server.stop(SIGINT), 3);
  EXPECT_EQ(commandOutput("sqlite3 -batch " + ws.warehouse() + " \"SELECT N FROM NOTES;\""), "7\n");
}

TEST(ServerProcess, TakenWellKnownPortFallsBackAndRegistersTheFallback) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  Workspace ws;
  // Hold the well-known port where the server listens (loopback). A server of another test
  // run on this machine may hold it for a while: wait for it, within the case's time limit.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ZPA_WELLKNOWN_EXPORT_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !held && Clock::now() < until;) {
    held = bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(holder, 1) == 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "port " << ZPA_WELLKNOWN_EXPORT_PORT << " never came free";
  Child server(launcher(), {"SERVER"}, ws.env(broker.address()));
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  EXPECT_NE(server.out().find("Unable to obtain well know port for family 2 - 0X1C020005("),
            std::string::npos)
      << server.out();
  EXPECT_NE(server.out().find("Will attempt to obtain first available\n"), std::string::npos);
  EXPECT_NE(portOf(*ready), ZPA_WELLKNOWN_EXPORT_PORT);
  auto entries = brokerEntries(broker.address());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], *ready);
  EXPECT_EQ(server.stop(SIGINT), 3);
  close(holder);
}

// A request still waiting for its rows when the server stops ends with the stop: its
// temporary file goes too.
TEST(ServerProcess, StopLeavesNoTemporaryFiles) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  env["ZPA_USETEMPFILE"] = "Y";
  Child server(launcher(), {"SERVER"}, env);
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  const std::string dir = ws.dir() + "/zpaxtmp." + std::to_string(geteuid());
  auto files = [&] {
    size_t n = 0;
    if (std::filesystem::exists(dir))
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  {
    RawClient client(*ready);
    ASSERT_TRUE(client.bound());
    uint32_t handle = 0;
    ASSERT_EQ(client.create(1, &handle), 0u);
    ASSERT_EQ(client.send(handle, range(1, 5), false), 0u);
  }
  ASSERT_EQ(files(), 1u) << "the waiting request has its file";
  EXPECT_EQ(server.stop(SIGINT), 3);
  EXPECT_EQ(files(), 0u) << "a temporary file outlived the server";
}

TEST(ServiceProcess, ReportsReadyAndStopsCleanlyOnTerm) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  Workspace ws;
  NotifySocket notify(ws.dir() + "/notify");
  EnvChanges env = ws.env(broker.address());
  env["ZPA_SERVICE_ARGS"] = "zpaxprto";
  env["NOTIFY_SOCKET"] = ws.dir() + "/notify";
  Child service(launcher(), {}, env);
  auto ready = service.awaitOutput(kReady);
  ASSERT_TRUE(ready) << service.out() << service.err();
  EXPECT_TRUE(notify.await("READY=1")) << notify.seen();
  // It said so by the time it is ready for operations.
  EXPECT_TRUE(notify.await("STATUS=Serving at " + *ready + "\n", 5)) << notify.seen();
  EXPECT_EQ(serverLevel(*ready), 610);
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
  EXPECT_TRUE(notify.await("STOPPING=1")) << notify.seen();
  EXPECT_TRUE(brokerEntries(broker.address()).empty());
}

TEST(ServiceProcess, StopDuringTheDatabaseRetryWaitEndsPromptly) {
  Broker broker;
  Workspace ws;
  // A data source whose driver does not exist: every connection test fails.
  std::ofstream(ws.dir() + "/odbc.ini") << "[ZEV Warehouse]\nDriver=" << ws.dir() << "/no-such-driver.so\n";
  NotifySocket notify(ws.dir() + "/notify");
  EnvChanges env = ws.env(broker.address());
  env["ZPA_SERVICE_ARGS"] = "zpaxprto";
  env["ZPA_CNX_WAIT"] = "10";  // minutes
  env["NOTIFY_SOCKET"] = ws.dir() + "/notify";
  Child service(launcher(), {}, env);
  // The first failed test is in the event log; the service then waits ten minutes.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string events;
  while (Clock::now() < deadline && events.find("testDatabaseConnection failed") == std::string::npos) {
    std::ifstream in(ws.dir() + "/events.log");
    events.assign(std::istreambuf_iterator<char>(in), {});
    service.pump(100);
  }
  ASSERT_NE(events.find("testDatabaseConnection failed"), std::string::npos) << service.err();
  // Ready was reported before the set-up (as the service always does); the status line
  // tells systemd that it waits for the warehouse, and does not claim it serves.
  EXPECT_TRUE(notify.await("READY=1", 5)) << notify.seen();
  EXPECT_TRUE(notify.await("STATUS=Waiting for the warehouse \"ZEV Warehouse\"", 5)) << notify.seen();
  EXPECT_EQ(notify.seen().find("Serving at"), std::string::npos) << notify.seen();
  auto stopped = Clock::now();
  EXPECT_EQ(service.stop(SIGTERM, 30), 0) << service.err();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(20));
  EXPECT_EQ(service.out().find(kReady), std::string::npos);
}

TEST(ServiceProcess, WithoutAServiceManagerEndsAtOnceWith0) {
  Workspace ws;
  Child service(launcher(), {}, ws.env("ip:127.0.0.1[1]"));
  EXPECT_EQ(service.await(30), 0);
  EXPECT_EQ(service.out(), "");
}

TEST(ServerProcess, HostilePacketsAndIdleConnectionsLeaveItServing) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  env["XQR_READ_TIMEOUT"] = "0.5";
  Child server(launcher(), {"SERVER"}, env);
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(portOf(*ready)));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connectOne = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i)
    if (int fd = connectOne(); fd >= 0) idle.push_back(fd);
  // Bad magic, a header claiming a huge body, a truncated header, random bytes.
  const std::vector<std::vector<unsigned char>> hostile = {
      std::vector<unsigned char>(48, 0xFF),
      {'X', 'Q', 'R', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0,
       0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
      {'X', 'Q', 'R'},
      std::vector<unsigned char>(1000, 0x5A),
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& packet : hostile) {
      int fd = connectOne();
      if (fd < 0) continue;
      (void)!send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
  // The idle connections use up this host's connection quota until their read time (half a
  // second from their accept) runs out; then this host is served again.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  int level = serverLevel(*ready);
  while (level != 610 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    level = serverLevel(*ready);
  }
  EXPECT_EQ(level, 610);
  for (int fd : idle) close(fd);
  EXPECT_EQ(serverLevel(*ready), 610);
  EXPECT_EQ(server.stop(SIGINT), 3);
}

// 512 connections that say nothing, 16 from each of 32 addresses, fill every place the
// listener has (its host limit and its total): a connection beyond is closed at once, and
// another caller gets through once the silent ones have used up their few seconds for a
// request header, well within its call time (the read time of 30 s would outlast it).
TEST(ServerProcess, SilentConnectionsFillingEveryPlaceHoldOtherCallersOnlyAFewSeconds) {
  Broker broker;
  Workspace ws;
  EnvChanges env = ws.env(broker.address());
  env["XQR_READ_TIMEOUT"] = std::nullopt;
  env["XQR_HEADER_TIMEOUT"] = std::nullopt;
  env["XQR_MAX_CONN_PER_HOST"] = std::nullopt;
  Child server(launcher(), {"SERVER"}, env);
  auto ready = server.awaitOutput(kReady);
  ASSERT_TRUE(ready) << server.out() << server.err();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(portOf(*ready)));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connectFrom = [&](uint32_t host) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(host);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  auto closedWithin = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  std::vector<int> silent;
  for (uint32_t host = 0; host < 32; ++host)
    for (int i = 0; i < 16; ++i)
      if (int fd = connectFrom(INADDR_LOOPBACK + 10 + host); fd >= 0) silent.push_back(fd);
  ASSERT_EQ(silent.size(), 512u);
  // The listener takes them all before it looks at the next (a connection is taken in turn).
  EXPECT_FALSE(closedWithin(silent.back(), 500)) << "the 512th connection is refused";
  const int beyond = connectFrom(INADDR_LOOPBACK + 60);
  ASSERT_GE(beyond, 0);
  EXPECT_TRUE(closedWithin(beyond, 3000)) << "a connection beyond the total of 512 is taken";
  close(beyond);

  setenv("XQR_CALL_TIMEOUT", "20", 1);
  const auto start = Clock::now();
  EXPECT_EQ(serverLevel(*ready), 610) << "a caller is shut out while silent connections hold every place";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(closedWithin(silent.front(), 0)) << "a silent connection outlived its time for a header";
  for (int fd : silent) close(fd);
  unsetenv("XQR_CALL_TIMEOUT");
  EXPECT_EQ(server.stop(SIGINT), 3);
}

// The units in etc/: each names in its ordering and dependencies only units of the system's
// own that are shipped too, and the broker's unit starts the broker with its settings.
TEST(ServiceUnits, TheShippedUnitsNameOnlyShippedUnitsAndTheBrokersStartsTheBroker) {
  const char* source = std::getenv("ZPA_SOURCE_DIR");
  const std::string etc = std::string(source ? source : ZPA_SOURCE_DIR_DEFAULT) + "/etc";
  auto lines = [](const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::map<std::string, std::vector<std::string>> units;
  for (const auto& e : std::filesystem::directory_iterator(etc))
    if (e.path().extension() == ".service") units[e.path().filename().string()] = lines(e.path().string());
  ASSERT_TRUE(units.count("zpaxprto.service")) << etc;
  ASSERT_TRUE(units.count("xqrlbd.service"))
      << "the broker daemon the server's unit orders after is not shipped";
  for (const auto& [unit, text] : units)
    for (const std::string& line : text)
      for (const char* key : {"After=", "Before=", "Wants=", "Requires=", "BindsTo="}) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream names(line.substr(std::strlen(key)));
        for (std::string name; names >> name;)
          if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0) {
            EXPECT_TRUE(units.count(name)) << unit << " names " << name << ", which is not shipped";
          }
      }

  // The broker's command and environment, with its executable from this build and a free
  // port for the one of the unit.
  std::string program;
  EnvChanges env;
  for (const std::string& line : units["xqrlbd.service"]) {
    if (line.rfind("ExecStart=", 0) == 0) program = line.substr(10);
    if (line.rfind("Environment=", 0) == 0) {
      const std::string assignment = line.substr(12);
      env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    }
  }
  ASSERT_EQ(program, "/opt/zpa/bin/xqrlbd");
  ASSERT_EQ(env["XQR_GLB_ADDR"], std::optional<std::string>("ip:127.0.0.1[34544]"));
  env["XQR_GLB_ADDR"] = "ip:127.0.0.1[0]";
  Child broker(binaryDir() + "/bin/xqrlbd", {}, env);
  EXPECT_TRUE(broker.awaitOutput("xqrlbd listening at ip:127.0.0.1[", 20)) << broker.out() << broker.err();
  EXPECT_EQ(broker.stop(SIGTERM, 20), 0) << broker.err();
}

}  // namespace
