// Global parameters: defaults, the environment readers, program-name modes, the debug
// object, the installation settings behind the default password, and the termination
// event.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/qvinstallsettings.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "tests/support/coredump.h"

// Puts chosen ZPA_ variables into the real process environment, builds parameters from them and
// compares getters, flag words and captured trace lines with expected values. The fixture empties
// the ZPA_ variables before a test, and make() swaps in a new set and builds a private instance,
// separate from the shared one behind TheGlobalParms. Later tests drive that shared instance
// through initGlobalParms, holdGlobalParms, termGlobalParms and waitForTermination, some from
// several threads at once. The environment and the shared instance belong to the whole process, so
// these tests must run one after another within it, and variables are set before threads that read
// them start.
extern char** environ;

namespace {

using Env = std::map<std::string, std::string>;

// Every test starts with no ZPA_ variable at all and no instance; both are restored after.
class GlobalParmsTest : public ::testing::Test {
 protected:
  // The shared instance goes first, because a survivor from an earlier test would keep the mode
  // and settings it was built with, and FirstCallerFixesTheMode requires that none exists when it
  // starts.
  void SetUp() override {
    termGlobalParms();
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.compare(0, 4, "ZPA_") != 0) continue;
      // An entry with no '=' is saved whole as a name with an empty value, since substr(0, npos)
      // takes the full text.
      size_t eq = entry.find('=');
      saved_[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    // Removal waits until the walk is over: unsetenv rearranges environ, so removing entries while
    // stepping through it could skip some.
    for (const auto& kv : saved_) unsetenv(kv.first.c_str());
  }
  // clearZpa has to come before the restore: saved_ knows only the variables from before the test,
  // so one that the test added would otherwise leak into the next.
  void TearDown() override {
    termGlobalParms();
    clearZpa();
    for (const auto& kv : saved_) setenv(kv.first.c_str(), kv.second.c_str(), 1);
  }
  // Gathers the names as copies first and unsets them in a second pass, for the same reason as in
  // SetUp. strcspn gives the length up to '=', so "ZPA_DBMS=x" yields "ZPA_DBMS".
  static void clearZpa() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPA_", 4) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    for (const auto& n : names) unsetenv(n.c_str());
  }
  // Replaces the ZPA_ variables by `env` and builds an instance for `program`.
  static std::unique_ptr<QVGlobalParameters> make(const Env& env, const char* program) {
    // Every earlier ZPA_ variable goes, including ones the test set with setenv, so a test that
    // still needs ZPA_SETTINGS_FILE must pass it in env. The new variables stay set after the
    // return, and tests rely on that to call the static readers afterwards.
    clearZpa();
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    return std::make_unique<QVGlobalParameters>(program);
  }

 private:
  // Variables found at SetUp, name to value. One that was set but empty comes back as set and
  // empty, which matters because ZPA_VALIDATEODBCDRIVER treats empty differently from unset.
  Env saved_;
};

// The baseline for the other tables: with no variables the environment flags are not zero, so
// expected values elsewhere include 0x10000000 unless driver validation is switched off.
TEST_F(GlobalParmsTest, DefaultsWithNoVariablesAndNoName) {
  auto p = make({}, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getEnvironmentFlags(), 0x10000000u);  // driver validation on
  EXPECT_EQ(p->getModeFlags(), 0u);
  EXPECT_EQ(p->getStatusTimeout(), 900);
  EXPECT_EQ(p->getStatusCheck(), 5);
  EXPECT_EQ(p->getWellKnownPort(), 34543);
  EXPECT_EQ(p->getSrvStatusTimeout(), 600);
  EXPECT_EQ(p->getCleanupWait(), 3600);
  EXPECT_EQ(p->getExportLimit(), 1000);
  EXPECT_EQ(p->getQALInterval(), 86400);
  EXPECT_EQ(p->getPOP3Interval(), 300);
  EXPECT_EQ(p->getQALHour(), 2);
  EXPECT_EQ(p->getHistRetention(), 24);
  EXPECT_STREQ(p->getDataSourceName(), "ZEV Warehouse");
  EXPECT_STREQ(p->getJDBCDriver(), "jdbc:oracle:thin:");
  EXPECT_STREQ(p->getJDBCUrlPrefix(), "jdbc:oracle:thin:");
  EXPECT_STREQ(p->getPOP3UserId(), "ZEVUser");
  EXPECT_EQ(p->getQALCustomerId(), nullptr);
  EXPECT_STREQ(p->getWellKnownHostName(), zpa_defaults::kWellKnownHostName);
  EXPECT_STREQ(p->getSMTPServer(), zpa_defaults::kSMTPServer);
  EXPECT_STREQ(p->getQALEmailAddress(), zpa_defaults::kQALEmailAddress);
  EXPECT_STREQ(p->getDebugObject(), "");
  EXPECT_FALSE(p->isExportDebug());
  EXPECT_FALSE(p->needDumpData("ORDERS"));
}

