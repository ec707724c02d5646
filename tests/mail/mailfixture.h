// The servers of the mail fixture (tools/mailtest/mail-servers.sh): their facts, the
// Maildirs Postfix delivers into, and independent checks through swaks and Python's
// poplib. The mailboxes are shared by the tests, which run one at a time (resource lock):
// each test starts by emptying them. Also: SQLite warehouses behind ODBC data sources of
// their own, and the history test set in the process's test history directory.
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

#include "core/qvglobalparms.h"
#include "engine/attributecatalogapi.h"
#include "engine/emailexporter.h"
#include "engine/exportconfig.h"
#include "engine/zpaxparm.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/launcher/run_process.h"
#include "tests/support/historydir.h"
#include "tools/histfixture/histfixture.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcbase.h"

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
  // A message as it stands (CRLF line ends), handed to Postfix through Python's smtplib
  // for the first user; true when the server accepted it.
  bool deliverRaw(const std::string& message) const {
    char tmpl[] = "/tmp/zpa-rawmail-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      ADD_FAILURE() << "no temporary file";
      return false;
    }
    close(fd);
    writeFile(tmpl, message);
    const std::string script =
        "import smtplib,sys\n"
        "s=smtplib.SMTP('127.0.0.1'," +
        std::to_string(smtpPort()) +
        ",timeout=20)\n"
        "s.sendmail('checker@localhost',[sys.argv[1]],open(sys.argv[2],'rb').read())\n"
        "s.quit()\n";
    int status = 0;
    std::string out =
        shell("python3 -c " + shellQuoted(script) + " " + shellQuoted(address()) + " " + tmpl, &status);
    unlink(tmpl);
    if (status != 0) ADD_FAILURE() << out;
    return status == 0;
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
  // The settings of a child process that talks to these servers (as configureProcess).
  EnvChanges processEnv() const {
    EnvChanges env;
    for (const char* name :
         {"ZPA_SMTPPORT", "ZPA_POP3PORT", "ZPA_SOCKET_TIMEOUT", "ZPA_QALCUSTOMERID", "ZPA_QALEMAILADDRESS",
          "ZPA_SMTPSERVER", "ZPA_POP3USERID", "ZPA_POP3PASSWORD", "ZPA_REGISTRY_FILE"})
      if (const char* v = std::getenv(name)) env[name] = std::string(v);
    return env;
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

// The ODBC configuration of the mail tests. The driver manager reads where its
// configuration lives once per process and keeps what it found for a data source name for
// a while, so the process has one configuration directory (ODBCSYSINI, ODBCINI) with a
// fixed set of data sources, each an SQLite file in that directory that never changes
// its meaning: a test starts a data source afresh by removing its file.
namespace mail_odbc_detail {

inline const std::vector<std::string>& dataSources() {
  static const std::vector<std::string> names = {"CUST1", "ACME Corp", "QAL Warehouse"};
  return names;
}

struct Configuration {
  std::string dir;
  Configuration() {
    char tmpl[] = "/tmp/zpa-mailodbc-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string driver = shell("dpkg -L libsqliteodbc | grep '/libsqlite3odbc.so$' | head -n1");
    while (!driver.empty() && driver.back() == '\n') driver.pop_back();
    // DontDLClose keeps the driver loaded, so the leak checker of sanitizer builds can name
    // (and skip) what it keeps for the life of the process.
    std::ofstream(dir + "/odbcinst.ini") << "[ZPA SQLite]\nDriver=" << driver << "\nDontDLClose=1\n";
    std::ofstream ini(dir + "/odbc.ini");
    for (size_t i = 0; i < dataSources().size(); ++i)
      ini << "[" << dataSources()[i] << "]\nDriver=ZPA SQLite\nDatabase=" << dir << "/warehouse" << i
          << ".db\nTimeout=10000\n";
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
  }
  ~Configuration() {
    if (!dir.empty()) shell("rm -rf " + shellQuoted(dir));
  }
};

inline const Configuration& configuration() {
  static Configuration c;
  return c;
}

}  // namespace mail_odbc_detail

// SQLite warehouses behind some of those data sources, each emptied when the object is
// made, and a temporary directory for the test's other files; removed with the object.
// useHere() sets up the global parameters (from the settings as they are then), the
// driver and the connection pool in this process; the destructor takes down the pool and
// the driver again.
class MailWarehouses {
 public:
  explicit MailWarehouses(const std::vector<std::string>& dataSources) {
    const auto& odbc = mail_odbc_detail::configuration();
    if (odbc.dir.empty()) {
      ADD_FAILURE() << "no directory for the ODBC configuration";
      return;
    }
    const auto& known = mail_odbc_detail::dataSources();
    for (const std::string& name : dataSources) {
      auto at = std::find(known.begin(), known.end(), name);
      if (at == known.end()) {
        ADD_FAILURE() << "the data source \"" << name << "\" is not in the mail tests' ODBC configuration";
        continue;
      }
      files_[name] = odbc.dir + "/warehouse" + std::to_string(at - known.begin()) + ".db";
      unlink(files_[name].c_str());
    }
    char tmpl[] = "/tmp/zpa-mailwh-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    if (dir_.empty()) ADD_FAILURE() << "no temporary directory";
  }
  ~MailWarehouses() {
    if (inProcess_) {
      termCnxPool();
      termODBCBase();
    }
    if (!dir_.empty()) shell("rm -rf " + shellQuoted(dir_));
  }
  MailWarehouses(const MailWarehouses&) = delete;
  MailWarehouses& operator=(const MailWarehouses&) = delete;

  // The test's own temporary directory.
  const std::string& dir() const { return dir_; }
  // The ODBC settings of a child process.
  EnvChanges env() const {
    const std::string& odbc = mail_odbc_detail::configuration().dir;
    return {{"ODBCSYSINI", odbc}, {"ODBCINI", odbc + "/odbc.ini"}};
  }
  void useHere() {
    inProcess_ = true;
    initGlobalParms(nullptr);
    EXPECT_EQ(initODBC(), 0);
    EXPECT_EQ(initCnxPool(), 0);
  }
  // The output of sqlite3 for a query on the data source's file.
  std::string sql(const std::string& dataSource, const std::string& query) const {
    auto it = files_.find(dataSource);
    if (it == files_.end()) return "(no data source " + dataSource + ")";
    return shell("sqlite3 -batch " + shellQuoted(it->second) + " " + shellQuoted(query));
  }
  // The tables of a data source beside the warehouse's own, one per line.
  std::string tables(const std::string& dataSource) const {
    return sql(dataSource,
               "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
               "('WAREHOUSELOG', 'WAREHOUSEID', 'UTF8TEST') ORDER BY name");
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> files_;
  bool inProcess_ = false;
};

// The attribute catalogue of the mail tests: the history test set's attribute file
// (without the 8-byte FLAGS, which the warehouse cannot store) in a directory of the
// process, loaded before anything can load the catalogue empty: it is loaded once per
// process.
inline void loadMailAttributeCatalogue() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zpa-mailattr-XXXXXX";
    if (!mkdtemp(tmpl)) return std::string();
    std::string atr = fixtureAttributeFile(FixtureOptions());
    size_t flags = atr.find("entr\nname WGROUP.Flags");
    if (flags != std::string::npos) atr.erase(flags);
    writeFile(std::string(tmpl) + "/wtable.atr", atr);
    return std::string(tmpl);
  }();
  ASSERT_FALSE(dir.empty()) << "no directory for the attribute file";
  setenv("ATTRLIB", dir.c_str(), 1);
  InitializeAttributes();
}

