// Attribute catalogue: line grammar, name splitting, look-up indexes, load failures and
// the QVExporterAttribute conversions over the process-wide catalogue.
#include "engine/attributecatalog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/attributecatalogapi.h"
#include "engine/qvexporterattribute.h"
#include "tests/support/capture.h"
#include "tests/support/freshprocess.h"

namespace {

// Gives a test a directory of its own and removes it with everything in it when the object goes
// out of scope, so no attribute file of one test is seen by the next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the six X in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/attrcat_unitXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // remove_all() does not follow symbolic links, so a dangling link made by a test is deleted like
  // any other entry.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The content is written by its length and not up to a NUL, so damaged files can be built. The
  // stream closes on return, which means a following load() finds the file complete.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream f(path_ + "/" + name, std::ios::binary);
    f << content;
  }

 private:
  std::string path_;
};

// The fixtures lie beside this source file.
std::string fixture(const char* dir) {
  // Everything from the last '/' on is cut off: a source path ending in
  // engine/attributecatalog_test.cpp gives engine/fixtures/order for "order".
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/" + dir;
}

// The attribute names (as stored) of every entry of a catalogue.
std::vector<std::string> attributes(const AttributeCatalog& c) {
  std::vector<std::string> out;
  // Entries are taken in index order, so comparing the result with a list checks the catalogue's
  // order as well as its content.
  for (int i = 0; i < c.entryCount(); ++i) out.emplace_back(c.entry(i)->attribute);
  return out;
}

}  // namespace