// Text is read as a decimal prefix after optional blanks and a sign, and a result of 0 means the
// default. So "12rows" gives 12, while "0x10" stops at the x, yields 0 and becomes 1000, just as
// "abc" and "" do. Values beyond 32 bits are clamped to the nearest limit, and negative ones pass
// through unchanged.
TEST_F(GlobalParmsTest, IntegerSettingsTable) {
  const struct {
    const char* value;
    int32_t expected;
  } cases[] = {
      {"250", 250},
      {"0", 1000},
      {"abc", 1000},
      {"", 1000},
      {"-5", -5},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {" 42", 42},
      {"12rows", 12},
      {"0x10", 1000},
      {"+7", 7},
      {"2147483647", INT32_MAX},
  };
  for (const auto& c : cases) {
    auto p = make({{"ZPA_EXPORTLIMIT", c.value}}, nullptr);
    EXPECT_EQ(p->getExportLimit(), c.expected) << '"' << c.value << '"';
    // make() left the variable set, so the static reader sees the same text; the constructor and a
    // direct call must agree.
    EXPECT_EQ(QVGlobalParameters::getEnvInteger("ZPA_EXPORTLIMIT", 1000), c.expected);
  }
}

// Each variable gets a value of its own, so a getter wired to the wrong variable shows up as a
// mismatch.
TEST_F(GlobalParmsTest, EverySettingReadsItsOwnVariable) {
  auto p = make({{"ZPA_STATUSTIMEOUT", "11"},
                 {"ZPA_STATUSCHECK", "12"},
                 {"ZPA_WELLKNOWNPORT", "4000"},
                 {"ZPA_SRV_STATUSTIMEOUT", "13"},
                 {"ZPA_CLEANUP_WAIT", "14"},
                 {"ZPA_EXPORTLIMIT", "15"},
                 {"ZPA_QALINTERVAL", "16"},
                 {"ZPA_POP3INTERVAL", "17"},
                 {"ZPA_QALHOUR", "65541"},
                 {"ZPA_HISTRETENTION", "19"},
                 {"ZPA_WELLKNOWNHOSTNAME", "glb.example"},
                 {"ZPA_SMTPSERVER", "mx.example"},
                 {"ZPA_QALEMAILADDRESS", "qal@example"},
                 {"ZPA_QALCUSTOMERID", "C42"},
                 {"ZPA_POP3USERID", "popper"}},
                nullptr);
  EXPECT_EQ(p->getStatusTimeout(), 11);
  EXPECT_EQ(p->getStatusCheck(), 12);
  EXPECT_EQ(p->getWellKnownPort(), 4000);
  EXPECT_FALSE(p->isWellKnownAddress());  // a number is no yes value
  EXPECT_EQ(p->getSrvStatusTimeout(), 13);
  EXPECT_EQ(p->getCleanupWait(), 14);
  EXPECT_EQ(p->getExportLimit(), 15);
  EXPECT_EQ(p->getQALInterval(), 16);
  EXPECT_EQ(p->getPOP3Interval(), 17);
  EXPECT_EQ(p->getQALHour(), 5);  // read as 16 bits: 65541 = 0x10005
  EXPECT_EQ(p->getHistRetention(), 19);
  EXPECT_STREQ(p->getWellKnownHostName(), "glb.example");
  EXPECT_STREQ(p->getSMTPServer(), "mx.example");
  EXPECT_STREQ(p->getQALEmailAddress(), "qal@example");
  EXPECT_STREQ(p->getQALCustomerId(), "C42");
  EXPECT_STREQ(p->getPOP3UserId(), "popper");

  // The texts are copies: changing the environment later changes nothing.
  setenv("ZPA_SMTPSERVER", "other.example", 1);
  // One variable is changed and one removed, so both ways in which a pointer into the environment
  // could go stale are covered.
  unsetenv("ZPA_POP3USERID");
  EXPECT_STREQ(p->getSMTPServer(), "mx.example");
  EXPECT_STREQ(p->getPOP3UserId(), "popper");
}

