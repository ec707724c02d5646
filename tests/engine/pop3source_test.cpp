// The POP3 source against a scripted mailbox: login, counting, the search for exporter
// messages, the session each committed message ends, "-ERR" where a listing was expected,
// replies too long to read, and the checks a message passes before any row leaves it.
#include "engine/pop3source.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/support/capture.h"

namespace {

// The first line gives the object, the node, the number of properties, the row length and the
// number of rows. A column line starts with name, length and type and ends with the offset: NODE
// takes bytes 0 to 7, VALUE 8 to 11 and CPU 12 and 13, which fills the 14-byte row.
const std::string kSchema = "WGROUP NODE1 3 14 2\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n";

// The source is given the address of parms. As a member of the fixture it outlives the sources,
// which are locals of the test bodies.
class Pop3Test : public ::testing::Test {
 protected:
  void SetUp() override { initGlobalParms(nullptr); }
  // Returns a source that is set up but not connected; startSession does that. The connection
  // parameters carry no port, so the peer's port goes through the environment variable, set before
  // the source is built.
  std::unique_ptr<QVPOP3Source> source(int port, const char* password = "secret") {
    setenv("ZPA_POP3PORT", std::to_string(port).c_str(), 1);
    auto s = std::make_unique<QVPOP3Source>(&parms);
    EXPECT_EQ(s->initInstance(), 0);
    // Five seconds. The tests that measure time use limits below this, so a wait for the socket to
    // time out makes them fail.
    s->setTimeout(5);
    EXPECT_EQ(s->specifyConnectionParameters("127.0.0.1", "zpatest", password, nullptr), 0);
    return s;
  }
  // Asks for the message alone and passes null for the other outputs. A missing message becomes an
  // empty string, so it can be compared directly.
  static std::string lastMessage(QVExporterBase& o) {
    const char* m = nullptr;
    o.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &m);
    return m ? m : "";
  }
  QVExporterParameters parms;
};

// Reads until fetch returns anything but 0. An error ends the loop just like the end of the data,
// so callers compare the rows or their number to notice a short read.
std::vector<std::string> fetchAll(QVPOP3Source& s) {
  std::vector<std::string> rows;
  while (s.fetch() == 0) {
    char* buffer = nullptr;
    // The rows arrive in the fetch buffer bound to the schema's first column.
    buffer = s.getColumnSchema()->getFirstColumn()->getInData();
    // The explicit length keeps NUL bytes inside a row, and copying is needed because the next
    // fetch uses the buffer again.
    rows.emplace_back(buffer, kMailRowLength);
  }
  return rows;
}

}  // namespace

// Runs the whole cycle twice: open finds the next exporter message, fetch hands out its rows, and
// close(0) commits it, which deletes the message and ends the session. The ordinary message
// between the two must be passed over and left alone.
TEST_F(Pop3Test, ExporterMessagesAreReadAndDeletedOthersStay) {
  std::vector<std::string> rows1 = {mailRow("a", 1, 1), mailRow(".dot", 2, 2)};
  std::vector<std::string> rows3 = {mailRow("c", 3, 3)};
  const std::string other = "From: someone\r\nSubject: hello\r\n\r\n.leading dot\r\nbody\r\n";
  Pop3Mailbox box;
  box.messages = {
      exporterMessage(kSchema, "CUST1", rows1[0] + rows1[1]), other,
      exporterMessage("WGROUP NODE1 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n", "CUST1",
                      rows3[0], std::string(5000, 'X') + ": long header\r\n")};
  // The peer accepts several connections, one after the other, because each commit makes the
  // source log in again.
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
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
  EXPECT_EQ(box.messages.size(), 2u) << "the deletion took effect when the message was committed";
  ASSERT_EQ(s->open(&schema), 0);
  // The next session numbers the mailbox anew: the message that was 3 is now 2.
  EXPECT_EQ(s->getMessageNumber(), 2) << "the other message is no exporter message; a long header does not "
                                         "hide one";
  EXPECT_EQ(fetchAll(*s), rows3);
  EXPECT_EQ(s->close(0), 0);
  // The remaining message is not an exporter message, so the search runs to the end of the
  // mailbox.
  EXPECT_EQ(s->open(&schema), QVX_EndOfData);
  EXPECT_EQ(s->endSession(), 0);
  // The mailbox is changed by the peer's handler, so its final state is compared after the peer
  // has finished.
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(box.messages, std::vector<std::string>{other});
  EXPECT_EQ(box.removed.size(), 2u);
  EXPECT_EQ(box.sessions, 3) << "one session per committed message, and one that finds nothing more";
}

