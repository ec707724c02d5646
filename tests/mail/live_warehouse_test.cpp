// The mail tasks and a real warehouse. POP3: a history file mailed with the QAL option
// through Postfix is imported from Dovecot's mailbox into a SQLite warehouse whose data
// source is the customer id, with its WAREHOUSELOG row; the message is deleted, an
// ordinary message stays, and a second firing imports nothing twice. QAL: the statements
// of the configuration run on the server's warehouse and each result is mailed.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/attributecatalogapi.h"
#include "engine/emailexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/pop3source.h"
#include "engine/zpaxparm.h"
#include "server/mailtasks.h"
#include "tests/mail/mailfixture.h"
#include "tests/server/process/serverprocess.h"
#include "tests/support/capture.h"
#include "tests/warehouse/support/schemaview.h"
#include "tools/histfixture/histfixture.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcbase.h"

using LiveMailWarehouse = LiveMailTest;

namespace {
// Writes the history test set into the process's test history directory, starts the
// services a history export needs and mails the history file as the QAL option mails it;
// sound is the number of rows that must reach the warehouse. The warehouse stores byte
// strings of one byte only: FLAGS (8 bytes) is not in the tests' catalogue, and so not in
// the export.
void mailHistoryFixture(std::string* dir, FixtureResult* fixture, size_t* sound) {
  ASSERT_TRUE(writeHistoryFixtureHere(dir, fixture));
  *sound = 0;
  for (const auto& r : fixture->rows) *sound += r.corrupt ? 0 : 1;

  initGlobalParms(nullptr);
  initQVHistorySource();
  initFileAccessMgr();
  ASSERT_EQ(initConfigurationMgr(), 0);

  QVExporterParameters p;
  p.setOptions(QVOPT_QAL);
  QVEMailExporter ex(&p);
  ASSERT_EQ(ex.initInstance(), 0);
  ASSERT_EQ(
      ex.specifyTarget("127.0.0.1", nullptr, 0, "agent@localhost", nullptr, nullptr, 0, nullptr, nullptr, 0),
      0);
  QVHistorySource src(&p);
  ASSERT_EQ(src.initInstance(), 0);
  ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, "NO", nullptr, nullptr, nullptr), 0);
  int rows = 0;
  ASSERT_EQ(ex.driveExport(&src, 2, &rows), 0);
  ASSERT_EQ(static_cast<size_t>(rows), *sound);
  src.endSession();
}
}  // namespace

TEST_F(LiveMailWarehouse, POP3FiringImportsIntoTheCustomersWarehouse) {
  std::string dir;
  FixtureResult fixture;
  size_t sound = 0;
  ASSERT_NO_FATAL_FAILURE(mailHistoryFixture(&dir, &fixture, &sound));
  ASSERT_TRUE(servers.swaksSend(servers.address(), "ordinary mail", "hello"));
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));

  // The warehouse the message names: the data source "CUST1", a SQLite file.
  MailWarehouses wh({"CUST1"});
  wh.useHere();
  auto sql = [&wh](const std::string& query) { return wh.sql("CUST1", query); };

  POP3ClientTask task;
  EXPECT_EQ(task.run(), 0);
  EXPECT_EQ(task.getMessagesExported(), 1);
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "WAREHOUSEID\nWAREHOUSELOG\nWGROUP\n");
  // Each row's values as the history file holds them.
  std::string expected;
  for (const auto& r : fixture.rows) {
    if (r.corrupt) continue;
    std::string node = r.bytes.substr(20, 32);
    node.erase(node.find_last_not_of(' ') + 1);
    int16_t cpu;
    int32_t bytes;
    std::memcpy(&cpu, &r.bytes[84], 2);
    std::memcpy(&bytes, &r.bytes[86], 4);
    expected += node + "|" + std::to_string(cpu) + "|" + std::to_string(bytes) + "\n";
  }
  EXPECT_EQ(sql("SELECT trim(Node), CPU_Busy, Bytes_Sent FROM WGROUP ORDER BY rowid"), expected);
  EXPECT_EQ(sql("SELECT count(*) FROM WGROUP"), std::to_string(sound) + "\n");
  EXPECT_EQ(sql("SELECT trim(OBJECT) FROM WAREHOUSELOG"), "WGROUP\n");
  EXPECT_EQ(servers.poplibView(), "1\nSubject: ordinary mail\n");

  // A second firing finds nothing to import.
  EXPECT_EQ(task.run(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM WGROUP"), std::to_string(sound) + "\n");
}

// The console server in POP3 mode (the program name zpaxprtp selects it) drains the
// mailbox into the warehouse on its own.
TEST_F(LiveMailWarehouse, POP3ModeOfTheServerImportsTheMailbox) {
  std::string dir;
  FixtureResult fixture;
  size_t sound = 0;
  ASSERT_NO_FATAL_FAILURE(mailHistoryFixture(&dir, &fixture, &sound));
  ASSERT_TRUE(servers.swaksSend(servers.address(), "ordinary mail", "hello"));
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));

  serverprocess::Broker broker;
  serverprocess::Workspace ws;
  std::ofstream(ws.dir() + "/odbc.ini", std::ios::app)
      << "[CUST1]\nDriver=ZPA SQLite\nDatabase=" << ws.dir() << "/cust1.db\nTimeout=10000\n";
  EnvChanges env = ws.env(broker.address());
  for (const char* name : {"ZPA_SMTPSERVER", "ZPA_POP3PORT", "ZPA_POP3USERID", "ZPA_POP3PASSWORD",
                           "ZPA_QALCUSTOMERID", "ZPA_SOCKET_TIMEOUT", "ATTRLIB"})
    env[name] = std::string(std::getenv(name));
  serverprocess::Child server(binaryDir() + "/bin/zpaxprtp", {"POP3"}, env);
  auto sql = [&ws](const std::string& query) {
    return shell("sqlite3 -batch " + shellQuoted(ws.dir() + "/cust1.db") + " " + shellQuoted(query));
  };
  const std::string want = std::to_string(sound) + "\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sql("SELECT count(*) FROM WAREHOUSELOG") != "1\n" && std::chrono::steady_clock::now() < until) {
    server.pump(200);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM WGROUP"), want) << server.out() << server.err();
  EXPECT_EQ(sql("SELECT trim(OBJECT) FROM WAREHOUSELOG"), "WGROUP\n");
  EXPECT_EQ(server.stop(SIGINT, 60), 3) << "an interrupted console server ends with 3\n" << server.err();
  EXPECT_NE(server.out().find("Connection established with POP3 Server \"127.0.0.1\""), std::string::npos)
      << server.out();
  EXPECT_EQ(servers.poplibView(), "1\nSubject: ordinary mail\n");
}

