// Command-line entry in process: the decided command, the environment password, the
// argument trace and the scrubbing of passwords from argv.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "server/zpaxcmd.h"
#include "tests/server/argv.h"
#include "tests/support/capture.h"
#include "tests/support/coredump.h"

namespace {

// Checks the command line at two depths. The decide helper parses an argument list and settles it
// into a plan without running an export, while the ExportCommand tests go through the whole entry
// and look at its status, output, trace and the argument area it leaves behind. Environment
// variables are set through ScopedEnv for the length of a scope. The usage text is read here in
// binary, so that printed output can be compared with the golden file byte for byte.
std::string usageText() {
  std::ifstream in(ZPA_USAGE_GOLDEN, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the command line and settles it as exportCommand does.
struct Decided {
  // The argument list built in decide is gone by the time a test reads the plan, so the plan's
  // strings must not point into the argument area.
  QVExporterParameters parameters;
  ZPACommandPlan plan;
  // Both start at -1, which no expected status uses, so a step that wasn't reached can't pass for
  // a success.
  int parseStatus = -1;
  int status = -1;
};

// Fills a caller's object because gtest's ASSERT macros need a function returning void. A failed
// assertion leaves only this function; status then stays -1, and a caller that asserts on it stops
// too.
void decide(Decided& d, std::initializer_list<std::string> args) {
  Argv a(args);
  int ek = 0, sk = 0;
  d.parseStatus = d.parameters.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk);
  ASSERT_EQ(d.parseStatus, 0);
  d.status = decideOneShot(d.parameters, ek, sk, &d.plan);
}

// The message is compared as a pointer, so it has to be the very constant the plan refers to. Null
// means that no message is set, which with status 1 leaves just the usage text to print.
struct PlanCase {
  std::vector<std::string> args;
  int status;
  const char* message;
  int exporterKind;
  int sourceKind;
  int format;
};

}  // namespace

// The kinds and the format are filled in even when the status is 1. Histfile outranks Object,
// which outranks POP3SERVER: "Object=T" with "POP3SERVER=p" gives source kind 2, not 5. A missing
// SMTP server is reported before a missing recipient, so a bare "mail" names the server.
TEST(DecideOneShot, SyntaxAndKindsTable) {
  const std::vector<PlanCase> cases = {
      {{"MAIL", "SMTPSERVER=s", "TO=a", "Histfile=h"}, 0, nullptr, 1, 4, 1},
      {{"EMAIL", "SMTPServer=s", "To=a"}, 0, nullptr, 1, 1, 1},
      {{"MAIL", "SMTPSERVER=s", "TO=a", "Histfile=h", "REMOTEPACKAGE=N"}, 0, nullptr, 1, 4, 2},
      {{"MAIL", "TO=a", "Histfile=h"}, 1, kMissingSMTPServerMessage, 1, 4, 1},
      {{"MAIL", "SMTPSERVER=s", "Histfile=h"}, 1, kMissingToMessage, 1, 4, 1},
      {{"mail"}, 1, kMissingSMTPServerMessage, 1, 1, 1},
      {{"MAIL", "SMTPSERVER=s", "TO=a", "Object=T"}, 1, kObjectWithoutSourceMessage, 1, 2, 1},
      {{"MAIL", "SMTPSERVER=s", "TO=a", "POP3SERVER=p"}, 0, nullptr, 1, 5, 1},
      {{"ODBC", "DATASOURCE=WH"}, 1, kMissingObjectMessage, 2, 1, 2},
      {{"ODBC", "DATASOURCE=WH", "Histfile=h"}, 0, nullptr, 2, 4, 2},
      {{"ODBC", "DATASOURCE=WH", "Histfile=h", "Object=T"}, 0, nullptr, 2, 4, 2},
      {{"ODBC", "DATASOURCE=WH", "POP3SERVER=p"}, 0, nullptr, 2, 5, 2},
      {{"ODBC", "DATASOURCE=WH", "Object=T"}, 0, nullptr, 2, 2, 2},
      {{"ODBC", "Object=T", "POP3SERVER=p"}, 0, nullptr, 2, 2, 2},
      {{"EXCEL"}, 1, nullptr, 3, 1, 2},
      {{"Excel", "Object=x", "Histfile=h"}, 1, nullptr, 3, 4, 2},
  };
  for (const PlanCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::vector<std::string> full = {"zpaxprto"};
    full.insert(full.end(), c.args.begin(), c.args.end());
    Argv argv(full);
    Decided d;
    int ek = 0, sk = 0;
    ASSERT_EQ(d.parameters.parseCommandLineParms(argv.argc(), argv.argv(), &ek, &sk), 0);
    EXPECT_EQ(decideOneShot(d.parameters, ek, sk, &d.plan), c.status);
    EXPECT_EQ(d.plan.status, c.status);
    EXPECT_EQ(d.plan.syntaxMessage, c.message);
    EXPECT_EQ(d.plan.exporterKind, c.exporterKind);
    EXPECT_EQ(d.plan.sourceKind, c.sourceKind);
    EXPECT_EQ(d.plan.format, c.format);
  }
}

// Keywords match in any case, and To is the one collected into a list here, in command-line order.
// An item is split at its first equals sign, so "Subject=a=b" has the value "a=b".
TEST(DecideOneShot, RepeatedToGivesEveryRecipientInOrder) {
  Decided d;
  decide(d, {"zpaxprto", "MAIL", "To=one@x", "SMTPServer=mail", "TO=two@x", "From=me", "to=three@x",
             "Subject=a=b", "Message=hi"});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(std::vector<std::string>(d.plan.to.begin(), d.plan.to.end()),
            (std::vector<std::string>{"one@x", "two@x", "three@x"}));
  EXPECT_STREQ(d.plan.smtpServer, "mail");
  EXPECT_STREQ(d.plan.from, "me");
  EXPECT_STREQ(d.plan.subject, "a=b");
  EXPECT_STREQ(d.plan.message, "hi");
  EXPECT_EQ(d.plan.format, ZPAFMT_TextRows);
  EXPECT_EQ(d.plan.schemaFlag, 0);
}

// The item's presence decides, not its value: even "N" switches from text rows to binary rows with
// the schema flag set.
TEST(DecideOneShot, RemotePackageOfAnyValueSelectsBinaryRowsAndSchema) {
  for (const char* value : {"Y", "N", "whatever"}) {
    SCOPED_TRACE(value);
    Decided d;
    decide(d, {"zpaxprto", "EMAIL", "SMTPSERVER=s", "TO=a", std::string("RemotePackage=") + value});
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.plan.format, ZPAFMT_BinaryRows);
    EXPECT_EQ(d.plan.schemaFlag, 1);
  }
}

