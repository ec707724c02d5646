// The mail tasks' rules against scripted peers: the QAL configuration line, the data sources
// a POP3 message may name, which tasks a process sets up, a firing's exporter for each
// message, and firings that would overlap.
#include "server/mailtasks.h"

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "core/registry.h"
#include "engine/emailexporter.h"
#include "engine/zpaxparm.h"
#include "server/qalemailexporter.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/server/support/mailtasksupport.h"
#include "tests/support/capture.h"
#include "tests/support/exporterstub.h"

namespace {

// What each message's exporter was aimed at when its sample began.
struct Aimed {
  // Text fields are empty where the exporter gave a null pointer. The row count covers only the
  // rows processed after this entry's sample began.
  std::string object, originnode, dataSource;
  int rows = 0;
};

// A sample's start appends an entry and each row then counts on the newest one, so the entries
// stand in the order in which the samples began.
class AimRecordingExporter : public StubExporter {
 public:
  // The data source comes as a pointer because the owning sink learns its name only after this
  // exporter is built. Both pointees must outlive the exporter.
  AimRecordingExporter(QVExporterParameters* p, std::vector<Aimed>* out, const std::string* dataSource)
      : StubExporter(p), out_(out), dataSource_(dataSource) {}
  int beginSample() override {
    // A null name is turned into "" first, since building a std::string from a null pointer is
    // undefined.
    out_->push_back(
        {getObjectName() ? getObjectName() : "", getOriginnode() ? getOriginnode() : "", *dataSource_});
    return 0;
  }
  int processRow() override {
    // Needs an earlier beginSample(): back() on an empty vector is undefined.
    ++out_->back().rows;
    return 0;
  }

 private:
  std::vector<Aimed>* out_;
  const std::string* dataSource_;
};

// A warehouse sink that, like the warehouse exporter, keeps the first target it is given.
class AimRecordingSink : public POP3Sink {
 public:
  AimRecordingSink(QVExporterParameters* p, std::vector<Aimed>* out) : exporter_(p, out, &dataSource_) {}
  QVDataExporter* exporter() override { return &exporter_; }
  // Later data sources are ignored on purpose. A sink used for a second message would therefore
  // record the first message's data source, and the comparison in the test would fail.
  int specifyTarget(const char* dataSource, const char*, const char* object) override {
    if (dataSource_.empty()) dataSource_ = dataSource;
    return exporter_.specifyTarget(object, nullptr, nullptr);
  }

 private:
  // Declared before the exporter that holds its address, so it is still alive when that exporter
  // is destroyed.
  std::string dataSource_;
  AimRecordingExporter exporter_;
};

}  // namespace

// Each test reads the settings it sets: the global parameters are made afresh for it and
// the settings are restored after it.
class MailTasks : public ::testing::Test {
 protected:
  void SetUp() override { termGlobalParms(); }
  // Runs before the ScopedEnv members are destroyed, so no global parameters made from a test's
  // settings remain once the old environment is back.
  void TearDown() override { termGlobalParms(); }
  // Each variable starts out unset. The tests change these with plain setenv(), which only these
  // members undo, so a test that sets a further variable needs a ScopedEnv for it.
  ScopedEnv customer{"ZPA_QALCUSTOMERID", std::nullopt};
  ScopedEnv address{"ZPA_QALEMAILADDRESS", std::nullopt};
  ScopedEnv smtp{"ZPA_SMTPSERVER", std::nullopt};
  ScopedEnv smtpPort{"ZPA_SMTPPORT", std::nullopt};
  ScopedEnv pop3Port{"ZPA_POP3PORT", std::nullopt};
  ScopedEnv pop3User{"ZPA_POP3USERID", std::nullopt};
  ScopedEnv pop3Password{"ZPA_POP3PASSWORD", std::nullopt};
  ScopedEnv dataSources{"ZPA_POP3DATASOURCES", std::nullopt};
  ScopedEnv timeout{"ZPA_SOCKET_TIMEOUT", std::nullopt};
  // The settings of a firing against the scripted mailbox on `port`.
  void usePOP3Mailbox(int port) {
    setenv("ZPA_SMTPSERVER", "127.0.0.1", 1);
    setenv("ZPA_POP3PORT", std::to_string(port).c_str(), 1);
    setenv("ZPA_POP3USERID", "zpatest", 1);
    setenv("ZPA_POP3PASSWORD", "secret", 1);
    setenv("ZPA_SOCKET_TIMEOUT", "5", 1);
    setenv("ZPA_QALCUSTOMERID", "CUST1", 1);
    // Comes last, so that the parameters are made with all of the settings above in place.
    initGlobalParms(nullptr);
  }
};

