// The e-mail exporter against a scripted SMTP peer: the whole wire transcript of a QAL
// sample (every byte, base64 included) under both terminators, samples without rows or
// without package headers, refused recipients, injection through text and headers, the
// row queue between samples, the commit-stage time limit, text rows and sendMail.
#include "engine/emailexporter.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/registry.h"
#include "engine/mailsettings.h"
#include "engine/pop3source.h"
#include "engine/zpaxparm.h"
#include "server/rpc/zpatypes.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/support/capture.h"

namespace {

// The separator the exporter writes between parts. It must match byte for byte, as the expected
// messages below are compared as whole strings.
const std::string B = "------------D4E7174EE6B10BEA26B3111C";

// The ScopedEnv members are built before SetUp runs and destroyed after TearDown. So the global
// parameters are made with these settings in place and are gone before the old environment comes
// back.
class EMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global parameters read these when they are made: made afresh for each test.
    termGlobalParms();
    initGlobalParms(nullptr);
  }
  void TearDown() override { termGlobalParms(); }
  // Writes the environment directly, as the port is known only once a peer is listening. The
  // smtpPort member puts the old value back at the end of the test.
  void usePort(int port) { setenv("ZPA_SMTPPORT", std::to_string(port).c_str(), 1); }
  // Settings of the tests, restored when the test ends.
  ScopedEnv customer{"ZPA_QALCUSTOMERID", "CUST1"};
  // The recipient of QAL messages: tests that pass no recipients expect it in RCPT TO. The
  // customer id above becomes the content of the QALCust part.
  ScopedEnv address{"ZPA_QALEMAILADDRESS", "qal@localhost"};
  // A store that doesn't exist keeps settings of the machine out of the tests, so that only
  // built-in defaults remain.
  ScopedEnv registry{"ZPA_REGISTRY_FILE", "/nonexistent/registry.conf"};
  ScopedEnv smtpPort{"ZPA_SMTPPORT", std::nullopt};
  // An exporter aimed at the peer, from me@localhost to a@localhost.
  std::unique_ptr<QVEMailExporter> exporterFor(const ScriptedPeer& peer, const char* subject = "s",
                                               const char* text = "t") {
    usePort(peer.port());
    auto ex = std::make_unique<QVEMailExporter>(&parms);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_EQ(ex->initInstance(), 0);
    const char* to[] = {"a@localhost"};
    EXPECT_EQ(ex->specifyTarget("127.0.0.1", to, 1, "me@localhost", subject, text, 0, nullptr, nullptr, 0),
              0);
    return ex;
  }

  // The exporter's part of one message, between DATA's 354 and the final ".".
  static std::string headers(const std::string& T, const std::string& from,
                             const std::vector<std::string>& to, const std::string& subject) {
    // T is the line end in use, and it appears after every line so that one helper serves both
    // terminators. "From:" has no blank after the colon, and the comparison is exact.
    std::string h = "From:" + from + T + "X-Qv-Exporter-Version: 100" + T + "MIME-Version: 1.0" + T;
    // Only the first recipient gets the field name; the others follow on continuation lines of
    // eight blanks. An empty list gives no To line at all, as in QAL messages, where the recipient
    // appears in the envelope only.
    for (size_t i = 0; i < to.size(); ++i) h += (i == 0 ? "To: " : "        ") + to[i] + T;
    h += "Subject: " + subject + T;
    h += "Content-Type: multipart/mixed; boundary=\"" + B + "\"" + T + T;
    h += "This is a multi-part message in MIME format." + T + T;
    // This opens the text part and stops after the blank line that ends its headers, so the caller
    // adds the text and its two line ends.
    h += T + "--" + B + T + "Content-Type: text/plain; charset=us-ascii" + T +
         "Content-Transfer-Encoding: 7bit" + T + T;
    return h;
  }
  // One attachment with its leading separator. The extra text, such as "size=28", follows the name
  // on the same line and counts the raw bytes, not their longer base64 form.
  static std::string part(const std::string& T, const std::string& name, const std::string& extra,
                          const std::string& bytes) {
    return T + "--" + B + T + "Content-type: application/octet-stream; name=\"" + name + "\"" +
           (extra.empty() ? "" : " " + extra) + T + "Content-transfer-encoding: base64" + T + T +
           base64Lines(bytes, T) + T + T;
  }
  // The two hyphens after the boundary mark the end of the last part; without them a reader would
  // expect another one.
  static std::string closing(const std::string& T) { return T + "--" + B + "--" + T + T; }

  // Shared by the exporter and the source of a test, which hold its address. Reading route options
  // changes it, so tests that switch QAL on directly use parameters of their own.
  QVExporterParameters parms;
};

}  // namespace