// A QAL firing with the query source it has by default: each statement of the
// configuration runs on the warehouse of ZPA_ODBCDATASOURCE, its result arrives as one
// exporter message under the statement's name (types, rows, customer id), a failing
// statement sends nothing and the lines after it still run, and the warehouse is unchanged.
TEST_F(LiveMailWarehouse, QALFiringMailsTheResultOfEachWarehouseStatement) {
  ScopedEnv source("ZPA_ODBCDATASOURCE", std::string("QAL Warehouse"));
  MailWarehouses wh({"QAL Warehouse"});
  wh.useHere();
  auto sql = [&wh](const std::string& query) { return wh.sql("QAL Warehouse", query); };
  ASSERT_EQ(sql("CREATE TABLE Disk(Node char(32), Free_Space integer, Ratio double);"
                "INSERT INTO Disk VALUES ('alpha', 30, 0.5), ('beta', 10, 0.25), ('gamma', 20, 1.5);"),
            "");
  const std::string config = wh.dir() + "/zpaqal.cfg";
  std::ofstream(config) << "disks SELECT Node, Free_Space, Ratio FROM Disk ORDER BY Free_Space\n"
                        << "missing SELECT * FROM No_Such_Table\n"
                        << "wiper SELECT 1; DELETE FROM Disk\n"
                        << "total SELECT sum(Free_Space) AS Total FROM Disk\n";
  QALEMailerTask task;
  EXPECT_EQ(task.processRequests(config.c_str()), 0) << "the last line's status";
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));

  // Read back through the POP3 source: per message its name, customer, columns and rows.
  std::map<std::string, std::string> got;
  {
    QVExporterParameters p;
    QVPOP3Source s(&p);
    ASSERT_EQ(s.initInstance(), 0);
    ASSERT_EQ(s.startSession(nullptr, ZPAFMT_BinaryRows), 0);
    ColumnSchema* schema = nullptr;
    while (s.open(&schema) == 0) {
      std::string& text = got[s.getObjectName() ? s.getObjectName() : ""];
      text = std::string(s.getOriginnode() ? s.getOriginnode() : "") + " " + schemaShapeOf(schema);
      while (s.fetch() == 0) text += "\n" + inputRowOf(schema);
      s.close(1);
    }
    s.endSession();
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["disks"],
            "CUST1 Node:452:128 Free_Space:496:4 Ratio:1000:8\nbeta|10|0.25\ngamma|20|1.5\nalpha|30|0.5");
  EXPECT_EQ(got["total"], "CUST1 Total:496:4\n60");
  EXPECT_EQ(sql("SELECT count(*) FROM Disk"), "3\n");
}
