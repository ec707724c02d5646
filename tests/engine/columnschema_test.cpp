// ColumnSchema and QVExporterColumn: description and counting against the catalogue, the
// datatype tables, binding, row transfer in formats 1 and 2, hostile layouts, cursor,
// down-level renames.
#include "engine/columnschema.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/capture.h"

namespace {

std::string fixture(const char* dir) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/" + dir;
}

// The process catalogue is loaded once, from fixtures/schema (every test of this binary that
// reads the process catalogue uses that directory).
class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest() : env_("ATTRLIB", fixture("schema")) {}
  ScopedEnv env_;
};

// Describes a column by its warehouse name only (the catalogue supplies the property).
int describeByColumn(ColumnSchema& s, const char* column, int16_t ds, int16_t len, int16_t off,
                     QVExporterColumn** out = nullptr, int16_t scale = 0, uint32_t options = 0) {
  return s.describeProperty(options, ds, 0, nullptr, 0, nullptr, 0, nullptr, 0, "SYSTAB", 6, column, 0, len,
                            scale, 0, off, out);
}

// Describes a column with both names given (no catalogue look-up).
QVExporterColumn* describeNamed(ColumnSchema& s, const char* name, int16_t ds, int16_t len, int16_t off,
                                int16_t scale = 0, uint32_t options = 0) {
  QVExporterColumn* c = nullptr;
  EXPECT_EQ(s.describeProperty(options, ds, 0, "Obj", 3, name, 0, nullptr, 0, "TAB", 3, name, 0, len, scale,
                               0, off, &c),
            0);
  return c;
}

template <typename T>
void put(std::vector<char>& row, int off, T v) {
  std::memcpy(row.data() + off, &v, sizeof v);
}

}  // namespace

