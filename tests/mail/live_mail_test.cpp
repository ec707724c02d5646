// The mail road against the real Postfix and Dovecot: exporter e-mails delivered through
// Postfix and read back through Dovecot byte for byte, the MAIL command of the launcher
// on a history file, refusals by the real servers, and the mailbox as independent clients
// (swaks, Python's poplib) see it.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/emailexporter.h"
#include "engine/pop3source.h"
#include "engine/sendmail.h"
#include "engine/zpaxparm.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/launcher/run_process.h"
#include "tests/mail/mailfixture.h"
#include "tests/support/capture.h"
#include "tools/histfixture/histfixture.h"

namespace {

class LiveMail : public LiveMailTest {
 protected:
  void SetUp() override {
    LiveMailTest::SetUp();
    initGlobalParms(nullptr);
  }
  // Sends `rows` as one QAL exporter e-mail through Postfix.
  void sendQAL(const std::vector<std::string>& rows, const char* text = "") {
    std::string error;
    ASSERT_EQ(sendQALMail(rows, text, "ORIGIN1", &error), 0) << error;
  }
  static std::string lastError(QVExporterBase& o) {
    const char* m = nullptr;
    o.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &m);
    return m ? m : "";
  }
  std::unique_ptr<QVPOP3Source> pop3(QVExporterParameters* p) {
    auto s = std::make_unique<QVPOP3Source>(p);
    EXPECT_EQ(s->initInstance(), 0);
    return s;
  }
  static std::vector<std::string> fetchAll(QVPOP3Source& s, int rowLength) {
    std::vector<std::string> rows;
    while (s.fetch() == 0) rows.emplace_back(s.getColumnSchema()->getFirstColumn()->getInData(), rowLength);
    return rows;
  }
};

}  // namespace

TEST_F(LiveMail, RoundTripThroughPostfixAndDovecotKeepsEveryByte) {
  // More rows than a 16-bit count holds; values that make every byte value appear.
  std::vector<std::string> rows;
  for (int i = 0; i < 40000; ++i) {
    std::string node = std::string(1, static_cast<char>(i % 256)) + "." + std::to_string(i);
    rows.push_back(mailRow(node, i * 7919 - 123456, static_cast<int16_t>(i - 20000)));
  }
  sendQAL(rows, "first line\n.\nlast line");
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  std::string stored = servers.messages(servers.user())[0];
  EXPECT_NE(stored.find("\nfirst line\n.\nlast line\n"), std::string::npos) << "the lone dot arrived as text";

  // An ordinary message beside it stays in the mailbox.
  ASSERT_TRUE(servers.swaksSend(servers.address(), "not an exporter mail", "hello"));
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));

  QVExporterParameters p;
  auto s = pop3(&p);
  ASSERT_EQ(s->startSession(nullptr, 2), 0) << lastError(*s);
  EXPECT_EQ(s->getMessageCount(), 2);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), 0) << lastError(*s);
  EXPECT_EQ(s->getSchemaText(),
            "WGROUP ORIGIN1 3 14 40000\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n");
  EXPECT_EQ(s->getCustomerText(), "CUST1");
  EXPECT_EQ(s->getRowCount(), 40000);
  std::vector<std::string> got = fetchAll(*s, kMailRowLength);
  ASSERT_EQ(got.size(), rows.size());
  EXPECT_TRUE(got == rows) << "every row byte-identical";
  EXPECT_EQ(s->close(0), 0);
  EXPECT_EQ(s->open(&schema), QVX_EndOfData);
  EXPECT_EQ(s->endSession(), 0);
  std::string view = servers.poplibView();
  EXPECT_EQ(view, "1\nSubject: not an exporter mail\n") << "only the exporter message was deleted";
}