// Each row puts its line between a fixed colu line and the closing entr, so an entry appears only
// if the line supplied a usable name. The colu line comes first, which also shows that a value
// given before the name is kept for the entry.
TEST(AttributeLineGrammar, OneNameLineTable) {
  // The last two rows lie on either side of the length limit. "X." and 127 letters make 129
  // characters and are refused; with 126 letters they make 128 and pass, and the attribute is then
  // cut to its own field.
  struct Case {
    std::string line;
    const char* attribute;  // null: no entry
  } cases[] = {
      {"\tname X.A", "A"},
      {"\b\b\tname X.A", "A"},
      {" name X.A", nullptr},  // keyword " nam"
      {"name:X.A", "A"},
      {"nameXX.A", "A"},  // the fifth character is skipped whatever it is
      {"name X.A\r", "A"},
      {"name \t\b  X.A    ", "A"},
      {"name", nullptr},  // shorter than five characters: empty value
      {"nameX", nullptr},
      {"NAME X.A", nullptr},                         // keywords are case-sensitive
      {"name X." + std::string(127, 'a'), nullptr},  // 129 characters: refused
      {"name X." + std::string(126, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    // A new directory and a new catalogue for each row keep an entry of one row from being counted
    // in the next.
    TempDir dir;
    dir.write("one.atr", "colu COL\n" + c.line + "\nentr\n");
    AttributeCatalog catalog;
    catalog.load(dir.path().c_str(), true);
    if (c.attribute) {
      // Must be an ASSERT: without an entry the two checks below would go through a pointer to
      // nothing.
      ASSERT_EQ(catalog.entryCount(), 1) << c.line;
      EXPECT_STREQ(catalog.entry(0)->attribute, c.attribute) << c.line;
      EXPECT_STREQ(catalog.entry(0)->column, "COL");
    } else {
      EXPECT_EQ(catalog.entryCount(), 0) << c.line;
    }
  }
}

// Four entries follow a single tabl line, and the last is still found under "tab.nhid", so the
// table value carries over from entry to entry. The 10-character column is accepted; the one with
// 11 loses its entry and leaves a trace. "HIDDENX" hides an entry too, so characters after HIDDEN
// do not matter.
TEST(AttributeLineGrammar, LimitsHiddenAndNumbers) {
  TempDir dir;
  dir.write("a.atr",
            "tabl TAB\nname G.Ok\ncolu ABCDEFGHIJ\nscal -7\nprec 40000\nentr\n"
            "name G.TooLongColumn\ncolu ABCDEFGHIJK\nentr hidden\n"
            "name G.Hidden\ncolu HID\nentr HIDDENX\n"
            "name G.NotHidden\ncolu NHID\nscal 12abc\nprec junk\nentr\n");
  // The second argument of load() decides whether hidden entries are kept. Everything else must
  // come out the same in both passes.
  for (bool allow : {true, false}) {
    AttributeCatalog catalog;
    // Has to exist before load(), because the message about the long column name is written while
    // the file is read.
    TraceCapture trace("0x80");
    EXPECT_EQ(catalog.load(dir.path().c_str(), allow), 0);
    std::vector<std::string> a = attributes(catalog);
    // The file gives Ok, Hidden, NotHidden; the expected lists are in name order, so the catalogue
    // sorts its entries.
    if (allow)
      EXPECT_EQ(a, (std::vector<std::string>{"Hidden", "NotHidden", "Ok"}));
    else
      EXPECT_EQ(a, (std::vector<std::string>{"NotHidden", "Ok"}));
    EXPECT_TRUE(trace.containsSubstring("ERROR: The column name ABCDEFGHIJK is greater than 10"));
    short scale = 0, prec = 0;
    char attr[65];
    ASSERT_EQ(catalog.getAttributeName("TAB.ABCDEFGHIJ", attr, &scale, &prec), 1);
    EXPECT_EQ(scale, -7);
    EXPECT_EQ(prec, 32767);  // clamped, never wrapped
    // The key is in lower case although the file has capitals. "12abc" gives 12 from its leading
    // digits. prec still holds 32767 from the first look-up, so the 0 below proves that the call
    // wrote it.
    ASSERT_EQ(catalog.getAttributeName("tab.nhid", attr, &scale, &prec), 1);
    EXPECT_EQ(scale, 12);
    EXPECT_EQ(prec, 0);  // not a number: cleared value stays
  }
}

// A line holding a NUL byte (a damaged file) ends at the NUL; the next line is still read.
TEST(AttributeLineGrammar, EmbeddedNulDoesNotSwallowTheNextLine) {
  TempDir dir;
  // The length must be given, since a constructor taking only the literal would stop at the NUL.
  // The four lines have 9, 9, 9 and 5 bytes, 32 in all; change the number together with the text.
  dir.write("a.atr", std::string("name X.A\nexob a\0b\ncolu COL\nentr\n", 32));
  AttributeCatalog catalog;
  ASSERT_EQ(catalog.load(dir.path().c_str(), true), 0);
  ASSERT_EQ(catalog.entryCount(), 1);
  EXPECT_STREQ(catalog.entry(0)->column, "COL");
}

// Blanks around the point are dropped, a blank inside the group stays, and a blank after the
// attribute ends it. A name without a point gets a blank as group in the full name but an empty
// group field. The full name holds 128 characters: 64 of the group, the point and 63 of the
// attribute, while the attribute field alone keeps 64.
TEST(AttributeNames, SplitTable) {
  struct Case {
    std::string name;
    std::string full, group, attribute;
  } cases[] = {
      {"Grp.Attr", "Grp.Attr", "Grp", "Attr"},
      {"Grp . Attr", "Grp.Attr", "Grp", "Attr"},
      {"Grp.Attr extra", "Grp.Attr", "Grp", "Attr"},
      {".Attr", ".Attr", "", "Attr"},
      {"Grp.", "Grp.", "Grp", ""},
      {"Grp With.Blank", "Grp With.Blank", "Grp With", "Blank"},
      {"Plain", " .Plain", "", "Plain"},
      // Parts longer than the fields are cut; nothing overflows.
      {std::string(100, 'g') + "." + std::string(100, 'a'), std::string(64, 'g') + "." + std::string(63, 'a'),
       std::string(64, 'g'), std::string(64, 'a')},
      {std::string(200, 'p'), " ." + std::string(126, 'p'), "", std::string(64, 'p')},
  };
  for (const auto& c : cases) {
    // Zeroed first, so that no stray bytes can take part in the comparisons.
    AttributeRecord r{};
    AttributeCatalog::splitName(c.name.c_str(), &r);
    EXPECT_EQ(r.fullName, c.full) << c.name;
    EXPECT_EQ(r.group, c.group) << c.name;
    EXPECT_EQ(r.attribute, c.attribute) << c.name;
  }
}

// Names with characters that sort below "." (blank, '-', '#') are found by group and by
// table, whatever other entries surround them.
TEST(AttributeLookups, GroupAndTableIndexesFindEveryEntry) {
  // In byte order the full names run AB!.f, AB#.e, AB-X.d, AB.c, because '!', '#' and '-' all sort
  // below '.'. The entry of group AB therefore comes after those of the longer groups, and a
  // search that expects it first among the names starting with "AB" would miss it.
  TempDir dir;
  dir.write("a.atr",
            "appl A1\ntabl AB\nname AB.c\ncolu C1\nentr\n"
            "appl A2\ntabl AB-X\nname AB-X.d\ncolu C2\nentr\n"
            "appl A3\ntabl AB X\nname AB#.e\ncolu C3\nentr\n"
            "appl A4\ntabl AB!\nname AB!.f\ncolu C4\nentr\n"
            "appl A5\ntabl NOGRP\nname Lonely\ncolu C5\nentr\n");
  AttributeCatalog catalog;
  ASSERT_EQ(catalog.load(dir.path().c_str(), true), 0);
  // One row has group AB# but table "AB X", so an index that mixed up groups and tables would give
  // a wrong answer here. Two groups are written in lower case to check that case is ignored.
  struct G {
    const char* group;
    const char* appl;
    const char* table;
  } groups[] = {{"AB", "A1", "AB"}, {"ab-x", "A2", "AB-X"}, {"AB#", "A3", "AB X"}, {"ab!", "A4", "AB!"}};
  for (const auto& g : groups) {
    // The "?" can only disappear if the call writes its outputs.
    char appl[11] = "?", table[11] = "?";
    ASSERT_EQ(catalog.getApplTable(g.group, appl, table), 1) << g.group;
    EXPECT_STREQ(appl, g.appl);
    EXPECT_STREQ(table, g.table);
  }
  struct T {
    const char* table;
    const char* group;
  } tables[] = {{"AB", "AB"}, {"ab-x", "AB-X"}, {"AB X", "AB#"}, {"AB!", "AB!"}};
  for (const auto& t : tables) {
    char group[65] = "?";
    // The affinity output is optional: null is passed when only the group is wanted.
    ASSERT_EQ(catalog.getAttributeTableName(t.table, group, nullptr), 1) << t.table;
    EXPECT_STREQ(group, t.group);
  }
  char group[65] = "untouched";
  // The table exists, but its only entry has no group. That counts as not found, and the caller's
  // buffer is left as it was.
  EXPECT_EQ(catalog.getAttributeTableName("NOGRP", group, nullptr), 0);  // no group
  EXPECT_STREQ(group, "untouched");
  char table[11] = "?", column[11] = "?";
  EXPECT_EQ(catalog.getTableColumn("lonely", table, column), 1);
  EXPECT_STREQ(column, "C5");
  // "AB" is a group and a table but not the full name of an entry, and getTableColumn() searches
  // by full name.
  EXPECT_EQ(catalog.getTableColumn("AB", table, column), 0);
  char affinity[44];
  EXPECT_EQ(catalog.getAttributeTableName("ZZZ", group, affinity), 0);
}

// Table and table/column keys are compared whole: a longer name is not found through the
// stored 10-character names it begins with.
TEST(AttributeLookups, LongerKeysDoNotMatchByPrefix) {
  // Both names have exactly 10 characters and fill their fields. If a key of 11 were cut to the
  // field before the comparison, it would wrongly match.
  TempDir dir;
  dir.write("a.atr", "appl APP\ntabl TENCHARTAB\nname Grp.Attr\ncolu TENCHARCOL\naffi aff\nentr\n");
  AttributeCatalog catalog;
  ASSERT_EQ(catalog.load(dir.path().c_str(), true), 0);
  // Besides the longer keys, an empty column after the point must miss as well.
  struct Case {
    const char* tableColumn;
    int found;
  } keys[] = {{"TENCHARTAB.TENCHARCOL", 1},
              {"tencharTab.tenCharCol", 1},
              {"TENCHARTAB.TENCHARCOLX", 0},
              {"TENCHARTABX.TENCHARCOL", 0},
              {"TENCHARTAB.", 0}};
  for (const auto& k : keys) {
    char attribute[65] = "?";
    short scale = -1, prec = -1;
    EXPECT_EQ(catalog.getAttributeName(k.tableColumn, attribute, &scale, &prec), k.found) << k.tableColumn;
    // On a miss the output must keep its "?", so a caller can rely on the return value alone to
    // know whether the buffer was written.
    EXPECT_STREQ(attribute, k.found ? "Attr" : "?") << k.tableColumn;
  }
  struct TableCase {
    const char* table;
    int found;
  } tables[] = {{"TENCHARTAB", 1}, {"tenchartab", 1}, {"TENCHARTABX", 0}, {"TENCHARTA", 0}};
  for (const auto& t : tables) {
    char group[65] = "?";
    char affinity[46] = {};
    EXPECT_EQ(catalog.getAttributeTableName(t.table, group, affinity), t.found) << t.table;
    EXPECT_STREQ(group, t.found ? "Grp" : "?") << t.table;
    if (t.found) {
      EXPECT_STREQ(affinity, "aff");
    }
  }
}

namespace {
// A catalogue whose second file cannot be read.
class FailingCatalog : public AttributeCatalog {
 protected:
  // Stands in for a read error through the virtual call that load() makes for each file. It needs
  // no file permissions, which would not stop a test run as root.
  int readAttributeFile(const std::string& path, CurrentValues* current) override {
    if (path.find("b.atr") != std::string::npos) return 1;
    return AttributeCatalog::readAttributeFile(path, current);
  }
};
}  // namespace

// Checks that a load is all or nothing: the entry of a.atr, which could be read, must not survive
// the failure on b.atr.
TEST(AttributeLoading, OneUnreadableFileDiscardsTheWholeCatalogue) {
  TempDir dir;
  dir.write("a.atr", "name G.A\ncolu A\nentr\n");
  dir.write("b.atr", "name G.B\ncolu B\nentr\n");
  TraceCapture trace("0x80");
  FailingCatalog catalog;
  EXPECT_EQ(catalog.load(dir.path().c_str(), true), 1);
  EXPECT_EQ(catalog.entryCount(), 0);
  char t[11], c[11];
  // The look-up has to be empty too, not just the entry count.
  EXPECT_EQ(catalog.getTableColumn("G.A", t, c), 0);
  EXPECT_TRUE(trace.containsSubstring("Error opening attribute file " + dir.path() + "/b.atr"));
}

// Only the regular file may be read. The other three names end in .atr as well but are passed over
// without an error, unlike an unreadable file, so load() still returns 0.
TEST(AttributeLoading, DirectoriesAndSymlinksNamedLikeFiles) {
  TempDir dir;
  dir.write("a.atr", "name G.A\ncolu A\nentr\n");
  ASSERT_EQ(mkdir((dir.path() + "/sub.atr").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/nonexistent/x", (dir.path() + "/dangling.atr").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/pipe.atr").c_str(), 0644), 0);  // opening would block
  AttributeCatalog catalog;
  // The trailing '\' is replaced rather than followed by a '/', as the check of directory() shows.
  EXPECT_EQ(catalog.load((dir.path() + "\\").c_str(), true), 0);  // a trailing '\' serves too
  EXPECT_EQ(catalog.entryCount(), 1);
  EXPECT_EQ(catalog.directory(), dir.path() + "/");
}

// Attribute files of arbitrary bytes (keyword fragments, NULs, CRs, backspaces, very long
// lines and values) load without a fault and every stored field stays within its width.
TEST(AttributeLoading, ArbitraryBytesLoadSafely) {
  const char* keywords[] = {"name", "colu", "tabl", "appl", "affi", "scal",
                            "prec", "entr", "exob", "Name", " nam"};
  // Three of the five prefixes are empty, so most keyword lines start with the keyword itself and
  // get past the first check.
  const char* prefixes[] = {"", "", "", "\t", "\b\t"};
  const char* separators[] = {" ", ":", "\t", "X", ""};
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back the same on the next run.
  std::mt19937 rng(20261217);
  // One value in eight has 100 to 4299 characters, well beyond the fields; the others have 0 to
  // 15. Points and blanks are each about one character in twenty, so names also get split into
  // group and attribute.
  auto value = [&rng] {
    std::string v;
    size_t n = rng() % 8 == 0 ? 100 + rng() % 4200 : rng() % 16;
    for (size_t i = 0; i < n; ++i) {
      int k = static_cast<int>(rng() % 20);
      v.push_back(k == 0   ? '.'
                  : k == 1 ? ' '
                  : k == 2 ? static_cast<char>(rng() % 256)
                           : static_cast<char>('A' + rng() % 26));
    }
    return v;
  };
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    for (int f = 0; f < 3; ++f) {
      std::string content;
      for (int line = 0; line < 300; ++line) {
        if (rng() % 10 == 0) {
          content += value();  // a line of anything
        } else {
          content += prefixes[rng() % 5];
          content += keywords[rng() % (sizeof keywords / sizeof keywords[0])];
          content += separators[rng() % 5];
          content += value();
        }
        content += rng() % 6 == 0 ? "\r\n" : "\n";
      }
      if (round % 4 == 0) content.append(5000, 'L');  // a last line without a newline
      dir.write("f" + std::to_string(f) + ".atr", content);
    }
    AttributeCatalog catalog;
    // The result is not checked, as the point is what the entries look like afterwards. Even
    // rounds keep hidden entries, odd rounds drop them.
    catalog.load(dir.path().c_str(), round % 2 == 0);
    for (int i = 0; i < catalog.entryCount(); ++i) {
      const AttributeRecord* r = catalog.entry(i);
      // strnlen() returns the full size when it finds no NUL, so "less than" proves that the field
      // is terminated within its own bytes.
      EXPECT_LT(strnlen(r->fullName, sizeof r->fullName), sizeof r->fullName);
      EXPECT_LT(strnlen(r->group, sizeof r->group), sizeof r->group);
      EXPECT_LT(strnlen(r->attribute, sizeof r->attribute), sizeof r->attribute);
      EXPECT_LT(strnlen(r->table, sizeof r->table), sizeof r->table);
      EXPECT_LT(strnlen(r->column, sizeof r->column), sizeof r->column);
      EXPECT_LT(strnlen(r->appl, sizeof r->appl), sizeof r->appl);
      EXPECT_LT(strnlen(r->affinity, sizeof r->affinity), sizeof r->affinity);
      char t[11], c[11], a[65], g[65];
      short sc = 0, pr = 0;
      // Whatever was stored must be found again under its own full name, and below under its own
      // table and column.
      EXPECT_EQ(catalog.getTableColumn(r->fullName, t, c), 1);
      // The results of this call and the next are left unchecked, because an entry without a group
      // may rightly not be found.
      catalog.getApplTable(r->group, a, t);
      catalog.getAttributeTableName(r->table, g, nullptr);
      std::string key = std::string(r->table) + "." + r->column;
      EXPECT_EQ(catalog.getAttributeName(key.c_str(), a, &sc, &pr), 1);
    }
  }
}