// UID and PWD fill the user and password when the long spellings are absent. Interval and Route
// have no field checked here, but the flag loop still covers them, as it goes through every parsed
// item.
TEST(DecideOneShot, OdbcItemsAndAlternativeKeywords) {
  Decided d;
  decide(d, {"zpaxprto", "ODBC", "Datasource=WH", "UID=u2", "PWD=p2", "Histfile=h", "Metafile=m", "Rename=r",
             "Object=T", "Interval=5", "Route=x"});
  ASSERT_EQ(d.status, 0);
  EXPECT_STREQ(d.plan.dataSource, "WH");
  EXPECT_STREQ(d.plan.userId, "u2");
  EXPECT_STREQ(d.plan.password, "p2");
  EXPECT_FALSE(d.plan.passwordFromEnvironment);
  EXPECT_STREQ(d.plan.histFile, "h");
  EXPECT_STREQ(d.plan.metaFile, "m");
  EXPECT_STREQ(d.plan.rename, "r");
  EXPECT_STREQ(d.plan.object, "T");
  // The read-only keywords are marked as looked up.
  for (int i = 0; i < d.parameters.getCount(); ++i)
    EXPECT_NE(d.parameters.getKeywordFlags(i) & 0x80000000u, 0u) << d.parameters.getKeyword(i);

  // With both spellings present the plan takes USERID and PASSWORD, so the result is u1 and p1.
  Decided both;
  decide(both,
         {"zpaxprto", "ODBC", "Datasource=WH", "UID=u2", "USERID=u1", "PWD=p2", "PASSWORD=p1", "Histfile=h"});
  ASSERT_EQ(both.status, 0);
  EXPECT_STREQ(both.plan.userId, "u1");
  EXPECT_STREQ(both.plan.password, "p1");
}

