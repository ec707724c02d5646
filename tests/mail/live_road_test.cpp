// The whole mail road into real warehouses, through the real Postfix and Dovecot: the QAL
// mailer's statements and the export server's QAL mail each arrive in their own table with
// every row once; a POP3 session that breaks imports no committed message twice; damaged
// messages and messages aimed at the warehouse's own tables write nothing and stay; a
// customer id with a blank survives the round trip; a one-shot import of an empty mailbox
// is no failure.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/pop3source.h"
#include "engine/zpaxparm.h"
#include "server/mailtasks.h"
#include "tests/mail/mailfixture.h"
#include "tests/server/process/serverprocess.h"
#include "tests/support/capture.h"

namespace {

using LiveMailRoad = LiveMailTest;

// A relay on loopback in front of the POP3 server. It forwards each connection (one at a
// time, as the POP3 source makes them) and cuts the connection both ways, without a word,
// when the client sends its `cutAt`-th RETR, counted over all connections; later
// connections are forwarded again.
class CuttingRelay {
 public:
  CuttingRelay(int targetPort, int cutAt) : target_(targetPort), cutAt_(cutAt) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;
  int port() const { return port_; }
  int retrs() const { return retrs_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(client, server);
      ::close(server);
      ::close(client);
    }
  }
  // Forwards until either side closes, or cuts at the RETR.
  void pump(int client, int server) {
    std::string line;
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      char buffer[65536];
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        // Whole command lines only, so that the cut falls before the RETR reaches the server.
        line.append(buffer, static_cast<size_t>(n));
        size_t lf;
        while ((lf = line.find('\n')) != std::string::npos) {
          const std::string command = line.substr(0, lf + 1);
          line.erase(0, lf + 1);
          if (command.rfind("RETR ", 0) == 0 && ++retrs_ == cutAt_) return;
          if (::send(server, command.data(), command.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(command.size()))
            return;
        }
      }
    }
  }

  int target_;
  int cutAt_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> retrs_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The rows of a QAL statement's source table, as SQL values.
std::string valuesOf(const std::vector<std::string>& rows) {
  std::string v;
  for (const std::string& r : rows) v += (v.empty() ? "(" : ", (") + r + ")";
  return v;
}

}  // namespace