TEST(AttributeLoading, AtrlibEnvironmentAndDefault) {
  {
    // With a null directory load() takes the path from ATTRLIB and adds the missing '/'.
    ScopedEnv env("ATTRLIB", fixture("order"));
    AttributeCatalog catalog;
    EXPECT_EQ(catalog.load(nullptr, true), 0);
    EXPECT_EQ(catalog.directory(), fixture("order") + "/");
  }
  {
    ScopedEnv env("ATTRLIB", std::string());  // empty counts as unset
    AttributeCatalog catalog;
    // The result is ignored: whether ./ATTRLIB exists depends on where the tests are started. Only
    // the chosen directory matters.
    catalog.load(nullptr, true);
    EXPECT_EQ(catalog.directory(), "./ATTRLIB/");
  }
}

// The C interface and the conversions over the process-wide catalogue (fixtures/schema).
class ProcessCatalog : public ::testing::Test {
 protected:
  // The catalogue is read at its first use, so the variable must be set before the test body runs.
  ProcessCatalog() : env_("ATTRLIB", fixture("schema")) {}
  ScopedEnv env_;
};

// Three results are told apart: 0 for found, 90 for not found and 1 for input that cannot be used.
// Output lengths count the characters without padding or NUL.
TEST_F(ProcessCatalog, ConversionsTrimBoundAndReport90) {
  QVExporterAttribute attr;
  // Stops here if the fixture was not loaded; otherwise each conversion below would fail with a
  // misleading 90.
  ASSERT_GT(ATTR1_GetEntryCount(), 0);
  char out[80];
  short len = -1;
  std::memset(out, '#', sizeof out);
  // Names may come padded with blanks to the column width: the 10 characters given are trimmed to
  // the 6 of SYSTAB.
  EXPECT_EQ(attr.convertTableToObject("SYSTAB    ", 10, out, &len), 0);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(out, 6), "System");
  EXPECT_EQ(out[6], '#');  // not terminated

  char appl[11], table[11];
  short al = 0, tl = 0;
  // Length 0 means that the name ends at its NUL. Unlike the object name above, application and
  // table come back terminated.
  EXPECT_EQ(attr.convertObjectToTable("system", 0, appl, &al, table, &tl), 0);
  EXPECT_STREQ(appl, "SYSAPP");
  EXPECT_STREQ(table, "SYSTAB");
  EXPECT_EQ(al, 6);
  EXPECT_EQ(tl, 6);

  short scale = -1, prec = -1;
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(attr.convertColumnToProperty("SYSTAB", 6, "LOADAVG   ", 10, out, &len, &scale, &prec), 0);
  // Built from the returned length, so the check does not depend on a NUL in the buffer.
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "Load");
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(prec, 10);

  char column[11];
  short cl = 0;
  EXPECT_EQ(attr.convertPropertyToColumn("System", 0, "Load", 0, column, &cl), 0);
  EXPECT_STREQ(column, "LOADAVG");
  EXPECT_EQ(cl, 7);

  // Not found: 90 with the outputs cleared. Without an object only the entries whose name
  // has no group are found; a table whose entries have no group has no object.
  EXPECT_EQ(attr.convertPropertyToColumn(nullptr, 0, "Lonely", 0, column, &cl), 0);
  EXPECT_STREQ(column, "LONELY");
  // The same property was found just above without an object. Naming an object must not fall back
  // to entries without a group.
  EXPECT_EQ(attr.convertPropertyToColumn("System", 0, "Lonely", 0, column, &cl), 90);
  EXPECT_EQ(attr.convertTableToObject("LONETAB", 7, out, &len), 90);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(attr.convertPropertyToColumn(nullptr, 0, "Load", 0, column, &cl), 90);
  EXPECT_STREQ(column, "");
  EXPECT_EQ(attr.convertColumnToProperty("SYSTAB", 6, "NOPE", 4, out, &len, &scale, &prec), 90);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(scale, 0);
  EXPECT_EQ(attr.convertObjectToTable("Nope", 4, appl, &al, table, &tl), 90);
  EXPECT_STREQ(appl, "");
  EXPECT_EQ(tl, 0);

  // Hostile inputs: a null property, a negative length, names far beyond the fields.
  TraceCapture trace("0x80");
  EXPECT_EQ(attr.convertPropertyToColumn("System", 0, nullptr, 0, column, &cl), 1);
  EXPECT_TRUE(trace.contains("Input property name is NULL. Exiting with error."));
  // Zero asks for the length to be measured, but a negative length is an error and gives 1, not
  // 90.
  EXPECT_EQ(attr.convertTableToObject("SYSTAB", -3, out, &len), 1);
  // At 300 characters the name exceeds the fields, but it is still a valid question: the answer is
  // 90, and nothing may be written past a buffer.
  std::string huge(300, 'Z');
  EXPECT_EQ(attr.convertTableToObject(huge.c_str(), 300, out, &len), 90);
  EXPECT_EQ(attr.convertObjectToTable(huge.c_str(), 0, appl, &al, table, &tl), 90);
  EXPECT_EQ(attr.convertPropertyToColumn(huge.c_str(), 0, huge.c_str(), 0, column, &cl), 90);
  EXPECT_EQ(attr.convertColumnToProperty(huge.c_str(), 300, huge.c_str(), 300, out, &len, &scale, &prec), 90);
}