// A session that breaks after a committed message brings none back: each committed
// message ended its own session, so only the message in flight is offered again.
TEST_F(Pop3Test, ABrokenSessionBringsBackOnlyTheMessageInFlight) {
  Pop3Mailbox box;
  for (int i = 0; i < 4; ++i)
    box.messages.push_back(exporterMessage("WGROUP NODE1 3 14 1\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\n",
                                           "CUST1", mailRow("m" + std::to_string(i), i, 0)));
  // A copy of the full mailbox, since box.messages shrinks with each commit and the checks at the
  // end need the originals.
  const std::vector<std::string> all = box.messages;
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  ColumnSchema* schema = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s->open(&schema), 0) << i;
    EXPECT_EQ(fetchAll(*s), std::vector<std::string>{mailRow("m" + std::to_string(i), i, 0)});
    ASSERT_EQ(s->close(0), 0) << i;
  }
  // The fourth message is opened but never closed, so nothing has committed it when the connection
  // drops.
  ASSERT_EQ(s->open(&schema), 0);
  s->dropConnection();  // the connection breaks in the fourth message
  s.reset();
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(box.messages, std::vector<std::string>{all[3]}) << "the three committed messages stay deleted";
  // The removed messages are compared in order: the commits took effect one at a time, from the
  // front of the mailbox.
  EXPECT_EQ(box.removed, std::vector<std::string>(all.begin(), all.begin() + 3));
}

// Counts a full and an empty mailbox. The second source gets its own peer, and the port variable
// is set anew while the first session is still open, without disturbing it.
TEST_F(Pop3Test, TheServerCountsTheMailbox) {
  Pop3Mailbox box;
  for (int i = 0; i < 400; ++i) box.messages.push_back("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  EXPECT_EQ(s->getMessageCount(), 400);
  Pop3Mailbox empty;
  ScriptedPeer peer2(PeerReply::text("+OK ready\r\n"), empty.handler(), false, Pop3Mailbox::kSessions);
  auto s2 = source(peer2.port());
  ASSERT_EQ(s2->startSession(nullptr, 2), 0);
  EXPECT_EQ(s2->getMessageCount(), 0);
}

// The search reads a message's header with TOP before the message is fetched with RETR, so the two
// cases fail at different steps of open. In both, the server's reply becomes the recorded error.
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
    ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
    auto s = source(peer.port());
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    // Measured around open alone. The limit of 4 seconds lies below the source's 5, so waiting for
    // an end marker that never comes after "-ERR" would be noticed.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s->open(&schema), QVX_SocketIOError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "no wait for a marker";
    EXPECT_EQ(lastMessage(*s), c.reply);
    // The message is passed over; the search goes on after it.
    EXPECT_EQ(s->open(&schema), QVX_EndOfData);
    EXPECT_EQ(box.messages.size(), 1u) << "the message stays";
  }
}