// Each item picks its spelling separately: POP3USERID is preferred to POP3UID, while POP3PWD is
// used because no longer spelling was given.
TEST(DecideOneShot, Pop3SourceItems) {
  Decided d;
  decide(d, {"zpaxprto", "ODBC", "POP3SERVER=pop", "POP3UID=u", "POP3PWD=p", "POP3USERID=user"});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.plan.sourceKind, QVSK_POP3);
  EXPECT_STREQ(d.plan.pop3Server, "pop");
  EXPECT_STREQ(d.plan.pop3UserId, "user");
  EXPECT_STREQ(d.plan.pop3Password, "p");
}

// The variable's name is the data source name followed by "pwd", so WH reads WHpwd. It is
// consulted when the command line has no password item, and the plan records where the value came
// from. Whichever source supplied it, the memory holding the password must be kept out of core
// dumps.
TEST(PasswordFromEnvironment, DataSourcePwdVariable) {
  ScopedEnv env("WHpwd", std::string("from-env"));
  {
    Decided d;
    decide(d, {"zpaxprto", "ODBC", "DATASOURCE=WH", "Histfile=h"});
    ASSERT_EQ(d.status, 0);
    EXPECT_STREQ(d.plan.password, "from-env");
    EXPECT_TRUE(d.plan.passwordFromEnvironment);
    EXPECT_TRUE(leftOutOfCoreDumps(d.plan.password)) << "the plan's copy is no secret";
  }
  {
    Decided d;  // a password item wins over the environment
    decide(d, {"zpaxprto", "ODBC", "DATASOURCE=WH", "Histfile=h", "pwd=given"});
    EXPECT_STREQ(d.plan.password, "given");
    EXPECT_FALSE(d.plan.passwordFromEnvironment);
    EXPECT_TRUE(leftOutOfCoreDumps(d.plan.password)) << "the item's value is no secret";
  }
  {
    Decided d;  // the variable name is case-sensitive
    decide(d, {"zpaxprto", "ODBC", "DATASOURCE=wh", "Histfile=h"});
    EXPECT_EQ(d.plan.password, nullptr);
  }
  {
    // The name can't be built without a data source, so the password stays null even though WHpwd
    // is set.
    Decided d;  // no data source, no variable
    decide(d, {"zpaxprto", "ODBC", "Histfile=h"});
    EXPECT_EQ(d.plan.password, nullptr);
  }
}

