// Attribute catalogue: line grammar, name splitting, look-up indexes, load failures and
// the QVExporterAttribute conversions over the process-wide catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attrcatalog.h"
#include "attributecatalog.h"
#include "capture.h"
#include "qvexporterattribute.h"

namespace {

// Owns a fresh directory and removes it with all its contents on destruction, so each test sees
// only the files it wrote.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/attrcat_unitXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    // The stream closes when the function returns, so the file is complete before any load.
    // Writing a std::string keeps embedded NUL bytes, which one test relies on.
    std::ofstream f(path_ + "/" + name, std::ios::binary);
    f << content;
  }

 private:
  std::string path_;
};

// The fixtures lie beside this source file.
std::string fixture(const char* dir) {
  // __FILE__ is the path handed to the compiler. If that is relative, the fixtures are found only
  // from the directory it is relative to.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/" + dir;
}

// The attribute names (as stored) of every entry of a catalogue.
std::vector<std::string> attributes(const AttributeCatalog& c) {
  std::vector<std::string> out;
  // Entries come in the catalogue's sorted order, not in file order: a file listing Ok, Hidden,
  // NotHidden gives Hidden, NotHidden, Ok.
  for (int i = 0; i < c.entryCount(); ++i) out.push_back(c.entry(i)->attribute);
  return out;
}

}  // namespace