// Dovecot deletes a message only when the session ends with QUIT. Each committed message
// ends its session at once, so its deletion stands even when the session after it breaks
// off: only the message in flight is offered again.
TEST_F(LiveMail, ACommittedMessageStaysDeletedWhenTheNextSessionBreaks) {
  sendQAL({mailRow("a", 1, 1)});
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  sendQAL({mailRow("b", 2, 2)});
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));
  QVExporterParameters p;
  std::vector<std::string> first;
  {
    auto s = pop3(&p);
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    ASSERT_EQ(s->open(&schema), 0) << lastError(*s);
    first = fetchAll(*s, kMailRowLength);
    EXPECT_EQ(s->close(0), 0) << lastError(*s);
    ASSERT_EQ(s->open(&schema), 0) << lastError(*s);
    EXPECT_EQ(fetchAll(*s, kMailRowLength).size(), 1u);
    s->dropConnection();  // the session breaks before the second message is committed
  }
  EXPECT_EQ(servers.poplibView().substr(0, 2), "1\n") << "the committed message is gone, the other stays";
  auto again = pop3(&p);
  ASSERT_EQ(again->startSession(nullptr, 2), 0);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(again->open(&schema), 0) << "the message in flight is offered again";
  std::vector<std::string> second = fetchAll(*again, kMailRowLength);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first) << "and only that one";
  EXPECT_EQ(again->close(0), 0);
  EXPECT_EQ(again->endSession(), 0);
  EXPECT_EQ(servers.poplibView(), "0\n");
}

TEST_F(LiveMail, RealServersRefuse) {
  // Postfix refuses an unknown mailbox at RCPT: nothing more is sent.
  QVExporterParameters p;
  QVEMailExporter ex(&p);
  ASSERT_EQ(ex.initInstance(), 0);
  const char* to[] = {"nobody-here@localhost"};
  ASSERT_EQ(ex.specifyTarget("127.0.0.1", to, 1, "exporter@localhost", "s", "t", 0, nullptr, nullptr, 0), 0);
  RowSource src(&p, {mailRow("a", 1, 1)});
  EXPECT_EQ(ex.driveExport(&src, 2, nullptr), QVX_SocketIOError);
  EXPECT_EQ(lastError(ex).rfind("550 5.1.1 <nobody-here@localhost>: Recipient address rejected", 0), 0u)
      << lastError(ex);

  // Dovecot refuses a wrong password; the password is in no trace.
  TraceCapture trace("0xFF");
  auto s = pop3(&p);
  ASSERT_EQ(s->specifyConnectionParameters(nullptr, nullptr, "Not-The-Pass-123", nullptr), 0);
  EXPECT_EQ(s->startSession(nullptr, 2), QVX_SocketIOError);
  EXPECT_EQ(lastError(*s), "-ERR [AUTH] Authentication failed.");
  EXPECT_FALSE(trace.containsSubstring("Not-The-Pass-123"));
  EXPECT_FALSE(trace.containsSubstring(servers.password()));
}