// A test of the mail road: the servers' facts, empty mailboxes and the process's settings.
// The global parameters read the settings when they are made: made afresh for each test.
class LiveMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers.ready()) << "no mail servers: the fixture mail_servers did not start them";
    servers.emptyMailboxes();
    // Before anything reads them: the history layer reads QVUKA_HIST_DIR, the catalogue
    // ATTRLIB and the driver manager its configuration once per process.
    testHistoryDirectory();
    ASSERT_NO_FATAL_FAILURE(loadMailAttributeCatalogue());
    mail_odbc_detail::configuration();
    termGlobalParms();
    servers.configureProcess();
  }
  void TearDown() override { termGlobalParms(); }
  MailServers servers;
};

// A history test set (tools/histfixture) in the directory `dir`, with its attribute file
// in `<dir>/attr`. False (with a test failure) when it cannot be written.
inline bool writeHistoryFixtureIn(const std::string& dir, FixtureResult* fixture,
                                  FixtureOptions o = FixtureOptions()) {
  o.dir = dir;
  o.attrDir = dir + "/attr";
  std::string error;
  if (mkdir(o.attrDir.c_str(), 0755) != 0 || writeFixture(o, fixture, &error) != 0) {
    ADD_FAILURE() << "history fixture not written: " << error;
    return false;
  }
  return true;
}

// The same in a new temporary directory `*dir`, for a child process.
inline bool writeHistoryFixture(std::string* dir, FixtureResult* fixture,
                                FixtureOptions o = FixtureOptions()) {
  char tmpl[] = "/tmp/zpa-mailhist-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "no temporary directory";
    return false;
  }
  *dir = tmpl;
  return writeHistoryFixtureIn(*dir, fixture, std::move(o));
}

// The same in this process's test history directory (the one the history layer reads),
// emptied first; the export-status manager starts afresh on it.
inline bool writeHistoryFixtureHere(std::string* dir, FixtureResult* fixture,
                                    FixtureOptions o = FixtureOptions()) {
  resetTestHistoryDirectory();
  if (::testing::Test::HasFatalFailure()) return false;
  *dir = testHistoryDirectory();
  termConfigurationMgr();
  return writeHistoryFixtureIn(*dir, fixture, std::move(o));
}