TEST(AttributeLineGrammar, OneNameLineTable) {
  // Leading tabs and backspaces are dropped, but a leading blank is not. The first four characters
  // are then the keyword, the fifth is skipped and the rest is the value: "nameXX.A" gives "name"
  // and "X.A". The longest value accepted is 128 characters, "X." plus 126 letters.
  struct Case {
    std::string line;
    const char* attribute;  // null: no entry
  } cases[] = {
      {"\tname X.A", "A"},
      {"\b\b\tname X.A", "A"},
      {" name X.A", nullptr},  // keyword " nam"
      {"name:X.A", "A"},
      {"nameXX.A", "A"},       // the fifth character is skipped whatever it is
      {"name X.A\r", "A"},
      {"name \t\b  X.A    ", "A"},
      {"name", nullptr},       // shorter than five characters: empty value
      {"nameX", nullptr},
      {"NAME X.A", nullptr},   // keywords are case-sensitive
      {"name X." + std::string(127, 'a'), nullptr},  // 129 characters: refused
      {"name X." + std::string(126, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The tested line stands between a valid column and the closing "entr", so whether an entry
    // appears depends on the name line alone.
    dir.write("one.atr", "colu COL\n" + c.line + "\nentr\n");
    AttributeCatalog catalog;
    catalog.load(dir.path().c_str(), true);
    if (c.attribute) {
      ASSERT_EQ(catalog.entryCount(), 1) << c.line;
      EXPECT_STREQ(catalog.entry(0)->attribute, c.attribute) << c.line;
      EXPECT_STREQ(catalog.entry(0)->column, "COL");
    } else {
      EXPECT_EQ(catalog.entryCount(), 0) << c.line;
    }
  }
}

TEST(AttributeLineGrammar, LimitsHiddenAndNumbers) {
  TempDir dir;
  // The table name is given once and carries over to the later entries, while scale and precision
  // are cleared between them. ABCDEFGHIJ has 10 characters and fits; ABCDEFGHIJK has 11, so its
  // entry is dropped. "HIDDENX" still counts as hidden.
  dir.write("a.atr",
            "tabl TAB\nname G.Ok\ncolu ABCDEFGHIJ\nscal -7\nprec 40000\nentr\n"
            "name G.TooLongColumn\ncolu ABCDEFGHIJK\nentr hidden\n"
            "name G.Hidden\ncolu HID\nentr HIDDENX\n"
            "name G.NotHidden\ncolu NHID\nscal 12abc\nprec junk\nentr\n");
  for (bool allow : {true, false}) {
    AttributeCatalog catalog;
    TraceCapture trace("0x80");
    // A refused entry is traced but does not fail the load.
    EXPECT_EQ(catalog.load(dir.path().c_str(), allow), 0);
    std::vector<std::string> a = attributes(catalog);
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
    // Look-ups ignore case. The scale takes the leading digits of "12abc", and the -7 and 32767 of
    // the first entry do not leak into this one.
    ASSERT_EQ(catalog.getAttributeName("tab.nhid", attr, &scale, &prec), 1);
    EXPECT_EQ(scale, 12);
    EXPECT_EQ(prec, 0);  // not a number: cleared value stays
  }
}

// A line holding a NUL byte (a damaged file) ends at the NUL; the next line is still read.
TEST(AttributeLineGrammar, EmbeddedNulDoesNotSwallowTheNextLine) {
  TempDir dir;
  // The length is given explicitly because the constructor would otherwise stop at the NUL. The
  // text is 32 bytes: lines of 9, 9, 9 and 5.
  dir.write("a.atr", std::string("name X.A\nexob a\0b\ncolu COL\nentr\n", 32));
  AttributeCatalog catalog;
  ASSERT_EQ(catalog.load(dir.path().c_str(), true), 0);
  ASSERT_EQ(catalog.entryCount(), 1);
  EXPECT_STREQ(catalog.entry(0)->column, "COL");
}

TEST(AttributeNames, SplitTable) {
  // A name without a dot gets a blank group in its full name, as in " .Plain". The full name holds
  // 128 characters and each part 64, and they are cut separately: 100 and 100 letters leave 64 + 1
  // + 63 in the full name, yet 64 in the attribute.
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
      {std::string(100, 'g') + "." + std::string(100, 'a'),
       std::string(64, 'g') + "." + std::string(63, 'a'), std::string(64, 'g'), std::string(64, 'a')},
      {std::string(200, 'p'), " ." + std::string(126, 'p'), "", std::string(64, 'p')},
  };
  for (const auto& c : cases) {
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
  TempDir dir;
  // Blank, '!', '#' and '-' all sort below '.', so "AB-X.d" comes before "AB.c" although the group
  // "AB" comes before "AB-X". A group search that trusted the full-name order could miss entries.
  // The table "AB X" also differs from its group "AB#", so neither can stand in for the other.
  dir.write("a.atr",
            "appl A1\ntabl AB\nname AB.c\ncolu C1\nentr\n"
            "appl A2\ntabl AB-X\nname AB-X.d\ncolu C2\nentr\n"
            "appl A3\ntabl AB X\nname AB#.e\ncolu C3\nentr\n"
            "appl A4\ntabl AB!\nname AB!.f\ncolu C4\nentr\n"
            "appl A5\ntabl NOGRP\nname Lonely\ncolu C5\nentr\n");
  AttributeCatalog catalog;
  ASSERT_EQ(catalog.load(dir.path().c_str(), true), 0);
  struct G {
    const char* group;
    const char* appl;
    const char* table;
  } groups[] = {{"AB", "A1", "AB"}, {"ab-x", "A2", "AB-X"}, {"AB#", "A3", "AB X"}, {"ab!", "A4", "AB!"}};
  for (const auto& g : groups) {
    // Filled with a marker, so an output that was never written fails the comparison.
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
    // A null affinity buffer is accepted when the caller does not want that value.
    ASSERT_EQ(catalog.getAttributeTableName(t.table, group, nullptr), 1) << t.table;
    EXPECT_STREQ(group, t.group);
  }
  char group[65] = "untouched";
  // The table exists, but its only attribute has no group, so the look-up reports nothing found
  // and leaves the buffer alone.
  EXPECT_EQ(catalog.getAttributeTableName("NOGRP", group, nullptr), 0);  // no group
  EXPECT_STREQ(group, "untouched");
  char table[11] = "?", column[11] = "?";
  EXPECT_EQ(catalog.getTableColumn("lonely", table, column), 1);
  EXPECT_STREQ(column, "C5");
  // "AB" is a group here, not a full attribute name, so it must not match "AB.c".
  EXPECT_EQ(catalog.getTableColumn("AB", table, column), 0);
  char affinity[44];
  EXPECT_EQ(catalog.getAttributeTableName("ZZZ", group, affinity), 0);
}

namespace {
// A catalogue whose second file cannot be read.
class FailingCatalog : public AttributeCatalog {
 protected:
  // Fails for one file name and passes the others to the real reader, so a.atr is truly parsed
  // before or after the failure. Unlike file permissions, this also works when the tests run as
  // root.
  int readAttributeFile(const std::string& path, CurrentValues* current) override {
    if (path.find("b.atr") != std::string::npos) return 1;
    return AttributeCatalog::readAttributeFile(path, current);
  }
};
}  // namespace

TEST(AttributeLoading, OneUnreadableFileDiscardsTheWholeCatalogue) {
  TempDir dir;
  dir.write("a.atr", "name G.A\ncolu A\nentr\n");
  dir.write("b.atr", "name G.B\ncolu B\nentr\n");
  TraceCapture trace("0x80");
  FailingCatalog catalog;
  EXPECT_EQ(catalog.load(dir.path().c_str(), true), 1);
  // The entry from the readable a.atr must go as well; a half-filled catalogue would answer some
  // look-ups and miss others.
  EXPECT_EQ(catalog.entryCount(), 0);
  char t[11], c[11];
  EXPECT_EQ(catalog.getTableColumn("G.A", t, c), 0);
  EXPECT_TRUE(trace.containsSubstring("Error opening attribute file " + dir.path() + "/b.atr"));
}

TEST(AttributeLoading, DirectoriesAndSymlinksNamedLikeFiles) {
  TempDir dir;
  dir.write("a.atr", "name G.A\ncolu A\nentr\n");
  // None of the three matching names below is a regular file. The load must skip them without
  // failing, and must not open the pipe, since opening one for reading waits for a writer.
  ASSERT_EQ(mkdir((dir.path() + "/sub.atr").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/nonexistent/x", (dir.path() + "/dangling.atr").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/pipe.atr").c_str(), 0644), 0);  // opening would block
  AttributeCatalog catalog;
  EXPECT_EQ(catalog.load((dir.path() + "\\").c_str(), true), 0);  // a trailing '\' serves too
  EXPECT_EQ(catalog.entryCount(), 1);
  // The trailing backslash is replaced by the slash that the file names are appended to.
  EXPECT_EQ(catalog.directory(), dir.path() + "/");
}

TEST(AttributeLoading, AtrlibEnvironmentAndDefault) {
  {
    ScopedEnv env("ATTRLIB", fixture("order"));
    AttributeCatalog catalog;
    // A null directory makes the load take it from the environment.
    EXPECT_EQ(catalog.load(nullptr, true), 0);
    EXPECT_EQ(catalog.directory(), fixture("order") + "/");
  }
  {
    ScopedEnv env("ATTRLIB", std::string());  // empty counts as unset
    AttributeCatalog catalog;
    // The result is ignored because the default directory depends on where the tests run; only the
    // chosen name is checked.
    catalog.load(nullptr, true);
    EXPECT_EQ(catalog.directory(), "./ATTRLIB/");
  }
}

// The C interface and the conversions over the process-wide catalogue (fixtures/schema).
class ProcessCatalog : public ::testing::Test {
 protected:
  // The variable is set in the constructor, so it is in place before the test body makes its first
  // look-up.
  ProcessCatalog() : env_("ATTRLIB", fixture("schema")) {}
  ScopedEnv env_;
};

TEST_F(ProcessCatalog, ConversionsTrimBoundAndReport90) {
  QVExporterAttribute attr;
  ASSERT_GT(ATTR1_GetEntryCount(), 0);
  char out[80];
  short len = -1;
  // The filler shows where writing stopped: the first '#' after the text proves that no terminator
  // was added.
  std::memset(out, '#', sizeof out);
  // The length of 10 includes four trailing blanks, which are trimmed before the search.
  EXPECT_EQ(attr.convertTableToObject("SYSTAB    ", 10, out, &len), 0);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(out, 6), "System");
  EXPECT_EQ(out[6], '#');  // not terminated

  char appl[11], table[11];
  short al = 0, tl = 0;
  // A length of 0 means the name ends at its terminator. Unlike the object name above, the
  // application and table names come back terminated.
  EXPECT_EQ(attr.convertObjectToTable("system", 0, appl, &al, table, &tl), 0);
  EXPECT_STREQ(appl, "SYSAPP");
  EXPECT_STREQ(table, "SYSTAB");
  EXPECT_EQ(al, 6);
  EXPECT_EQ(tl, 6);

  short scale = -1, prec = -1;
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(attr.convertColumnToProperty("SYSTAB", 6, "LOADAVG   ", 10, out, &len, &scale, &prec), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "Load");
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(prec, 10);

  char column[11];
  short cl = 0;
  EXPECT_EQ(attr.convertPropertyToColumn("System", 0, "Load", 0, column, &cl), 0);
  EXPECT_STREQ(column, "LOADAVG");
  EXPECT_EQ(cl, 7);

  // Not found: 90 with the outputs cleared.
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
  EXPECT_EQ(attr.convertTableToObject("SYSTAB", -3, out, &len), 1);
  // Names of 300 characters must be bounded before they reach the fixed-size fields, and then
  // simply are not found, whether the length is passed or left at 0.
  std::string huge(300, 'Z');
  EXPECT_EQ(attr.convertTableToObject(huge.c_str(), 300, out, &len), 90);
  EXPECT_EQ(attr.convertObjectToTable(huge.c_str(), 0, appl, &al, table, &tl), 90);
  EXPECT_EQ(attr.convertPropertyToColumn(huge.c_str(), 0, huge.c_str(), 0, column, &cl), 90);
  EXPECT_EQ(attr.convertColumnToProperty(huge.c_str(), 300, huge.c_str(), 300, out, &len, &scale, &prec), 90);
}