// Each row sets one variable and expects whole flag words. A yes is "y" or "yes" in either case
// and nothing more: "true" and "Y " with a trailing blank do not count. A yes for ZPA_USETEMPFILE
// adds 0x40000000 to the default 0x10000000, giving 0x50000000. ZPA_VALIDATEODBCDRIVER works the
// other way round: its bit is on when unset, and a value that is not a yes, even an empty one,
// clears it. ZPA_REGWITHGLB changes the mode word instead.
TEST_F(GlobalParmsTest, EnvironmentFlagTable) {
  const struct {
    const char* name;
    const char* value;
    uint32_t flags;  // environmentFlags
    uint32_t mode;
  } cases[] = {
      {"ZPA_WELLKNOWNPORT", "Y", 0x90000000u, 0},
      {"ZPA_WELLKNOWNPORT", "yes", 0x90000000u, 0},
      {"ZPA_WELLKNOWNPORT", "4000", 0x10000000u, 0},
      {"ZPA_USETEMPFILE", "YeS", 0x50000000u, 0},
      {"ZPA_USETEMPFILE", "true", 0x10000000u, 0},
      {"ZPA_USETEMPFILE", "Y ", 0x10000000u, 0},
      {"ZPA_QALEMAIL", "y", 0x30000000u, 0},
      {"ZPA_QALEMAIL", "N", 0x10000000u, 0},
      {"ZPA_VALIDATEODBCDRIVER", "N", 0u, 0},
      {"ZPA_VALIDATEODBCDRIVER", "", 0u, 0},
      {"ZPA_VALIDATEODBCDRIVER", "Yes", 0x10000000u, 0},
      {"ZPA_REGWITHGLB", "Y", 0x10000000u, 0x10000000u},
      {"ZPA_REGWITHGLB", "no", 0x10000000u, 0},
  };
  for (const auto& c : cases) {
    auto p = make({{c.name, c.value}}, nullptr);
    EXPECT_EQ(p->getEnvironmentFlags(), c.flags) << c.name << "=" << c.value;
    EXPECT_EQ(p->getModeFlags(), c.mode) << c.name << "=" << c.value;
  }
  // One variable feeds two settings: "Y" sets the address flag and leaves the port at its default,
  // whereas "4000" in the table sets no flag.
  auto p = make({{"ZPA_WELLKNOWNPORT", "Y"}}, nullptr);
  EXPECT_EQ(p->getWellKnownPort(), 34543);  // "Y" is no number
  EXPECT_TRUE(p->isWellKnownAddress());
  // getEnvFlag returns 0 for a yes and a nonzero value for an unset variable, so using its result
  // directly as a condition would read backwards.
  EXPECT_EQ(QVGlobalParameters::getEnvFlag("ZPA_WELLKNOWNPORT"), 0);
  EXPECT_EQ(QVGlobalParameters::getEnvFlag("ZPA_NOT_SET_AT_ALL"), 59);
}