// The QAL mailer runs each statement of its configuration on the warehouse and mails the
// result; one POP3 firing imports the four messages: each into the table its statement
// names (three tables of different shapes, two messages sharing one), every row once.
TEST_F(LiveMailRoad, QALStatementsArriveEachInItsOwnTable) {
  ScopedEnv source("ZPA_ODBCDATASOURCE", std::string("QAL Warehouse"));
  MailWarehouses wh({"QAL Warehouse", "CUST1"});
  wh.useHere();
  std::vector<std::string> alpha, alpha2, beta, gamma;
  for (int i = 0; i < 10; ++i) alpha.push_back("'a" + std::to_string(i) + "', " + std::to_string(i));
  for (int i = 10; i < 14; ++i) alpha2.push_back("'a" + std::to_string(i) + "', " + std::to_string(i));
  for (int i = 0; i < 7; ++i)
    beta.push_back("'h" + std::to_string(i) + "', " + std::to_string(100 + i) + ", 'note " +
                   std::to_string(i) + "'");
  for (int i = 0; i < 3; ++i) gamma.push_back(std::to_string(1000 * i));
  ASSERT_EQ(wh.sql("QAL Warehouse",
                   "CREATE TABLE Alpha(Node char(16), Value integer);"
                   "CREATE TABLE Alpha2(Node char(16), Value integer);"
                   "CREATE TABLE Beta(Host char(8), Busy integer, Note char(20));"
                   "CREATE TABLE Gamma(Total integer);"
                   "INSERT INTO Alpha VALUES " +
                       valuesOf(alpha) + "; INSERT INTO Alpha2 VALUES " + valuesOf(alpha2) +
                       "; INSERT INTO Beta VALUES " + valuesOf(beta) + "; INSERT INTO Gamma VALUES " +
                       valuesOf(gamma) + ";"),
            "");
  const std::string config = wh.dir() + "/zpaqal.cfg";
  std::ofstream(config) << "ALPHA SELECT Node, Value FROM Alpha\n"
                        << "BETA SELECT Host, Busy, Note FROM Beta\n"
                        << "GAMMA SELECT Total FROM Gamma\n"
                        << "ALPHA SELECT Node, Value FROM Alpha2\n";
  QALEMailerTask mailer;
  ASSERT_EQ(mailer.processRequests(config.c_str()), 0);
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 4));

  POP3ClientTask pop3;
  EXPECT_EQ(pop3.run(), 0);
  EXPECT_EQ(pop3.getMessagesExported(), 4);
  EXPECT_EQ(wh.tables("CUST1"), "ALPHA\nBETA\nGAMMA\n");
  std::string alphaRows, betaRows, gammaRows;
  for (int i = 0; i < 14; ++i) alphaRows += "a" + std::to_string(i) + "|" + std::to_string(i) + "\n";
  for (int i = 0; i < 7; ++i)
    betaRows += "h" + std::to_string(i) + "|" + std::to_string(100 + i) + "|note " + std::to_string(i) + "\n";
  for (int i = 0; i < 3; ++i) gammaRows += std::to_string(1000 * i) + "\n";
  EXPECT_EQ(wh.sql("CUST1", "SELECT trim(Node), Value FROM ALPHA ORDER BY Value"), alphaRows);
  EXPECT_EQ(wh.sql("CUST1", "SELECT trim(Host), Busy, trim(Note) FROM BETA ORDER BY Busy"), betaRows);
  EXPECT_EQ(wh.sql("CUST1", "SELECT Total FROM GAMMA ORDER BY Total"), gammaRows);
  EXPECT_EQ(wh.sql("CUST1", "SELECT name FROM pragma_table_info('ALPHA') ORDER BY cid"), "Node\nValue\n")
      << "no column of another message";
  EXPECT_EQ(
      wh.sql("CUST1", "SELECT trim(OBJECT), ROWSINSERTED FROM WAREHOUSELOG ORDER BY OBJECT, ROWSINSERTED"),
      "ALPHA|4\nALPHA|10\nBETA|7\nGAMMA|3\n");
  EXPECT_EQ(servers.poplibView(), "0\n");
}