TEST_F(SchemaTest, DescribeCountsAndCatalogueNames) {
  ColumnSchema s(2);
  QVExporterColumn* c[7] = {};
  ASSERT_EQ(describeByColumn(s, "SYSNAME", 452, 8, 0, &c[0]), 0);
  ASSERT_EQ(describeByColumn(s, "UNKNOWNC", 452, 4, 8, &c[1]), 0);
  ASSERT_EQ(describeByColumn(s, "WRITETIME", 452, 16, 12, &c[2], 3), 0);
  ASSERT_EQ(describeByColumn(s, "zvalue", 496, 4, 28, &c[3]), 0);
  ASSERT_EQ(describeByColumn(s, "LOADAVG", 496, 4, 32, &c[4]), 0);
  ASSERT_EQ(describeByColumn(s, "TEMP", 500, 2, 36, &c[5]), 0);
  ASSERT_EQ(describeByColumn(s, "COUNTER", 501, 2, 38, &c[6]), 0);

  EXPECT_STREQ(c[0]->getPropertyName(), "Name");
  EXPECT_FALSE(c[0]->isHidden());
  // Unknown to the catalogue: kept in the schema, hidden, its own name as property.
  EXPECT_TRUE(c[1]->isHidden());
  EXPECT_STREQ(c[1]->getPropertyName(), "UNKNOWNC");
  // WRITETIME is always kept; unknown, so scale and precision 0.
  EXPECT_FALSE(c[2]->isHidden());
  EXPECT_STREQ(c[2]->getPropertyName(), "WRITETIME");
  EXPECT_EQ(c[2]->getScale(), 0);
  EXPECT_EQ(s.getWritetimeColumn(), c[2]);
  // ZVALUE is excluded even though the catalogue knows it.
  EXPECT_TRUE(c[3]->isHidden());
  // The catalogue's scale decides NUMERIC with its display lengths.
  EXPECT_EQ(c[4]->getScale(), 2);
  EXPECT_EQ(c[4]->getPrec(), 10);
  EXPECT_EQ(c[4]->getSqlDType(), 2);
  EXPECT_EQ(c[4]->getDispLen(), 15);
  EXPECT_EQ(c[5]->getSqlDType(), 2);
  EXPECT_EQ(c[5]->getDispLen(), 10);
  EXPECT_EQ(c[6]->getSqlDType(), 5);
  EXPECT_EQ(c[6]->getDispLen(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c[i]->getSeq(), i);

  EXPECT_EQ(s.getDescribedCount(), 7);
  EXPECT_EQ(s.getColumnCount(), 7);
  EXPECT_EQ(s.getPropertyCount(), 5);
  EXPECT_EQ(s.getInRowLength(), 40);
  EXPECT_EQ(s.getOutRowLength(), 8 + 16 + 4 + 2 + 2);
  EXPECT_EQ(s.getDispRowLength(), 8 + 16 + 15 + 10 + 7);
  // Names: the table given, the object from the table, the application from the object.
  EXPECT_STREQ(s.getTableName(), "SYSTAB");
  EXPECT_STREQ(s.getObjectName(), "System");
  EXPECT_STREQ(s.getApplName(), "SYSAPP");

  // Hidden columns are never transferred: bind and check what lands in the output.
  std::vector<char> in(s.getInRowLength(), 'x');
  std::memcpy(in.data(), "hostname", 8);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(64, '.');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  EXPECT_EQ(s.getOutRowLength(), 32);
  EXPECT_EQ(c[1]->getOutData(), nullptr);
  EXPECT_EQ(c[2]->getOutRowOffset(), 8);
  ASSERT_EQ(s.transferData(nullptr), 0);
  EXPECT_EQ(std::string(out.data(), 8), "hostname");
  EXPECT_EQ(out[32], '.');
}

TEST_F(SchemaTest, PropertyGivenFindsTheColumnAndSpecialNamesAreCaseSensitive) {
  ColumnSchema s(2);
  QVExporterColumn* c = nullptr;
  ASSERT_EQ(s.describeProperty(0, 496, 0, "System", 0, "Samples", 0, nullptr, 0, nullptr, 0, nullptr, 0, 4, 0,
                               0, 0, &c),
            0);
  EXPECT_STREQ(c->getColumnName(), "SAMPLES");
  EXPECT_EQ(s.getSamplesColumn(), nullptr);  // "Samples" is not "SAMPLES"
  ASSERT_EQ(s.describeProperty(0, 496, 0, "System", 0, "SAMPLES", 0, nullptr, 0, nullptr, 0, "SAMPLES", 0, 4,
                               0, 0, 4, &c),
            0);
  EXPECT_EQ(s.getSamplesColumn(), c);
  QVExporterColumn* g = describeNamed(s, "Global_Timestamp", 452, 16, 8);
  EXPECT_EQ(s.getGlobalTimestampColumn(), g);
  TraceCapture trace("0x10");
  ASSERT_EQ(s.describeProperty(0, 452, 0, nullptr, 0, "Orphan", 0, nullptr, 0, nullptr, 0, nullptr, 0, 4, 0,
                               0, 24, &c),
            0);
  EXPECT_STREQ(c->getColumnName(), "");
  EXPECT_TRUE(trace.contains("Null input object parm, can't convert property."));
}

TEST_F(SchemaTest, DataSourceTypeTable) {
  struct Case {
    int16_t ds, len, scale;
    int16_t sql, ctype, disp;
  } cases[] = {
      {2, 2, 0, 5, -15, 7},      {3, 2, 1, 2, 2, 15},      {500, 2, 0, 5, -15, 7}, {501, 2, 2, 2, 2, 10},
      {496, 4, 0, 4, -16, 12},   {497, 4, 1, 2, 2, 15},    {392, 9, 0, 1, 1, 9},   {449, 5, 0, 1, 1, 5},
      {452, 20, 0, 1, 1, 20},    {461, 3, 0, 1, 1, 3},     {1003, 7, 0, 1, 1, 7},  {480, 4, 0, 6, 7, 17},
      {1001, 8, 0, 8, 8, 17},    {1008, 1, 0, -6, -28, 4}, {1008, 4, 0, 0, 99, 4}, {1019, 30, 0, -8, -8, 30},
      {1022, 12, 0, -8, -8, 12}, {777, 6, 0, 0, 99, 6},
  };
  for (const auto& c : cases) {
    QVExporterColumn col;
    col.initInstance(0, c.ds, 0, nullptr, 0, "T", 1, "COL", 3, "O", 1, "Prop", 4, c.len, c.scale, 0, 0);
    EXPECT_EQ(col.getSqlDType(), c.sql) << c.ds;
    EXPECT_EQ(col.getCDataType(), c.ctype) << c.ds;
    EXPECT_EQ(col.getDispLen(), c.disp) << c.ds;
  }
  TraceCapture trace("0x81");
  QVExporterColumn col;
  col.initInstance(0, 1008, 0, nullptr, 0, "T", 1, "BITS", 4, "O", 1, "Bits", 4, 4, 0, 0, 0);
  EXPECT_TRUE(trace.contains("Unsupported sql_bitstring dtype - 1008, len=4, column \"Bits BITS\""));
  EXPECT_TRUE(trace.contains("Unknown SQL Datatype - 0, column \"Bits BITS\""));
  QVExporterColumn odd;
  odd.initInstance(0, 777, 4, nullptr, 0, "T", 1, "ODD", 3, "O", 1, "Odd", 3, 4, 0, 0, 0);
  EXPECT_TRUE(trace.contains("Unknown DS Datatype - 777, column \"Odd ODD\""));
  EXPECT_EQ(odd.getCDataType(), -16);  // the given SQL type still maps
  EXPECT_TRUE(trace.contains("Using sqltype:4, ctype:-16, display len:12 for column \"Odd ODD\""));
}

TEST_F(SchemaTest, SqlTypeTable) {
  struct Case {
    int16_t sql, len;
    int16_t ds, ctype, disp;
  } cases[] = {
      {1, 9, 452, 1, 9},     {2, 2, 500, 2, 10},  {2, 4, 496, 2, 15},  {4, 4, 496, -16, 12},
      {5, 2, 500, -15, 7},   {6, 4, 480, 7, 17},  {8, 8, 1000, 8, 17}, {-8, 20, 1022, -8, 20},
      {-6, 1, 1008, -28, 4}, {12, 33, 0, 99, 33},
  };
  for (const auto& c : cases) {
    QVExporterColumn col;
    col.initInstance(0, 0, c.sql, nullptr, 0, "T", 1, "COL", 3, "O", 1, "Prop", 4, c.len, 0, 0, 0);
    EXPECT_EQ(col.getDsDataType(), c.ds) << c.sql;
    EXPECT_EQ(col.getCDataType(), c.ctype) << c.sql;
    EXPECT_EQ(col.getDispLen(), c.disp) << c.sql;
  }
}

// Format 1: each column dispLen + 1 characters; integers " %*d" (16-bit values signed),
// character data as it is.
TEST_F(SchemaTest, TextRowsFormat1) {
  ColumnSchema s(1);
  QVExporterColumn* l = describeNamed(s, "L", 496, 4, 0);   // INTEGER, 12
  QVExporterColumn* h = describeNamed(s, "H", 500, 2, 4);   // SMALLINT, 7
  QVExporterColumn* t = describeNamed(s, "T", 452, 5, 6);   // CHAR, 5
  QVExporterColumn* f = describeNamed(s, "F", 480, 4, 11);  // float: not written
  ASSERT_TRUE(l && h && t && f);
  std::vector<char> in(15, 0);
  put<int32_t>(in, 0, 42);
  put<int16_t>(in, 4, -1);
  std::memcpy(in.data() + 6, "abcde", 5);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(64, '#');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  EXPECT_EQ(s.getOutRowLength(), 13 + 8 + 6 + 18);
  TraceCapture trace("0x80");
  ASSERT_EQ(s.transferData(nullptr), 0);
  EXPECT_EQ(std::string(out.data(), 13), " " + std::string(10, ' ') + "42");
  EXPECT_EQ(std::string(out.data() + 13, 8), "      -1");
  EXPECT_EQ(std::string(out.data() + 21, 5), "abcde");
  EXPECT_EQ(out[26], '#');
  EXPECT_EQ(out[27], '#');  // the float column's place stays unwritten
  EXPECT_TRUE(trace.contains("Unhandled datatype sql_float - 480"));
  // The widest values still fit their place.
  put<int32_t>(in, 0, INT32_MIN);
  put<int16_t>(in, 4, INT16_MIN);
  ASSERT_EQ(s.transferData(nullptr), 0);
  EXPECT_EQ(std::string(out.data(), 13), "  -2147483648");
  EXPECT_EQ(std::string(out.data() + 13, 8), "  -32768");
}

TEST_F(SchemaTest, BinaryRowsWithNulTerminationAndDecimalText) {
  ColumnSchema s(2);
  s.setNulTerminated();
  QVExporterColumn* a = describeNamed(s, "A", 452, 4, 0);
  QVExporterColumn* d2 = describeNamed(s, "D2", 496, 4, 4, 2);
  QVExporterColumn* d0 = describeNamed(s, "D0", 496, 4, 8, 0);
  QVExporterColumn* neg = describeNamed(s, "NEG", 500, 2, 12, 1);
  QVExporterColumn* b = describeNamed(s, "B", 496, 4, 14);
  ASSERT_TRUE(a && d2 && d0 && neg && b);
  EXPECT_EQ(s.getOutRowLength(), 5 + 5 + 5 + 3 + 5);
  s.setConvertNumeric(d2);
  s.setConvertNumeric(d0);
  s.setConvertNumeric(neg);
  EXPECT_EQ(d2->getOutLen(), 15);
  EXPECT_EQ(neg->getOutLen(), 10);
  std::vector<char> in(18, 0);
  std::memcpy(in.data(), "wxyz", 4);
  put<int32_t>(in, 4, 250);
  put<int32_t>(in, 8, 250);
  put<int16_t>(in, 12, -1);
  put<int32_t>(in, 14, 0x01020304);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(128, '#');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  EXPECT_EQ(s.getOutRowLength(), 5 + 16 + 13 + 11 + 5);  // D0 has scale 0: INTEGER, 12
  ASSERT_EQ(s.transferData(nullptr), 0);
  EXPECT_EQ(std::string(out.data(), 5), std::string("wxyz\0", 5));
  EXPECT_STREQ(d2->getOutData(), "2.50");
  EXPECT_STREQ(d0->getOutData(), "250.");
  EXPECT_STREQ(neg->getOutData(), "-0.1");  // a 16-bit value is signed
  int32_t v;
  std::memcpy(&v, b->getOutData(), 4);
  EXPECT_EQ(v, 0x01020304);
  EXPECT_EQ(b->getOutData()[4], '\0');
  EXPECT_EQ(out[s.getOutRowLength()], '#');
}

// Without bound output, values are packed at a running position: plain copies advance by
// outLen, decimal text by dispLen, UTF-8 by colLen.
TEST_F(SchemaTest, RunningPositionAdvance) {
  ColumnSchema s(2);
  QVExporterColumn* a = describeNamed(s, "A", 452, 3, 0);
  QVExporterColumn* d = describeNamed(s, "D", 496, 4, 3, 1);
  QVExporterColumn* u = describeNamed(s, "U", 1022, 6, 7, 0, QVCOL_UTF8);
  QVExporterColumn* hidden = describeNamed(s, "H", 452, 2, 13);
  ASSERT_TRUE(a && d && u && hidden);
  s.setConvertNumeric(d);
  hidden->setFlags(QVCOL_NotProperty);
  std::vector<char> in(15, 0);
  std::memcpy(in.data(), "abc", 3);
  put<int32_t>(in, 3, 7);
  std::memcpy(in.data() + 7, "h\xC3\xA9", 3);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(64, '#');
  char* pos = out.data();
  ASSERT_EQ(s.transferData(&pos), 0);
  EXPECT_EQ(pos - out.data(), 3 + 15 + 6);
  EXPECT_EQ(std::string(out.data(), 3), "abc");
  EXPECT_STREQ(out.data() + 3, "0.7");
  EXPECT_EQ(std::string(out.data() + 18, 6), std::string("h\0\xE9\0\0\0", 6));
}

// The row transfer is planned once (neighbouring plain columns copied as one run) and must
// be planned again after any change of a column or a binding: a schema changed after it
// moved a row gives what a schema changed before its first row gives.
TEST_F(SchemaTest, RowTransferIsPlannedAgainAfterEveryChange) {
  struct Columns {
    QVExporterColumn* a;  // CHAR 4 at 0
    QVExporterColumn* b;  // LONG at 4, scale 1
    QVExporterColumn* c;  // SHORT at 8
    QVExporterColumn* h;  // CHAR 2 at 10, hidden
    QVExporterColumn* u;  // UTF-8 4 at 12
    QVExporterColumn* z;  // CHAR 3 at 19, described before y
    QVExporterColumn* y;  // CHAR 3 at 16
  };
  auto make = [](ColumnSchema& s) {
    Columns c{};
    c.a = describeNamed(s, "A", 452, 4, 0);
    c.b = describeNamed(s, "B", 496, 4, 4, 1);
    c.c = describeNamed(s, "C", 500, 2, 8);
    c.h = describeNamed(s, "H", 452, 2, 10);
    c.u = describeNamed(s, "U", 1022, 4, 12);
    c.z = describeNamed(s, "Z", 452, 3, 19);
    c.y = describeNamed(s, "Y", 452, 3, 16);
    c.h->setFlags(QVCOL_NotProperty);
    return c;
  };
  std::vector<char> first(22), second(22);
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<char>('a' + i);
    second[i] = static_cast<char>('A' + i);
  }
  std::memcpy(first.data() + 12, "h\xC3\xA9", 3);
  first[15] = '\0';
  struct Case {
    const char* name;
    std::function<void(ColumnSchema&, Columns&)> change;
  } cases[] = {
      {"no change", [](ColumnSchema&, Columns&) {}},
      {"a column cut to a shorter output", [](ColumnSchema&, Columns& c) { c.c->setOutLen(1); }},
      {"a column no longer exported", [](ColumnSchema& s, Columns& c) { s.setNotExported(c.b); }},
      {"a column hidden", [](ColumnSchema&, Columns& c) { c.z->setFlags(QVCOL_NotProperty); }},
      {"a hidden column shown", [](ColumnSchema&, Columns& c) { c.h->clearFlags(QVCOL_NotProperty); }},
      {"a column translated from UTF-8", [](ColumnSchema&, Columns& c) { c.u->setFlags(QVCOL_UTF8); }},
      {"a column as decimal text", [](ColumnSchema& s, Columns& c) { s.setConvertNumeric(c.b); }},
      {"a NUL after each column", [](ColumnSchema& s, Columns&) { s.setNulTerminated(); }},
      {"the input bound to another row",
       [&second](ColumnSchema& s, Columns&) {
         s.setInputBound(false);
         ASSERT_EQ(s.bindInputColumns(second.data()), 0);
       }},
  };
  for (const auto& c : cases) {
    for (bool bound : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bound ? ", bound output row" : ", running position"));
      // The same steps, with and without a row moved before the change.
      auto moveRows = [&](bool rowBefore, std::vector<char>* out, long* advance) {
        ColumnSchema s(2);
        Columns cols = make(s);
        ASSERT_EQ(s.bindInputColumns(first.data()), 0);
        out->assign(96, '#');
        if (bound) {
          ASSERT_EQ(s.bindOutputColumns(out->data()), 0);
        }
        char* pos = out->data();
        if (rowBefore) {
          s.transferData(bound ? nullptr : &pos);
          out->assign(96, '#');
          pos = out->data();
        }
        c.change(s, cols);
        s.transferData(bound ? nullptr : &pos);
        *advance = pos - out->data();
      };
      std::vector<char> changedAfter, changedBefore;
      long advanceAfter = 0, advanceBefore = 0;
      moveRows(true, &changedAfter, &advanceAfter);
      moveRows(false, &changedBefore, &advanceBefore);
      EXPECT_EQ(hexDump(changedAfter), hexDump(changedBefore));
      EXPECT_EQ(advanceAfter, advanceBefore);
    }
  }
}

