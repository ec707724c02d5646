// Strict metafile parsing: the accepted forms, and every malformed entry giving 25 with
// the columns before it kept.
#include "engine/metafile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The second column starts at offset 8, just where the 8-byte first one ends, so the row is 8 + 4
// = 12 bytes long with no gap.
TEST(Metafile, ExampleGivesTwoColumnsAndTheTableName) {
  std::vector<MetafileColumn> cols;
  MetafileError err;
  ASSERT_EQ(parseMetafile("WTABLE.COL1 ( char , 0 , 8 )\tWTABLE.COL2 ( int , 8 , 4 )", &cols, &err), 0);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].table, "WTABLE");
  EXPECT_EQ(cols[0].column, "COL1");
  EXPECT_EQ(cols[0].dsDataType, 452);
  EXPECT_EQ(cols[0].offset, 0);
  EXPECT_EQ(cols[0].length, 8);
  EXPECT_EQ(cols[1].dsDataType, 496);
  EXPECT_EQ(cols[1].offset, 8);
  EXPECT_EQ(cols[1].length, 4);
  EXPECT_EQ(metafileRowLength(cols), 12);
}

TEST(Metafile, AcceptedForms) {
  // The type follows from the name and the length together: int gives 496 at length 4, 500 at
  // length 2 and 1008 at length 1. The table name keeps its case while the column name is
  // upper-cased, and only the first dot separates the two, so T.A.B is column A.B of table T. The
  // entry at 32766 with length 1 ends at 32767, the last end accepted.
  struct Case {
    const char* text;
    const char* table;
    const char* column;
    int type;
  } cases[] = {
      {"col(char,0,8)", "", "COL", 452},
      {"  t.Mixed_Case  (  UTF8  ,  0  ,  8  )  ", "t", "MIXED_CASE", 1022},
      {"X ( long , 0 , 4 )\n", "", "X", 496},
      {"X ( short , 0 , 2 )\r\n", "", "X", 500},
      {"X ( Byte , 0 , 9 )", "", "X", 1008},
      {"X ( bitstring , 0 , 9 )", "", "X", 1008},
      {"X ( int , 0 , 2 )", "", "X", 500},
      {"X ( int , 0 , 1 )", "", "X", 1008},
      {"T.A.B ( char , 32766 , 1 )", "T", "A.B", 452},
      {"X ( char , +3 , 4 )", "", "X", 452},
  };
  for (const auto& c : cases) {
    // Names the failing text in the report. The ASSERT lines below leave the whole test, so cases
    // after a fatal failure do not run.
    SCOPED_TRACE(c.text);
    std::vector<MetafileColumn> cols;
    MetafileError err;
    ASSERT_EQ(parseMetafile(c.text, &cols, &err), 0) << err.detail;
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].table, c.table);
    EXPECT_EQ(cols[0].column, c.column);
    EXPECT_EQ(cols[0].dsDataType, c.type);
  }
}

TEST(Metafile, MalformedEntriesGive25AndKeepEarlierColumns) {
  // The TAB at the end makes whatever follows a second entry, even an empty text, which is how the
  // trailing TAB case works.
  const std::string good = "A ( char , 0 , 8 )\t";
  struct Case {
    const char* name;
    std::string bad;
    // True where the entry is well formed but its type and length do not go together or the type
    // is unknown; false for faults of syntax, range or name.
    bool invalidType;
  } cases[] = {
      {"int of length 3", "X ( int , 0 , 3 )", true},
      {"float", "X ( float , 0 , 4 )", true},
      {"trailing TAB", "", false},
      {"blank entry after the last TAB", "\n", false},
      {"two TABs in a row", "\tB ( char , 8 , 1 )", false},
      {"missing )", "B ( char , 8 , 4", false},
      {"newline between entries", "B ( char , 8 , 4 )\nC ( int , 12 , 4 )", false},
      {"text after )", "B ( char , 8 , 4 ) x", false},
      {"negative offset", "B ( char , -8 , 4 )", false},
      {"zero length", "B ( char , 8 , 0 )", false},
      {"negative length", "B ( char , 8 , -4 )", false},
      {"beyond 32767", "B ( char , 32760 , 8 )", false},
      {"huge number", "B ( char , 99999999999999 , 8 )", false},
      {"no name", " ( char , 8 , 4 )", false},
      {"empty column", "T. ( char , 8 , 4 )", false},
      {"empty table", ".C ( char , 8 , 4 )", false},
      {"long column", std::string(66, 'C') + " ( char , 8 , 4 )", false},
      {"long table", std::string(65, 'T') + ".C ( char , 8 , 4 )", false},
      {"no commas", "B ( char 8 4 )", false},
      {"missing length", "B ( char , 8 )", false},
      {"NUL in the column name", std::string("B") + '\0' + "X ( char , 8 , 4 )", false},
      {"NUL in the table name", std::string("T") + '\0' + ".B ( char , 8 , 4 )", false},
      {"control character in the column name", "B\x01X ( char , 8 , 4 )", false},
      {"escape character in the table name", "T\x1B.B ( char , 8 , 4 )", false},
      {"DEL in the column name", "B\x7F ( char , 8 , 4 )", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MetafileColumn> cols;
    MetafileError err;
    // The bad text is a std::string, so a NUL inside it reaches the parser instead of cutting the
    // entry short.
    EXPECT_EQ(parseMetafile(good + c.bad, &cols, &err), 25);
    ASSERT_EQ(cols.size(), 1u) << "the column before the bad entry stays";
    EXPECT_EQ(cols[0].column, "A");
    // Entries are numbered from 0: the good one is 0, the bad one 1.
    EXPECT_EQ(err.entry, 1);
    EXPECT_EQ(err.invalidType, c.invalidType);
  }
}

// The error names the column as it would have been stored, upper-cased and without its table, with
// the length that did not fit int.
TEST(Metafile, InvalidTypeCarriesColumnAndLength) {
  std::vector<MetafileColumn> cols;
  MetafileError err;
  EXPECT_EQ(parseMetafile("t.x ( int , 0 , 3 )", &cols, &err), 25);
  EXPECT_TRUE(err.invalidType);
  EXPECT_EQ(err.column, "X");
  EXPECT_EQ(err.length, 3);
}

TEST(Metafile, LongMetafileIsReadWhole) {
  // Far more than 4 KB: every column is kept.
  std::string text;
  // The offsets run from 0 to 399 * 4 = 1596, so the last column ends at 1600, well below the
  // limit of 32767 and equal to the row length expected below.
  for (int i = 0; i < 400; ++i) {
    if (i) text += '\t';
    text += "WTABLE.COLUMN_" + std::to_string(i) + " ( char , " + std::to_string(i * 4) + " , 4 )";
  }
  // Guards the test itself: a shorter text would not show that long input is read to its end.
  ASSERT_GT(text.size(), 8192u);
  std::vector<MetafileColumn> cols;
  MetafileError err;
  ASSERT_EQ(parseMetafile(text, &cols, &err), 0);
  EXPECT_EQ(cols.size(), 400u);
  EXPECT_EQ(metafileRowLength(cols), 1600);
}
