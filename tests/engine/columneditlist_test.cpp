// ColumnEditList: search list files and their effect on a schema.
#include "engine/columneditlist.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/columnschema.h"
#include "tests/support/capture.h"

namespace {

// Holds one search list file in a directory of its own and deletes both at the end. The pointer
// from path() is valid only while the object lives.
class ListFile {
 public:
  explicit ListFile(const std::string& content) {
    char tmpl[] = "/tmp/editlistXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/list.col";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test can open it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ListFile() { std::filesystem::remove_all(dir_); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

// A schema of object OBJ with the properties P1, P2, P3 and a hidden column.
struct Schema {
  Schema() : s(2) {
    // Property and column get the same name, so the tests can use either. All columns share offset
    // 0, which does no harm because no row is ever moved.
    for (const char* p : {"P1", "P2", "P3", "HID"})
      s.describeProperty(0, 452, 0, "OBJ", 0, p, 0, nullptr, 0, "TAB", 0, p, 0, 4, 0, 0, 0, nullptr);
    s.findAllColumn("HID", 3)->setFlags(QVCOL_NotProperty);
  }
  // Only for names that the schema has: findProperty() returns null for others, and the result is
  // used unchecked.
  bool exported(const char* p) { return !s.findProperty(p)->isNotExported(); }
  ColumnSchema s;
};

}  // namespace

// The object ends at the point; the column ends at a ';', a blank or the line end. Both must be
// non-empty, and a blank or '*' in the first place rules the line out.
TEST(ColumnEditList, ParseLineTable) {
  struct Case {
    const char* line;
    const char* object;  // null: not an entry
    const char* column;
  } cases[] = {
      {"OBJ.P1\n", "OBJ", "P1"},
      {"OBJ.P1;comment\n", "OBJ", "P1"},
      {"OBJ.P1 trailing words\n", "OBJ", "P1"},
      {"OBJ.*\r\n", "OBJ", "*"},
      {" OBJ.P1\n", nullptr, nullptr},
      {"*OBJ.P1\n", nullptr, nullptr},
      {"\n", nullptr, nullptr},
      {"\r\n", nullptr, nullptr},
      {"OBJ\n", nullptr, nullptr},
      {"OBJ.\n", nullptr, nullptr},
      {".P1\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string o, col;
    bool ok = ColumnEditList::parseLine(c.line, &o, &col);
    EXPECT_EQ(ok, c.object != nullptr) << c.line;
    if (ok) {
      EXPECT_EQ(o, c.object);
      EXPECT_EQ(col, c.column);
    }
  }
}

TEST(ColumnEditList, CommentsOnlyYieldNothingAndLeaveSchemasAlone) {
  ListFile f("* comment\n  indented\n\n");
  ColumnEditList list;
  TraceCapture trace("0x80");
  EXPECT_EQ(list.buildList(f.path()), 0);
  EXPECT_EQ(list.getEntryCount(), 0);
  // Every line counts, including comments and the empty one, while the entry count stays 0.
  EXPECT_EQ(list.getLineCount(), 3);
  EXPECT_TRUE(
      trace.contains(std::string("Search list file \"") + f.path() + "\" contains zero valid entries"));
  Schema s;
  // An empty list must not be taken as "keep nothing": all four columns stay, the hidden one
  // included.
  list.editColumnList(&s.s);
  EXPECT_EQ(s.s.getColumnCount(), 4);
}

TEST(ColumnEditList, StarKeepsAllAndNamesKeepOnlyThemselves) {
  {
    ListFile f("OBJ.*\n");
    ColumnEditList list;
    ASSERT_EQ(list.buildList(f.path()), 0);
    Schema s;
    list.editColumnList(&s.s);
    EXPECT_EQ(s.s.getColumnCount(), 4);
  }
  {
    // Four lines give three entries. The bad one is reported only up to its blank, and OTHER.P2 is
    // valid but must not keep P2 of OBJ.
    ListFile f("OBJ.P1\r\nbad line\r\nOTHER.P2\r\nOBJ.P3;x\r\n");
    ColumnEditList list;
    TraceCapture trace("0x80");
    ASSERT_EQ(list.buildList(f.path()), 0);
    EXPECT_TRUE(trace.contains("Invalid Column Edit Item - \"bad\""));
    ASSERT_EQ(list.getEntryCount(), 3);
    EXPECT_STREQ(list.getEntry(1)->getObjectName(), "OTHER");
    EXPECT_STREQ(list.getEntry(2)->getColumnName(), "P3");
    Schema s;
    list.editColumnList(&s.s);
    list.editColumnList(&s.s);  // applying twice counts each column once
    EXPECT_TRUE(s.exported("P1"));
    EXPECT_FALSE(s.exported("P2"));
    EXPECT_TRUE(s.exported("P3"));
    // Four columns less P2 makes 3; the hidden column is still counted. Had the second pass
    // counted P2 again, the result would be 2.
    EXPECT_EQ(s.s.getColumnCount(), 3);
    // A schema of an object not in the list is untouched.
    ColumnSchema other(2);
    // P2 was just dropped from OBJ, but no entry names ELSE, so here it stays.
    other.describeProperty(0, 452, 0, "ELSE", 0, "P2", 0, nullptr, 0, "T", 0, "P2", 0, 4, 0, 0, 0, nullptr);
    list.editColumnList(&other);
    EXPECT_EQ(other.getColumnCount(), 1);
  }
}

TEST(ColumnEditList, OverlongLinesMissingFilesAndRebuild) {
  // The second "OBJ.P2" starts 606 characters into the line. A reader that took the rest of a cut
  // line as a new line would find it as an entry.
  std::string longLine = "OBJ.P9" + std::string(600, 'x') + "OBJ.P2\n";
  ListFile f(longLine + "OBJ.P1\n");
  ColumnEditList list;
  ASSERT_EQ(list.buildList(f.path()), 0);
  // The tail of the long line is discarded, never read as an entry of its own.
  ASSERT_EQ(list.getEntryCount(), 2);
  EXPECT_EQ(list.findColumn("OBJ", "P2"), nullptr);
  EXPECT_NE(list.findColumn("OBJ", "P1"), nullptr);
  TraceCapture trace("0x80");
  // A missing file also returns 0, so only the trace and the unchanged list show that nothing was
  // read.
  EXPECT_EQ(list.buildList("/nonexistent/list.col"), 0);
  EXPECT_TRUE(trace.contains("Unable to open search list file \"/nonexistent/list.col\""));
  EXPECT_EQ(list.getEntryCount(), 2);  // unchanged
  ListFile g("NEW.*\n");
  ASSERT_EQ(list.buildList(g.path()), 0);  // a second build replaces the list
  EXPECT_EQ(list.getEntryCount(), 1);
  EXPECT_EQ(list.findTable("OBJ"), nullptr);
  // The '*' entry answers for any column name of its object.
  EXPECT_NE(list.findColumn("NEW", "anything"), nullptr);
}

// Search lists of arbitrary bytes (long lines, NULs, CRs, points, blanks) are read without
// a fault; every entry has both names, without blanks, and the list can be applied.
TEST(ColumnEditList, ArbitraryBytesReadSafely) {
  const char* pieces[] = {"OBJ", ".", "P1", "*", ";", " ", "\t", "\r", "\n", "\n", "\n", "x.y"};
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(1217);
  for (int round = 0; round < 20; ++round) {
    std::string content;
    while (content.size() < 4000) {
      // Seven draws in ten add a fragment of the grammar, two add a run of up to 699 equal letters
      // and one adds eight arbitrary bytes. Line ends make up a quarter of the fragments, so many
      // lines stay short enough to become entries.
      int kind = static_cast<int>(rng() % 10);
      if (kind < 7)
        content += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      else if (kind < 9)
        content.append(rng() % 700, static_cast<char>('a' + rng() % 26));
      else
        for (int i = 0; i < 8; ++i) content.push_back(static_cast<char>(rng() % 256));
    }
    ListFile f(content);
    ColumnEditList list;
    ASSERT_EQ(list.buildList(f.path()), 0);
    // A line yields at most one entry, so a higher count would mean that pieces of a long line
    // were read separately.
    EXPECT_LE(list.getEntryCount(), list.getLineCount());
    for (int i = 0; i < list.getEntryCount(); ++i) {
      std::string o = list.getEntry(i)->getObjectName();
      std::string c = list.getEntry(i)->getColumnName();
      EXPECT_FALSE(o.empty());
      EXPECT_FALSE(c.empty());
      // The object may not contain a point because the line is split at the first one. The column
      // may, as in "OBJ.x.y", so the next check leaves the point out.
      EXPECT_EQ(o.find_first_of(". ;\n"), std::string::npos) << o;
      EXPECT_EQ(c.find_first_of(" ;\n"), std::string::npos) << c;
    }
    Schema s;
    list.editColumnList(&s.s);
  }
}
