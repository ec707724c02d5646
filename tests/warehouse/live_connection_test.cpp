// Connecting a slot: timeouts against a server that never answers, no process-wide lock
// held across the connect, the session's client encoding, an existing relation that is
// not a table, and secrets in driver messages.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/qveventlog.h"
#include "tests/support/capture.h"
#include "tests/support/testfiles.h"
#include "tests/warehouse/support/livefixture.h"

namespace {

using namespace std::chrono_literals;

// A TCP server on the loopback that accepts connections and never answers them.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // The thread keeps its own copy of the socket: stop() clears listener_ while it runs.
    acceptor_ = std::thread([this, listener = listener_] {
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> g(mutex_);
        accepted_.push_back(fd);
      }
    });
  }
  ~SilentServer() { stop(); }
  // Closes every socket: a client still waiting sees the connection end.
  void stop() {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
      listener_ = -1;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> g(mutex_);
    for (int fd : accepted_) close(fd);
    accepted_.clear();
  }
  int port() const { return port_; }
  size_t acceptedCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return accepted_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> accepted_;
};

TEST(ConnectSettings, TimeoutTextsOutsideTheRangeMeanTheDefault) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"", 7},   {"0", 0},  {"5", 5}, {"86400", 86400}, {"86401", 7},
               {"-1", 7}, {"5s", 7}, {"x", 7}, {" 5", 5},        {"99999999999999999999", 7}};
  for (const auto& c : cases) EXPECT_EQ(parseTimeoutSetting("T", c.text, 7), c.expected) << c.text;
}

// A data source whose server accepts and never answers: its connect ends after the login
// timeout; and while such a connect waits, another slot connects to the real warehouse and
// a third slot's fatal-path disconnect goes through. The second silent connect is given a
// login timeout longer than any wait here and ends only when the server closes, so "not
// held up" does not depend on how fast the other slot is.
TEST(ConnectPostgreSQL, ASilentServerTimesOutAndHoldsUpNoOtherSlot) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  ScopedEnv timeout("ZPA_ODBC_LOGIN_TIMEOUT", std::string("4"));
  ASSERT_EQ(odbcLoginTimeout(), 4);
  QVODBC driver;
  ASSERT_EQ(driver.initInstance(), 0);
  QVODBCCnx timingOut, broken, hanging, healthy;
  // Declared after what their threads use and before the server: on any early return the
  // server closes first, which ends a connect still waiting on it, and then the futures
  // wait for their threads.
  std::future<int> connecting;
  std::future<std::pair<int, int>> other;
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silentSource = wh.addDataSource("Silent", {{"Port", std::to_string(silent.port())}});
  auto awaitAccepted = [&](size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (silent.acceptedCount() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return silent.acceptedCount() == count;
  };

  timingOut.setRequestedCredentials(silentSource.c_str(), nullptr, nullptr);
  const auto started = std::chrono::steady_clock::now();
  connecting = std::async(std::launch::async, [&] { return driver.connectDatasource(&timingOut); });
  ASSERT_TRUE(awaitAccepted(1)) << "the driver never reached the silent server";
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready)
      << "the connect to a silent server did not end within its login timeout";
  EXPECT_EQ(connecting.get(), QVX_DatabaseCallFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s) << "the silent connect ended too early";
  EXPECT_EQ(timingOut.getConnectionHandle(), nullptr);

  // No connect runs now: the next one waits until the server closes.
  setenv("ZPA_ODBC_LOGIN_TIMEOUT", "600", 1);
  ASSERT_EQ(driver.connectDatasource(&broken), 0);
  hanging.setRequestedCredentials(silentSource.c_str(), nullptr, nullptr);
  connecting = std::async(std::launch::async, [&] { return driver.connectDatasource(&hanging); });
  ASSERT_TRUE(awaitAccepted(2)) << "the driver never reached the silent server";

  // While that connect waits for its answer, the other slots are not held up.
  other = std::async(std::launch::async, [&] {
    int connected = driver.connectDatasource(&healthy);
    int lost = driver.executeDirect("SELEC broken", &broken);  // the fatal path disconnects
    return std::make_pair(connected, lost);
  });
  if (other.wait_for(30s) != std::future_status::ready) {
    silent.stop();  // ends the hanging connect; a slot held up by it goes on then
    FAIL() << "a connect and a disconnect waited for another slot's connect";
  }
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout)
      << "the silent connect ended before its server closed";
  auto [connected, lost] = other.get();
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(lost, QVX_DatabaseCallFailed);
  EXPECT_EQ(broken.getConnectionHandle(), nullptr);

  silent.stop();
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready) << "the connect outlived its server";
  EXPECT_EQ(connecting.get(), QVX_DatabaseCallFailed);
  EXPECT_EQ(hanging.getConnectionHandle(), nullptr);
  EXPECT_EQ(driver.executeDirect("SELECT 1", &healthy), 0);
  driver.disconnectDatasource(&healthy);
}