// Each conversion writes its detail trace, found or not.
TEST_F(ProcessCatalog, ConversionTraces) {
  QVExporterAttribute attr;
  char out[80];
  char appl[11], table[11];
  short len = 0, al = 0, tl = 0, scale = 0, prec = 0;
  struct Case {
    // The calls are stored and run later, inside the loop, so that each one happens while its own
    // trace capture is open.
    std::function<int()> call;
    int result;
    const char* trace;
  } cases[] = {
      {[&] { return attr.convertTableToObject("SYSTAB", 6, out, &len); }, 0,
       "Table name converted from <SYSTAB> to <System>"},
      {[&] { return attr.convertTableToObject("NOTAB", 5, out, &len); }, 90,
       "Object name not found for table <NOTAB>!"},
      {[&] { return attr.convertObjectToTable("System", 6, appl, &al, table, &tl); }, 0,
       "Object name converted from <System> to <SYSAPP.SYSTAB>"},
      {[&] { return attr.convertObjectToTable("Nobody", 6, appl, &al, table, &tl); }, 90,
       "Appl/Table name not found for object <Nobody>!"},
      {[&] { return attr.convertColumnToProperty("SYSTAB", 6, "TEMP", 4, out, &len, &scale, &prec); }, 0,
       "Column name converted from <SYSTAB/TEMP> to <Temp>"},
      {[&] { return attr.convertColumnToProperty("SYSTAB", 6, "NOCOL", 5, out, &len, &scale, &prec); }, 90,
       "Column name <NOCOL> not converted."},
      {[&] { return attr.convertPropertyToColumn("System", 6, "Temp", 4, out, &len); }, 0,
       "Property name converted from <System.Temp> to column <TEMP>"},
      {[&] { return attr.convertPropertyToColumn("System", 6, "Nothing", 7, out, &len); }, 90,
       "Column name not found for property <System.Nothing>!"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a message of an earlier case from satisfying the check.
    TraceCapture trace("0x01");
    EXPECT_EQ(c.call(), c.result) << c.trace;
    EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
  }
}

// Concurrent first users wait for one load and then all find their answers.
TEST_F(ProcessCatalog, ConcurrentFirstUse) {
  // Another test of the same process may already have loaded the catalogue, and then there would
  // be no first use left to compete for. The threads are started only where this returns false.
  if (ranInFreshProcess()) return;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&found] {
      // Each thread has its own converter and buffers, so the process-wide catalogue is what they
      // share. The counter is atomic for the same reason.
      QVExporterAttribute attr;
      char column[11];
      short len = 0;
      if (attr.convertPropertyToColumn("System", 0, "Temp", 0, column, &len) == 0 &&
          std::strcmp(column, "TEMP") == 0)
        ++found;
    });
  // All threads must have ended before the count is read, and destroying a thread that was not
  // joined would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
}

TEST(ProcessCatalogEmpty, EveryConversionAnswers90) {
  if (ranInFreshProcess()) return;  // the catalogue is loaded once per process
  // Set before the first call that can trigger the load; afterwards a change of the variable would
  // have no effect.
  ScopedEnv env("ATTRLIB", fixture("empty"));
  // The two calls report the same empty catalogue with different values, 0 and 1, so a check
  // written for one does not fit the other.
  EXPECT_EQ(InitializeAttributes(), 0);
  EXPECT_EQ(ATTR1_Initialize(), 1);
  QVExporterAttribute attr;
  char out[80];
  short len = 0, s = 0, p = 0;
  char a[11], t[11];
  short al, tl;
  EXPECT_EQ(attr.convertTableToObject("SYSTAB", 6, out, &len), 90);
  EXPECT_EQ(attr.convertObjectToTable("System", 6, a, &al, t, &tl), 90);
  EXPECT_EQ(attr.convertColumnToProperty("SYSTAB", 6, "LOADAVG", 7, out, &len, &s, &p), 90);
  EXPECT_EQ(attr.convertPropertyToColumn("System", 6, "Load", 4, out, &len), 90);
}