TEST_F(SchemaTest, Utf8TranslationErrorsEmptyValuesAndSurrogates) {
  ColumnSchema s(2);
  QVExporterColumn* u1 = describeNamed(s, "U1", 1022, 8, 0, 0, QVCOL_UTF8);
  QVExporterColumn* bad = describeNamed(s, "BAD", 1022, 4, 8, 0, QVCOL_UTF8);
  QVExporterColumn* empty = describeNamed(s, "E", 1022, 4, 12, 0, QVCOL_UTF8);
  QVExporterColumn* tail = describeNamed(s, "T", 452, 2, 16);
  ASSERT_TRUE(u1 && bad && empty && tail);
  std::vector<char> in(18, 0);
  std::memcpy(in.data(),
              "\xF0\x9F\x98\x80"
              "A",
              5);                               // U+1F600, 'A', NULs
  std::memcpy(in.data() + 8, "\xC3\x28xy", 4);  // invalid continuation
  std::memcpy(in.data() + 16, "ok", 2);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(64, '#');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  TraceCapture trace("0x80");
  EXPECT_EQ(s.transferData(nullptr), 200);
  EXPECT_TRUE(trace.contains("Error when translating from UTF8 to UCS2"));
  int code = 0;
  const char* message = nullptr;
  s.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, 200);
  EXPECT_STREQ(message, "Error when translating from UTF8 to UCS2");
  // The surrogate pair D83D DE00, then 'A', in little-endian units, cut to colLen.
  EXPECT_EQ(std::string(u1->getOutData(), 8), std::string("\x3D\xD8\x00\xDE"
                                                          "A\0\0\0",
                                                          8));
  EXPECT_EQ(std::string(bad->getOutData(), 4), "####");                  // left unwritten
  EXPECT_EQ(std::string(empty->getOutData(), 4), std::string(4, '\0'));  // zero fill
  EXPECT_EQ(std::string(tail->getOutData(), 2), "ok");                   // later columns still written
  // An empty value is a success.
  std::memset(in.data() + 8, 0, 4);
  EXPECT_EQ(s.transferData(nullptr), 0);
}