// The export server mails each export request of an agent as QAL mail (ZPA_QALEMAIL): the
// messages carry their schema and customer parts, the POP3 mode of the server reads them
// back, and every row of the agent's history reaches the customer's warehouse once.
TEST_F(LiveMailRoad, AgentExportsReachTheWarehouseThroughTheServersMailEveryRowOnce) {
  std::string histDir;
  FixtureResult fixture;
  FixtureOptions options;
  options.flagsLength = 1;  // the warehouse takes byte columns of one byte
  options.stepMinutes = 1;
  ASSERT_TRUE(writeHistoryFixture(&histDir, &fixture, options));
  size_t sound = 0;
  for (const auto& r : fixture.rows) sound += r.corrupt ? 0 : 1;
  ASSERT_GT(sound, 2000u);

  serverprocess::Broker broker;
  ASSERT_FALSE(broker.address().empty()) << "the broker did not start";
  serverprocess::Workspace serverSpace;
  EnvChanges serverEnv = serverSpace.env(broker.address());
  for (const auto& [name, value] : servers.processEnv()) serverEnv[name] = value;
  serverEnv["ZPA_QALEMAIL"] = "Y";
  serverprocess::Child server(serverprocess::launcher(), {"SERVER"}, serverEnv);
  auto ready = server.awaitOutput("Brenic Export Server Ready for Operations at ");
  ASSERT_TRUE(ready) << server.out() << server.err();

  // The agent sends the rows in requests of 1000, each one message.
  serverprocess::Child agent(binaryDir() + "/bin/zpaagent",
                             {"export", "--histfile", options.histFile, "--tablename", options.table,
                              "--applname", options.appl, "--odbctable", options.group, "--datasource", "WH",
                              "--originnode", "agent-node", "--vantrel", *ready + ";"},
                             {{"QVUKA_HIST_DIR", histDir},
                              {"ATTRLIB", histDir + "/attr"},
                              {"ZPA_EXPORTLIMIT", "1000"},
                              {"ZPA_STATUSTIMEOUT", "60"},
                              {"XQR_LISTEN_HOST", "127.0.0.1"},
                              {"ZPA_REGISTRY_FILE", histDir + "/registry.conf"},
                              {"ZPA_EVENTLOG_SYSLOG", "0"},
                              {"ZPA_EVENTLOG_FILE", histDir + "/events.log"},
                              {"ZPA_TRACE", std::nullopt}});
  ASSERT_EQ(agent.await(120), 0) << agent.out() << agent.err() << server.out() << server.err();
  const size_t requests = (sound + 999) / 1000;
  ASSERT_TRUE(servers.awaitMessages(servers.user(), requests)) << server.out() << server.err();
  EXPECT_EQ(server.stop(SIGINT), 3) << server.err();

  serverprocess::Workspace importSpace;
  std::ofstream(importSpace.dir() + "/odbc.ini", std::ios::app)
      << "[CUST1]\nDriver=ZPA SQLite\nDatabase=" << importSpace.dir() << "/cust1.db\nTimeout=10000\n";
  EnvChanges importEnv = importSpace.env(broker.address());
  for (const auto& [name, value] : servers.processEnv()) importEnv[name] = value;
  serverprocess::Child pop3(binaryDir() + "/bin/zpaxprtp", {"POP3"}, importEnv);
  auto sql = [&importSpace](const std::string& query) {
    return shell("sqlite3 -batch " + shellQuoted(importSpace.dir() + "/cust1.db") + " " + shellQuoted(query));
  };
  const std::string logged = std::to_string(requests) + "\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (sql("SELECT count(*) FROM WAREHOUSELOG") != logged && std::chrono::steady_clock::now() < until)
    pop3.pump(200);
  EXPECT_EQ(pop3.stop(SIGINT, 60), 3) << pop3.err();
  EXPECT_EQ(sql("SELECT count(*) FROM WAREHOUSELOG"), logged) << pop3.out() << pop3.err();
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                "('WAREHOUSELOG', 'WAREHOUSEID', 'UTF8TEST')"),
            "WGROUP\n");
  const std::string n = std::to_string(sound);
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT WRITETIME) FROM WGROUP"), n + "|" + n + "\n")
      << "one row a minute: every stamp once";
  EXPECT_EQ(sql("SELECT sum(ROWSINSERTED), sum(ROWSRECEIVED) FROM WAREHOUSELOG"), n + "|" + n + "\n");
  // Each sound row as the history holds it (its stamp, which the warehouse keeps to the
  // minute, and its node), in time order.
  std::string rows;
  for (const auto& r : fixture.rows) {
    if (r.corrupt) continue;
    std::string node = r.bytes.substr(20, 32);
    node.erase(node.find_last_not_of(std::string(" \0", 2)) + 1);
    rows += r.stamp.substr(0, 11) + "00000|" + node + "\n";
  }
  const std::string stored = sql("SELECT WRITETIME, rtrim(NODE) FROM WGROUP ORDER BY WRITETIME");
  const auto [want, got] = std::mismatch(rows.begin(), rows.end(), stored.begin(), stored.end());
  EXPECT_TRUE(rows == stored) << "first difference at byte " << (want - rows.begin()) << ": expected \""
                              << rows.substr(want - rows.begin(), 40) << "\", stored \""
                              << stored.substr(got - stored.begin(), 40) << "\"";
  EXPECT_EQ(servers.poplibView(), "0\n") << "every message imported and deleted";
}

