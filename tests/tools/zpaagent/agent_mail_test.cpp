// ZPA_SendMail through zpaagent against the mail fixture's Postfix: a mail with an
// attachment is delivered; a refused recipient and an unreachable server end with a status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/mail/mailfixture.h"
#include "tests/server/process/serverprocess.h"

namespace {

// Runs zpaagent's sendmail command as a child process and checks its exit status and, where
// delivery matters, the mailbox behind the fixture's Postfix. SetUp empties the mailboxes and
// makes a scratch directory; sendmail() points the agent's configuration store and event log into
// it, so a test that wants stored settings must write registry.conf before the call. TearDown
// removes the directory with whatever the run left there.
class AgentMail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers.ready()) << "no mail servers: the fixture mail_servers did not start them";
    servers.emptyMailboxes();
    char tmpl[] = "/tmp/zpaagent-mail.XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    // Also runs when SetUp stopped at a failed assertion and dir is still empty; the error_code
    // overload reports a failure instead of throwing.
    std::filesystem::remove_all(dir, ignored);
  }
  // zpaagent sendmail with these options; its exit code, output in *out.
  int sendmail(const std::vector<std::string>& options, int smtpPort, std::string* out) {
    std::vector<std::string> args = {"sendmail"};
    args.insert(args.end(), options.begin(), options.end());
    // The port travels in the environment, which lets one helper aim the agent at Postfix or at a
    // port nobody serves.
    serverprocess::Child child(binaryDir() + "/bin/zpaagent", args,
                               {{"ZPA_SMTPPORT", std::to_string(smtpPort)},
                                {"ZPA_SOCKET_TIMEOUT", "20"},
                                {"ZPA_REGISTRY_FILE", dir + "/registry.conf"},
                                {"ZPA_EVENTLOG_SYSLOG", "0"},
                                {"ZPA_EVENTLOG_FILE", dir + "/events.log"},
                                {"ZPA_TRACE", std::nullopt}});
    const int code = child.await(90);
    *out = child.out() + child.err();
    return code;
  }

  MailServers servers;
  std::string dir;
};

TEST_F(AgentMail, AMailWithAnAttachmentIsDelivered) {
  std::string attachment;
  // 7 has no factor in common with 256, so the bytes run through all 256 values before repeating
  // (i = 37 gives 259, stored as 3). NUL, CR, LF and bytes above 127 are thus all in the
  // attachment.
  for (int i = 0; i < 3000; ++i) attachment += static_cast<char>(i * 7);
  writeFile(dir + "/report.bin", attachment);
  std::string out;
  // The text has a line with a single dot, which in SMTP ends the message; unless it is escaped on
  // the wire, "End." would be lost.
  const int code = sendmail({"--server", "127.0.0.1", "--to", servers.address(), "--from", "agent@localhost",
                             "--subject", "Situation report", "--text", "Status attached.\n.\nEnd.",
                             "--attach-name", "report.bin", "--attach-file", dir + "/report.bin"},
                            servers.smtpPort(), &out);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  // Postfix delivers after it has accepted the mail, so exit code 0 does not mean the message is
  // in the mailbox yet. The assertion also protects the [0] below.
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  const std::string m = servers.messages(servers.user())[0];
  EXPECT_NE(m.find("\nSubject: Situation report\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nStatus attached.\n.\nEnd.\n"), std::string::npos) << m;
  size_t at = m.find("name=\"report.bin\"\n");
  ASSERT_NE(at, std::string::npos) << m;
  // The blank line after the name parameter ends the part's headers; the base64 body runs from
  // there to the line break before the next boundary's "--".
  size_t start = m.find("\n\n", at) + 2;
  EXPECT_EQ(base64Decode(m.substr(start, m.find("\n--", start) - start)), attachment);
}

// An agent that names no server and no sender gets those of the configuration store.
TEST_F(AgentMail, WithoutAServerTheConfigurationStoreNamesIt) {
  writeFile(dir + "/registry.conf",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n"
            "\"SMTPSERVER\"=sz:\"127.0.0.1\"\n"
            "\"EMAILORIGINATOR\"=sz:\"store-sender@localhost\"\n");
  std::string out;
  ASSERT_EQ(sendmail({"--to", servers.address(), "--subject", "From the store", "--text", "t"},
                     servers.smtpPort(), &out),
            0)
      << out;
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  const std::string m = servers.messages(servers.user())[0];
  EXPECT_NE(m.find("store-sender@localhost"), std::string::npos) << m;
  EXPECT_NE(m.find("\nSubject: From the store\n"), std::string::npos) << m;
}

TEST_F(AgentMail, ARefusedRecipientOrAnUnreachableServerEndsWithAStatus) {
  std::string out;
  EXPECT_EQ(sendmail({"--server", "127.0.0.1", "--to", "nobody-here@localhost", "--from", "agent@localhost",
                      "--subject", "s", "--text", "t"},
                     servers.smtpPort(), &out),
            QVX_SocketIOError)
      << out;
  // A loopback port that nothing serves: bound and closed again.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Port 0 in the zeroed address made the kernel choose a free port; getsockname tells which one.
  // Without listen() and after the close, a connection to it is refused.
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int closedPort = ntohs(a.sin_port);
  close(probe);
  const int unreachable = sendmail({"--server", "127.0.0.1", "--to", servers.address(), "--from",
                                    "agent@localhost", "--subject", "s", "--text", "t"},
                                   closedPort, &out);
  EXPECT_EQ(unreachable, QVX_SocketIOError) << out;
  // A recipient with a line break is refused before anything is sent.
  EXPECT_EQ(sendmail({"--server", "127.0.0.1", "--to", servers.address() + "\r\nRCPT TO:<x@localhost>",
                      "--from", "agent@localhost", "--subject", "s", "--text", "t"},
                     servers.smtpPort(), &out),
            QVX_InvalidParameter)
      << out;
  // Absence can't be awaited, so a mail sent by mistake gets half a second to arrive. The last two
  // calls both name this mailbox's valid address, the second one ahead of its line break.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(servers.messages(servers.user()).empty());
}

}  // namespace