// A value may end inside a character that the writer cut at the field width, or cut and
// then padded with NULs or blanks: only that incomplete character is dropped (the padding
// is translated like any value's). Anything else malformed stays an error.
TEST_F(SchemaTest, Utf8CharacterCutAtTheEndOfTheValueIsDropped) {
  struct Case {
    const char* name;
    std::string field;  // exactly the field's 12 bytes
    int status;
    std::string out;  // the 12-byte UCS-2 place
  };
  const std::string euro3 = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three U+20AC, 9 bytes
  const std::string euro3Out = "\xAC\x20\xAC\x20\xAC\x20";
  const Case cases[] = {
      {"three-byte character cut after two bytes", euro3 + "a\xE2\x82", 0,
       euro3Out + std::string("a\0\0\0\0\0", 6)},
      {"two-byte character cut", euro3 + "ab\xC3", 0, euro3Out + std::string("a\0b\0\0\0", 6)},
      {"four-byte character cut after three bytes", euro3 + "\xF0\x9F\x98", 0,
       euro3Out + std::string(6, '\0')},
      {"complete characters", euro3 + "abc", 0, euro3Out + std::string("a\0b\0c\0", 6)},
      {"malformed inside the value", std::string("a\xC3(bbbbbbbbb"), 200, std::string(12, '#')},
      {"stray continuation byte at the end", euro3 + "ab\x80", 200, std::string(12, '#')},
      {"cut character, then a NUL", euro3 + std::string("\xE2\x82\0", 3), 0, euro3Out + std::string(6, '\0')},
      {"cut character, then blanks", euro3 + "\xC3  ", 0, euro3Out + std::string(" \0 \0\0\0", 6)},
      {"cut character, then NULs and blanks", std::string("ab\xF0\x9F\x98 \0 \0   ", 12), 0,
       std::string("a\0b\0 \0\0\0 \0\0\0", 12)},
      {"cut character at the start, then padding", std::string("\xE2\x82\0\0\0\0\0\0\0\0\0\0", 12), 0,
       std::string(12, '\0')},
      {"stray continuation byte before the padding", euro3 + "a\x80 ", 200, std::string(12, '#')},
      {"cut character inside the value, not at its end", euro3 + "\xC3 b", 200, std::string(12, '#')},
      {"malformed character before the padding", euro3 + std::string("\xC3(\0", 3), 200,
       std::string(12, '#')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.field.size(), 12u);
    ColumnSchema s(2);
    QVExporterColumn* u = describeNamed(s, "U", 1022, 12, 0, 0, QVCOL_UTF8);
    ASSERT_TRUE(u);
    std::vector<char> in(c.field.begin(), c.field.end());
    ASSERT_EQ(s.bindInputColumns(in.data()), 0);
    std::vector<char> out(64, '#');
    ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
    EXPECT_EQ(s.transferData(nullptr), c.status);
    EXPECT_EQ(std::string(u->getOutData(), 12), c.out);
  }
}

