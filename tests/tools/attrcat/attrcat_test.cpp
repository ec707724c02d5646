// attrcat run as a separate process on the fixture attribute directories: the file
// grammar, the limits and their traces, values in force across entries and files, hidden
// entries and the two directory listings.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The fixture attribute directories of the engine tests, found from this source file.
std::string fixture(const std::string& dir) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/")) + "/tests/engine/fixtures/" + dir;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs attrcat with ATTRLIB=dir, the given environment assignments and arguments.
RunResult runTool(const std::string& dir, const std::vector<std::string>& args, const std::string& env = "") {
  char tmpl[] = "/tmp/attrcat_testXXXXXX";
  const char* tmp = mkdtemp(tmpl);
  EXPECT_NE(tmp, nullptr);
  std::string errFile = std::string(tmp) + "/stderr";
  std::string cmd = "env -u ZPA_EXPORT_HIDDEN -u ZPA_TRACE -u ZPA_TRACE_FILE ATTRLIB=" + quote(dir) + " " +
                    env + " " + quote(ATTRCAT_PATH);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " 2>" + quote(errFile);
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errFile);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  std::remove(errFile.c_str());
  rmdir(tmp);
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// One line per grammar rule: what the line looks like and the look-up that shows its effect.
TEST(AttrcatGrammar, LineRulesTable) {
  struct Case {
    const char* query;
    const char* expected;
  } cases[] = {
      // A leading TAB is skipped before the keyword; lines before the first "entr" form
      // the entry that it completes, with scale and precision.
      {"name=Gram.TabName", "name \"Gram.TabName\" -> table \"GRAMTAB\" column \"C_TAB\""},
      {"column=GRAMTAB.C_TAB", "column \"GRAMTAB.C_TAB\" -> attribute \"TabName\" scale 2 precision 9"},
      // Backspaces and TABs before the keyword are skipped; the fifth character (a TAB)
      // is skipped whatever it is; scale and precision were cleared by the last entry.
      {"column=GRAMTAB.C_BS", "column \"GRAMTAB.C_BS\" -> attribute \"BsName\" scale 0 precision 0"},
      // A leading blank makes the keyword " nam": the line is ignored and the earlier
      // name stays in force for the next entry.
      {"name=Gram.BlankName", "name \"Gram.BlankName\" -> not found"},
      {"column=GRAMTAB.C_BLANK", "column \"GRAMTAB.C_BLANK\" -> attribute \"BsName\""},
      // Any fifth character is a separator: ':' '=' and even a letter.
      {"name=Gram.Colon", "name \"Gram.Colon\" -> table \"GRAMTAB\" column \"C_COLON\""},
      {"name=Gram.FifthX", "name \"Gram.FifthX\" -> table \"GRAMTAB\" column \"C_FIFTH\""},
      // Blanks and TABs after the separator and trailing blanks are dropped.
      {"name=Gram.Spaced", "name \"Gram.Spaced\" -> table \"GRAMTAB\" column \"C_SPACED\""},
      // An over-long name is ignored: the earlier name answers for the column.
      {"column=GRAMTAB.C_LONG", "column \"GRAMTAB.C_LONG\" -> attribute \"BeforeLong\""},
      // A 128-character name is accepted; its attribute part is kept to 64 characters.
      {"column=GRAMTAB.C_128",
       "column \"GRAMTAB.C_128\" -> attribute "
       "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      // An entry whose only column line was too long is dropped.
      {"name=Gram.NoCol", "name \"Gram.NoCol\" -> not found"},
      // CRLF line ends; "%hd" clamps 99999; a non-number leaves the precision alone.
      {"column=gramtab.c_crlf", "column \"gramtab.c_crlf\" -> attribute \"Crlf\" scale 32767 precision 0"},
      // Keywords are case-sensitive: "Name" is ignored.
      {"name=Gram.Upper", "name \"Gram.Upper\" -> not found"},
      // A name without a group is looked up as " ." + name.
      {"name=NoGroup", "name \"NoGroup\" -> table \"GRAMTAB\" column \"C_NOGRP\""},
      {"group=Grp With", "group \"Grp With\" -> appl \"APP1\" table \"GRAMTAB\""},
      {"name=Grp With.Blank", "name \"Grp With.Blank\" -> table \"GRAMTAB\" column \"C_GBLANK\""},
      // The rest of a line longer than the 4096-byte buffer is not read as a line: its
      // "colu C_SPLIT" tail never gives Gram.Split a column.
      {"name=Gram.Split", "name \"Gram.Split\" -> not found"},
      // Groups and tables with characters that sort below "." are found.
      {"group=AB-X", "group \"AB-X\" -> appl \"APP1\" table \"T-1\""},
      {"group=ab", "group \"ab\" -> appl \"APP1\" table \"T\""},
      {"table=T-1", "table \"T-1\" -> group \"AB-X\""},
      {"table=t", "table \"t\" -> group \"AB\""},
      // Case-insensitive full names.
      {"name=GRAM.tabname", "name \"GRAM.tabname\" -> table \"GRAMTAB\" column \"C_TAB\""},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.emplace_back(c.query);
  RunResult r = runTool(fixture("grammar"), args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& c : cases) EXPECT_TRUE(has(r.out, c.expected)) << c.query << "\n" << r.out;
}

TEST(AttrcatGrammar, LimitsAreTracedAndOverlongValuesCutTo129) {
  RunResult r = runTool(fixture("grammar"), {"name=Gram.TabName"}, "");
  ASSERT_EQ(r.status, 0);
  // Error traces are written whatever the trace filter: run once more with the sink on.
  r = runTool(fixture("grammar"), {"--trace", "0x80", "name=Gram.TabName"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name129 = "Gram." + std::string(124, 'b');
  EXPECT_TRUE(has(r.err, "ERROR: The name " + name129 + " is greater than 128")) << r.err;
  EXPECT_FALSE(has(r.err, name129 + "b")) << "the value is cut to 129 characters";
  EXPECT_TRUE(has(r.err, "ERROR: The column name C_TOOLONGCO is greater than 10"));
  EXPECT_TRUE(has(r.err, "ERROR: The table name TOOLONGTABL is greater than 10"));
  EXPECT_TRUE(has(r.err, "ERROR: The application name TOOLONGAPPL is greater than 10"));
  EXPECT_TRUE(has(r.err, "ERROR: The affinity " + std::string(45, 'f') + " is greater than 44"));
  // The refused table and application names left the earlier ones in force.
  r = runTool(fixture("grammar"), {"name=Gram.Crlf", "group=Gram"});
  EXPECT_TRUE(has(r.out, "name \"Gram.Crlf\" -> table \"GRAMTAB\" column \"C_CRLF\"")) << r.out;
  EXPECT_TRUE(has(r.out, "group \"Gram\" -> appl \"APP1\" table \"GRAMTAB\"")) << r.out;
}

TEST(AttrcatHidden, HiddenEntriesFollowZpaExportHidden) {
  struct Case {
    const char* env;
    bool stored;
  } cases[] = {{"", true},
               {"ZPA_EXPORT_HIDDEN=Y", true},
               {"ZPA_EXPORT_HIDDEN=yes", true},
               {"ZPA_EXPORT_HIDDEN=N", false},
               {"ZPA_EXPORT_HIDDEN=no", false}};
  for (const auto& c : cases) {
    RunResult r = runTool(fixture("grammar"), {"name=Gram.Hidden", "name=Gram.Spaced"}, c.env);
    ASSERT_EQ(r.status, 0) << c.env;
    EXPECT_EQ(has(r.out, "name \"Gram.Hidden\" -> table \"GRAMTAB\" column \"C_HIDDEN\""), c.stored)
        << c.env << "\n"
        << r.out;
    // The entry before "entr hidden" is not hidden.
    EXPECT_TRUE(has(r.out, "name \"Gram.Spaced\" -> table")) << c.env;
  }
}

// Files are read in case-insensitive name order (a_first before B_second) and the name
// and application stay in force into the next file; the table and the hidden mark end
// with their file.
TEST(AttrcatFiles, ValuesInForceAcrossFilesInCaseInsensitiveOrder) {
  for (const char* env : {"", "ZPA_EXPORT_HIDDEN=N"}) {
    RunResult r =
        runTool(fixture("order"), {"--dump", "column=.C_SECOND", "column=ORDTAB.C_FIRST", "group=Ord"}, env);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "catalogue: 2 entries")) << r.out;
    EXPECT_TRUE(has(r.out, "column \".C_SECOND\" -> attribute \"First\"")) << r.out;
    EXPECT_TRUE(has(r.out, "column \"ORDTAB.C_FIRST\" -> attribute \"First\"")) << r.out;
    EXPECT_TRUE(has(r.out, "group \"Ord\" -> appl \"ORDAPP\" table \"ORDTAB\"")) << r.out;
    EXPECT_TRUE(has(r.out, "appl \"ORDAPP\" table \"\" column \"C_SECOND\"")) << r.out;
  }
}

// "*.atr" lists zz.ATR and .dot.atr; "*atr*" adds katrina.dat and replaces the first
// listing. The directory sub.atr and names beginning with a point are not read.
TEST(AttrcatFiles, BothListingPatterns) {
  RunResult r = runTool(fixture("listing"), {"--trace", "0x90", "--dump", "name=List.Katrina", "name=List.Zz",
                                             "name=List.Dot", "name=List.Notes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "catalogue: 2 entries")) << r.out;
  EXPECT_TRUE(has(r.out, "name \"List.Katrina\" -> table \"LISTTAB\" column \"C_KAT\""));
  // The table ended with katrina.dat; the application carries over into zz.ATR.
  EXPECT_TRUE(has(r.out, "name \"List.Zz\" -> table \"\" column \"C_ZZ\"")) << r.out;
  EXPECT_TRUE(has(r.out, "attribute \"Zz\" appl \"LISTAPP\" table \"\"")) << r.out;
  EXPECT_TRUE(has(r.out, "name \"List.Dot\" -> not found"));
  EXPECT_TRUE(has(r.out, "name \"List.Notes\" -> not found"));
  EXPECT_TRUE(has(r.err, "There were 5 entries for various attribute files")) << r.err;
  EXPECT_FALSE(has(r.err, "Entry found sub.atr")) << r.err;
  EXPECT_TRUE(has(r.err, "Loading " + fixture("listing") + "/katrina.dat"));
  EXPECT_FALSE(has(r.err, "Loading " + fixture("listing") + "/.dot.atr"));
  // katrina.dat is read before zz.ATR.
  size_t k = r.err.find("/katrina.dat");
  size_t z = r.err.find("Loading " + fixture("listing") + "/zz.ATR");
  EXPECT_LT(k, z);
}

TEST(AttrcatFiles, EmptyDirectoryGivesNoCatalogue) {
  RunResult r =
      runTool(fixture("empty"), {"--trace", "0x90", "name=Anything", "table=T", "group=G", "column=T.C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "catalogue: not built"));
  EXPECT_TRUE(has(r.out, "name \"Anything\" -> not found"));
  EXPECT_TRUE(has(r.out, "column \"T.C\" -> not found"));
  EXPECT_TRUE(has(r.err, "No *.ATR  files in current directory!"));
  EXPECT_TRUE(has(r.err, "There were 0 entries for various attribute files"));
  EXPECT_TRUE(has(r.err, " Error building the attribute lists"));
  EXPECT_TRUE(has(r.err, "Output will have wrong headers"));
}

TEST(AttrcatFiles, MissingDirectoryAndUsage) {
  RunResult r = runTool(fixture("does-not-exist"), {"name=X"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "catalogue: not built"));
  r = runTool(fixture("grammar"), {"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "usage: attrcat"));
}

// The load's state traces and, with the detail class on, one dump item per entry.
TEST(AttrcatFiles, LoadTracesAndItemDump) {
  const std::string dir = fixture("order");
  struct Case {
    const char* env;
    const char* hiddenTrace;
  } cases[] = {{"", "Allow hidden attributes in export."},
               {"ZPA_EXPORT_HIDDEN=n", "Excluding hidden attributes from export."}};
  for (const auto& c : cases) {
    RunResult r = runTool(dir, {"--trace", "0x91"}, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, std::string("trace: ") + c.hiddenTrace + "\n")) << r.err;
    EXPECT_TRUE(has(r.err, "trace: Found " + dir + " as ATTRLIB\n")) << r.err;
    EXPECT_TRUE(has(r.err, "trace: Using " + dir + "/ as ATTRLIB\n")) << r.err;
    EXPECT_TRUE(has(r.err, "trace: Entry found a_first.atr\n")) << r.err;
    EXPECT_TRUE(has(r.err, "trace: There were 4 entries for various attribute files\n"));
    EXPECT_TRUE(has(r.err, "trace: Loading " + dir + "/a_first.atr")) << r.err;
    EXPECT_TRUE(has(r.err,
                    "trace: \"Ord.First\"\n -     \"First\" - \"Ord\"\n -    \"ORDAPP\" - "
                    "\"ORDTAB\" - \"C_FIRST\"\n"))
        << r.err;
    EXPECT_TRUE(has(r.err,
                    "trace: \"Ord.First\"\n -     \"First\" - \"Ord\"\n -    \"ORDAPP\" - "
                    "\"\" - \"C_SECOND\"\n"))
        << r.err;
  }
  // Without the detail class there is no dump.
  RunResult r = runTool(dir, {"--trace", "0x90"});
  EXPECT_FALSE(has(r.err, "\"Ord.First\"\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Allow hidden attributes in export."));
}