// Concurrent first users wait for one load and then all find their answers.
TEST_F(ProcessCatalog, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&found] {
      QVExporterAttribute attr;
      char column[11];
      short len = 0;
      // Both the return code and the copied column are checked, so a thread that saw a half-built
      // catalogue would not be counted.
      if (attr.convertPropertyToColumn("System", 0, "Temp", 0, column, &len) == 0 &&
          std::strcmp(column, "TEMP") == 0)
        ++found;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
}

TEST(ProcessCatalogEmpty, EveryConversionAnswers90) {
  ScopedEnv env("ATTRLIB", fixture("empty"));
  // The two start functions answer differently for the same empty directory: 0 here and 1 from the
  // next one.
  EXPECT_EQ(InitializeAttributes(), 0);
  EXPECT_EQ(ATTR1_Initialize(), 1);
  QVExporterAttribute attr;
  char out[80];
  short len = 0, s = 0, p = 0;
  char a[11], t[11];
  short al, tl;
  // An empty catalogue gives the ordinary not-found answer of 90, not the 1 used for bad
  // arguments.
  EXPECT_EQ(attr.convertTableToObject("SYSTAB", 6, out, &len), 90);
  EXPECT_EQ(attr.convertObjectToTable("System", 6, a, &al, t, &tl), 90);
  EXPECT_EQ(attr.convertColumnToProperty("SYSTAB", 6, "LOADAVG", 7, out, &len, &s, &p), 90);
  EXPECT_EQ(attr.convertPropertyToColumn("System", 6, "Load", 4, out, &len), 90);
}