TEST_F(SchemaTest, BindingTwiceIsRefusedAndChangesNothing) {
  ColumnSchema s(2);
  QVExporterColumn* a = describeNamed(s, "A", 452, 4, 2);
  std::vector<char> in(8), in2(8), out(8), out2(8);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  EXPECT_EQ(s.bindInputColumns(in2.data()), 40);
  EXPECT_EQ(s.bindOutputColumns(out2.data()), 40);
  EXPECT_EQ(a->getInData(), in.data() + 2);
  EXPECT_EQ(a->getOutData(), out.data());
  s.setOutputBound(false);
  EXPECT_EQ(s.bindOutputColumns(out2.data()), 0);
  EXPECT_EQ(a->getOutData(), out2.data());
}

// Layouts come from metafiles and the network: negative places are refused; an output
// length beyond the column, a huge or negative scale and a wide dataLen stay inside the
// column's place (AddressSanitizer checks the writes).
TEST_F(SchemaTest, HostileLayoutsAreRefusedOrBounded) {
  ColumnSchema s(2);
  TraceCapture trace("0x80");
  EXPECT_EQ(s.describeProperty(0, 452, 0, "O", 1, "P", 1, nullptr, 0, "T", 1, "C", 1, 4, 0, 0, -2, nullptr),
            1);
  EXPECT_EQ(s.describeProperty(0, 452, 0, "O", 1, "P", 1, nullptr, 0, "T", 1, "C", 1, -4, 0, 0, 2, nullptr),
            1);
  EXPECT_EQ(s.getDescribedCount(), 0);
  EXPECT_EQ(s.getInRowLength(), 0);

  QVExporterColumn* a = describeNamed(s, "A", 452, 4, 0);
  QVExporterColumn* big = describeNamed(s, "BIG", 496, 4, 4, 40);
  QVExporterColumn* negScale = describeNamed(s, "NS", 496, 4, 8, -6);
  QVExporterColumn* wide = describeNamed(s, "W", 496, 4, 12, 2);
  ASSERT_TRUE(a && big && negScale && wide);
  s.setConvertNumeric(big);
  s.setConvertNumeric(negScale);
  s.setConvertNumeric(wide);
  a->setOutLen(10000);
  std::vector<char> in(16, 0);
  std::memcpy(in.data(), "abcd", 4);
  put<int32_t>(in, 4, 5);
  put<int32_t>(in, 8, INT32_MAX);
  put<int32_t>(in, 12, 123);
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(s.getOutRowLength());
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  ASSERT_EQ(static_cast<size_t>(s.getOutRowLength()), out.size());
  // Scale 40 is written with at most 13 decimals: "0.0000000000000" does not fit 14
  // characters and a NUL, so the column is cleared and the row reports the error.
  EXPECT_EQ(s.transferData(nullptr), QVX_ParmDataLengthError);
  EXPECT_EQ(std::string(out.data(), 4), "abcd");
  EXPECT_STREQ(negScale->getOutData(), "2147483647.");  // never wider than its place
  EXPECT_STREQ(wide->getOutData(), "1.23");
  EXPECT_EQ(std::string(big->getOutData(), 15), std::string(15, '\0'));
}