TEST_F(Pop3Test, WrongPasswordFailsWithTheServersReplyAndNoSecretAnywhere) {
  // Starts before the source exists, so the login and its password fall inside the capture.
  TraceCapture trace("0xFF");
  Pop3Mailbox box;
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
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

// Each case has one message in a mailbox of its own. A refused one must be reported with its
// number and the reason, give no rows and stay where it is.
TEST_F(Pop3Test, MessagesThatDoNotHoldTogetherStayInTheMailbox) {
  // Two rows of 14 bytes, 28 in all: the figure the size messages below quote, or 31 with three
  // stray bytes added.
  const std::string two = mailRow("a", 1, 1) + mailRow("b", 2, 2);
  std::string many;
  // 65537 is 65536 + 1. A count cut to 16 bits would be 1, and the message would then be refused
  // or read short.
  for (int i = 0; i < 65537; ++i) many += mailRow("r" + std::to_string(i), i, 0);
  struct Case {
    const char* name;
    std::string message;
    int status;
    const char* why;  // in the recorded message, after "Message 1: "
  };
  // The row count is checked in both directions, and so is the column's place: NODE at offset 10
  // with length 8 would end at 18, beyond the 14-byte row. The literal with \x01 is split in two
  // because D and E are hexadecimal digits and would otherwise be taken into the escape.
  const Case cases[] = {
      {"no boundary", "X-Qv-Exporter-Version: 100\r\n\r\nnothing\r\n", QVX_MessageParseError, "boundary"},
      {"no QALCust part", exporterMessage(kSchema, "", two), QVX_MessageParseError, "QALCust part not found"},
      {"unreadable header", exporterMessage("WGROUP NODE1 three 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "unreadable schema header"},
      {"unreadable column line",
       exporterMessage("WGROUP N 3 14 2\nNODE 8 452 0 0\nVALUE 4 496 0 0 8\n", "C", two),
       QVX_SchemaFormatError, "unreadable schema line 2"},
      {"fewer rows announced than sent", exporterMessage("WGROUP N 3 14 1\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "the data hold 28 bytes, the schema announces 1 rows of 14 bytes"},
      {"more rows announced than sent", exporterMessage("WGROUP N 3 14 3\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "the data hold 28 bytes, the schema announces 3 rows of 14 bytes"},
      {"a partial row", exporterMessage("WGROUP N 3 14 2\nNODE 8 452 0 0 0\n", "C", two + "xyz"),
       QVX_SchemaFormatError, "the data hold 31 bytes"},
      {"count beyond 16 bits read whole",
       exporterMessage("WGROUP N 3 14 65537\nNODE 8 452 0 0 0\n", "C", many), 0, ""},
      {"column outside the row", exporterMessage("WGROUP N 3 14 2\nNODE 8 452 0 0 10\n", "C", two),
       QVX_SchemaFormatError, "column NODE lies outside the 14-byte row"},
      {"zero row length", exporterMessage("WGROUP N 3 0 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "row length 0"},
      {"quoted object name", exporterMessage("W\"G N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "object name refused"},
      {"object name too long",
       exporterMessage(std::string(66, 'W') + " N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "object name refused"},
      {"property with a control byte",
       exporterMessage("WGROUP N 3 14 2\nNO\x01"
                       "DE 8 452 0 0 0\n",
                       "C", two),
       QVX_SchemaFormatError, "property name refused"},
      // The warehouse's own tables are no target of a mail, in any case.
      {"the warehouse log", exporterMessage("WAREHOUSELOG N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "the object WAREHOUSELOG is a table of the warehouse's own"},
      {"the warehouse id table", exporterMessage("warehouseid N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "the object warehouseid is a table of the warehouse's own"},
      {"the UTF-8 test table", exporterMessage("Utf8Test N 3 14 2\nNODE 8 452 0 0 0\n", "C", two),
       QVX_SchemaFormatError, "the object Utf8Test is a table of the warehouse's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Mailbox box;
    box.messages = {c.message};
    ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
    auto s = source(peer.port());
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    EXPECT_EQ(s->open(&schema), c.status);
    // The one accepted case. It closes with an error status, which leaves the message undeleted,
    // so the check of the mailbox at the end of the loop holds for it as well.
    if (c.status == 0) {
      EXPECT_EQ(s->getRowCount(), 65537);
      EXPECT_EQ(fetchAll(*s).size(), 65537u) << "every row the data hold";
      EXPECT_EQ(s->close(QVX_ODBCError), 0) << "a failed export keeps the message";
    } else {
      // A result of 0 means that the text starts with the prefix; the reason itself may stand
      // anywhere behind it.
      EXPECT_EQ(lastMessage(*s).rfind("Message 1: ", 0), 0u) << lastMessage(*s);
      EXPECT_NE(lastMessage(*s).find(c.why), std::string::npos) << lastMessage(*s);
    }
    EXPECT_EQ(s->endSession(), 0);
    ASSERT_TRUE(peer.awaitEnd());
    EXPECT_EQ(box.messages, std::vector<std::string>{c.message}) << "the message stays in the mailbox";
  }
}

// A data part damaged on the way is refused as a whole: the decoder alone would skip a
// stray byte and stop at a stray "=", and hand out fewer rows, or garbage.
TEST_F(Pop3Test, DamagedBase64IsRefusedAndTheMessageStays) {
  // Twenty rows of 14 bytes make 280 bytes, or 376 base64 characters, enough for several full
  // lines to damage.
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += mailRow("n" + std::to_string(i), i * 1000, static_cast<int16_t>(i));
  const std::string sound = exporterMessage(
      "WGROUP N 3 14 20\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n", "CUST1", rows);
  // Where a part's base64 text starts (after the blank line behind its headers).
  auto bodyOf = [&sound](const std::string& name) {
    return sound.find("\r\n\r\n", sound.find("name=\"" + name + "\"")) + 4;
  };
  const size_t data = bodyOf("WGROUP");
  struct Case {
    const char* name;
    std::string message;
    int status;
    const char* why;
  };
  // Works on a copy, so the sound message stays intact for the next edit and for the comparison at
  // the end.
  auto edit = [&sound](size_t at, size_t erase, const std::string& insert) {
    std::string m = sound;
    return m.replace(at, erase, insert);
  };
  // A line is 76 characters and its line end, 78 bytes, so data + 78 is the start of the second
  // line and erasing 78 removes just that line. The rest is still valid base64 but lacks 76 / 4 *
  // 3 = 57 bytes: 280 - 57 = 223, which the schema check catches. One letter too many makes 377
  // characters, no multiple of 4, and is caught in the decoding.
  const Case cases[] = {
      {"a stray \"=\" in the middle", edit(data + 100, 0, "="), QVX_MessageParseError,
       "data part refused: data after the padding"},
      {"one base64 letter too many", edit(data + 100, 0, "Q"), QVX_MessageParseError,
       "data part refused: an incomplete base64 group"},
      {"one 76-character line missing", edit(data + 78, 78, ""), QVX_SchemaFormatError,
       "the data hold 223 bytes, the schema announces 20 rows of 14 bytes"},
      {"a byte outside the alphabet", edit(data + 10, 1, "*"), QVX_MessageParseError,
       "data part refused: a byte outside the base64 alphabet"},
      {"a damaged schema part", edit(bodyOf("Schema") + 4, 0, "=="), QVX_MessageParseError,
       "Schema part refused"},
      {"a damaged customer part", edit(bodyOf("QALCust") + 2, 0, "A"), QVX_MessageParseError,
       "QALCust part refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the edit did change the message; otherwise the case would test the sound
    // one.
    ASSERT_NE(c.message, sound);
    Pop3Mailbox box;
    box.messages = {c.message};
    ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
    auto s = source(peer.port());
    ASSERT_EQ(s->startSession(nullptr, 2), 0);
    ColumnSchema* schema = nullptr;
    EXPECT_EQ(s->open(&schema), c.status);
    EXPECT_EQ(lastMessage(*s).rfind("Message 1: ", 0), 0u) << lastMessage(*s);
    EXPECT_NE(lastMessage(*s).find(c.why), std::string::npos) << lastMessage(*s);
    // The refused message is passed over, not offered again in this session, and there is no
    // other.
    EXPECT_EQ(s->open(&schema), QVX_EndOfData) << "nothing else to hand out";
    EXPECT_EQ(s->endSession(), 0);
    ASSERT_TRUE(peer.awaitEnd());
    EXPECT_EQ(box.messages, std::vector<std::string>{c.message}) << "the message stays in the mailbox";
  }
  // The undamaged message, for comparison, yields its 20 rows.
  Pop3Mailbox box;
  // Proves that the refusals above come from the edits and not from the message they started with.
  box.messages = {sound};
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), 0) << lastMessage(*s);
  EXPECT_EQ(fetchAll(*s).size(), 20u);
  EXPECT_EQ(s->endSession(), 0);
}

// A mailbox far larger than one reply may be: the server's count is one line, and the
// dialogue stays in step however long the listing of the mailbox would be.
TEST_F(Pop3Test, AHugeMailboxIsCountedAndRead) {
  Pop3Mailbox box;
  const std::vector<std::string> rows = {mailRow("first", 1, 1)};
  // The schema names just the first 8 bytes of the row. Columns need not cover it: the 14 bytes
  // still arrive whole and match.
  box.messages.push_back(exporterMessage("WGROUP NODE1 3 14 1\nNODE 8 452 0 0 0\n", "CUST1", rows[0]));
  for (int i = 2; i <= 100000; ++i) box.messages.push_back("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  EXPECT_EQ(s->getMessageCount(), 100000);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), 0) << lastMessage(*s);
  EXPECT_EQ(fetchAll(*s), rows);
  EXPECT_EQ(s->close(0), 0) << lastMessage(*s);
  // Destroying the source ends its side of the dialogue, which the peer has to see before awaitEnd
  // can succeed.
  s.reset();
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(box.messages.size(), 99999u);
  EXPECT_EQ(box.removed.size(), 1u);
}

// A reply that cannot be read whole ends the connection: the rest of it is never taken
// for the reply to a later command. The next open logs in again and goes on after it.
TEST_F(Pop3Test, AReplyTooLongToReadEndsTheConnectionAndTheSearchGoesOn) {
  // The header of the first message has 1,100,000 characters and goes beyond what one reply may
  // hold, while the 5000 of an earlier test are still read. The second message is sound and must
  // be reached in spite of the first.
  Pop3Mailbox box;
  const std::vector<std::string> rows = {mailRow("after", 2, 2)};
  const std::string huge = std::string(1100000, 'X') + ": a header longer than any reply may be\r\n";
  box.messages = {exporterMessage(kSchema, "CUST1", mailRow("a", 1, 1) + mailRow("b", 2, 2), huge),
                  exporterMessage("WGROUP NODE1 3 14 1\nNODE 8 452 0 0 0\n", "CUST1", rows[0])};
  ScriptedPeer peer(PeerReply::text("+OK ready\r\n"), box.handler(), false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  ColumnSchema* schema = nullptr;
  EXPECT_EQ(s->open(&schema), QVX_SocketIOError);
  EXPECT_EQ(lastMessage(*s), "Reply too long");
  // Dropping the connection is what keeps commands and replies in step: the unread remainder goes
  // with it.
  EXPECT_FALSE(s->isConnected()) << "the rest of the reply is not read as the next reply";
  // This open has to log in by itself. The long message was not deleted, so the sound one still
  // has number 2, and the search must resume behind number 1 or it would meet the same reply
  // again.
  ASSERT_EQ(s->open(&schema), 0) << lastMessage(*s);
  EXPECT_EQ(s->getMessageNumber(), 2);
  EXPECT_EQ(fetchAll(*s), rows);
  EXPECT_EQ(s->close(0), 0) << lastMessage(*s);
  EXPECT_EQ(s->open(&schema), QVX_EndOfData);
  EXPECT_EQ(s->endSession(), 0);
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(box.messages.size(), 1u) << "the message with the long header stays";
}

// An empty multi-line reply can come in one packet with its status line: the end marker
// then begins in the status line's own terminator, and the reply is complete at once.
TEST_F(Pop3Test, AnEmptyMultiLineReplyInOnePacketIsReadAsEmpty) {
  // Scripts the replies by hand to control how they are split: status line and end marker leave in
  // one piece. Anything not listed, the login included, gets a plain "+OK".
  ScriptedPeer peer(
      PeerReply::text("+OK ready\r\n"),
      [](const std::string& line, const std::string&) {
        // Has to come before the test for the "LIST " prefix, which also matches this line and
        // would deny that message 1 exists. With other numbers refused, the search finds an end
        // after message 1.
        if (line == "LIST 1") return PeerReply::text("+OK 1 10\r\n");
        if (line == "TOP 1 0") return PeerReply::text("+OK\r\n.\r\n");  // no header at all
        if (line.rfind("LIST ", 0) == 0) return PeerReply::text("-ERR no such message\r\n");
        return PeerReply::text("+OK\r\n");
      },
      false, Pop3Mailbox::kSessions);
  auto s = source(peer.port());
  ASSERT_EQ(s->startSession(nullptr, 2), 0);
  // Asks for the header directly first: an empty one is a complete reply without the exporter's
  // mark, not a socket error. The open below then meets the same message in its search.
  EXPECT_EQ(s->retrieveMessageHeader(1), QVX_NotExporterMessage);
  ColumnSchema* schema = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->open(&schema), QVX_EndOfData) << lastMessage(*s);
  // Again below the source's 5 seconds, so one wait for a marker that has already arrived would
  // break the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
      << "the empty header was complete; nothing waited for the socket's time limit";
  EXPECT_EQ(s->endSession(), 0);
}
