// The POP3 source against a scripted mailbox: login, counting, the search for exporter
// messages, "-ERR" where a listing was expected, and the checks a message passes before
// any row leaves it.
#include "engine/pop3source.h"

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/support/capture.h"

namespace {

const std::string kSchema = "WGROUP NODE1 3 14 2\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n";

class Pop3Test : public ::testing::Test {
 protected:
  void SetUp() override { initGlobalParms(nullptr); }
  std::unique_ptr<QVPOP3Source> source(int port, const char* password = "secret") {
    setenv("ZPA_POP3PORT", std::to_string(port).c_str(), 1);
    auto s = std::make_unique<QVPOP3Source>(&parms);
    EXPECT_EQ(s->initInstance(), 0);
    s->setTimeout(5);
    EXPECT_EQ(s->specifyConnectionParameters("127.0.0.1", "zpatest", password, nullptr), 0);
    return s;
  }
  static std::string lastMessage(QVExporterBase& o) {
    const char* m = nullptr;
    o.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &m);
    return m ? m : "";
  }
  QVExporterParameters parms;
};

std::vector<std::string> fetchAll(QVPOP3Source& s) {
  std::vector<std::string> rows;
  while (s.fetch() == 0) {
    char* buffer = nullptr;
    // The rows arrive in the fetch buffer bound to the schema's first column.
    buffer = s.getColumnSchema()->getFirstColumn()->getInData();
    rows.emplace_back(buffer, kMailRowLength);
  }
  return rows;
}

}  // namespace

TEST_F(Pop3Test, ExporterMessagesAreReadAndDeletedOthersStay) {
  std::vector<std::string> rows1 = {mailRow("a", 1, 1), mailRow(".dot", 2, 2)};
  std::vector<std::string> rows3 = {mailRow("c", 3, 3)};
  Pop3Mailbox box;
  box.messages = {
      exporterMessage(kSchema, "CUST1", rows1[0] + rows1[1]),
      "From: someone\r\nSubject: hello\r\n\r\n.leading dot\r\nbody\r\n",
      exporterMessage("WGROUP NODE1 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n", "CUST1",
                      rows3[0], std::string(5000, 'X') + ": long header\r\n")};
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler());
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  EXPECT_EQ(s->getMessageCount(), 3);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), 0);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(s->getMessageNumber(), 1);
  EXPECT_STREQ(s->getObjectName(), "WGROUP");
  EXPECT_STREQ(s->getOriginnode(), "CUST1");
  EXPECT_EQ(schema->getPropertyCount(), 3);
  EXPECT_EQ(fetchAll(*s), rows1);
  EXPECT_EQ(s->close(0), 0);
  ASSERT_EQ(s->open(&schema), 0);
  EXPECT_EQ(s->getMessageNumber(), 3) << "message 2 is no exporter message; a long header does not hide one";
  EXPECT_EQ(fetchAll(*s), rows3);
  EXPECT_EQ(s->close(0), 0);
  EXPECT_EQ(s->open(&schema), QVX_EndOfData);
  EXPECT_EQ(s->endSession(), 0);
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(box.deleted, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(box.quitApplied);
}