TEST_F(SchemaTest, DecimalTextThatCannotFitIsAnError) {
  ColumnSchema s(2);
  QVExporterColumn* c = describeNamed(s, "C", 496, 4, 0, 12);  // NUMERIC, place of 15
  ASSERT_TRUE(c);
  s.setConvertNumeric(c);
  std::vector<char> in(4);
  put<int32_t>(in, 0, INT32_MIN);  // "-0.002147483648" and its NUL need 16 characters
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(s.getOutRowLength(), '#');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  EXPECT_EQ(s.transferData(nullptr), QVX_ParmDataLengthError);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(15, '\0'));
  put<int32_t>(in, 0, 25);
  EXPECT_EQ(s.transferData(nullptr), 0);
  EXPECT_STREQ(out.data(), "0.000000000025");
}

TEST_F(SchemaTest, NamesAreBoundedAndKeptWhenSet) {
  std::string longName(200, 'n');
  ColumnSchema s(2, longName.c_str(), 0, longName.c_str(), 150, longName.c_str(), -1);
  EXPECT_EQ(std::string(s.getApplName()), std::string(10, 'n'));
  EXPECT_EQ(s.getTableNameLength(), 64);
  EXPECT_EQ(s.getObjectNameLength(), 65);
  EXPECT_EQ(std::string(s.getObjectName()), std::string(65, 'n'));
  // Without update nothing set is replaced; with update it is.
  s.setNames(ColumnSchema::NameUpdate::FillMissing, "APP", 0, "TAB", 0, "Obj", 0);
  EXPECT_EQ(s.getObjectNameLength(), 65);
  s.setNames(ColumnSchema::NameUpdate::Replace, "APP", 0, "TAB", 3, "Obj", 2);
  EXPECT_STREQ(s.getApplName(), "APP");
  EXPECT_STREQ(s.getTableName(), "TAB");
  EXPECT_STREQ(s.getObjectName(), "Ob");
  // An application and table without an object: a later call without update keeps it so.
  ColumnSchema t(2, "APP", 0, "NOSUCHTAB", 0, nullptr, 0);
  t.setNames(ColumnSchema::NameUpdate::FillMissing, nullptr, 0, nullptr, 0, "System", 0);
  EXPECT_STREQ(t.getObjectName(), "");
  s.setOutputTableName(longName.c_str());
  EXPECT_EQ(s.getOutputTableNameLength(), 65);
}