TEST(PasswordFromEnvironment, LongestNameFitsAndLongerIsRefusedWithATrace) {
  // With the size of 72, the fitting name has 68 characters: 68 + 3 + 1 = 72. The other has 69 and
  // would need 73.
  const std::string fits(kPasswordVariableSize - 4, 'D');  // + "pwd" + terminator = 72
  const std::string tooLong(kPasswordVariableSize - 3, 'D');
  ScopedEnv e1((fits + "pwd").c_str(), std::string("secret-fits"));
  ScopedEnv e2((tooLong + "pwd").c_str(), std::string("secret-long"));
  TraceCapture trace("0xFF");
  {
    Decided d;
    decide(d, {"zpaxprto", "ODBC", "DATASOURCE=" + fits, "Histfile=h"});
    EXPECT_STREQ(d.plan.password, "secret-fits");
  }
  {
    // The variable exists under the full name, so a null password shows that the long name is
    // refused outright and not shortened to some other variable.
    Decided d;
    decide(d, {"zpaxprto", "ODBC", "DATASOURCE=" + tooLong, "Histfile=h"});
    EXPECT_EQ(d.plan.password, nullptr);
    EXPECT_FALSE(d.plan.passwordFromEnvironment);
  }
  EXPECT_TRUE(trace.containsSubstring("Data source name too long for a password variable (69 characters)"));
  // The refusal may mention the length of the name, but neither variable's value may reach the
  // trace.
  for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
}