// One firing, three messages for three tables: each message is exported by an exporter of
// its own, aimed at its own object, origin node and data source.
TEST_F(MailTasks, EachMessageOfAFiringHasAnExporterOfItsOwn) {
  // CUST2 has to be listed: without a list only the customer id, here CUST1, is an allowed data
  // source, and BETA's message names CUST2.
  setenv("ZPA_POP3DATASOURCES", "CUST1,CUST2", 1);
  Pop3Mailbox box;
  // The row counts 2, 1 and 3 differ, so rows credited to the wrong message show up. Each equals
  // the last number on its message's first line.
  box.messages = {
      exporterMessage("ALPHA N 3 14 2\nNODE 8 452 0 0 0\n", "CUST1",
                      mailRow("a1", 1, 1) + mailRow("a2", 2, 2)),
      exporterMessage("BETA N 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\n", "CUST2", mailRow("b1", 1, 1)),
      exporterMessage("GAMMA N 3 14 3\nCPU 2 500 0 0 12\n", "CUST1",
                      mailRow("g1", 1, 1) + mailRow("g2", 2, 2) + mailRow("g3", 3, 3))};
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  // The port is known only once the peer exists, so the settings follow it.
  usePOP3Mailbox(peer.port());
  std::vector<Aimed> aimed;
  ScopedPOP3SinkFactory sink(
      [&aimed](QVExporterParameters* p) { return std::make_unique<AimRecordingSink>(p, &aimed); });
  POP3ClientTask task;
  EXPECT_EQ(task.run(), 0);
  // Stops here on a wrong count, because the loop below indexes aimed by the expected entries.
  ASSERT_EQ(aimed.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, std::string, int>> want = {
      {"ALPHA", "CUST1", "CUST1", 2}, {"BETA", "CUST2", "CUST2", 1}, {"GAMMA", "CUST1", "CUST1", 3}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(aimed[i].object, std::get<0>(want[i]));
    EXPECT_EQ(aimed[i].originnode, std::get<1>(want[i]));
    EXPECT_EQ(aimed[i].dataSource, std::get<2>(want[i]));
    EXPECT_EQ(aimed[i].rows, std::get<3>(want[i]));
  }
  EXPECT_EQ(task.getMessagesExported(), 3);
  // The peer's handler works on the mailbox, so its messages are looked at only after the peer has
  // ended. Exported messages must be gone from it.
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_TRUE(box.messages.empty());
}

// The name is the first word after leading blanks, and the statement runs from the first capital
// SELECT after it to the end of the line. In the "daily" case the second SELECT, inside quotes,
// stays part of the statement. On an error both results are empty.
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
    // With no list the customer id alone is allowed, compared as a whole and by case.
    ScopedEnv none("ZPA_POP3DATASOURCES", std::nullopt);
    EXPECT_TRUE(pop3DataSourceAllowed("CUST1"));
    EXPECT_FALSE(pop3DataSourceAllowed("CUST2"));
    EXPECT_FALSE(pop3DataSourceAllowed(""));
    EXPECT_FALSE(pop3DataSourceAllowed("cust1"));
  }
  // The list replaces the customer id rather than adding to it, so CUST1 is now refused. Blanks
  // around a name do not count, and the change takes effect without another initGlobalParms().
  ScopedEnv list("ZPA_POP3DATASOURCES", std::string("WH1, WH2 ,CUST9"));
  for (const char* yes : {"WH1", "WH2", "CUST9"}) EXPECT_TRUE(pop3DataSourceAllowed(yes)) << yes;
  for (const char* no : {"CUST1", "WH", "WH1, WH2", ""}) EXPECT_FALSE(pop3DataSourceAllowed(no)) << no;
}

