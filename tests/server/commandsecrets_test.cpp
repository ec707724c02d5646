// Passwords on the command line in every form a user may give them: never traced, gone
// from the argument list after parsing, shown as one fixed mask that tells no length.
#include "server/commandsecrets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/zpaxcmd.h"
#include "tests/server/argv.h"
#include "tests/support/capture.h"

namespace {

struct Form {
  const char* what;
  std::vector<std::string> line;
  std::vector<std::string> traced;  // "Arg[i] = ..." from Arg[1] on
  std::string shown;                // the argument list after parsing
};

const Form kForms[] = {
    {"item",
     {"zpaxprto", "ODBC", "DATASOURCE=WH", "PASSWORD=s3cr3t-a", "OBJECT=T"},
     {"ODBC", "DATASOURCE=WH", "PASSWORD", "OBJECT=T"},
     "zpaxprto ODBC DATASOURCE=WH PASSWORD=**** OBJECT=T"},
    {"value as the next argument",
     {"zpaxprto", "ODBC", "DATASOURCE=WH", "PASSWORD=", "s3cr3t-b", "OBJECT=T"},
     {"ODBC", "DATASOURCE=WH", "PASSWORD=", "****", "OBJECT=T"},
     "zpaxprto ODBC DATASOURCE=WH PASSWORD= **** OBJECT=T"},
    {"blank before the =",
     {"zpaxprto", "ODBC", "DATASOURCE=WH", "PASSWORD = s3cr3t-c"},
     {"ODBC", "DATASOURCE=WH", "PASSWORD"},
     "zpaxprto ODBC DATASOURCE=WH PASSWORD =****"},
    {"inside another item's value",
     {"zpaxprto", "ODBC", "Datasource=X;PWD=s3cr3t-d;UID=u", "OBJECT=T"},
     {"ODBC", "Datasource=X;PWD=****;UID=u", "OBJECT=T"},
     "zpaxprto ODBC Datasource=X;PWD=****;UID=u OBJECT=T"},
    {"keyword, = and value apart",
     {"zpaxprto", "MAIL", "PASSWORD", "=", "s3cr3t-e"},
     {"MAIL", "PASSWORD", "=", "****"},
     "zpaxprto MAIL PASSWORD = ****"},
    {"keyword and =value",
     {"zpaxprto", "POP3", "pop3pwd", "=s3cr3t-f"},
     {"POP3", "pop3pwd", "=****"},
     "zpaxprto POP3 pop3pwd =****"},
    {"leading =",
     {"zpaxprto", "EMAIL", "TO=a", "==Pop3Password=s3cr3t-g"},
     {"EMAIL", "TO=a", "Pop3Password"},
     "zpaxprto EMAIL TO=a ==Pop3Password=****"},
    {"inside a value, the value next",
     {"zpaxprto", "ODBC", "Datasource=X;PWD=", "s3cr3t-h"},
     {"ODBC", "Datasource=X;PWD=", "****"},
     "zpaxprto ODBC Datasource=X;PWD= ****"},
    {"as the command word", {"zpaxprto", "PWD=s3cr3t-i"}, {"PWD"}, "zpaxprto PWD=****"},
    {"a one-character password",
     {"zpaxprto", "EXCEL", "Pwd=s", "OBJECT=T"},
     {"EXCEL", "Pwd", "OBJECT=T"},
     "zpaxprto EXCEL Pwd=**** ..."},  // longer than before: whole arguments are left off
};

}  // namespace

TEST(CommandSecrets, EveryFormIsTracedAndShownMasked) {
  ScopedEnv noService("INVOCATION_ID", std::nullopt);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.what);
    Argv argv(form.line);
    TraceCapture trace("zpaxcmd:0x10");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    exportCommand(argv.argc(), argv.argv());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> traced;
    for (const std::string& line : trace.lines()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      if (line.rfind("Arg[", 0) == 0 && line.rfind("Arg[0]", 0) != 0)
        traced.push_back(line.substr(line.find(" = ") + 3));
    }
    EXPECT_EQ(traced, form.traced);
    EXPECT_EQ(argv.shown(), form.shown);
    EXPECT_FALSE(argv.contains("s3cr3t"));
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
    // argv[] itself reads without the secrets.
    for (int i = 0; i < argv.argc(); ++i)
      EXPECT_EQ(std::string(argv.argv()[i]).find("s3cr3t"), std::string::npos);
  }
}

// Secrets of different lengths leave the same argument list: neither the mask nor the
// list's length tells them apart. (One shorter than the mask ends the list in "...".)
TEST(CommandSecrets, TheListTellsNoLength) {
  ScopedEnv noService("INVOCATION_ID", std::nullopt);
  std::vector<std::string> shown;
  for (const std::string& secret : {std::string("abcd"), std::string("abcdefghi"), std::string(200, 'q')}) {
    Argv argv({"zpaxprto", "ODBC", "DATASOURCE=WH", "PASSWORD=" + secret, "OBJECT=T"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    exportCommand(argv.argc(), argv.argv());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    shown.push_back(argv.shown());
  }
  EXPECT_EQ(shown[0], "zpaxprto ODBC DATASOURCE=WH PASSWORD=**** OBJECT=T");
  EXPECT_EQ(shown[1], shown[0]);
  EXPECT_EQ(shown[2], shown[0]);
}

// Strings that do not lie one after the other (not a process's own list) are overwritten
// in place, each within its own length.
TEST(CommandSecrets, ScatteredStringsAreOverwrittenInPlace) {
  Argv argv({"zpaxprto", "ODBC", "PASSWORD=s3cr3t-long", "Datasource=X;PWD=s3cr3t-2", "pwd", "s3cr3t-3"},
            true);
  ArgvSecrets secrets(argv.argc(), argv.argv());
  EXPECT_EQ(secrets.size(), 3u);
  secrets.scrub();
  EXPECT_FALSE(argv.contains("s3cr3t"));
  EXPECT_STREQ(argv.argv()[2], "PASSWORD=****");
  EXPECT_STREQ(argv.argv()[3], "Datasource=X;PWD=****");
  EXPECT_STREQ(argv.argv()[4], "pwd");
  EXPECT_STREQ(argv.argv()[5], "****");
}

TEST(CommandSecrets, ArgumentsWithoutSecretsAreLeftAlone) {
  Argv argv({"zpaxprto", "MAIL", "SUBJECT=the password", "Message=pwd", "TO=pwd@example.org"});
  ArgvSecrets secrets(argv.argc(), argv.argv());
  EXPECT_EQ(secrets.size(), 0u);
  secrets.scrub();
  using namespace std::string_literals;
  EXPECT_EQ(argv.shown(), "zpaxprto\0MAIL\0SUBJECT=the password\0Message=pwd\0TO=pwd@example.org"s);
}