// Scrubbing must not depend on how far the command gets, so the lines fail at different stages: in
// the export, in parsing, in the syntax check and at the command word. Leading equals signs before
// a keyword don't hide a password item.
TEST(ExportCommand, PasswordsAreScrubbedFromArgvAndNeverTraced) {
  // systemd sets this variable for its services and their children inherit it; without the
  // removal, a test run under such a service could take the service path.
  ScopedEnv noService("INVOCATION_ID", std::nullopt);
  const std::vector<std::vector<std::string>> lines = {
      // Accepted, then refused as not available in this build.
      {"zpaxprto", "ODBC", "DATASOURCE=WH", "OBJECT=T1", "HISTFILE=h", "PASSWORD=secret"},
      // Parsing stops at "X": the later password item is scrubbed all the same.
      {"zpaxprto", "ODBC", "X", "pwd=secret"},
      // A syntax error found after parsing.
      {"zpaxprto", "MAIL", "TO=a", "==Pop3Password=secret=more", "POP3PWD=secret"},
      // An unknown command word that looks like an item.
      {"zpaxprto", "PASSWORD=secret"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line[1]);
    Argv argv(line);
    TraceCapture trace("0xFF");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = exportCommand(argv.argc(), argv.argv());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    // The search covers the whole argument area, so the bytes themselves must be overwritten;
    // redirecting the argv pointers wouldn't be enough.
    EXPECT_FALSE(argv.contains("secret"));
    // The count includes the program name, so it equals the length of the list.
    EXPECT_TRUE(trace.contains("Exporter called with " + std::to_string(line.size()) + " arguments"));
    for (const std::string& l : trace.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
}

// A password item is traced as its keyword, without leading equals signs or value: "==PWD=hidden2"
// becomes "PWD". Other items are shown whole.
TEST(ExportCommand, ArgumentTraceShowsPasswordItemsByKeywordOnly) {
  Argv a{"zpaxprto", "odbc", "Datasource=WH", "password=hidden1", "==PWD=hidden2", "Object=T"};
  TraceCapture trace("zpaxcmd:0x10");
  testing::internal::CaptureStdout();
  // Object= alone: the null source's export, which cannot connect to "WH".
  EXPECT_EQ(exportCommand(a.argc(), a.argv()), QVX_DatabaseCallFailed);
  // The output is of no interest, but the capture has to be ended, as gtest allows one stdout
  // capture at a time.
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> expected = {"Exporter called with 6 arguments",
                                             "Arg[0] = zpaxprto",
                                             "Arg[1] = odbc",
                                             "Arg[2] = Datasource=WH",
                                             "Arg[3] = password",
                                             "Arg[4] = PWD",
                                             "Arg[5] = Object=T"};
  std::vector<std::string> got = trace.lines();
  // The export may add trace lines of its own after the arguments, so the first seven are compared
  // and the rest ignored. The size check keeps the range below inside the vector.
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  EXPECT_FALSE(a.contains("hidden1"));
  EXPECT_FALSE(a.contains("hidden2"));
}

// The variable's name may be traced, its value may not. The export has to fail for this to cover
// the error output as well.
TEST(ExportCommand, EnvironmentPasswordNeverTraced) {
  ScopedEnv env("WHpwd", std::string("env-secret"));
  Argv a{"zpaxprto", "ODBC", "DATASOURCE=WH", "HISTFILE=h"};
  TraceCapture trace("0xFF");
  testing::internal::CaptureStderr();
  EXPECT_NE(exportCommand(a.argc(), a.argv()), QVX_Success);  // there is no history file "h"
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("env-secret"), std::string::npos) << err;
  EXPECT_TRUE(trace.contains("Password taken from the environment variable WHpwd"));
  for (const std::string& l : trace.lines()) EXPECT_EQ(l.find("env-secret"), std::string::npos) << l;
}

TEST(ExportCommand, SyntaxErrorsPrintMessageAndUsage) {
  const std::string usage = usageText();
  // An unreadable golden file would give an empty text and weaken every comparison below, so the
  // test stops here.
  ASSERT_FALSE(usage.empty());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"zpaxprto", "FOO"}, 24, "Command Syntax Error\n" + usage},
      {{"zpaxprto", "MAIL", "X"}, 23, "Command Syntax Error\n" + usage},
      {{"zpaxprto", "MAIL", "TO=a"}, 1, std::string(kMissingSMTPServerMessage) + usage},
      {{"zpaxprto", "EXCEL"}, 1, usage},
      {{"zpaxprto", "ODBC", "Datasource=WH"}, 1, std::string(kMissingObjectMessage) + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Argv argv(c.args);
    testing::internal::CaptureStdout();
    EXPECT_EQ(exportCommand(argv.argc(), argv.argv()), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
}

// A command line with no arguments is treated as a service start. Outside a service manager that
// attempt is traced and ends with status 0 and no output, not with the usage text. An empty list
// with a null argv must be accepted too.
TEST(ExportCommand, NotUnderAServiceManager) {
  ScopedEnv a("INVOCATION_ID", std::nullopt);
  ScopedEnv b("ZPA_SERVICE_ARGS", std::nullopt);
  EXPECT_FALSE(startedByServiceManager());
  TraceCapture trace("0xFF");
  Argv argv{"zpaxprto"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(exportCommand(argv.argc(), argv.argv()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(trace.contains("Service Dispatcher Not Called - 1063"));
  EXPECT_EQ(exportCommand(0, nullptr), 0);
}

// Code 3 has no text of its own and gets the one for 75, so a caller always has something to show.
TEST(StartupFailure, Texts) {
  EXPECT_STREQ(startupFailureText(8), "Vantrel Initialization Failed.  Unable to Connect to Database.");
  EXPECT_STREQ(startupFailureText(85),
               "Vantrel Initialization Failed.  ZEV Warehouse using invalid ODBC driver.Must use Oracle ODBC "
               "driver version 8.0.5.0.0 or higher");
  EXPECT_STREQ(startupFailureText(75), "Vantrel Initialization Failed.  Check NT Event Viewer for Details.");
  EXPECT_STREQ(startupFailureText(3), startupFailureText(75));
}

// The first non-null name decides, in the order history file, object, POP3 server; with none of
// them the null source is chosen.
TEST(ChooseSource, Order) {
  EXPECT_EQ(chooseSource("h", "o", "p", 1), QVSK_History);
  EXPECT_EQ(chooseSource(nullptr, "o", "p", 1), QVSK_Object);
  EXPECT_EQ(chooseSource(nullptr, nullptr, "p", 1), QVSK_POP3);
  EXPECT_EQ(chooseSource(nullptr, nullptr, nullptr, 1), QVSK_Null);
}

// The syntax-error tests expect this same text after their messages, so a change to the usage has
// to be made in the golden file as well.
TEST(DisplaySyntax, MatchesTheGoldenText) {
  testing::internal::CaptureStdout();
  displaySyntax();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usageText());
}