// Having nothing to set up is not an error: the init calls return 0 and leave the pointers null,
// and the term calls must accept that state.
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
  // The missing id must be reported even though the exporter has no parameters and every route
  // argument is null.
  EXPECT_EQ(ex.extractRouteParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            QVX_QALCustomerIdNotSet);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QAL Customer ID Not Set\n");
}

TEST_F(MailTasks, AFiringIsSkippedWhileThePreviousRuns) {
  Pop3Mailbox box;
  box.messages = {exporterMessage("WGROUP N 3 14 1\nNODE 8 452 0 0 0\n", "CUST1", mailRow("a", 1, 1))};
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  usePOP3Mailbox(peer.port());
  // The first promise tells the test that the firing is inside the factory; the second lets the
  // firing go on.
  std::promise<void> entered, release;
  // A shared_future can be copied into the factory's lambda, which a plain future cannot.
  std::shared_future<void> go = release.get_future().share();
  // The first firing blocks in its warehouse exporter's creation until released.
  std::optional<ScopedPOP3SinkFactory> sink;
  // This factory may run only once, as a second set_value() on the same promise would throw. It is
  // held in an optional so that it can be removed before the last firing.
  sink.emplace([&entered, go](QVExporterParameters*) -> std::unique_ptr<POP3Sink> {
    entered.set_value();
    // The limit matters when an assertion below fails early: the destructor of the async future
    // waits for this firing, and nothing would release it.
    go.wait_for(std::chrono::seconds(20));
    return nullptr;
  });
  POP3ClientTask task;
  // A deferred launch would not start the firing until its result was asked for, and the wait for
  // its entry would time out.
  auto first = std::async(std::launch::async, [&task] { return task.run(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  TraceCapture trace("0xFF");
  // A skipped firing returns 0, so only the trace line tells it from one that did its work.
  EXPECT_EQ(task.run(), 0);
  EXPECT_TRUE(trace.contains("POP3 Client firing skipped: the previous firing still runs"));
  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), QVX_NoMemory);
  EXPECT_EQ(box.messages.size(), 1u) << "the message whose export failed stays";
  sink.reset();
  // With no factory a firing that really starts fails, whereas a skipped one would return 0. The
  // error thus proves that the first firing cleared its running mark.
  ScopedPOP3SinkFactory none(nullptr);
  EXPECT_EQ(task.run(), QVX_InitializationFailed) << "a later firing runs again";
}

TEST_F(MailTasks, QALExporterMailsToTheQALAddressWithoutSubjectOrText) {
  setenv("ZPA_QALCUSTOMERID", "CUST7", 1);
  setenv("ZPA_QALEMAILADDRESS", "qal@localhost", 1);
  setenv("ZPA_SMTPSERVER", "127.0.0.1", 1);
  initGlobalParms(nullptr);
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  // Set after initGlobalParms() because the peer's port is not known earlier; the exporter must
  // still pick it up.
  setenv("ZPA_SMTPPORT", std::to_string(peer.port()).c_str(), 1);
  QVExporterParameters p;
  p.setOptions(QVOPT_QAL);  // as the RPC managers set it for a QAL request
  QVQALEMailExporter ex(&p);
  ASSERT_EQ(ex.initInstance(), 0);
  // With every route argument null, the server, sender and recipient can come only from the
  // settings.
  ASSERT_EQ(ex.extractRouteParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(ex.getSMTPServer(), "127.0.0.1");
  EXPECT_EQ(ex.getOriginator(), "CUST7");
  std::vector<std::string> rows = {mailRow("n", 5, 6)};
  RowSource src(&p, rows);
  ASSERT_EQ(ex.driveExport(&src, 2, nullptr), 0);
  ASSERT_TRUE(peer.awaitEnd());
  const std::string T = "\r\n", B = "------------D4E7174EE6B10BEA26B3111C";
  // Builds one expected attachment. With the name WGROUP and the extra "size=14" its type line
  // ends in name="WGROUP" size=14; an empty extra leaves no trailing blank.
  auto part = [&](const std::string& name, const std::string& extra, const std::string& bytes) {
    return T + "--" + B + T + "Content-type: application/octet-stream; name=\"" + name + "\"" +
           (extra.empty() ? "" : " " + extra) + T + "Content-transfer-encoding: base64" + T + T +
           base64Lines(bytes, T) + T + T;
  };
  EXPECT_EQ(peer.commands()[1], "MAIL FROM:<CUST7>");
  EXPECT_EQ(peer.commands()[2], "RCPT TO:<qal@localhost>");
  // The whole body is compared, so an added Subject header or any message text would fail. In the
  // schema, 14 is the sum of the column lengths 8, 4 and 2.
  EXPECT_EQ(
      peer.dataBody(),
      "From:CUST7" + T + "X-Qv-Exporter-Version: 100" + T + "MIME-Version: 1.0" + T +
          "Content-Type: multipart/mixed; boundary=\"" + B + "\"" + T + T +
          "This is a multi-part message in MIME format." + T + T + T + "--" + B + T +
          "Content-Type: text/plain; charset=us-ascii" + T + "Content-Transfer-Encoding: 7bit" + T + T +
          part("Schema", "", "WGROUP NULL 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n") +
          part("QALCust", "", "CUST7") + part("WGROUP", "size=14", rows[0]) + T + "--" + B + "--" + T + T);
}

// The QAL mailer's messages go to the configuration store's SMTPSERVER; ZPA_SMTPSERVER,
// which names the POP3 mailbox's server, is not what it uses.
TEST_F(MailTasks, TheQALMailerTakesItsServerFromTheConfigurationStore) {
  // A writable array, because mkdtemp() replaces the X's in place.
  char dir[] = "/tmp/zpaqalregXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ScopedEnv store("ZPA_REGISTRY_FILE", std::string(dir) + "/registry.conf");
  {
    Registry key(HKEY_LOCAL_MACHINE, QVEMailExporter::kEnvironmentKey, REGISTRY_CREATE, nullptr);
    ASSERT_EQ(key.setValue("SMTPSERVER", "127.0.0.1", 9), 0);
  }
  // Names under .invalid never resolve, so a mailer that used this setting could not deliver to
  // the peer.
  setenv("ZPA_SMTPSERVER", "no-such-host.invalid", 1);
  setenv("ZPA_QALCUSTOMERID", "CUST7", 1);
  setenv("ZPA_QALEMAILADDRESS", "qal@localhost", 1);
  initGlobalParms(nullptr);
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  setenv("ZPA_SMTPPORT", std::to_string(peer.port()).c_str(), 1);
  const std::string config = std::string(dir) + "/zpaqal.cfg";
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the task reads it.
  std::ofstream(config) << "WGROUP SELECT * FROM WGROUP\n";
  class Rows : public QALSource {
   public:
    explicit Rows(QVExporterParameters* p) : source_(p, {mailRow("n", 1, 1)}) {}
    QVDataSource* source() override { return &source_; }
    // Accepts any statement without running it; the row always comes from the canned source.
    int specifySQL(const char*, const char*) override { return 0; }

   private:
    RowSource source_;
  };
  ScopedQALSourceFactory rows([](QVExporterParameters* p) { return std::make_unique<Rows>(p); });
  QALEMailerTask task;
  EXPECT_EQ(task.processRequests(config.c_str()), 0);
  ASSERT_TRUE(peer.awaitEnd());
  ASSERT_GE(peer.commands().size(), 3u);
  EXPECT_EQ(peer.commands()[2], "RCPT TO:<qal@localhost>");
  std::system((std::string("rm -rf ") + dir).c_str());
}