// A POP3 connection cut in the fourth RETR: the three messages before it were committed
// and each ended its session, so the next firing finds only what was not stored yet.
TEST_F(LiveMailRoad, ABrokenPOP3SessionImportsNoCommittedMessageTwice) {
  std::vector<std::vector<std::string>> sent;
  for (int m = 0; m < 6; ++m) {
    sent.emplace_back();
    for (int r = 0; r < 3; ++r)
      sent.back().push_back(mailRow("m" + std::to_string(m) + "r" + std::to_string(r), m, r));
    std::string error;
    ASSERT_EQ(sendQALMail(sent.back(), nullptr, nullptr, &error), 0) << error;
    ASSERT_TRUE(servers.awaitMessages(servers.user(), sent.size()));
  }
  MailWarehouses wh({"CUST1"});
  wh.useHere();
  {
    CuttingRelay relay(servers.pop3Port(), 4);
    ScopedEnv port("ZPA_POP3PORT", std::to_string(relay.port()));
    POP3ClientTask cut;
    cut.run();
    EXPECT_GE(relay.retrs(), 4);
  }
  // The firing went on after the cut: only the message in flight is left.
  EXPECT_EQ(wh.sql("CUST1", "SELECT count(*) FROM WGROUP"), "15\n");
  EXPECT_EQ(servers.poplibView().substr(0, 2), "1\n");
  POP3ClientTask next;
  EXPECT_EQ(next.run(), 0);
  EXPECT_EQ(wh.sql("CUST1", "SELECT count(*), count(DISTINCT NODE) FROM WGROUP"), "18|18\n")
      << "every row once: " << wh.sql("CUST1", "SELECT trim(NODE) FROM WGROUP ORDER BY NODE");
  EXPECT_EQ(wh.sql("CUST1", "SELECT count(*) FROM WAREHOUSELOG"), "6\n");
  EXPECT_EQ(servers.poplibView(), "0\n");
}

// Mail can come from anyone: a message whose data part was damaged on the way, or that
// names a table of the warehouse's own, writes nothing and stays in the mailbox (for the
// mailbox's owner to look at); the sound message beside them is imported.
TEST_F(LiveMailRoad, DamagedMailAndMailForTheWarehousesOwnTablesWriteNothing) {
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += mailRow("n" + std::to_string(i), i, static_cast<int16_t>(i));
  const std::string columns = " CUST1 3 14 20\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n";
  const std::string sound = exporterMessage("WGROUP" + columns, "CUST1", rows);
  const size_t data = sound.find("\r\n\r\n", sound.find("name=\"WGROUP\"")) + 4;
  auto damaged = [&](size_t at, size_t erase, const std::string& insert) {
    std::string m = sound;
    return m.replace(at, erase, insert);
  };
  const std::vector<std::string> refused = {
      damaged(data + 100, 0, "="),  // a stray "=": the decoder would stop half way
      damaged(data + 100, 0, "Q"),  // one letter too many: garbage in the last rows
      damaged(data + 78, 78, ""),   // one line lost: rows shifted
      exporterMessage("WAREHOUSELOG" + columns, "CUST1", rows),
      exporterMessage("warehouseid" + columns, "CUST1", rows),
  };
  for (const std::string& m : refused) ASSERT_TRUE(servers.deliverRaw(m));
  ASSERT_TRUE(servers.deliverRaw(sound));
  ASSERT_TRUE(servers.awaitMessages(servers.user(), refused.size() + 1));

  MailWarehouses wh({"CUST1"});
  wh.useHere();
  POP3ClientTask task;
  TraceCapture trace("0x80");
  task.run();
  EXPECT_EQ(task.getMessagesExported(), 1);
  EXPECT_EQ(wh.tables("CUST1"), "WGROUP\n");
  EXPECT_EQ(wh.sql("CUST1", "SELECT count(*), count(DISTINCT NODE) FROM WGROUP"), "20|20\n");
  EXPECT_EQ(wh.sql("CUST1", "SELECT trim(OBJECT), ROWSINSERTED FROM WAREHOUSELOG"), "WGROUP|20\n");
  // The warehouse's own tables as the warehouse made them: no column and no row of a mail.
  auto columnsOf = [&wh](const char* table) {
    return wh.sql("CUST1",
                  std::string("SELECT group_concat(name, ' ') FROM pragma_table_info('") + table + "')");
  };
  EXPECT_EQ(
      columnsOf("WAREHOUSELOG"),
      "ORIGINNODE OBJECT STARTQUEUE ENDQUEUE STARTEXPORT EXPORTTIME ROWSINSERTED ROWSRECEIVED ROWSSKIPPED "
      "STARTTIME ENDTIME ERRORMSG\n");
  EXPECT_EQ(columnsOf("WAREHOUSEID"), "RECTYPE TABLENAME OBJECTNAME COLUMNNAME ATTRNAME\n");
  EXPECT_EQ(wh.sql("CUST1", "SELECT count(*) FROM WAREHOUSEID"), "0\n");
  EXPECT_EQ(servers.poplibView().substr(0, 2), std::to_string(refused.size()) + "\n") << "the refused stay";
  for (const char* why :
       {"data part refused: data after the padding", "data part refused: an incomplete base64 group",
        "the schema announces 20 rows", "the object WAREHOUSELOG is a table of the warehouse's own",
        "the object warehouseid is a table of the warehouse's own"})
    EXPECT_TRUE(trace.containsSubstring(why)) << why;
}

