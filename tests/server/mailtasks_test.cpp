// The mail tasks' rules that need no server: the QAL configuration line, the data sources a
// POP3 message may name, which tasks a process sets up, and firings that would overlap.
#include "server/mailtasks.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "engine/zpaxparm.h"
#include "server/qalemailexporter.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/support/capture.h"

// Each test reads the settings it sets: the global parameters are made afresh for it and
// the settings are restored after it.
class MailTasks : public ::testing::Test {
 protected:
  void SetUp() override { termGlobalParms(); }
  void TearDown() override { termGlobalParms(); }
  ScopedEnv customer{"ZPA_QALCUSTOMERID", std::nullopt};
  ScopedEnv address{"ZPA_QALEMAILADDRESS", std::nullopt};
  ScopedEnv smtp{"ZPA_SMTPSERVER", std::nullopt};
  ScopedEnv smtpPort{"ZPA_SMTPPORT", std::nullopt};
};

TEST_F(MailTasks, QALConfigurationLines) {
  struct Case {
    const char* line;
    int status;
    const char* name;
    const char* select;
  };
  const Case cases[] = {
      {"WTABLE SELECT * FROM WTABLE", 0, "WTABLE", "SELECT * FROM WTABLE"},
      {"  daily\tSELECT a, b FROM t WHERE x = 'SELECT'", 0, "daily", "SELECT a, b FROM t WHERE x = 'SELECT'"},
      {"cpu SELECT CPU FROM T", 0, "cpu", "SELECT CPU FROM T"},
      {"WTABLE", QVX_QALConfigLineError, "", ""},
      {"", QVX_QALConfigLineError, "", ""},
      {"   ", QVX_QALConfigLineError, "", ""},
      {"SELECT * FROM T", QVX_QALConfigLineError, "", ""},       // no name before the statement
      {"name select * from t", QVX_QALConfigLineError, "", ""},  // "SELECT" as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name, select;
    EXPECT_EQ(parseQALRequest(c.line, &name, &select), c.status);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(select, c.select);
  }
}

TEST_F(MailTasks, DataSourcesAPOP3MessageMayName) {
  setenv("ZPA_QALCUSTOMERID", "CUST1", 1);
  initGlobalParms(nullptr);
  {
    ScopedEnv none("ZPA_POP3DATASOURCES", std::nullopt);
    EXPECT_TRUE(pop3DataSourceAllowed("CUST1"));
    EXPECT_FALSE(pop3DataSourceAllowed("CUST2"));
    EXPECT_FALSE(pop3DataSourceAllowed(""));
    EXPECT_FALSE(pop3DataSourceAllowed("cust1"));
  }
  ScopedEnv list("ZPA_POP3DATASOURCES", std::string("WH1, WH2 ,CUST9"));
  for (const char* yes : {"WH1", "WH2", "CUST9"}) EXPECT_TRUE(pop3DataSourceAllowed(yes)) << yes;
  for (const char* no : {"CUST1", "WH", "WH1, WH2", ""}) EXPECT_FALSE(pop3DataSourceAllowed(no)) << no;
}

TEST_F(MailTasks, WithoutCustomerIdNoQALTaskAndOutsidePOP3ModeNoPOP3Task) {
  unsetenv("ZPA_QALCUSTOMERID");
  initGlobalParms("zpaxprto");
  EXPECT_EQ(initQALEMailerTask(), 0);
  EXPECT_EQ(TheQALEMailerTask, nullptr);
  EXPECT_EQ(TheQALColumnList, nullptr);
  EXPECT_EQ(initPOP3ClientTask(), 0);
  EXPECT_EQ(ThePOP3ClientTask, nullptr);
  EXPECT_EQ(termQALEMailerTask(), 0);
  EXPECT_EQ(termPOP3ClientTask(), 0);
}

TEST_F(MailTasks, QALExporterNeedsACustomerId) {
  unsetenv("ZPA_QALCUSTOMERID");
  initGlobalParms(nullptr);
  QVQALEMailExporter ex(nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ex.extractRouteParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            QVX_QALCustomerIdNotSet);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QAL Customer ID Not Set\n");
}

TEST_F(MailTasks, AFiringIsSkippedWhileThePreviousRuns) {
  initGlobalParms(nullptr);
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // The first firing blocks in its warehouse exporter's creation until released.
  setPOP3SinkFactory([&entered, go](QVExporterParameters*) -> std::unique_ptr<POP3Sink> {
    entered.set_value();
    go.wait_for(std::chrono::seconds(20));
    return nullptr;
  });
  POP3ClientTask task;
  auto first = std::async(std::launch::async, [&task] { return task.run(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  TraceCapture trace("0xFF");
  EXPECT_EQ(task.run(), 0);
  EXPECT_TRUE(trace.contains("POP3 Client firing skipped: the previous firing still runs"));
  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), QVX_NoMemory);
  setPOP3SinkFactory(nullptr);
  EXPECT_EQ(task.run(), QVX_InitializationFailed) << "a later firing runs again";
}

TEST_F(MailTasks, QALExporterMailsToTheQALAddressWithoutSubjectOrText) {
  setenv("ZPA_QALCUSTOMERID", "CUST7", 1);
  setenv("ZPA_QALEMAILADDRESS", "qal@localhost", 1);
  setenv("ZPA_SMTPSERVER", "127.0.0.1", 1);
  initGlobalParms(nullptr);
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  setenv("ZPA_SMTPPORT", std::to_string(peer.port()).c_str(), 1);
  QVExporterParameters p;
  p.setOptions(QVOPT_QAL);  // as the RPC managers set it for a QAL request
  QVQALEMailExporter ex(&p);
  ASSERT_EQ(ex.initInstance(), 0);
  ASSERT_EQ(ex.extractRouteParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(ex.getSMTPServer(), "127.0.0.1");
  EXPECT_EQ(ex.getOriginator(), "CUST7");
  std::vector<std::string> rows = {mailRow("n", 5, 6)};
  RowSource src(&p, rows);
  ASSERT_EQ(ex.driveExport(&src, 2, nullptr), 0);
  ASSERT_TRUE(peer.awaitEnd());
  const std::string T = "\r\n", B = "------------D4E7174EE6B10BEA26B3111C";
  auto part = [&](const std::string& name, const std::string& extra, const std::string& bytes) {
    return T + "--" + B + T + "Content-type: application/octet-stream; name=\"" + name + "\"" +
           (extra.empty() ? "" : " " + extra) + T + "Content-transfer-encoding: base64" + T + T +
           base64Lines(bytes, T) + T + T;
  };
  EXPECT_EQ(peer.commands()[1], "MAIL FROM:<CUST7>");
  EXPECT_EQ(peer.commands()[2], "RCPT TO:<qal@localhost>");
  EXPECT_EQ(
      peer.dataBody(),
      "From:CUST7" + T + "X-Qv-Exporter-Version: 100" + T + "MIME-Version: 1.0" + T +
          "Content-Type: multipart/mixed; boundary=\"" + B + "\"" + T + T +
          "This is a multi-part message in MIME format." + T + T + T + "--" + B + T +
          "Content-Type: text/plain; charset=us-ascii" + T + "Content-Transfer-Encoding: 7bit" + T + T +
          part("Schema", "", "WGROUP NULL 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n") +
          part("QALCust", "", "CUST7") + part("WGROUP", "size=14", rows[0]) + T + "--" + B + "--" + T + T);
}