// Only the line end of the peer's greeting differs between the two runs. The exporter isn't told
// which to use, yet its commands, headers and base64 lines must all follow what the greeting
// showed.
TEST_F(EMailTest, QALSampleGoldenTranscriptUnderBothTerminators) {
  for (const std::string& T : {std::string("\r\n"), std::string("\n")}) {
    SCOPED_TRACE(T.size() == 2 ? "CRLF" : "LF");
    ScriptedPeer peer(PeerReply::text("220 test ESMTP" + T), smtpResponder(), true);
    usePort(peer.port());
    QVExporterParameters p;
    p.setOptions(QVOPT_QAL);
    QVEMailExporter ex(&p);
    ASSERT_EQ(ex.initInstance(), 0);
    // Null recipients and a null subject are allowed here: the QAL address takes the place of the
    // first, and the second gives an empty Subject line.
    ASSERT_EQ(ex.specifyTarget("127.0.0.1", nullptr, 0, "exporter@localhost", nullptr, "Rows of today", 0,
                               nullptr, nullptr, 0),
              0);
    std::vector<std::string> rows = {mailRow("node-a", 7, -3), mailRow("node-b", -100000, 42)};
    RowSource src(&p, rows);
    src.setOriginnode("ORIGIN1");
    int n = -1;
    // Type 2 sends the rows in their binary form; type 1, used further down, sends them as text.
    // The last argument receives the number of exported rows and may be null.
    ASSERT_EQ(ex.driveExport(&src, 2, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(src.closedWith, 0);
    // The transcript is complete only when the peer has seen the connection end. Reading it
    // earlier could give just the first part.
    ASSERT_TRUE(peer.awaitEnd());

    // The first line holds the table, the origin node, 3 columns, 14 bytes a row and 2 rows. Each
    // column line ends in its offset: NODE fills bytes 0 to 7, VALUE starts at 8 and CPU at 12.
    // The line feeds are content inside base64 and don't change with T.
    std::string schema = "WGROUP ORIGIN1 3 14 2\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n";
    // The order of the parts is fixed: schema, customer id, then rows. Two rows of 14 bytes give
    // size=28.
    std::string expected =
        "HELO " + mailHeloDomain() + T + "MAIL FROM:<exporter@localhost>" + T + "RCPT TO:<qal@localhost>" +
        T + "DATA" + T + headers(T, "exporter@localhost", {}, "") + "Rows of today" + T + T +
        part(T, "Schema", "", schema) + part(T, "QALCust", "", "CUST1") +
        part(T, "WGROUP", "size=28", rows[0] + rows[1]) + closing(T) + "." + T + "QUIT" + T;
    EXPECT_EQ(peer.received(), expected);
  }
}

TEST_F(EMailTest, SampleWithoutRowsAndSampleWithoutPackageHeaders) {
  const std::string T = "\r\n";
  {
    ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
    usePort(peer.port());
    QVEMailExporter ex(&parms);
    ASSERT_EQ(ex.initInstance(), 0);
    const char* to[] = {"a@localhost", "b@localhost", "c@localhost"};
    ASSERT_EQ(ex.specifyTarget("127.0.0.1", to, 3, "me@localhost", "Subj", "Body", 1, nullptr, nullptr, 0),
              0);
    // With no rows there must be no WGROUP part at all, rather than an empty one, and the message
    // is still delivered.
    RowSource src(&parms, {});
    ASSERT_EQ(ex.driveExport(&src, 2, nullptr), 0);
    ASSERT_TRUE(peer.awaitEnd());
    // Text part only; RSET after the "." and QUIT.
    std::string expected = "HELO " + mailHeloDomain() + T + "MAIL FROM:<me@localhost>" + T +
                           "RCPT TO:<a@localhost>" + T + "RCPT TO:<b@localhost>" + T +
                           "RCPT TO:<c@localhost>" + T + "DATA" + T +
                           headers(T, "me@localhost", {"a@localhost", "b@localhost", "c@localhost"}, "Subj") +
                           "Body" + T + T + closing(T) + "." + T + "RSET" + T + "QUIT" + T;
    EXPECT_EQ(peer.received(), expected);
  }
  {
    ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
    // A null subject still gives a Subject line with nothing after the name, and a null text
    // leaves only the two line ends of the text part.
    auto ex = exporterFor(peer, nullptr, nullptr);
    std::vector<std::string> rows = {mailRow("n", 1, 2)};
    RowSource src(&parms, rows);
    ASSERT_EQ(ex->driveExport(&src, 2, nullptr), 0);
    ASSERT_TRUE(peer.awaitEnd());
    // Without the QAL option the Schema and QALCust parts stay out, and the rows follow the text
    // directly.
    EXPECT_EQ(peer.dataBody(), headers(T, "me@localhost", {"a@localhost"}, "") + T + T +
                                   part(T, "WGROUP", "size=14", rows[0]) + closing(T));
  }
}

// The second of three recipients is refused. The first was already accepted, but nobody may get
// the message: no third RCPT, no DATA and no QUIT are sent.
TEST_F(EMailTest, RefusedRecipientStopsEverything) {
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder("bad@localhost"), true);
  usePort(peer.port());
  QVEMailExporter ex(&parms);
  ASSERT_EQ(ex.initInstance(), 0);
  const char* to[] = {"good@localhost", "bad@localhost", "late@localhost"};
  ASSERT_EQ(ex.specifyTarget("127.0.0.1", to, 3, "me@localhost", "s", "t", 0, nullptr, nullptr, 0), 0);
  RowSource src(&parms, {mailRow("n", 1, 2)});
  EXPECT_EQ(ex.driveExport(&src, 2, nullptr), QVX_SocketIOError);
  ASSERT_TRUE(peer.awaitEnd()) << "the connection is dropped";
  const char* message = nullptr;
  int code = 0;
  // Outputs the caller doesn't want are passed as null. The message is the peer's own reply
  // without its line end, so the reason for the refusal reaches the user.
  ex.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, QVX_SocketIOError);
  EXPECT_STREQ(message, "550 5.1.1 <bad@localhost>: Recipient address rejected");
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{"HELO " + mailHeloDomain(), "MAIL FROM:<me@localhost>",
                                      "RCPT TO:<good@localhost>", "RCPT TO:<bad@localhost>"}));
  // The source is closed even though no message was sent, and it is told the status of the
  // failure.
  EXPECT_EQ(src.closedWith, QVX_SocketIOError);
}