// A QAL customer id with a blank: the schema's header still reads, and the rows reach the
// warehouse of that name.
TEST_F(LiveMailRoad, ACustomerIdWithABlankSurvivesTheRoundTrip) {
  ScopedEnv source("ZPA_ODBCDATASOURCE", std::string("QAL Warehouse"));
  ScopedEnv customer("ZPA_QALCUSTOMERID", std::string("ACME Corp"));
  MailWarehouses wh({"QAL Warehouse", "ACME Corp"});
  wh.useHere();
  ASSERT_EQ(wh.sql("QAL Warehouse",
                   "CREATE TABLE Disk(Node char(16), Free_Space integer);"
                   "INSERT INTO Disk VALUES ('alpha', 30), ('beta', 10);"),
            "");
  const std::string config = wh.dir() + "/zpaqal.cfg";
  std::ofstream(config) << "DISKS SELECT Node, Free_Space FROM Disk\n";
  QALEMailerTask mailer;
  ASSERT_EQ(mailer.processRequests(config.c_str()), 0);
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  EXPECT_NE(servers.messages(servers.user())[0].find("name=\"QALCust\""), std::string::npos);

  POP3ClientTask pop3;
  EXPECT_EQ(pop3.run(), 0);
  EXPECT_EQ(wh.sql("ACME Corp", "SELECT trim(Node), Free_Space FROM DISKS ORDER BY Free_Space"),
            "beta|10\nalpha|30\n");
  EXPECT_EQ(wh.sql("ACME Corp", "SELECT trim(ORIGINNODE), trim(OBJECT) FROM WAREHOUSELOG"),
            "ACME Corp|DISKS\n");
  EXPECT_EQ(servers.poplibView(), "0\n");
}

// The launcher's one-shot POP3 import: an empty mailbox is no failure; a mailbox with a
// message imports it and deletes it.
TEST_F(LiveMailRoad, AOneShotImportOfAnEmptyMailboxEndsWithSuccess) {
  MailWarehouses wh({"CUST1"});
  EnvChanges env = servers.processEnv();
  for (const auto& [name, value] : wh.env()) env[name] = value;
  env["ZPA_EVENTLOG_SYSLOG"] = "0";
  env["ZPA_EVENTLOG_FILE"] = wh.dir() + "/events.log";
  const std::vector<std::string> args = {"ODBC", "POP3Server=127.0.0.1", "POP3UserId=" + servers.user(),
                                         "POP3Password=" + servers.password(), "Datasource=CUST1"};
  ProcessResult empty = runProcess(binaryDir() + "/bin/zpaxprto", args, env);
  EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
  EXPECT_NE(empty.out.find("No exporter message in the POP3 mailbox on \"127.0.0.1\": nothing imported\n"),
            std::string::npos)
      << empty.out;

  std::string error;
  ASSERT_EQ(sendQALMail({mailRow("one", 1, 1), mailRow("two", 2, 2)}, nullptr, nullptr, &error), 0) << error;
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  ProcessResult one = runProcess(binaryDir() + "/bin/zpaxprto", args, env);
  EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
  EXPECT_EQ(wh.sql("CUST1", "SELECT trim(NODE) FROM WGROUP ORDER BY VALUE"), "one\ntwo\n");
  EXPECT_EQ(servers.poplibView(), "0\n");
}