TEST_F(SchemaTest, OneCursorAndFinds) {
  ColumnSchema s(2);
  QVExporterColumn* a = describeNamed(s, "A", 452, 1, 0);
  QVExporterColumn* h = describeNamed(s, "H", 452, 1, 1);
  QVExporterColumn* b = describeNamed(s, "B", 452, 1, 2);
  h->setFlags(QVCOL_NotProperty);
  s.setNotExported(b);
  s.setNotExported(b);  // a second time changes nothing
  EXPECT_EQ(s.getColumnCount(), 2);
  s.resetCursor();
  EXPECT_EQ(s.nextColumn(), a);
  EXPECT_EQ(s.nextColumn(), b);
  EXPECT_EQ(s.nextColumn(), nullptr);
  s.resetCursor();
  EXPECT_EQ(s.nextColumn(ColumnSchema::Hidden::Include), a);
  EXPECT_EQ(s.nextColumn(ColumnSchema::Hidden::Include), h);
  s.resetCursor();
  EXPECT_EQ(s.nextExportedColumn(), a);
  EXPECT_EQ(s.nextExportedColumn(), nullptr);
  EXPECT_EQ(s.findColumn("H"), nullptr);   // hidden
  EXPECT_EQ(s.findAllColumn("Hx", 1), h);  // hidden included, counted name
  EXPECT_EQ(s.findProperty("B"), b);
  EXPECT_EQ(s.nextColumn(), nullptr);  // the find left the cursor on B
  EXPECT_EQ(s.findProperty("Obj", "A"), a);
  EXPECT_EQ(s.findProperty("Other", "A"), nullptr);
  EXPECT_EQ(s.findProperty("b"), nullptr);  // case-sensitive
  TraceCapture trace("0x80");
  s.PrintSelf(ColumnSchema::Detail::WithColumns);
  EXPECT_TRUE(trace.containsSubstring("colCnt:3, expColCnt:2, propCnt:3"));
  EXPECT_TRUE(trace.containsSubstring("\n    QVExporterColumn Linked List elements: \n\t{"));
  EXPECT_TRUE(trace.containsSubstring("\tproperty:\"H\" nmlen:1, \tcolumn:\"H\" nmlen:1"));
}

TEST_F(SchemaTest, DownLevelServerRenames) {
  {
    ColumnSchema s(2, nullptr, 0, "DSKTAB", 0, "disk", 0);
    describeNamed(s, "DISK", 452, 4, 0);
    describeNamed(s, "user", 452, 4, 4);
    char oldName[66] = "?", newName[66] = "?";
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), 92);
    EXPECT_STREQ(oldName, "disk");
    EXPECT_STREQ(newName, "DSKTAB");
    EXPECT_STREQ(s.getObjectName(), "DSKTAB");
    EXPECT_NE(s.findProperty("Disk_Name"), nullptr);
    EXPECT_NE(s.findProperty("User_Name"), nullptr);
  }
  {
    ColumnSchema s(2, nullptr, 0, nullptr, 0, "USER", 0);
    s.describeProperty(0, 452, 0, "USER", 0, "DISK", 0, nullptr, 0, nullptr, 0, "DISK", 0, 4, 0, 0, 0,
                       nullptr);
    TraceCapture trace("0x80");
    char oldName[66] = "", newName[66] = "";
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), 91);
    EXPECT_TRUE(trace.contains("Required table name not found for object name \"USER\"."));
    EXPECT_NE(s.findProperty("DISK"), nullptr);  // nothing renamed
  }
  {
    ColumnSchema s(2, nullptr, 0, nullptr, 0, "Other", 0);
    describeNamed(s, "Disk", 452, 4, 0);
    char oldName[66] = "", newName[66] = "";
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), 0);  // property renames alone
    EXPECT_NE(s.findProperty("Disk_Name"), nullptr);
  }
}

TEST_F(SchemaTest, DownLevelExporterRenames) {
  {
    // UNIXDISK is no object, but a table of the catalogue: its group replaces it.
    ColumnSchema s(2, nullptr, 0, nullptr, 0, "UNIXDISK", 0);
    describeNamed(s, "DISK_NAME", 452, 4, 0);
    char oldName[66] = "?", newName[66] = "?";
    EXPECT_EQ(s.checkDownLevelExporter(oldName, newName), 92);
    EXPECT_STREQ(oldName, "UNIXDISK");
    EXPECT_STREQ(newName, "Unix_Disk");
    EXPECT_STREQ(s.getObjectName(), "Unix_Disk");
    EXPECT_STREQ(s.getApplName(), "UNXAPP");
    EXPECT_NE(s.findProperty("Disk"), nullptr);  // unknown for Unix_Disk: renamed
  }
  {
    ColumnSchema s(2, nullptr, 0, nullptr, 0, "unixuser", 0);
    char oldName[66] = "?", newName[66] = "?";
    EXPECT_EQ(s.checkDownLevelExporter(oldName, newName), 4);
    EXPECT_STREQ(oldName, "");
    EXPECT_EQ(s.lastCode(), 4);
  }
  {
    // A known property keeps its name.
    ColumnSchema s(2, nullptr, 0, nullptr, 0, "Disk", 0);
    describeNamed(s, "Disk_Name", 452, 4, 0);
    describeNamed(s, "USER_NAME", 452, 4, 4);
    char oldName[66], newName[66];
    EXPECT_EQ(s.checkDownLevelExporter(oldName, newName), 0);
    EXPECT_NE(s.findProperty("Disk_Name"), nullptr);
    EXPECT_NE(s.findProperty("User"), nullptr);
  }
}