TEST_F(LiveMail, MailCommandDeliversAHistoryFile) {
  std::string dir;
  FixtureResult fixture;
  ASSERT_TRUE(writeHistoryFixture(&dir, &fixture));
  std::vector<FixtureRow> sound;
  for (const auto& r : fixture.rows)
    if (!r.corrupt) sound.push_back(r);

  const std::string program = binaryDir() + "/bin/zpaxprto";
  EnvChanges env = {{"QVUKA_HIST_DIR", dir},
                    {"ATTRLIB", dir + "/attr"},
                    {"ZPA_SMTPPORT", std::to_string(servers.smtpPort())},
                    {"ZPA_SOCKET_TIMEOUT", "20"},
                    {"ZPA_REGISTRY_FILE", "/nonexistent/registry.conf"},
                    {"TZ", "UTC"}};
  ProcessResult r = runProcess(
      program,
      {"MAIL", "SMTPServer=127.0.0.1", "To=" + servers.address(), "From=agent@localhost",
       "Subject=History of WTABLE", "Message=Rows attached.", "Histfile=WTABLE", "RemotePackage=Y"},
      env);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Connection established with SMTP Server \"127.0.0.1\""), std::string::npos) << r.out;
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  std::string m = servers.messages(servers.user())[0];
  // The lines we write, as Postfix stored them (line feeds).
  for (const std::string& line :
       {std::string("\nFrom:agent@localhost\n"), std::string("\nX-Qv-Exporter-Version: 100\n"),
        std::string("\nMIME-Version: 1.0\n"), "\nTo: " + servers.address() + "\n",
        std::string("\nSubject: History of WTABLE\n"),
        std::string("\nContent-Type: multipart/mixed; boundary=\"------------D4E7174EE6B10BEA26B3111C\"\n"),
        std::string(
            "\n\nThis is a multi-part message in MIME format.\n\n\n--------------D4E7174EE6B10BEA26B3111C\n"
            "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n"
            "Rows attached.\n\n\n--------------D4E7174EE6B10BEA26B3111C\n"
            "Content-type: application/octet-stream; name=\"Schema\"\n"
            "Content-transfer-encoding: base64\n\n"),
        std::string("\n--------------D4E7174EE6B10BEA26B3111C--\n")})
    EXPECT_NE(m.find(line), std::string::npos) << line;
  EXPECT_EQ(m.find("QALCust"), std::string::npos) << "no QAL option on the command line";

  // The schema names each exported column; the data part holds every sound row, each
  // column's bytes as the history file holds them.
  auto partBody = [&m](const std::string& name) {
    size_t at = m.find("name=\"" + name + "\"");
    if (at == std::string::npos) return std::string();
    size_t start = m.find("\n\n", at) + 2;
    return base64Decode(m.substr(start, m.find("\n--", start) - start));
  };
  std::string schema = partBody("Schema");
  std::string data = partBody("WGROUP");
  ASSERT_FALSE(schema.empty()) << m;
  std::istringstream lines(schema);
  std::string object, node;
  int colCnt = 0, rowLen = 0, rowCount = 0;
  lines >> object >> node >> colCnt >> rowLen >> rowCount;
  EXPECT_EQ(object, "WGROUP");
  EXPECT_EQ(rowCount, static_cast<int>(sound.size()));
  ASSERT_EQ(data.size(), sound.size() * static_cast<size_t>(rowLen));
  EXPECT_NE(m.find("name=\"WGROUP\" size=" + std::to_string(data.size()) + "\n"), std::string::npos);
  const std::map<std::string, int> inputOffset = {{"WRITETIME", 0}, {"SAMPLES", 16},  {"Node", 20},
                                                  {"Note", 52},     {"CPU_Busy", 84}, {"Bytes_Sent", 86},
                                                  {"Flags", 90}};
  std::string property;
  int len, type, scale, prec, offset, columns = 0;
  while (lines >> property >> len >> type >> scale >> prec >> offset) {
    SCOPED_TRACE(property);
    ASSERT_TRUE(inputOffset.count(property));
    ++columns;
    for (size_t i = 0; i < sound.size(); ++i)
      ASSERT_EQ(data.substr(i * rowLen + offset, len), sound[i].bytes.substr(inputOffset.at(property), len))
          << i;
  }
  EXPECT_GE(columns, 5);
  // Progress saved: the next export starts after the last sound row.
  std::string why;
  EXPECT_TRUE(verifyConfigImage(readFile(dir + "/zpaexp.cfg"), "WGROUP", sound.back().samples,
                                sound.back().stamp, &why))
      << why;
  shell("rm -rf " + shellQuoted(dir));
}

TEST_F(LiveMail, AgentMailCarriesItsAttachment) {
  std::string attachment;
  for (int i = 0; i < 3000; ++i) attachment += static_cast<char>(i * 37 % 256);
  std::string error;
  ASSERT_EQ(sendAgentMail("127.0.0.1", servers.address().c_str(), "agent@localhost", "Situation report",
                          "Status attached.\n.\nEnd.", "report.bin", attachment.data(),
                          static_cast<int32_t>(attachment.size()), &error),
            0)
      << error;
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  std::string m = servers.messages(servers.user())[0];
  EXPECT_NE(m.find("\nSubject: Situation report\n"), std::string::npos);
  EXPECT_NE(m.find("\nStatus attached.\n.\nEnd.\n"), std::string::npos);
  size_t at = m.find("name=\"report.bin\"\n");
  ASSERT_NE(at, std::string::npos) << m;
  size_t start = m.find("\n\n", at) + 2;
  EXPECT_EQ(base64Decode(m.substr(start, m.find("\n--", start) - start)), attachment);

  // A subject that would add a header is refused before anything is sent.
  EXPECT_EQ(sendAgentMail("127.0.0.1", servers.address().c_str(), "agent@localhost",
                          "x\r\nBcc: other@localhost", "t", nullptr, nullptr, 0, &error),
            QVX_InvalidParameter);
  EXPECT_NE(error.find("line break"), std::string::npos) << error;
}