// The three names are matched by different rules. "zpaxprto" is found anywhere in the text but
// only in lower case, so "my-zpaxprto-copy" matches and "ZPAXPRTO" does not. "zpaxprtj" matches in
// any case but not behind a directory, and "zpaxprtp" also ignores case. The JDBC mode 0x78000000
// is the zpaxprto mode 0x38000000 plus 0x40000000. ZPA_DBMS is compared without case, and an
// unrecognised value keeps the Oracle data source.
TEST_F(GlobalParmsTest, ProgramNameTable) {
  const struct {
    const char* program;
    Env env;
    uint32_t mode;
    const char* dataSource;
    const char* driver;
    const char* urlPrefix;
  } cases[] = {
      {"zpaxprto", {}, 0x38000000u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"ZPAXPRTO", {}, 0u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"my-zpaxprto-copy", {}, 0x38000000u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      // The name is used as given; only a caller that strips the directory gets JDBC mode.
      {"/opt/bin/zpaxprto", {}, 0x38000000u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"/opt/bin/zpaxprtj", {}, 0u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"zpaxprtp", {}, 0x04000000u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"ZpAxPrTp", {}, 0x04000000u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"zpaxprtj",
       {},
       0x78000000u,
       zpa_defaults::kJDBCOracleDataSource,
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      {"ZPAXPRTJ",
       {{"ZPA_DBMS", "oracle80"}},
       0x78000000u,
       zpa_defaults::kJDBCOracleDataSource,
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      {"zpaxprtj",
       {{"ZPA_DBMS", "WebLogicSqlServer"}},
       0x78000000u,
       zpa_defaults::kJDBCWeblogicDataSource,
       "weblogic.jdbc.mssqlserver4.Driver",
       "jdbc:weblogic:mssqlserver4"},
      {"zpaxprtj",
       {{"ZPA_DBMS", "ORACLE70"}},
       0x78000000u,
       zpa_defaults::kJDBCOracleDataSource,
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      // Driver and prefix variables count only when ZPA_DBMS is set (to anything).
      {"zpaxprtj",
       {{"ZPA_JDBCDRIVER", "my.Driver"}, {"ZPA_JDBCURLPREFIX", "jdbc:my:"}},
       0x78000000u,
       zpa_defaults::kJDBCOracleDataSource,
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      {"zpaxprtj",
       {{"ZPA_DBMS", "other"}, {"ZPA_JDBCDRIVER", "my.Driver"}, {"ZPA_JDBCURLPREFIX", "jdbc:my:"}},
       0x78000000u,
       zpa_defaults::kJDBCOracleDataSource,
       "my.Driver",
       "jdbc:my:"},
      {"zpaxprtj",
       {{"ZPA_DBMS", "WEBLOGICSQLSERVER"}, {"ZPA_JDBCDRIVER", "my.Driver"}},
       0x78000000u,
       zpa_defaults::kJDBCWeblogicDataSource,
       "my.Driver",
       "jdbc:weblogic:mssqlserver4"},
      // ZPA_DBMS means nothing outside the JDBC variant.
      {"zpaxprto",
       {{"ZPA_DBMS", "WEBLOGICSQLSERVER"}, {"ZPA_JDBCDRIVER", "my.Driver"}},
       0x38000000u,
       "ZEV Warehouse",
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      // ZPA_ODBCDATASOURCE replaces the data source in every mode.
      {"zpaxprtj",
       {{"ZPA_ODBCDATASOURCE", "dsn1"}},
       0x78000000u,
       "dsn1",
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      {"zpaxprtj",
       {{"ZPA_DBMS", "WEBLOGICSQLSERVER"}, {"ZPA_ODBCDATASOURCE", "dsn2"}},
       0x78000000u,
       "dsn2",
       "weblogic.jdbc.mssqlserver4.Driver",
       "jdbc:weblogic:mssqlserver4"},
      {"zpaxprto",
       {{"ZPA_ODBCDATASOURCE", "dsn3"}},
       0x38000000u,
       "dsn3",
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
      {nullptr, {{"ZPA_ODBCDATASOURCE", "dsn4"}}, 0u, "dsn4", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"", {}, 0u, "ZEV Warehouse", "jdbc:oracle:thin:", "jdbc:oracle:thin:"},
      {"TRACE",
       {{"ZPA_REGWITHGLB", "Y"}},
       0x10000000u,
       "ZEV Warehouse",
       "jdbc:oracle:thin:",
       "jdbc:oracle:thin:"},
  };
  // The expected data source follows an order of precedence: ZPA_ODBCDATASOURCE first, then the
  // one chosen by ZPA_DBMS in JDBC mode, then the default of the mode. Driver and URL prefix are
  // settled separately, so a row may override one and keep the WebLogic value of the other.
  for (const auto& c : cases) {
    std::string label = c.program ? c.program : "(null)";
    for (const auto& kv : c.env) label += " " + kv.first + "=" + kv.second;
    SCOPED_TRACE(label);
    auto p = make(c.env, c.program);
    EXPECT_EQ(p->getModeFlags(), c.mode);
    EXPECT_STREQ(p->getDataSourceName(), c.dataSource);
    EXPECT_STREQ(p->getJDBCDriver(), c.driver);
    EXPECT_STREQ(p->getJDBCUrlPrefix(), c.urlPrefix);
  }
}

// Everything up to the last slash goes, then only the last extension: "zpaxprto.v2.sh" keeps
// "zpaxprto.v2". Dots in directory names do not count, and a leading dot is part of the name, so
// ".hidden" stays whole. A path ending in a slash, an empty one and a null one all give an empty
// name.
TEST(ProgramNameFromPath, Table) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/opt/bin/zpaxprto", "zpaxprto"},
      {"zpaxprtj.exe", "zpaxprtj"},
      {"./bin/ZPAXPRTP", "ZPAXPRTP"},
      {"/opt/zpa.d/bin/zpaxprto.v2.sh", "zpaxprto.v2"},
      {"/opt/zpa.d/zpaxprto", "zpaxprto"},
      {".hidden", ".hidden"},
      {"dir/", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(programNameFromPath(c.path), c.name) << (c.path ? c.path : "(null)");
}

// Joins the two tables above: the unstripped path "/opt/bin/zpaxprtj" gives mode 0, so callers
// must strip the directory before passing the name on.
TEST_F(GlobalParmsTest, StrippedPathSelectsTheMode) {
  auto p = make({}, programNameFromPath("/opt/zpa/bin/zpaxprtj").c_str());
  EXPECT_EQ(p->getModeFlags(), 0x78000000u);
}

// Single letters are commands and any longer text is an object name. N sets nothing, Y sets only
// 0x08000000, and D sets both bits with no name, which dumps every object. "YES" is therefore not
// a yes here but an object called YES. Names are compared whole and without case. A name is stored
// with at most 63 characters, so the 100-character name that was configured no longer matches
// itself.
TEST_F(GlobalParmsTest, ExportDebugTable) {
  const std::string hundred(100, 'Q');
  const struct {
    std::string value;
    uint32_t bits;  // bits 27 and 26 of environmentFlags
    std::string object;
    std::vector<std::pair<std::string, bool>> dumps;
  } cases[] = {
      {"N", 0, "", {{"ORDERS", false}}},
      {"n", 0, "", {{"ORDERS", false}}},
      {"Y", 0x08000000u, "", {{"ORDERS", false}}},
      {"y", 0x08000000u, "", {{"ORDERS", false}}},
      {"d", 0x0C000000u, "", {{"ORDERS", true}, {"anything", true}}},
      {"D", 0x0C000000u, "", {{"ORDERS", true}}},
      {"Orders",
       0x0C000000u,
       "Orders",
       {{"ORDERS", true}, {"orders", true}, {"Order", false}, {"Orders2", false}}},
      {"YES", 0x0C000000u, "YES", {{"YES", true}, {"ORDERS", false}}},
      {hundred,
       0x0C000000u,
       std::string(63, 'Q'),
       {{std::string(63, 'q'), true}, {std::string(100, 'Q'), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 10));
    auto p = make({{"ZPA_EXPORT_DEBUG", c.value}}, nullptr);
    // The mask leaves out the driver validation bit, which is on in all of these rows.
    EXPECT_EQ(p->getEnvironmentFlags() & 0x0C000000u, c.bits);
    EXPECT_EQ(p->isExportDebug(), (c.bits & 0x08000000u) != 0);
    EXPECT_EQ(p->isDumpData(), (c.bits & 0x04000000u) != 0);
    EXPECT_EQ(p->getDebugObject(), c.object);
    for (const auto& d : c.dumps) EXPECT_EQ(p->needDumpData(d.first.c_str()), d.second) << d.first;
  }
}

TEST_F(GlobalParmsTest, ExportDebugTraces) {
  TraceCapture trace("0xFF");
  auto p = make({{"ZPA_EXPORT_DEBUG", "Orders"}}, nullptr);
  EXPECT_TRUE(trace.contains("Setting ZPA_EXPORT_DEBUG object name Orders."));
  // The sum of driver validation 0x10000000 and the two debug bits, 0x08000000 and 0x04000000,
  // that an object name sets.
  EXPECT_TRUE(trace.contains("environmentFlags is 0x1c000000"));

  // A null object name gives false with a trace, unless every object is dumped.
  EXPECT_FALSE(p->needDumpData(nullptr));
  EXPECT_TRUE(trace.contains("Expected input object_name is NULL!"));

  // Without this the lines of the first construction would still be there, and the checks below
  // could match them.
  trace.clear();
  auto cut = make({{"ZPA_EXPORT_DEBUG", std::string(100, 'x')}}, nullptr);
  EXPECT_TRUE(trace.contains("ZPA_EXPORT_DEBUG object name cut to 63 characters"));
  EXPECT_TRUE(trace.contains("Setting ZPA_EXPORT_DEBUG object name " + std::string(63, 'x') + "."));
}

TEST_F(GlobalParmsTest, ConstructionTraces) {
  TraceCapture trace("qvglobalparms:0x11");
  auto p = make({{"ZPA_STATUSTIMEOUT", "120"}, {"ZPA_DBMS", "WEBLOGICSQLSERVER"}}, "zpaxprtj");
  // The whole list is compared, so order and number count: a trace line added to the constructor
  // under these flags must be added here too. The client timeout is the variable's 120, while the
  // server timeout shows its default of 600 because ZPA_SRV_STATUSTIMEOUT is not set.
  const std::vector<std::string> expected = {
      "environmentFlags is 0x10000000",
      "Client timeout set to 120 seconds",
      "Server timeout set to 600 seconds",
      "Using JDBC Driver:    \"weblogic.jdbc.mssqlserver4.Driver\"",
      std::string("Using Datasource:     \"") + zpa_defaults::kJDBCWeblogicDataSource + "\"",
      "Using URLPrefix:      \"jdbc:weblogic:mssqlserver4\"",
  };
  EXPECT_EQ(trace.lines(), expected);
}

// The default account password comes from the installation settings and never reaches
// the trace, whatever the trace flags.
TEST_F(GlobalParmsTest, DefaultPasswordComesFromTheInstallationAndIsNeverTraced) {
  // Read while no ZPA_ variable is set, so the value comes from the default settings file, which
  // has to exist where the test runs. It must not be empty, because find() locates an empty text
  // in every line and the search below would prove nothing.
  const std::string installed = installationSetting("DEFAULT_PASSWORD");
  ASSERT_FALSE(installed.empty()) << "settings file: " << installationSettingsFile();

  TraceCapture trace("0xFF");
  // These variables switch on the debug, JDBC and data source branches, so that the constructor
  // has plenty to trace.
  auto p = make({{"ZPA_EXPORT_DEBUG", "D"},
                 {"ZPA_WELLKNOWNPORT", "Y"},
                 {"ZPA_DBMS", "ORACLE80"},
                 {"ZPA_ODBCDATASOURCE", "warehouse"}},
                "zpaxprtj");
  EXPECT_EQ(p->getPOP3Password(), installed);
  // With no trace lines at all the loop below would pass without checking anything.
  EXPECT_FALSE(trace.lines().empty());
  for (const std::string& line : trace.lines()) EXPECT_EQ(line.find(installed), std::string::npos) << line;

  // ZPA_DEFAULT_PASSWORD replaces the file's value; ZPA_POP3PASSWORD replaces both.
  trace.clear();
  auto q = make({{"ZPA_DEFAULT_PASSWORD", "Xq7-envdefault"}}, "zpaxprto");
  EXPECT_STREQ(q->getPOP3Password(), "Xq7-envdefault");
  auto r = make({{"ZPA_DEFAULT_PASSWORD", "Xq7-envdefault"}, {"ZPA_POP3PASSWORD", "Zk9-pop3"}}, "zpaxprto");
  EXPECT_STREQ(r->getPOP3Password(), "Zk9-pop3");
  EXPECT_TRUE(leftOutOfCoreDumps(r->getPOP3Password())) << "the password is kept outside a secret";
  // The trace was cleared before q was built and holds the lines of both q and r, so one pass
  // covers both passwords.
  for (const std::string& line : trace.lines()) {
    EXPECT_EQ(line.find("Xq7-envdefault"), std::string::npos) << line;
    EXPECT_EQ(line.find("Zk9-pop3"), std::string::npos) << line;
  }
}

TEST_F(GlobalParmsTest, InstallationSettingsFile) {
  char dir[] = "/tmp/zpa-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/zpa.conf";
  {
    std::ofstream out(file);
    // Each line tests one parsing rule. A longer key with the same beginning must not match, only
    // the first '=' separates key from value, and blanks before a key are skipped. A '#' after
    // blanks still starts a comment, so "# SPACED" cannot be looked up as a key.
    out << "# comment line\n"
        << "DEFAULT_PASSWORD_OLD=wrong\n"
        << "\n"
        << "DEFAULT_PASSWORD=from=file\r\n"
        << "DEFAULT_PASSWORD=second\n"
        << "  OTHER=1\n"
        << "  # SPACED=no\n";
  }
  // ofstream creates the file with a mode that depends on the umask, and a password in a file that
  // others may read would be refused.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  setenv("ZPA_SETTINGS_FILE", file.c_str(), 1);
  EXPECT_EQ(installationSettingsFile(), file);
  EXPECT_EQ(installationSetting("DEFAULT_PASSWORD"), "from=file");  // first line, CR gone
  EXPECT_EQ(installationSetting("OTHER"), "1");
  EXPECT_EQ(installationSetting("MISSING"), "");
  EXPECT_EQ(installationSetting("# SPACED"), "");
  EXPECT_EQ(installationSetting(nullptr), "");
  // make() removes the ZPA_SETTINGS_FILE set above, so the path is passed again for the
  // constructor to find the file.
  auto p = make({{"ZPA_SETTINGS_FILE", file}}, nullptr);
  EXPECT_STREQ(p->getPOP3Password(), "from=file");

  // A missing file counts as having no settings: the plain reader returns an empty text, and the
  // secret reader reports Absent rather than Refused, which is kept for a file that exists with
  // too open a mode.
  setenv("ZPA_SETTINGS_FILE", (std::string(dir) + "/absent.conf").c_str(), 1);
  EXPECT_EQ(installationSetting("DEFAULT_PASSWORD"), "");
  QVSecret none;
  EXPECT_EQ(installationSecret("DEFAULT_PASSWORD", none), QVSettingStatus::Absent);
  std::remove(file.c_str());
  rmdir(dir);
}

// A password is taken from the settings file only when no one but its owner may read or
// change the file; the environment's value is taken whatever the file's mode.
TEST_F(GlobalParmsTest, APasswordInASettingsFileOthersMayReadIsRefused) {
  char dir[] = "/tmp/zpa-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/zpa.conf";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first read.
  std::ofstream(file) << "DEFAULT_PASSWORD=Fm3-settings\nOTHER=1\n";
  setenv("ZPA_SETTINGS_FILE", file.c_str(), 1);  // the fixture restores the ZPA_ variables
  // A single read or write bit for group or others is enough to refuse the password: 0620 and 0602
  // fail although nobody else can read the file. 0400 passes because the owner needs no write
  // permission.
  const struct {
    mode_t mode;
    bool used;
  } cases[] = {{0600, true},  {0400, true},  {0644, false}, {0640, false},
               {0604, false}, {0660, false}, {0620, false}, {0602, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.mode);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    // A fresh capture for each row keeps a refusal traced for one mode from counting for the next.
    TraceCapture trace("0x80");
    QVSecret password;
    EXPECT_EQ(installationSecret("DEFAULT_PASSWORD", password),
              c.used ? QVSettingStatus::Found : QVSettingStatus::Refused);
    EXPECT_EQ(password.view(), c.used ? "Fm3-settings" : "");
    EXPECT_EQ(trace.containsSubstring("may be read by others"), !c.used);
    EXPECT_EQ(installationSetting("OTHER"), "1") << "a setting that is no secret is read all the same";
    // The constructor must come to the same decision, and a refusal leaves it with an empty
    // password instead of failing. This call also leaves ZPA_SETTINGS_FILE set for the next row
    // and for the check after the loop.
    auto p = make({{"ZPA_SETTINGS_FILE", file}}, nullptr);
    EXPECT_STREQ(p->getPOP3Password(), c.used ? "Fm3-settings" : "");
    for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("Fm3"), std::string::npos) << line;
  }
  // The file is made unacceptable again, so Found can only come from the environment value.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  setenv("ZPA_DEFAULT_PASSWORD", "Ev5-environment", 1);
  QVSecret password;
  EXPECT_EQ(installationSecret("DEFAULT_PASSWORD", password), QVSettingStatus::Found);
  EXPECT_EQ(password.view(), "Ev5-environment");
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(GlobalParmsTest, FirstCallerFixesTheMode) {
  ASSERT_FALSE(TheGlobalParms);
  EXPECT_EQ(initGlobalParms(nullptr), 0);
  ASSERT_TRUE(TheGlobalParms);
  // Holding a reference keeps the first instance alive, so an equal pointer below means the same
  // object and not a new one at a reused address.
  QVGlobalParmsRef first = TheGlobalParms.get();
  // A later call succeeds but its name is ignored: the mode stays 0 instead of becoming
  // 0x38000000.
  EXPECT_EQ(initGlobalParms("zpaxprto"), 0);
  EXPECT_EQ(TheGlobalParms.get(), first);
  EXPECT_EQ(TheGlobalParms->getModeFlags(), 0u);

  // After termination a new instance is created on demand: late readers find one.
  EXPECT_EQ(termGlobalParms(), 0);
  EXPECT_FALSE(TheGlobalParms);
  EXPECT_EQ(initGlobalParms("zpaxprto"), 0);
  ASSERT_TRUE(TheGlobalParms);
  EXPECT_EQ(TheGlobalParms->getModeFlags(), 0x38000000u);
}

// Sixteen threads race to create the instance: four act as readers, four ask for zpaxprto and
// eight for zpaxprtp. Whoever wins decides the mode, so the test accepts all three but insists on
// one instance.
TEST_F(GlobalParmsTest, ConcurrentFirstCallsMakeOneInstance) {
  std::vector<std::thread> threads;
  std::vector<QVGlobalParmsRef> seen(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Several readers may find no instance at the same moment and all call initGlobalParms, so
      // the test outside it settles nothing; the function itself must create only one.
      if (i % 4 == 3) {
        // The readers' pattern: test, create on demand, read.
        if (!TheGlobalParms) initGlobalParms(nullptr);
        EXPECT_EQ(TheGlobalParms->getExportLimit(), 1000);
      } else {
        EXPECT_EQ(initGlobalParms(i % 2 ? "zpaxprto" : "zpaxprtp"), 0);
      }
      // Each thread writes only its own element of a vector that was sized beforehand, so no lock
      // is needed.
      seen[i] = TheGlobalParms.get();
    });
  for (auto& t : threads) t.join();
  for (const QVGlobalParmsRef& p : seen) EXPECT_EQ(p, seen[0]);
  uint32_t mode = TheGlobalParms->getModeFlags();
  EXPECT_TRUE(mode == 0x38000000u || mode == 0x04000000u || mode == 0u) << std::hex << mode;
}

// Two of the setters change the mode word and the third changes the environment word. An update
// that reads, changes and writes back without protection could lose a bit, and the full words
// expected below would show it: 0xA0000000 is 0x80000000 plus 0x20000000.
TEST_F(GlobalParmsTest, FlagSettersFromOtherThreads) {
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  std::thread a([] { TheGlobalParms->setGLBDetected(); });
  std::thread b([] { TheGlobalParms->setListenRequested(); });
  std::thread c([] { TheGlobalParms->setWellKnownAddress(); });
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(TheGlobalParms->isGLBDetected());
  EXPECT_TRUE(TheGlobalParms->isListenRequested());
  EXPECT_TRUE(TheGlobalParms->isWellKnownAddress());
  EXPECT_EQ(TheGlobalParms->getModeFlags(), 0xA0000000u);
  EXPECT_EQ(TheGlobalParms->getEnvironmentFlags(), 0x90000000u);
}

// A console thread waits for termination while another thread terminates: the waiter
// gets 0 and never touches the deleted instance (run under AddressSanitizer).
TEST_F(GlobalParmsTest, WaiterSurvivesTermination) {
  // Rounds alternate between no delay and 5 ms, so that termination comes sometimes before the
  // waiter blocks and sometimes after. Each round needs a new instance because the previous one
  // was terminated.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(initGlobalParms("zpaxprto"), 0);
    auto waiter = startThread([] {
      int result = QVGlobalParameters::waitForTermination();
      // errno belongs to the thread, so it is read here, right after the call, and handed back
      // with the result.
      return std::pair{result, errno};
    });
    // Give the waiter time to block (the test holds either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 5 : 0));
    std::thread terminator([] { EXPECT_EQ(termGlobalParms(), 0); });
    terminator.join();
    // The wait has a limit, so a lost wake-up is reported with its round number.
    ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready)
        << "the termination did not end the wait (round " << round << ")";
    auto [result, waitErrno] = waiter.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waitErrno, 0);
    EXPECT_FALSE(TheGlobalParms);
  }
}

// A held reference keeps the parameters, and the texts they hand out, after termination;
// readers that hold them race terminations and re-creations without touching freed memory
// (run under AddressSanitizer).
TEST_F(GlobalParmsTest, HeldParametersOutliveTermination) {
  // Set before any thread starts and not changed afterwards: each instance built during the race
  // then has the same data source, and no setenv runs while others read the environment.
  setenv("ZPA_ODBCDATASOURCE", "held-dsn", 1);
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  QVGlobalParmsRef held = TheGlobalParms.get();
  // This pointer refers to text inside the instance and is valid only while a reference such as
  // held exists.
  const char* dsn = held->getDataSourceName();
  ASSERT_EQ(termGlobalParms(), 0);
  EXPECT_FALSE(TheGlobalParms);
  EXPECT_STREQ(dsn, "held-dsn");
  // Holding creates the parameters again when there are none.
  QVGlobalParmsRef fresh = holdGlobalParms();
  ASSERT_NE(fresh, nullptr);
  // held still occupies its memory, so the new instance cannot have the same address by chance.
  EXPECT_NE(fresh, held);
  EXPECT_EQ(TheGlobalParms.get(), fresh);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        // Each pass takes its own reference before reading, which keeps the text valid even if the
        // main thread terminates the instance during the comparison.
        QVGlobalParmsRef parms = holdGlobalParms();
        if (!parms || std::strcmp(parms->getDataSourceName(), "held-dsn") != 0) ++wrong;
        // The instance of the moment, when there is one.
        if (QVGlobalParmsRef now = TheGlobalParms.get(); now && now->getExportLimit() != 1000) ++wrong;
      }
    });
  // The main thread and the readers both create instances, so an initGlobalParms here may find
  // that a reader was quicker. The mode may vary, and so the readers check only values that do not
  // depend on it.
  for (int round = 0; round < 2000; ++round) {
    termGlobalParms();
    initGlobalParms(round % 2 ? "zpaxprto" : nullptr);
  }
  // The readers loop until they see this flag, so it must be set before the joins.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

// A post not yet taken survives a new instance: a waiter that arrives late still returns.
TEST_F(GlobalParmsTest, PendingTerminationSurvivesRecreation) {
  // The termination is posted while nobody waits, and then a second instance is created. The wait
  // must still return at once, so creating an instance must not reset the termination event.
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  ASSERT_EQ(termGlobalParms(), 0);
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  std::optional<int> waited = callWithin(kPatience, [] { return QVGlobalParameters::waitForTermination(); });
  ASSERT_TRUE(waited) << "the pending termination was lost with the instance";
  EXPECT_EQ(*waited, 0);
}

// Integer settings let negative numbers through, as IntegerSettingsTable shows for -5, and this
// check replaces zero and negative values by the default. The smallest accepted value is 1.
TEST(PositiveSetting, NonPositiveFallsBackWithATrace) {
  TraceCapture trace("0x10");
  const struct {
    int32_t value;
    int32_t result;
    const char* line;  // null: no trace
  } cases[] = {
      {1000, 1000, nullptr},
      {1, 1, nullptr},
      {0, 1000, "Setting ZPA_EXPORTLIMIT of 0 is not positive; using 1000"},
      {-5, 1000, "Setting ZPA_EXPORTLIMIT of -5 is not positive; using 1000"},
      {INT32_MIN, 1000, "Setting ZPA_EXPORTLIMIT of -2147483648 is not positive; using 1000"},
  };
  for (const auto& c : cases) {
    // The capture is shared by all rows, so it is emptied first: the comparison is with the full
    // list, and a row without a line expects no trace at all.
    trace.clear();
    EXPECT_EQ(positiveSetting(c.value, zpa_defaults::kExportLimit, "ZPA_EXPORTLIMIT"), c.result);
    if (c.line)
      EXPECT_EQ(trace.lines(), std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(trace.lines().empty());
  }
}

}  // namespace