// A UTF-8 column wider than the 4096-byte translation buffer is translated whole into its
// place, and a value whose translation is longer than the place is cut to it.
TEST_F(SchemaTest, WideUtf8ColumnsFillTheirWholePlace) {
  ColumnSchema s(2);
  QVExporterColumn* w = describeNamed(s, "W", 1022, 5000, 0, 0, QVCOL_UTF8);
  ASSERT_TRUE(w);
  std::vector<char> in(5000, 'q');
  ASSERT_EQ(s.bindInputColumns(in.data()), 0);
  std::vector<char> out(5000, '#');
  ASSERT_EQ(s.bindOutputColumns(out.data()), 0);
  ASSERT_EQ(s.transferData(nullptr), 0);
  for (size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], 'q') << i;
    ASSERT_EQ(out[i + 1], '\0') << i;
  }
}

// The places are fixed when the output is bound: a column turned into decimal text, given
// a longer output length or marked NUL-terminated afterwards still writes only inside its
// own place (the output row is exactly getOutRowLength() bytes; AddressSanitizer checks).
TEST_F(SchemaTest, ChangesAfterBindingStayInsideThePlaces) {
  struct Case {
    const char* what;
    uint32_t format;
    std::function<void(ColumnSchema&, QVExporterColumn*)> change;
    int status;
    std::string written;  // the whole output row afterwards
  } cases[] = {
      {"decimal text after binding", 2, [](ColumnSchema& s, QVExporterColumn* c) { s.setConvertNumeric(c); },
       QVX_ParmDataLengthError, std::string(4, '\0')},
      {"longer output length", 2, [](ColumnSchema&, QVExporterColumn* c) { c->setOutLen(4000); }, 0, "abcd"},
      {"NUL after every value", 2, [](ColumnSchema& s, QVExporterColumn*) { s.setNulTerminated(); }, 0,
       std::string("abc\0", 4)},
      {"UTF-8 after binding", 2, [](ColumnSchema&, QVExporterColumn* c) { c->setFlags(QVCOL_UTF8); }, 0,
       std::string("a\0b\0", 4)},
      {"text rows, NUL after every value", 1,
       [](ColumnSchema& s, QVExporterColumn*) { s.setNulTerminated(); }, 0, "      1684234849"},
  };
  for (const auto& c : cases) {
    ColumnSchema s(c.format);
    QVExporterColumn* v = describeNamed(s, "V", 496, 4, 0, 2);
    ASSERT_TRUE(v);
    std::vector<char> in = {'a', 'b', 'c', 'd'};  // also the 32-bit value 1684234849
    ASSERT_EQ(s.bindInputColumns(in.data()), 0);
    // Bind once to learn the row length, then bind a row of exactly that size.
    std::vector<char> scratch(64);
    ASSERT_EQ(s.bindOutputColumns(scratch.data()), 0) << c.what;
    const auto size = static_cast<size_t>(s.getOutRowLength());
    s.setOutputBound(false);
    auto out = std::make_unique<char[]>(size);
    std::memset(out.get(), '#', size);
    ASSERT_EQ(s.bindOutputColumns(out.get()), 0) << c.what;
    c.change(s, v);
    EXPECT_EQ(s.transferData(nullptr), c.status) << c.what;
    EXPECT_EQ(std::string(out.get(), size), c.written) << c.what;
  }
}

TEST_F(SchemaTest, NullRowsAreNotBound) {
  ColumnSchema s(2);
  QVExporterColumn* a = describeNamed(s, "A", 452, 4, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(s.bindInputColumns(nullptr), 1);
  EXPECT_EQ(s.bindOutputColumns(nullptr), 1);
  EXPECT_FALSE(s.isInputBound());
  EXPECT_FALSE(s.isOutputBound());
  EXPECT_EQ(a->getInData(), nullptr);
  EXPECT_EQ(s.transferData(nullptr), 0);  // nothing bound: nothing done
}

// A column is looked up in the catalogue under the table name it is described with, not
// under the schema's: without one, a column known only by its warehouse name stays hidden.
TEST_F(SchemaTest, ColumnsAreLookedUpUnderTheirOwnTable) {
  ColumnSchema s(2);
  QVExporterColumn* known = nullptr;
  QVExporterColumn* noTable = nullptr;
  ASSERT_EQ(describeByColumn(s, "LOADAVG", 496, 4, 0, &known), 0);
  EXPECT_STREQ(s.getTableName(), "SYSTAB");
  ASSERT_EQ(s.describeProperty(0, 496, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, "LOADAVG", 0, 4, 0,
                               0, 4, &noTable),
            0);
  EXPECT_FALSE(known->isHidden());
  EXPECT_STREQ(known->getPropertyName(), "Load");
  EXPECT_TRUE(noTable->isHidden());
  EXPECT_STREQ(noTable->getPropertyName(), "LOADAVG");
  EXPECT_EQ(s.getPropertyCount(), 1);
}
