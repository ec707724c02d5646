// The servers of the mail fixture (tools/mailtest/mail-servers.sh): their facts, the
// Maildirs Postfix delivers into, and independent checks through swaks and Python's
// poplib. The mailboxes are shared by the tests, which run one at a time (resource lock):
// each test starts by emptying them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/emailexporter.h"
#include "engine/zpaxparm.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/launcher/run_process.h"
#include "tools/histfixture/histfixture.h"

inline std::string shellQuoted(const std::string& v) {
  std::string q = "'";
  for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output (standard output and error) and exit status of a shell command.
inline std::string shell(const std::string& command, int* status = nullptr) {
  return commandOutput(command + " 2>&1", status);
}

class MailServers {
 public:
  // Fails the current test (ready() false) when the fixture's facts are missing.
  MailServers() {
    const char* path = std::getenv("ZPA_MAILTEST_STATE");
    std::ifstream in(path ? path : ZPA_MAILTEST_STATE_DEFAULT);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) facts_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ready_ = facts_.count("SMTP_PORT") && facts_.count("POP3_PORT");
  }
  bool ready() const { return ready_; }
  std::string fact(const std::string& name) const {
    auto it = facts_.find(name);
    return it == facts_.end() ? "" : it->second;
  }
  int smtpPort() const { return std::atoi(fact("SMTP_PORT").c_str()); }
  int pop3Port() const { return std::atoi(fact("POP3_PORT").c_str()); }
  std::string user() const { return fact("USER1"); }
  std::string password() const { return readFile(fact("USER1_PASSWORD_FILE")); }
  std::string address() const { return user() + "@localhost"; }
  std::string maildir(const std::string& user) const {
    return fact("MAILDIR_ROOT") + "/" + user + "/Maildir";
  }

  // Delivered messages of a user (new and cur), oldest first, as Postfix stored them.
  std::vector<std::string> messages(const std::string& user) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const char* sub : {"/new", "/cur"}) {
      std::string dir = maildir(user) + sub;
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') found.emplace_back(e->d_name, readFile(dir + "/" + e->d_name));
        closedir(d);
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  // Waits (at most 30 s: delivery is asynchronous) until the user has `count` messages.
  bool awaitMessages(const std::string& user, size_t count) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (messages(user).size() >= count) return messages(user).size() == count;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The settings of a test process that talks to these servers: ports, the POP3 account,
  // the QAL customer CUST1 whose address is the first user's, and no configuration store.
  void configureProcess() const {
    setenv("ZPA_SMTPPORT", std::to_string(smtpPort()).c_str(), 1);
    setenv("ZPA_POP3PORT", std::to_string(pop3Port()).c_str(), 1);
    setenv("ZPA_SOCKET_TIMEOUT", "20", 1);
    setenv("ZPA_QALCUSTOMERID", "CUST1", 1);
    setenv("ZPA_QALEMAILADDRESS", address().c_str(), 1);
    setenv("ZPA_SMTPSERVER", "127.0.0.1", 1);
    setenv("ZPA_POP3USERID", user().c_str(), 1);
    setenv("ZPA_POP3PASSWORD", password().c_str(), 1);
    setenv("ZPA_REGISTRY_FILE", "/nonexistent/registry.conf", 1);
  }
  // Removes every message of both users.
  void emptyMailboxes() const {
    for (const std::string& u : {fact("USER1"), fact("USER2")})
      shell("find " + shellQuoted(maildir(u)) +
            " -type f -path '*/new/*' -delete -o -type f -path '*/cur/*' -delete");
  }
  // An independent message through swaks; true when the server accepted it.
  bool swaksSend(const std::string& to, const std::string& subject, const std::string& body) const {
    int status = 0;
    std::string out = shell("swaks --server 127.0.0.1 --port " + std::to_string(smtpPort()) + " --to " +
                                shellQuoted(to) + " --from checker@localhost --header " +
                                shellQuoted("Subject: " + subject) + " --body " + shellQuoted(body),
                            &status);
    if (status != 0) ADD_FAILURE() << out;
    return status == 0;
  }
  // The mailbox as Python's poplib sees it: "count size" of STAT, and each message's
  // Subject header, one per line.
  std::string poplibView() const {
    std::string script =
        "import poplib,sys\n"
        "p=poplib.POP3('127.0.0.1'," +
        std::to_string(pop3Port()) +
        ",timeout=20)\n"
        "p.user(sys.argv[1]); p.pass_(open(sys.argv[2]).read())\n"
        "n,size=p.stat(); print(n)\n"
        "for i in range(1,n+1):\n"
        "  h=[l for l in p.top(i,0)[1] if l.lower().startswith(b'subject:')]\n"
        "  print(h[0].decode() if h else '(no subject)')\n"
        "p.quit()\n";
    return shell("python3 -c " + shellQuoted(script) + " " + shellQuoted(user()) + " " +
                 shellQuoted(fact("USER1_PASSWORD_FILE")));
  }

 private:
  std::map<std::string, std::string> facts_;
  bool ready_ = false;
};

// Sends `rows` (the layout of mailtestsupport.h) as one exporter e-mail with the QAL option
// to the QAL address of the process's settings. The driving's status; *error its message.
inline int sendQALMail(const std::vector<std::string>& rows, const char* text = nullptr,
                       const char* originnode = nullptr, std::string* error = nullptr) {
  QVExporterParameters p;
  p.setOptions(QVOPT_QAL);
  QVEMailExporter ex(&p);
  int rc = ex.initInstance();
  if (rc == 0)
    rc = ex.specifyTarget("127.0.0.1", nullptr, 0, "exporter@localhost", nullptr, text, 0, nullptr, nullptr,
                          0);
  RowSource src(&p, rows);
  if (originnode) src.setOriginnode(originnode);
  int sent = 0;
  if (rc == 0) rc = ex.driveExport(&src, 2, &sent);
  if (rc == 0 && sent != static_cast<int>(rows.size())) rc = -1;
  if (rc != 0 && error) {
    const char* m = nullptr;
    ex.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &m);
    *error = m ? m : "";
  }
  return rc;
}

// A test of the mail road: the servers' facts, empty mailboxes and the process's settings.
class LiveMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers.ready()) << "no mail servers: the fixture mail_servers did not start them";
    servers.emptyMailboxes();
    servers.configureProcess();
  }
  MailServers servers;
};

// A history test set (tools/histfixture) in a new temporary directory `*dir`, with its
// attribute file in `<dir>/attr`. False (with a test failure) when it cannot be written.
inline bool writeHistoryFixture(std::string* dir, FixtureResult* fixture) {
  char tmpl[] = "/tmp/zpa-mailhist-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "no temporary directory";
    return false;
  }
  *dir = tmpl;
  FixtureOptions o;
  o.dir = *dir;
  o.attrDir = *dir + "/attr";
  std::string error;
  if (mkdir(o.attrDir.c_str(), 0755) != 0 || writeFixture(o, fixture, &error) != 0) {
    ADD_FAILURE() << "history fixture not written: " << error;
    return false;
  }
  return true;
}