// Values are bound as UTF-8 bytes; a session converting from another client encoding
// would store them double-encoded, so such a connection is refused.
TEST(ConnectPostgreSQL, AClientEncodingOtherThanUTF8IsRefused) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  const std::string latinSource = wh.addDataSource(
      "Latin", {{"ConnSettings", "set search_path to " + wh.schema() + ";set client_encoding to 'LATIN1'"}});
  QVODBC driver;
  ASSERT_EQ(driver.initInstance(), 0);
  QVODBCCnx cnx;
  cnx.setRequestedCredentials(latinSource.c_str(), nullptr, nullptr);
  EXPECT_EQ(driver.connectDatasource(&cnx), QVX_NotUTF8Database);
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  const char* message = nullptr;
  driver.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("LATIN1"), std::string::npos) << message;

  // The same database with a UTF-8 session is accepted.
  QVODBCCnx good;
  EXPECT_EQ(driver.connectDatasource(&good), 0);
  driver.disconnectDatasource(&good);
}

class RelationKinds : public LiveWarehouse {};

// An index (or any relation other than a table) of the same name makes CREATE TABLE fail;
// that is no "table exists".
TEST_P(RelationKinds, CreateTableOverAnIndexNameIsAFailureNotAnExistingTable) {
  connect();
  ASSERT_EQ(driver->executeDirect("CREATE TABLE HOLDER (A INT)", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("CREATE INDEX TAKEN ON HOLDER(A)", &cnx), 0);
  EXPECT_EQ(driver->executeDirect("CREATE TABLE TAKEN (B INT)", &cnx), QVX_DatabaseCallFailed);
  // A real table of that name is still reported as existing, quoted or not.
  ASSERT_EQ(driver->connectDatasource(&cnx), 0);
  EXPECT_EQ(driver->executeDirect("CREATE TABLE HOLDER (A INT)", &cnx), QVX_TableExists);
  ASSERT_EQ(driver->executeDirect("CREATE TABLE \"Mixed Case\" (A INT)", &cnx), 0);
  EXPECT_EQ(driver->executeDirect("CREATE TABLE \"Mixed Case\" (A INT)", &cnx), QVX_TableExists);
  EXPECT_NE(cnx.getConnectionHandle(), nullptr);
}

INSTANTIATE_LIVE(RelationKinds);

// A driver message that repeats the password (here a server error whose text is built
// on the server, so the statement itself does not carry it) is masked in the trace, the
// event log and the stored error message.
TEST(DiagnosticsPostgreSQL, APasswordInADriverMessageIsMaskedEverywhere) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  ASSERT_GE(wh.password().size(), 8u);
  const std::string events = wh.directory() + "/events.log";
  ScopedEnv syslogOff("ZPA_EVENTLOG_SYSLOG", std::string("0"));
  ScopedEnv eventFile("ZPA_EVENTLOG_FILE", events);
  ASSERT_EQ(initEventLog(), 0);
  QVODBC driver;
  QVODBCCnx cnx;
  ASSERT_EQ(driver.initInstance(), 0);
  ASSERT_EQ(driver.connectDatasource(&cnx), 0);
  std::ostringstream hex;
  for (unsigned char c : wh.password()) hex << std::hex << (c >> 4) << (c & 15);
  const std::string statement = "DO $$BEGIN RAISE EXCEPTION 'zpa-secret <%>', convert_from(decode('" +
                                hex.str() + "', 'hex'), 'UTF8'); END$$";
  ASSERT_EQ(statement.find(wh.password()), std::string::npos);
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver.executeDirect(statement.c_str(), &cnx), QVX_DatabaseCallFailed);
  termEventLog();

  const char* message = nullptr;
  driver.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("zpa-secret <****>"), std::string::npos) << message;
  EXPECT_TRUE(trace.containsSubstring("zpa-secret <****>"));
  for (const auto& l : trace.lines()) EXPECT_EQ(l.find(wh.password()), std::string::npos) << l;
  const std::string all = readFile(events);
  EXPECT_NE(all.find("zpa-secret <****>"), std::string::npos) << all;
  EXPECT_EQ(all.find(wh.password()), std::string::npos) << all;
}

}  // namespace
