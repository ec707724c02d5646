// The line socket against a scripted loopback peer: greetings and the terminator they
// teach, reply checks, byte counts and end markers split across packets, a peer that
// closes or stops answering, and replies beyond their limit.
#include "engine/exportersocket.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "tests/support/scriptedpeer.h"

namespace {

struct Failure {
  int code = 0;
  std::string message;
  std::string api;
};

class TestSocket : public QVExporterSocket {
 public:
  TestSocket() { initInstance(); }
  std::vector<Failure> failures;

 protected:
  // Copies the message, since a string_view may not outlive the call, and turns a null API name
  // into "" so that tests can compare it. Entries keep call order: failures[0] is the first cause
  // and back() the last word.
  void storeError(int code, std::string_view message, const char* apiName, int,
                  std::source_location) override {
    failures.push_back({code, std::string(message), apiName ? apiName : ""});
  }
};

PeerReply echoOk(const std::string&, const std::string&) {
  return PeerReply::text("250 ok\r\n");
}

}  // namespace

TEST(ExporterSocket, GreetingTeachesTheTerminator) {
  struct Case {
    const char* name;
    PeerReply greeting;
    int status;
    std::string newline;
    std::string api;
  };
  // The terminator is the run of control bytes that ends the greeting. In the last case
  // \x01\x02\x03 joins \r\n to make five, which is refused under the step "newline" instead of
  // being learned.
  const Case cases[] = {
      {"crlf", PeerReply::text("220 mail ESMTP\r\n"), 0, "\r\n", ""},
      {"bare lf", PeerReply::text("+OK ready\n"), 0, "\n", ""},
      {"three chunks", PeerReply{{"220 mail", " ES", "MTP\r\n"}, 30}, 0, "\r\n", ""},
      {"multi-line greeting", PeerReply{{"220-first\r\n", "220 last\r\n"}, 30}, 0, "\r\n", ""},
      // A byte of 0x80 or above before the line end is text, not part of the terminator.
      {"non-ascii last character", PeerReply::text("220 caf\xc3\xa9\r\n"), 0, "\r\n", ""},
      {"five control bytes", PeerReply::text("220 x\x01\x02\x03\r\n"), QVX_SocketIOError, "", "newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.greeting, echoOk);
    TestSocket s;
    EXPECT_EQ(s.connectServer("127.0.0.1", peer.port()), c.status);
    if (c.status == 0) {
      EXPECT_EQ(s.getNewline(), c.newline);
      // The end marker follows the learned newline: a bare LF greeting gives "\n.\n", a CRLF one
      // "\r\n.\r\n".
      EXPECT_EQ(s.getEndMarker(), c.newline + "." + c.newline);
    } else {
      ASSERT_FALSE(s.failures.empty());
      EXPECT_EQ(s.failures.back().api, c.api);
    }
  }
}

TEST(ExporterSocket, CommandsEndWithTheLearnedTerminator) {
  ScriptedPeer peer(PeerReply::text("220 lf only\n"), echoOk);
  TestSocket s;
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  // A length of -1 sends the text up to its terminating zero.
  ASSERT_EQ(s.sendMessagePartWithNewline("HELO me", -1, "250", nullptr), 0);
  ASSERT_EQ(s.sendNewline("250", nullptr), 0);
  s.dropConnection();
  // The drop lets the peer finish, so received() is compared only once the whole exchange is over.
  // The first \n there closes HELO, the second is the line sent by sendNewline.
  ASSERT_TRUE(peer.awaitEnd());
  EXPECT_EQ(peer.received(), "HELO me\n\n");
}

TEST(ExporterSocket, ReplyPrefixIsChecked) {
  ScriptedPeer peer(PeerReply::text("220 hi\r\n"), [](const std::string& line, const std::string&) {
    // rfind with position 0 matches only at the start of the line, so it is a prefix test.
    if (line.rfind("RCPT", 0) == 0) return PeerReply::text("550 5.1.1 no such user\r\n");
    return PeerReply::text("250-first line\r\n250 second line\r\n");
  });
  TestSocket s;
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  // A multi-line reply is read whole, so the next reply is the next command's.
  ASSERT_EQ(s.sendMessagePartWithNewline("EHLO x", -1, "250", nullptr), 0);
  // The hyphen in "250-" announces a further line. Had reading stopped after the first, "250
  // second line" would be taken as the answer to RCPT and hide the 550.
  EXPECT_EQ(s.getReply(), "250-first line\r\n250 second line\r\n");
  EXPECT_EQ(s.sendMessagePartWithNewline("RCPT TO:<a@b>", -1, "250", nullptr), QVX_SocketIOError);
  ASSERT_EQ(s.failures.size(), 1u);
  // The recorded message drops the line end, while getReply() keeps it. The refusal leaves the
  // connection usable for the next command.
  EXPECT_EQ(s.failures[0].message, "550 5.1.1 no such user");
  EXPECT_EQ(s.failures[0].api, "recv");
  // An empty prefix accepts any reply.
  EXPECT_EQ(s.sendMessagePartWithNewline("RCPT TO:<c@d>", -1, "", nullptr), 0);
  EXPECT_EQ(s.getReply(), "550 5.1.1 no such user\r\n");
}

TEST(ExporterSocket, ByteCountsAndSplitMarkers) {
  ScriptedPeer peer(PeerReply::text("+OK\r\n"), [](const std::string& line, const std::string&) {
    if (line == "COUNT") return PeerReply{{"0123", "456789ABC\r\n"}, 30};
    // The marker arrives split across three packets.
    return PeerReply{{"+OK list\r\n1 10\r", "\n.", "\r\n"}, 30};
  });
  TestSocket s;
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  std::string reply;
  // The peer sends 15 bytes in two pieces: ten fill the count across the split, and "ABC\r\n"
  // remains buffered.
  ASSERT_EQ(s.sendAndReceive("COUNT\r\n", -1, &reply, 10), 0);
  EXPECT_EQ(reply, "0123456789") << "exactly the byte count";
  reply.clear();
  ASSERT_EQ(s.receiveLine(&reply), 0);
  EXPECT_EQ(reply, "ABC\r\n") << "the bytes beyond the count stay for the next read";
  reply.clear();
  ASSERT_EQ(s.sendAndReceive("LIST\r\n", -1, &reply, s.getEndMarker().c_str()), 0);
  EXPECT_EQ(reply, "+OK list\r\n1 10\r\n.\r\n");
  // Invalid counts and a reply beyond its limit are refused without a record.
  std::string out;
  // A negative count is invalid, and so is a count of 11 against a limit of 10. Both are refused
  // before anything is read.
  EXPECT_EQ(s.receiveData(&out, -1, nullptr), QVX_InvalidSocketBufferLength);
  EXPECT_EQ(s.receiveData(&out, 11, nullptr, 10), QVX_InvalidSocketBufferLength);
  EXPECT_TRUE(s.failures.empty());
}

TEST(ExporterSocket, ReplyBeyondItsLimitIsOverflowAndThroughSendServerAFailure) {
  ScriptedPeer peer(PeerReply::text("+OK\r\n"), [](const std::string&, const std::string&) {
    return PeerReply::text(std::string(64, 'x'));
  });
  TestSocket s;
  s.setTimeout(1);
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  // Without an expected prefix no reply is read, so the 64 bytes answering "A" are left for
  // receiveData, whose limit is 16.
  ASSERT_EQ(s.sendMessagePartWithNewline("A", -1), 0);
  std::string out;
  EXPECT_EQ(s.receiveData(&out, 0, nullptr, 16), QVX_SocketBufferOverflow);
  EXPECT_TRUE(s.failures.empty());
  std::string reply;
  // Here the missing line end is a recorded kind of failure, unlike the plain overflow above. The
  // one-second timeout set earlier keeps the wait short.
  EXPECT_EQ(s.sendServer("B\r\n", &reply, 0, "+OK", nullptr), QVX_SocketIOError) << "no line end ever comes";
}

TEST(ExporterSocket, PeerThatClosesIsAFailureNotASpin) {
  std::signal(SIGPIPE, SIG_DFL);  // a send into a closed connection must not kill the process
  ScriptedPeer peer(PeerReply::text("220 hi\r\n"), [](const std::string&, const std::string&) {
    // The fragment starts with the expected "250" but has no line end, so a matching prefix alone
    // must not make it a success.
    PeerReply r = PeerReply::text("250 half a rep");
    r.close = true;
    return r;
  });
  TestSocket s;
  s.setTimeout(5);
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  EXPECT_EQ(s.sendMessagePartWithNewline("NOOP", -1, "250", nullptr), QVX_SocketIOError);
  ASSERT_TRUE(peer.awaitEnd());
  int rc = 0;
  // The first sends after the peer has closed can still succeed, because the system only buffers
  // them until the connection is reset. The loop therefore repeats until one fails, with 50 tries
  // as its bound.
  for (int i = 0; i < 50 && rc == 0; ++i) rc = s.sendMessagePart("more data\r\n", -1);
  EXPECT_EQ(rc, QVX_SocketIOError);
  ASSERT_FALSE(s.failures.empty());
  EXPECT_EQ(s.failures.back().api, "send");
}

TEST(ExporterSocket, SilentPeerEndsWithTheTimeLimit) {
  ScriptedPeer peer(PeerReply::text("220 hi\r\n"), [](const std::string&, const std::string&) {
    PeerReply r;
    r.silent = true;
    return r;
  });
  TestSocket s;
  s.setTimeout(1);
  ASSERT_EQ(s.connectServer("127.0.0.1", peer.port()), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.sendMessagePartWithNewline("NOOP", -1, "250", nullptr), QVX_SocketIOError);
  // Ten seconds leaves slack for a slow machine over the one-second limit, yet still catches a
  // wait that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // One timeout leaves at least two entries: the wait that expired, then the "recv" failure of the
  // command that needed the reply.
  ASSERT_GE(s.failures.size(), 2u);
  EXPECT_EQ(s.failures[0].api, "XNT1_ReceiveOn");
  EXPECT_EQ(s.failures[0].message, "No answer within 1 seconds");
  EXPECT_EQ(s.failures.back().api, "recv") << "the read's record is replaced";
}

TEST(ExporterSocket, ConnectFailuresNameTheirStep) {
  TestSocket s;
  // The .invalid top-level domain is reserved and never resolves, so the failure falls in the
  // address step, before any connection is tried.
  EXPECT_EQ(s.connectServer("no-such-host.invalid", 25), QVX_SocketIOError);
  ASSERT_FALSE(s.failures.empty());
  EXPECT_EQ(s.failures.back().api, "XNT1_StringToAddress");
  int port;
  {
    // The peer lives only inside this block. Its port was really in use a moment ago, and nothing
    // listens there once the block ends, so the connect itself fails.
    ScriptedPeer closed(PeerReply::text(""), echoOk);
    port = closed.port();
  }
  EXPECT_EQ(s.connectServer("127.0.0.1", port), QVX_SocketIOError);
  EXPECT_EQ(s.failures.back().api, "XNT1_Call");
  EXPECT_FALSE(s.isConnected());
}

TEST(ExporterSocket, MailPathsAndLineBreaks) {
  // Only a bare address gains brackets. Text that already has them is returned unchanged, so the
  // call can be repeated without producing "<<".
  EXPECT_EQ(mailPath("user@host"), "<user@host>");
  EXPECT_EQ(mailPath("<user@host>"), "<user@host>");
  EXPECT_EQ(mailPath("Name <user@host>"), "Name <user@host>");
  // CR and LF count separately, since either one alone could end a command line early.
  EXPECT_TRUE(hasLineBreak("a\rb"));
  EXPECT_TRUE(hasLineBreak("a\nb"));
  EXPECT_FALSE(hasLineBreak("a b"));
}