TEST_F(Pop3Test, ListingCounts) {
  Pop3Mailbox box;
  for (int i = 0; i < 400; ++i) box.messages.push_back("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler());
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  EXPECT_EQ(s->getMessageCount(), 400);
  Pop3Mailbox empty;
  ScriptedPeer peer2(PeerReply::text("+OK ready\r\n"), empty.handler());
  auto s2 = source(peer2.port());
  ASSERT_EQ(s2->startSession(nullptr, 2), 0);
  EXPECT_EQ(s2->getMessageCount(), 0);
}

TEST_F(Pop3Test, ErrWhereAListingWasExpectedEndsWithAStatus) {
  struct Case {
    const char* name;
    bool failTop;
    bool failRetr;
    std::string reply;
  };
  const Case cases[] = {{"TOP", true, false, "-ERR TOP refused"}, {"RETR", false, true, "-ERR RETR refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Mailbox box;
    box.messages = {exporterMessage(kSchema, "CUST1", mailRow("a", 1, 1) + mailRow("b", 2, 2))};
    box.failTop = c.failTop;
    box.failRetr = c.failRetr;
    ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler());
    auto s = source(peer.port());
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s->open(&schema), QVX_SocketIOError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "no wait for a marker";
    EXPECT_EQ(lastMessage(*s), c.reply);
    // The message is passed over; the search goes on after it.
    EXPECT_EQ(s->open(&schema), QVX_EndOfData);
    EXPECT_EQ(box.deleted, std::vector<bool>{false});
  }
}

TEST_F(Pop3Test, WrongPasswordFailsWithTheServersReplyAndNoSecretAnywhere) {
  TraceCapture trace("0xFF");
  Pop3Mailbox box;
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler());
  auto s = source(peer.port(), "Wr0ngPassw0rd");
  EXPECT_EQ(s->startSession(nullptr, 2), QVX_SocketIOError);
  EXPECT_EQ(lastMessage(*s), "-ERR [AUTH] Authentication failed.");
  EXPECT_FALSE(trace.containsSubstring("Wr0ngPassw0rd"));
  bool dumped = false;
  for (const auto& l : trace.lines())
    dumped =
        dumped || l.find("USER zpatest") != std::string::npos || l.find("55 53 45 52") != std::string::npos;
  EXPECT_TRUE(dumped) << "the other commands are traced (so the check above means something)";
}

TEST_F(Pop3Test, MessagesThatDoNotHoldTogetherStayInTheMailbox) {
  const std::string two = mailRow("a", 1, 1) + mailRow("b", 2, 2);
  struct Case {
    const char* name;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"no boundary", "X-Qv-Exporter-Version: 100\r\n\r\nnothing\r\n", QVX_MessageParseError},
      {"no QALCust part", exporterMessage(kSchema, "", two), QVX_MessageParseError},
      {"unreadable header", exporterMessage("WGROUP NODE1 three 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError},
      {"unreadable column line",
       exporterMessage("WGROUP N 3 14 2\nNODE 8 452 0 0\nVALUE 4 496 0 0 8\n", "C", two),
       QVX_SchemaFormatError},
      {"fewer rows announced than sent", exporterMessage("WGROUP N 3 14 1\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError},
      {"count beyond 16 bits read whole",
       exporterMessage("WGROUP N 3 14 65537\nNODE 8 452 0 0 0\n", "C", two), 0},
      {"column outside the row", exporterMessage("WGROUP N 3 14 2\nNODE 8 452 0 0 10\n", "C", two),
       QVX_SchemaFormatError},
      {"zero row length", exporterMessage("WGROUP N 3 0 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError},
      {"quoted object name", exporterMessage("W\"G N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError},
      {"object name too long",
       exporterMessage(std::string(66, 'W') + " N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError},
      {"property with a control byte",
       exporterMessage("WGROUP N 3 14 2\nNO\x01"
                       "DE 8 452 0 0 0\n",
                       "C", two),
       QVX_SchemaFormatError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Mailbox box;
    box.messages = {c.message};
    ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler());
    auto s = source(peer.port());
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    EXPECT_EQ(s->open(&schema), c.status);
    if (c.status == 0) {
      EXPECT_EQ(s->getRowCount(), 65537);
      EXPECT_EQ(fetchAll(*s).size(), 2u) << "the rows the data hold";
      EXPECT_EQ(s->close(QVX_ODBCError), 0) << "a failed export keeps the message";
    }
    EXPECT_EQ(s->endSession(), 0);
    ASSERT_TRUE(peer.awaitEnd());
    EXPECT_EQ(box.deleted, std::vector<bool>{false});
  }
}
