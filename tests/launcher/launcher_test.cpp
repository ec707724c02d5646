// The real launcher: argv to exit code, standard output and standard error, under each of
// its program names.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/run_process.h"

namespace {

// These texts are compared byte for byte with the start of standard output, so the leading newline
// that the missing-parameter messages have, and this one lacks, is part of the expectation.
const std::string kSyntaxError = "Command Syntax Error\n";
const std::string kMissingSMTP = "\nSyntax Error - SMTPServer= parameter missing\n";
const std::string kMissingTo = "\nSyntax Error - To= parameter missing\n";
const std::string kMissingObject = "\nSyntax Error - Object= parameter missing\n";
const std::string kObjectAlone =
    "\nSyntax Error - Object= needs Histfile= (Object= alone selects no data source)\n";

std::string usage() {
  return readFile(ZPA_USAGE_GOLDEN);
}

std::string program(const std::string& name) {
  return binaryDir() + "/bin/" + name;
}

// Every run starts outside a service manager and without trace settings of the caller.
EnvChanges cleanEnv(const EnvChanges& extra = {}) {
  // The nullopt entries remove variables inherited from the test's own environment. Entries of
  // extra are assigned afterwards and win, so a test that passes ZPA_TRACE gets its value despite
  // the removal here.
  EnvChanges env = {{"INVOCATION_ID", std::nullopt},
                    {"ZPA_SERVICE_ARGS", std::nullopt},
                    {"ZPA_TRACE", std::nullopt},
                    {"ZPA_TRACE_FILE", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// args leaves out argv[0], which runProcess supplies, and out is the complete standard output.
struct CommandCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
};

// An unknown command gives 24, a malformed argument 23 and a missing parameter 1. Some rows also
// pin the order of the checks: MAIL with "=" gives 23 although SMTPServer= is missing too, and
// ODBC with "A=" gives 23 although Object= is missing. The varied spellings of the commands and
// parameters show that case does not matter.
std::vector<CommandCase> syntaxTable() {
  const std::string u = usage();
  return {
      {{"FOO"}, 24, kSyntaxError + u},
      {{"bogus", "A=1"}, 24, kSyntaxError + u},
      {{"odbc", "X"}, 23, kSyntaxError + u},
      {{"ODBC", "Datasource=WH", "A="}, 23, kSyntaxError + u},
      {{"MAIL", "=", "TO=a"}, 23, kSyntaxError + u},
      {{"MAIL", "TO=a", "Histfile=h"}, 1, kMissingSMTP + u},
      {{"Mail"}, 1, kMissingSMTP + u},
      {{"email", "SMTPServer=s", "Histfile=h"}, 1, kMissingTo + u},
      {{"EMAIL", "smtpserver=s", "to=a", "to=b", "to=c", "Object=T"}, 1, kObjectAlone + u},
      {{"ODBC", "Datasource=WH"}, 1, kMissingObject + u},
      {{"odbc", "Datasource=WH"}, 1, kMissingObject + u},
      {{"Odbc", "DATASOURCE=WH", "UID=u"}, 1, kMissingObject + u},
      {{"EXCEL"}, 1, u},
      {{"excel", "Object=x", "Histfile=h"}, 1, u},
      {{}, 0, ""},
  };
}

void runTable(const std::string& name) {
  // An unreadable or empty usage file would reduce the EXCEL rows to expecting no output at all,
  // so the run stops here first.
  ASSERT_FALSE(usage().empty());
  for (const CommandCase& c : syntaxTable()) {
    std::string label = name;
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    ProcessResult r = runProcess(program(name), c.args, cleanEnv());
    // A program killed by a signal has exitCode -1; checking the signal separately shows a crash
    // as such.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

TEST(Launcher, SyntaxTableAsZpaxprto) {
  runTable("zpaxprto");
}
TEST(Launcher, SyntaxTableAsZpaxprtp) {
  runTable("zpaxprtp");
}
TEST(Launcher, SyntaxTableAsZpaxprtj) {
  runTable("zpaxprtj");
}

TEST(Launcher, ModeNamesAreLinksToTheLauncher) {
  for (const char* name : {"zpaxprtp", "zpaxprtj"}) {
    std::filesystem::path link = program(name);
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << link;
    // The target is compared as stored, without resolving it: a bare file name keeps the link
    // valid when the whole bin directory is moved, while an absolute path would fail here.
    EXPECT_EQ(std::filesystem::read_symlink(link), "zpaxprto");
  }
}

// The program's file name (the link it was started through, or argv[0]) selects the
// console server's mode; the launcher itself behaves the same under every name.
TEST(Launcher, ProgramNameSelectsTheConsoleServerMode) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dirTemplate[] = "/tmp/zpa-launcher-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  // A link under a name of its own: $ORIGIN is the real program's directory.
  const std::string upper = dir + "/ZPAXPRTO";
  ASSERT_EQ(symlink(program("zpaxprto").c_str(), upper.c_str()), 0);
  // name is what the trace should show, after the directory and a trailing .exe are dropped:
  // /opt/zpa/bin/ZpaxPrtJ.exe gives ZpaxPrtJ. That row also shows that zpaxprtj is recognised in
  // any case, and my-zpaxprto-copy that zpaxprto may stand anywhere in the name.
  const struct {
    std::string program;
    std::string argv0;  // empty: the program's path
    std::string name;
    const char* flags;
  } cases[] = {
      {program("zpaxprto"), "", "zpaxprto", "0x38000000"},
      {program("zpaxprtp"), "", "zpaxprtp", "0x04000000"},
      {program("zpaxprtj"), "", "zpaxprtj", "0x78000000"},
      {upper, "", "ZPAXPRTO", "0x00000000"},  // the "zpaxprto" test is case-sensitive
      {program("zpaxprto"), "/opt/zpa/bin/ZpaxPrtJ.exe", "ZpaxPrtJ", "0x78000000"},
      {program("zpaxprto"), "./my-zpaxprto-copy", "my-zpaxprto-copy", "0x38000000"},
      {program("zpaxprto"), "exporter", "exporter", "0x00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " as " + c.argv0);
    const std::string trace = dir + "/zpaxport.trc";
    // Removing the previous case's trace keeps its lines from satisfying the search below. On the
    // first pass there is no file, which remove reports by returning false, not by throwing.
    std::filesystem::remove(trace);
    // The server starts (QAL mode: no database test), and an interrupt ends it with 3.
    ProcessResult r = runProcess(c.program, {"server"},
                                 cleanEnv({{"ZPA_TRACE", "zpaxcmd:0x10"},
                                           {"ZPA_TRACE_FILE", trace},
                                           {"ZPA_REGWITHGLB", std::nullopt},
                                           {"ZPA_QALEMAIL", "Y"},
                                           {"ZPA_EVENTLOG_SYSLOG", "0"},
                                           {"XQR_LISTEN_HOST", "127.0.0.1"},
                                           {"XQR_HOST", "127.0.0.1"},
                                           {"XQR_GLB_ADDR", "ip:127.0.0.1[1]"},
                                           {"TEMP", dir}}),
                                 c.argv0, "Using Datasource:");
    // The interrupt is sent only once standard output holds "Using Datasource:". A server that
    // never prints it is killed after a minute and leaves exitCode at -1, so this check fails too.
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    std::string text = readFile(trace);
    // The quotes around the name and the newline after the flags make this an exact match: a
    // longer name or further digits would not pass.
    EXPECT_NE(text.find("Program name \"" + c.name + "\" selects mode flags " + c.flags + "\n"),
              std::string::npos)
        << text;
  }
  std::filesystem::remove_all(dir);
}

TEST(Launcher, TraceFileShowsArgumentsButNoPassword) {
  char dirTemplate[] = "/tmp/zpa-launcher-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string trace = dir + "/zpaxport.trc";
  ProcessResult r = runProcess(
      program("zpaxprto"), {"ODBC", "DATASOURCE=WH", "PASSWORD=topsecret", "pop3pwd=othersecret", "OBJECT=T"},
      cleanEnv({{"ZPA_TRACE", "0xFF"}, {"ZPA_TRACE_FILE", trace}}));
  // The export runs and fails to connect (there is no data source "WH"): 212.
  EXPECT_EQ(r.exitCode, 212);
  std::string text = readFile(trace);
  // The count includes argv[0]: the program and five arguments make 6. Index 1 is therefore ODBC,
  // 2 is DATASOURCE, 3 is PASSWORD and 4 is pop3pwd.
  EXPECT_NE(text.find("Exporter called with 6 arguments"), std::string::npos) << text;
  // The newline straight after the name proves that neither the equals sign nor the value was
  // written.
  EXPECT_NE(text.find("Arg[3] = PASSWORD\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Arg[4] = pop3pwd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exit: 212\n"), std::string::npos) << text;  // the launcher's exit trace
  // Both passwords end in "secret", so one search covers topsecret and othersecret, and also finds
  // a value that was only partly masked from the front.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  std::filesystem::remove_all(dir);
}