TEST_F(EMailTest, InjectionThroughTextAndHeaders) {
  // A text line that is exactly "." would end the message; it is sent as "..".
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  usePort(peer.port());
  QVEMailExporter ex(&parms);
  ASSERT_EQ(ex.initInstance(), 0);
  const char* to[] = {"a@localhost"};
  // The text mixes all three line ends: CRLF, a lone LF and a lone CR. Each one must count as a
  // line break, or the dot of ".hidden" would go out undoubled. The last argument is the
  // attachment's length, 8 for "attached".
  ASSERT_EQ(ex.specifyTarget("127.0.0.1", to, 1, "me@localhost", "s", "first\r\n.\r\nRSET\n.hidden\rlast", 0,
                             "notes.txt", "attached", 8),
            0);
  ASSERT_EQ(ex.sendMail(), 0);
  // sendMail leaves the connection open, so it has to be dropped here, or awaitEnd would have no
  // end to wait for.
  ex.dropConnection();
  ASSERT_TRUE(peer.awaitEnd());
  const std::string T = "\r\n";
  // The body is compared as it went over the wire, so the doubled dots are still there, and each
  // line end of the text has become CRLF.
  EXPECT_EQ(peer.dataBody(), headers(T, "me@localhost", {"a@localhost"}, "s") + "first" + T + ".." + T +
                                 "RSET" + T + "..hidden" + T + "last" + T + T +
                                 part(T, "notes.txt", "", "attached") + closing(T));
  EXPECT_EQ(peer.commands().back(), "<DATA>") << "sendMail sends no QUIT";

  // Line breaks in envelope and header values are refused, not stripped.
  struct Case {
    const char* name;
    const char* server;
    const char* recipient;
    const char* from;
    const char* subject;
    const char* attachment;
  };
  // Each case spoils exactly one value, so a refusal can only come from that one. The originator
  // case has a lone LF, which must count as a break just like CRLF.
  const Case cases[] = {
      {"subject", "h", "a@b", "me@b", "hi\r\nBcc: victim@b", nullptr},
      {"recipient", "h", "a@b>\r\nRCPT TO:<c@d", "me@b", "s", nullptr},
      {"originator", "h", "a@b", "me@b\nDATA", "s", nullptr},
      {"server", "h\r\nx", "a@b", "me@b", "s", nullptr},
      {"attachment name", "h", "a@b", "me@b", "s", "x\"\r\nContent-type: text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVEMailExporter bad(&parms);
    const char* list[] = {c.recipient};
    // No peer is listening, because the values have to be refused when the target is set, before
    // there is any connection.
    EXPECT_EQ(bad.specifyTarget(c.server, list, 1, c.from, c.subject, "t", 0, c.attachment,
                                c.attachment ? "x" : nullptr, c.attachment ? 1 : 0),
              QVX_InvalidParameter);
    const char* message = nullptr;
    bad.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
    // The message may be null, and building a std::string from null is undefined, so an empty text
    // stands in and the check fails cleanly.
    EXPECT_NE(std::string(message ? message : "").find("line break"), std::string::npos);
  }
}

// The text has no break of its own, so the exporter must add some: 2000 characters become lines of
// 998, 998 and 4.
TEST_F(EMailTest, LongLinesAreBrokenAndLongSubjectsFolded) {
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  std::string text(2000, 'x');
  std::string subject(1500, 's');
  auto ex = exporterFor(peer, subject.c_str(), text.c_str());
  ASSERT_EQ(ex->sendMail(), 0);
  ex->dropConnection();
  ASSERT_TRUE(peer.awaitEnd());
  std::string body = peer.dataBody();
  size_t start = 0, longest = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    // Has to stop the test: with npos, end + 2 would wrap round to 1 and the loop would go over
    // the body again without end.
    ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  EXPECT_LE(longest, 998u);
  // "Subject: " takes 9 characters, so 989 of the subject fill the first line to 998. The other
  // 511 follow on a line that starts with a blank, which marks it as a continuation.
  EXPECT_NE(body.find("Subject: " + subject.substr(0, 989) + "\r\n " + subject.substr(989) + "\r\n"),
            std::string::npos);
  EXPECT_NE(body.find(std::string(998, 'x') + "\r\n" + std::string(998, 'x') + "\r\nxxxx\r\n"),
            std::string::npos);
}

// One exporter sends two samples, and the first breaks off while rows are being read. Its rows
// were queued by then, and any that stayed would turn up in the second message.
TEST_F(EMailTest, EachSampleCarriesOnlyItsOwnRows) {
  ScriptedPeer first(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  auto ex = exporterFor(first);
  RowSource failing(&parms, {mailRow("old1", 1, 1), mailRow("old2", 2, 2), mailRow("old3", 3, 3)});
  failing.failAt = 2;
  EXPECT_EQ(ex->driveExport(&failing, 2, nullptr), QVX_HistoryIOError);
  EXPECT_EQ(ex->getQueuedRows(), 0) << "the failed sample's rows are dropped";
  ASSERT_TRUE(first.awaitEnd());
  // A server delivers a message only after the line with the single dot. Leaving that line out and
  // dropping the connection is how a broken sample is withdrawn.
  EXPECT_EQ(first.received().find("\r\n.\r\n"), std::string::npos) << "the failed message was never ended";
  EXPECT_EQ(first.received().find("QUIT"), std::string::npos) << "no QUIT into an open message";

  ScriptedPeer second(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  // The same exporter finds the second peer, so the port must be read for each connection and not
  // kept from the first.
  usePort(second.port());
  std::vector<std::string> rows = {mailRow("new1", 9, 9)};
  RowSource good(&parms, rows);
  ASSERT_EQ(ex->driveExport(&good, 2, nullptr), 0);
  ASSERT_TRUE(second.awaitEnd());
  const std::string T = "\r\n";
  EXPECT_EQ(second.dataBody(), headers(T, "me@localhost", {"a@localhost"}, "s") + "t" + T + T +
                                   part(T, "WGROUP", "size=14", rows[0]) + closing(T));
}

TEST_F(EMailTest, CommitStageTimeoutIsCheckedBeforeTheEndOfTheMessage) {
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  auto ex = exporterFor(peer);
  RowSource src(&parms, {mailRow("n", 1, 1)});
  // Queued 100 s ago; the rows take until after the time limit.
  static time_t now = 0;
  // Static, because the clock function is a lambda without captures, which can still reach a
  // static local.
  now = std::time(nullptr);
  src.setStartQueueTime(now - 100);
  SVC1_SetTimeSource([](timespec* t) {
    t->tv_sec = now;
    t->tv_nsec = 0;
  });
  // The sample is 100 s old when the export starts, which is within the limit. The clock jumps 600
  // s at the end of the rows, so only a check made after them, at an age of 700 s, can notice the
  // timeout.
  src.onEnd = [] { now += 600; };
  EXPECT_EQ(ex->driveExport(&src, 2, nullptr), QVX_SampleTimeout);
  // The real clock comes back before the first assertion that could leave the test, so later tests
  // don't run on the fixed time.
  SVC1_SetTimeSource(nullptr);
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(peer.received().find("\r\n.\r\n"), std::string::npos) << "never delivered";
  EXPECT_EQ(peer.received().find("QUIT"), std::string::npos);
  EXPECT_EQ(src.closedWith, QVX_SampleTimeout);
}

TEST_F(EMailTest, TextRowsAreWholeRowsWithBlankSeparators) {
  ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
  auto ex = exporterFor(peer);
  RowSource src(&parms, {mailRow("abcdefgh", 12, 3), mailRow("xy", -5, 7)});
  ASSERT_EQ(ex->driveExport(&src, 1, nullptr), 0);
  ASSERT_TRUE(peer.awaitEnd());
  std::string body = peer.dataBody();
  size_t at = body.find("name=\"WGROUP\" size=");
  ASSERT_NE(at, std::string::npos);
  // The part's headers end at the first blank line; the 4 skips its two CRLFs. The base64 text
  // then runs up to the line break before the next separator.
  size_t start = body.find("\r\n\r\n", at) + 4;
  // "xy" is shorter than its 8-character column and is filled up with zero bytes, not blanks. The
  // row is therefore as long as the others, and the columns can be found by position.
  std::string rows = base64Decode(body.substr(start, body.find("\r\n--", start) - start));
  // NODE 8 characters and its separator, VALUE " %12d" (13), CPU " %7d" (8), then LF: 31 a row.
  std::string expected = std::string("abcdefgh ") + "           12" + "       3" + "\n" + std::string("xy") +
                         std::string(6, '\0') + " " + "           -5" + "       7" + "\n";
  EXPECT_EQ(rows, expected);
  // The size counts the text form, 2 rows of 31 characters, not the 28 bytes of the binary rows.
  EXPECT_NE(body.find("size=62"), std::string::npos);
}

TEST_F(EMailTest, RouteStringsAndConfiguredDefaults) {
  QVEMailExporter ex(&parms);
  ASSERT_EQ(ex.initInstance(), 0);
  // The server is absent and the originator is empty, and both must end in the built-in default.
  // The options arrive as decimal text, here 1073741824 for 0x40000000.
  ZPA_VarChar server = ZPA_VarChar::none(), from = ZPA_VarChar::of(""), r3 = ZPA_VarChar::none(),
              subject = ZPA_VarChar::of("Sub"), text = ZPA_VarChar::of("Txt"), r6, r7,
              options = ZPA_VarChar::of(std::to_string(0x40000000));
  ASSERT_EQ(ex.extractRouteParameters(&server, &from, &r3, &subject, &text, &r6, &r7, &options), 0);
  EXPECT_EQ(ex.getSMTPServer(), "localhost");
  EXPECT_EQ(ex.getOriginator(), "BrenicCustomer");
  EXPECT_EQ(ex.getSubject(), "Sub");
  EXPECT_EQ(ex.getText(), "Txt");
  EXPECT_TRUE(ex.getRecipients().empty());
  // The one option bit has two effects: it turns QAL on in the shared parameters and sets the flag
  // for package headers in the exporter.
  EXPECT_TRUE(parms.isQALOption());
  EXPECT_TRUE(ex.getFlags() & QVEM_PackageHeaders);
}

TEST_F(EMailTest, ServerAndOriginatorComeFromTheConfigurationStore) {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the six X
  // characters.
  char dir[] = "/tmp/zpamailregXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Hides the fixture's setting for this test only. It is destroyed first, so the path that
  // doesn't exist is back before the fixture ends.
  ScopedEnv store("ZPA_REGISTRY_FILE", std::string(dir) + "/registry.conf");
  {
    // The inner block closes the key before an exporter looks up the values. The lengths, 12 and
    // 13, leave out the terminating zero.
    Registry key(HKEY_LOCAL_MACHINE, QVEMailExporter::kEnvironmentKey, REGISTRY_CREATE, nullptr);
    ASSERT_EQ(key.setValue("SMTPSERVER", "mail.example", 12), 0);
    ASSERT_EQ(key.setValue("EMAILORIGINATOR", "agent@example", 13), 0);
  }
  QVEMailExporter ex(&parms);
  // Every value is null, so the server and the originator must come from the store. The second
  // exporter shows the order of precedence: given values win over stored ones.
  ASSERT_EQ(ex.specifyTarget(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ex.getSMTPServer(), "mail.example");
  EXPECT_EQ(ex.getOriginator(), "agent@example");
  QVEMailExporter given(&parms);
  ASSERT_EQ(given.specifyTarget("host", nullptr, 0, "me@host", nullptr, nullptr, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(given.getSMTPServer(), "host");
  EXPECT_EQ(given.getOriginator(), "me@host");
  std::system((std::string("rm -rf ") + dir).c_str());
}

// The schema's header line is split at blanks by its reader: an origin node (a QAL
// customer id) with blanks or control bytes, or none at all, is written as one word, and
// the message reads back.
TEST_F(EMailTest, TheSchemaHeaderReadsBackWhateverTheOriginNode) {
  struct Case {
    const char* name;
    const char* originnode;  // null: none
    const char* written;
  };
  // Each blank or control character becomes one underscore. An empty name must become a word too:
  // in "WGROUP  3 14 2" a reader that splits at blanks would take the 3 for the origin node and
  // shift every number after it.
  const Case cases[] = {{"a blank", "ACME Corp", "ACME_Corp"},
                        {"a tab and a line feed", "node\t1\nx", "node_1_x"},
                        {"empty", "", "NULL"},
                        {"none", nullptr, "NULL"},
                        {"a plain name", "ORIGIN1", "ORIGIN1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
    usePort(peer.port());
    QVExporterParameters p;
    // The Schema part is written only with the QAL option, so the case would have no header line
    // to check without it.
    p.setOptions(QVOPT_QAL);
    QVEMailExporter ex(&p);
    ASSERT_EQ(ex.initInstance(), 0);
    ASSERT_EQ(
        ex.specifyTarget("127.0.0.1", nullptr, 0, "me@localhost", nullptr, nullptr, 0, nullptr, nullptr, 0),
        0);
    const std::vector<std::string> rows = {mailRow("a", 1, 1), mailRow("b", 2, 2)};
    RowSource src(&p, rows);
    // For the null case the setter isn't called at all, which tests a node that was never set
    // apart from one set to an empty string.
    if (c.originnode) src.setOriginnode(c.originnode);
    ASSERT_EQ(ex.driveExport(&src, 2, nullptr), 0);
    ASSERT_TRUE(peer.awaitEnd());
    const std::string T = "\r\n";
    EXPECT_NE(
        peer.dataBody().find(part(T, "Schema", "",
                                  std::string("WGROUP ") + c.written +
                                      " 3 14 2\nNODE 8 452 0 0 0\nVALUE 4 496 0 0 8\nCPU 2 500 0 0 12\n")),
        std::string::npos);

    // The reader gets parameters of its own, so what it knows about the columns has to come from
    // the message. parseMessage must run before describeColumns, which works on the parts it
    // found.
    QVExporterParameters readerParms;
    QVPOP3Source reader(&readerParms);
    reader.setMessage(peer.dataBody());  // no mailbox: the message as the reader gets it
    ASSERT_EQ(reader.parseMessage(), 0);
    ASSERT_EQ(reader.describeColumns(), 0);
    EXPECT_STREQ(reader.getObjectName(), "WGROUP");
    EXPECT_EQ(reader.getRowCount(), 2);
  }
}

// Values that go into the envelope or a header line: up to their limit they go whole,
// beyond it they are refused before anything is sent; a long subject is folded.
TEST_F(EMailTest, EnvelopeAndHeaderValuesAtAndBeyondTheirLimit) {
  const size_t limit = QVEMailExporter::kMaxHeaderValue;
  // "@localhost" has 10 characters, so the address comes out exactly as long as asked. The length
  // must be at least 10, or the subtraction would wrap.
  auto address = [](size_t length) { return std::string(length - 10, 'a') + "@localhost"; };
  struct Case {
    const char* name;
    // Strings and not pointers, as most values are built at run time and have to live as long as
    // the c_str() results passed on below.
    std::string server, from, to, attachment;
    bool refused;
  };
  // The cases come in pairs on either side of a limit, with one long value each. The last one
  // shows that an attachment name has a smaller limit of its own: a length that is fine for an
  // address is refused there.
  const Case cases[] = {
      {"server of 255", std::string(255, 'h'), "me@localhost", "a@localhost", "x", false},
      {"server of 256", std::string(256, 'h'), "me@localhost", "a@localhost", "x", true},
      {"originator at the limit", "127.0.0.1", address(limit), "a@localhost", "x", false},
      {"originator beyond it", "127.0.0.1", address(limit + 1), "a@localhost", "x", true},
      {"recipient at the limit", "127.0.0.1", "me@localhost", address(limit), "x", false},
      {"recipient beyond it", "127.0.0.1", "me@localhost", address(limit + 1), "x", true},
      {"attachment name at its limit", "127.0.0.1", "me@localhost", "a@localhost",
       std::string(QVEMailExporter::kMaxPartName, 'n'), false},
      {"attachment name beyond it", "127.0.0.1", "me@localhost", "a@localhost",
       std::string(QVEMailExporter::kMaxPartName + 1, 'n'), true},
      {"attachment name as long as an address", "127.0.0.1", "me@localhost", "a@localhost",
       std::string(limit, 'n'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVEMailExporter ex(&parms);
    const char* to[] = {c.to.c_str()};
    const int status = ex.specifyTarget(c.server.c_str(), to, 1, c.from.c_str(), "s", "t", 0,
                                        c.attachment.c_str(), "data", 4);
    if (c.refused) {
      EXPECT_EQ(status, QVX_InvalidParameter);
      const char* message = nullptr;
      ex.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
      EXPECT_NE(std::string(message ? message : "").find("too long"), std::string::npos) << message;
      continue;
    }
    ASSERT_EQ(status, 0);
    if (c.server != "127.0.0.1") continue;  // a host name of the longest length: nothing to reach
    // The peer starts only for accepted values, after the target is set. That works because
    // setting the target opens no connection.
    ScriptedPeer peer(PeerReply::text("220 x\r\n"), smtpResponder(), true);
    usePort(peer.port());
    ASSERT_EQ(ex.sendMail(), 0);
    ex.dropConnection();
    ASSERT_TRUE(peer.awaitEnd());
    const std::vector<std::string> commands = peer.commands();
    // Entry 0 is HELO, so the originator is at 1 and the only recipient at 2. Whole commands are
    // compared, because a value cut to the limit would name another mailbox.
    EXPECT_EQ(commands[1], "MAIL FROM:<" + c.from + ">") << "the value whole, not cut";
    EXPECT_EQ(commands[2], "RCPT TO:<" + c.to + ">");
    const std::string body = peer.dataBody();
    // The address must stand on one line with its field name, as folding inside it would change
    // it.
    EXPECT_NE(body.find("\r\nTo: " + c.to + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"" + c.attachment + "\"\r\n"), std::string::npos);
    size_t start = 0, longest = 0;
    while (start < body.size()) {
      size_t end = body.find("\r\n", start);
      if (end == std::string::npos) break;
      longest = std::max(longest, end - start);
      start = end + 2;
    }
    // Even the longest accepted value has to fit on a line together with what surrounds it, so
    // raising kMaxHeaderValue or kMaxPartName too far would fail here.
    EXPECT_LE(longest, QVEMailExporter::kMaxLine);
  }
}
