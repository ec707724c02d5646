// The SQL builder without a database, on the descriptions the real drivers give: the type
// each kind of exported column gets (DDL text, and the C and SQL types its values are
// bound with), names taken into statements or refused, and the index over the columns a
// warehouse table is searched by.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "tests/warehouse/support/descriptions.h"
#include "tests/warehouse/support/memorysource.h"
#include "warehouse/qvwhcache.h"
#include "warehouse/sqlidentifier.h"

namespace {

// The schema of `columns` under `object`, named for the warehouse as the exporter names it.
struct Schema {
  Schema(std::vector<MemoryColumn> columns, const std::string& object, const std::string& table = "")
      : source(std::move(columns), object) {
    if (!table.empty()) source.setTableName(table);
    EXPECT_EQ(source.startSession(nullptr, 2), QVX_Success);
    schema = source.getColumnSchema();
    schema->setOutputTableName(object.c_str());
  }
  QVExporterColumn* column(int index) {
    QVExporterColumn* c = schema->getFirstColumn();
    for (int i = 0; c && i < index; ++i) c = c->getNext();
    return c;
  }
  MemorySource source;
  ColumnSchema* schema = nullptr;
};

// The expected type of a column on one product; a null type means 86 and no text.
struct Expected {
  const char* type;
  int16_t cType;
  int16_t sqlType;
};

struct TypeCase {
  const char* what;
  int16_t dsDataType;
  int16_t length;
  int16_t scale;
  Expected postgresql, sqlite, national;
};

constexpr Expected kUnsupported{nullptr, 0, 0};

const TypeCase kTypeCases[] = {
    {"char 32",
     DS_CHAR,
     32,
     0,
     {"char (32)", SQL_C_CHAR, SQL_CHAR},
     {"char (32)", SQL_C_CHAR, SQL_CHAR},
     {"char (32)", SQL_C_CHAR, SQL_CHAR}},
    {"char 300",
     DS_CHAR,
     300,
     0,
     {"text", SQL_C_CHAR, SQL_LONGVARCHAR},
     {"text", SQL_C_CHAR, SQL_LONGVARCHAR},
     {"char (300)", SQL_C_CHAR, SQL_CHAR}},
    {"long",
     DS_LONG,
     4,
     0,
     {"int4", SQL_C_SLONG, SQL_INTEGER},
     {"integer", SQL_C_SLONG, SQL_INTEGER},
     {"int", SQL_C_SLONG, SQL_INTEGER}},
    {"long, scale 2",
     DS_LONG,
     4,
     2,
     {"numeric (28,2)", SQL_C_CHAR, SQL_NUMERIC},
     {"NUMERIC (38,2)", SQL_C_CHAR, SQL_NUMERIC},
     {"numeric (38,2)", SQL_C_CHAR, SQL_NUMERIC}},
    {"short",
     DS_SHORT,
     2,
     0,
     {"int2", SQL_C_SSHORT, SQL_SMALLINT},
     {"smallint", SQL_C_SSHORT, SQL_SMALLINT},
     {"smallint", SQL_C_SSHORT, SQL_SMALLINT}},
    // A scaled short is written as decimal text of its display length (10).
    {"short, scale 1",
     DS_SHORT,
     2,
     1,
     {"numeric (10,1)", SQL_C_CHAR, SQL_NUMERIC},
     {"NUMERIC (10,1)", SQL_C_CHAR, SQL_NUMERIC},
     {"numeric (10,1)", SQL_C_CHAR, SQL_NUMERIC}},
    {"float",
     DS_FLOAT,
     4,
     0,
     {"float8", SQL_C_FLOAT, SQL_FLOAT},
     {"float", SQL_C_FLOAT, SQL_FLOAT},
     {"float", SQL_C_FLOAT, SQL_FLOAT}},
    {"double",
     DS_DOUBLE,
     8,
     0,
     {"float8", SQL_C_DOUBLE, SQL_DOUBLE},
     {"numeric", SQL_C_DOUBLE, SQL_DOUBLE},
     {"float", SQL_C_DOUBLE, SQL_DOUBLE}},
    {"bit string 1",
     DS_BITSTRING,
     1,
     0,
     {"int2", SQL_C_UTINYINT, SQL_TINYINT},
     {"tinyint", SQL_C_UTINYINT, SQL_TINYINT},
     {"tinyint", SQL_C_UTINYINT, SQL_TINYINT}},
    {"bit string 2", DS_BITSTRING, 2, 0, kUnsupported, kUnsupported, kUnsupported},
    // UTF-8 text: PostgreSQL and SQLite keep it in their character types as bytes; a
    // product with national types takes UCS-2.
    {"UTF-8 100",
     DS_UTF8,
     100,
     0,
     {"char (100)", SQL_C_CHAR, SQL_CHAR},
     {"char (100)", SQL_C_CHAR, SQL_CHAR},
     {"nchar (100)", SQL_C_WCHAR, SQL_WCHAR}},
    {"UTF-8 300",
     DS_UTF8,
     300,
     0,
     {"text", SQL_C_CHAR, SQL_LONGVARCHAR},
     {"text", SQL_C_CHAR, SQL_LONGVARCHAR},
     {"nchar (300)", SQL_C_WCHAR, SQL_WCHAR}},
};

// Names the column as the exporter does, then builds its CREATE TABLE.
void checkType(const DriverDescription& description, const TypeCase& c, const Expected& expected) {
  SCOPED_TRACE(std::string(description.name) + ": " + c.what);
  DescribedSQL sql(description);
  Schema s({{"Value", c.dsDataType, c.length, c.scale}}, "T");
  ASSERT_EQ(sql.translateColumns(s.schema), QVX_Success);
  ASSERT_EQ(sql.validateColumns(s.schema), QVX_Success);
  std::string text = "untouched";
  const int status = sql.buildCreateTable(s.schema, text, nullptr);
  if (!expected.type) {
    EXPECT_EQ(status, QVX_UnsupportedDatatype);
    EXPECT_EQ(sql.lastCode(), QVX_UnsupportedDatatype);
    EXPECT_EQ(text, "untouched");
    return;
  }
  ASSERT_EQ(status, QVX_Success);
  EXPECT_EQ(text, std::string("CREATE TABLE \"T\"(\"Value\" ") + expected.type + ")");
  EXPECT_EQ(s.column(0)->getCDataType(), expected.cType);
  EXPECT_EQ(s.column(0)->getSqlDType(), expected.sqlType);
  // A column the table has already is bound the same way.
  Schema again({{"Value", c.dsDataType, c.length, c.scale}}, "T");
  sql.translateColumns(again.schema);
  sql.validateColumns(again.schema);
  EXPECT_EQ(sql.updateDatabaseDatatype(again.column(0)), QVX_Success);
  EXPECT_EQ(again.column(0)->getCDataType(), expected.cType);
  EXPECT_EQ(again.column(0)->getSqlDType(), expected.sqlType);
}

class SqlBuilder : public ::testing::Test {
 protected:
  void SetUp() override { initGlobalParms(nullptr); }
};

TEST_F(SqlBuilder, EachKindOfColumnGetsItsTypeOnEachProduct) {
  for (const TypeCase& c : kTypeCases) {
    checkType(postgresqlDescription(), c, c.postgresql);
    checkType(sqliteDescription(), c, c.sqlite);
    checkType(nationalTypesDescription(), c, c.national);
  }
}

// Where the product's largest CHAR is shorter than its largest VARCHAR, text up to the
// CHAR maximum is CHAR, up to and including the VARCHAR maximum VARCHAR, and longer text
// the long type; the same for the national types of UTF-8 text.
TEST_F(SqlBuilder, TextAsWideAsTheLargestCharOrVarcharStillTakesThatType) {
  DriverDescription d = nationalTypesDescription();
  d.limits.maxCharLen = 254;
  d.limits.maxVarcharLen = 4000;
  d.limits.maxNationalCharLen = 2000;
  d.limits.maxNationalVarcharLen = 4000;
  const TypeCase cases[] = {
      {"char at the CHAR maximum", DS_CHAR, 254, 0, {}, {}, {"char (254)", SQL_C_CHAR, SQL_CHAR}},
      {"char one past it", DS_CHAR, 255, 0, {}, {}, {"varchar (255)", SQL_C_CHAR, SQL_VARCHAR}},
      {"char at the VARCHAR maximum", DS_CHAR, 4000, 0, {}, {}, {"varchar (4000)", SQL_C_CHAR, SQL_VARCHAR}},
      {"char one past it", DS_CHAR, 4001, 0, {}, {}, {"text", SQL_C_CHAR, SQL_LONGVARCHAR}},
      {"UTF-8 at the national CHAR maximum",
       DS_UTF8,
       2000,
       0,
       {},
       {},
       {"nchar (2000)", SQL_C_WCHAR, SQL_WCHAR}},
      {"UTF-8 one past it", DS_UTF8, 2001, 0, {}, {}, {"nvarchar (2001)", SQL_C_WCHAR, SQL_WVARCHAR}},
      {"UTF-8 at the national VARCHAR maximum",
       DS_UTF8,
       4000,
       0,
       {},
       {},
       {"nvarchar (4000)", SQL_C_WCHAR, SQL_WVARCHAR}},
      {"UTF-8 one past it", DS_UTF8, 4001, 0, {}, {}, {"ntext", SQL_C_WCHAR, SQL_WLONGVARCHAR}},
  };
  for (const TypeCase& c : cases) checkType(d, c, c.national);
}

TEST_F(SqlBuilder, AProductLackingATypeGivesTheNearestOrRefusesTheColumn) {
  struct Case {
    const char* what;
    int slot;  // the slot the product lacks
    int16_t dsDataType, length, scale;
    const char* expected;  // null: 86
  } cases[] = {
      // Without LONG VARCHAR long text is cut to the CHAR maximum.
      {"no long varchar", QVSQL::kLongVarchar, DS_CHAR, 300, 0, "char (255)"},
      // Without NUMERIC the product's DECIMAL takes scaled values, at its own precision.
      {"no numeric", QVSQL::kNumeric, DS_LONG, 4, 2, "numeric (28,2)"},
      {"no integer", QVSQL::kInteger, DS_LONG, 4, 0, nullptr},
      {"no short", QVSQL::kShort, DS_SHORT, 2, 0, nullptr},
      {"no float", QVSQL::kFloat, DS_FLOAT, 4, 0, nullptr},
      {"no tinyint", QVSQL::kTinyint, DS_BITSTRING, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverDescription d = postgresqlDescription();
    d.typeNames[static_cast<size_t>(c.slot)] = nullptr;
    DescribedSQL sql(d);
    Schema s({{"Value", c.dsDataType, c.length, c.scale}}, "T");
    sql.translateColumns(s.schema);
    sql.validateColumns(s.schema);
    std::string text;
    const int status = sql.buildCreateTable(s.schema, text, nullptr);
    if (c.expected) {
      ASSERT_EQ(status, QVX_Success);
      EXPECT_EQ(text, std::string("CREATE TABLE \"T\"(\"Value\" ") + c.expected + ")");
    } else {
      EXPECT_EQ(status, QVX_UnsupportedDatatype);
      EXPECT_TRUE(text.empty());
    }
  }
  // Both numeric slots missing: a scaled value has no type.
  DriverDescription d = postgresqlDescription();
  d.typeNames[QVSQL::kNumeric] = d.typeNames[QVSQL::kDecimal] = nullptr;
  DescribedSQL sql(d);
  Schema s({{"Value", DS_LONG, 4, 2}}, "T");
  sql.translateColumns(s.schema);
  std::string text;
  EXPECT_EQ(sql.buildCreateTable(s.schema, text, nullptr), QVX_UnsupportedDatatype);
}

// Every name reaches a statement quoted, or the statement is not built at all.
TEST_F(SqlBuilder, NamesAreQuotedIntoEveryStatementOrRefusedWithoutText) {
  struct Case {
    std::string name;
    bool postgresql, sqlite;  // taken on that product
  } cases[] = {
      {"ok", true, true},
      {"a\"b", false, false},
      {"a;b", true, true},
      {"a b", true, true},
      {"trail ", false, false},
      {" lead", false, false},
      {"ctl\x1F", false, false},
      {"tab\tname", false, false},
      {std::string(63, 'n'), true, true},
      {std::string(64, 'n'), false, true},  // PostgreSQL's names have at most 63 bytes
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       true, true},
  };
  for (const DriverDescription& d : {postgresqlDescription(), sqliteDescription()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + printableName(c.name));
      const bool taken = d.kind == DbmsKind::PostgreSQL ? c.postgresql : c.sqlite;
      const std::string quoted = "\"" + c.name + "\"";
      DescribedSQL sql(d);
      // As a table name, and as a column name.
      Schema asTable({{"ORIGINNODE", DS_CHAR, 32}}, c.name);
      Schema asColumn({{c.name, DS_LONG, 4}}, "T");
      for (Schema* s : {&asTable, &asColumn}) {
        std::string create = "untouched", insert = "untouched", grant = "untouched";
        sql.translateColumns(s->schema);
        const int created = sql.buildCreateTable(s->schema, create, nullptr);
        const int inserted = sql.buildInsertAll(s->schema, insert, 2);
        const int granted = sql.buildGrantTable(s->schema, grant);
        if (taken) {
          EXPECT_EQ(created, QVX_Success);
          EXPECT_EQ(inserted, QVX_Success);
          EXPECT_NE(create.find(quoted), std::string::npos) << create;
          EXPECT_NE(insert.find(quoted), std::string::npos) << insert;
        } else {
          EXPECT_EQ(created, QVX_NameTranslationError);
          EXPECT_EQ(inserted, QVX_NameTranslationError);
          EXPECT_EQ(create, "untouched");
          EXPECT_EQ(insert, "untouched");
        }
        if (s == &asTable) {
          EXPECT_EQ(granted, taken ? QVX_Success : QVX_NameTranslationError);
          EXPECT_EQ(grant, taken ? "GRANT SELECT ON " + quoted + " TO PUBLIC" : "untouched");
        }
      }
    }
  }
}

TEST_F(SqlBuilder, AnInsertOfSeveralRowsHasOneListOfMarkersPerRow) {
  DescribedSQL sql(postgresqlDescription());
  Schema s({{"A", DS_LONG, 4}, {"B", DS_CHAR, 8}}, "T");
  sql.translateColumns(s.schema);
  std::string text;
  ASSERT_EQ(sql.buildInsertAll(s.schema, text, 3), QVX_Success);
  EXPECT_EQ(text, "INSERT INTO \"T\"(\"A\" , \"B\" ) VALUES ( ?,?),( ?,?),( ?,?) ");
}

TEST_F(SqlBuilder, TheIndexCoversTheSearchColumnsTheTableHas) {
  static const char* const kIndexColumns[] = {"ORIGINNODE", "WRITETIME", "TMZDIFF"};
  struct Case {
    const char* what;
    std::vector<MemoryColumn> columns;
    std::string table;  // the short table name, if any
    int status;
    const char* text;
  } cases[] = {
      {"all three",
       {{"ORIGINNODE", DS_CHAR, 32, 0, "ORIGINNODE"},
        {"WRITETIME", DS_CHAR, 16, 0, "WRITETIME"},
        {"TMZDIFF", DS_LONG, 4, 0, "TMZDIFF"},
        {"Free", DS_LONG, 4}},
       "",
       QVX_Success,
       "CREATE INDEX \"Disk_IDX\" ON \"Disk\"(\"ORIGINNODE\", \"WRITETIME\", \"TMZDIFF\")"},
      {"WRITETIME alone, found by its property",
       {{"WRITETIME", DS_CHAR, 16}, {"Free", DS_LONG, 4}},
       "",
       QVX_Success,
       "CREATE INDEX \"Disk_IDX\" ON \"Disk\"(\"WRITETIME\")"},
      {"the stem is the short table name",
       {{"ORIGINNODE", DS_CHAR, 32, 0, "ORIGINNODE"}},
       "WTDISK",
       QVX_Success,
       "CREATE INDEX \"WTDISK_IDX\" ON \"Disk\"(\"ORIGINNODE\")"},
      {"none of them", {{"Free", DS_LONG, 4}, {"Used", DS_LONG, 4}}, "", QVX_InvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DescribedSQL sql(postgresqlDescription());
    Schema s(c.columns, "Disk", c.table);
    sql.translateColumns(s.schema);
    std::string text = "untouched";
    EXPECT_EQ(sql.buildCreateIndex(s.schema, kIndexColumns, 3, text), c.status);
    EXPECT_EQ(text, c.text ? c.text : "untouched");
  }
}

TEST_F(SqlBuilder, ColumnsAreAddedInEachProductsForm) {
  for (const DriverDescription& d : {postgresqlDescription(), sqliteDescription()}) {
    SCOPED_TRACE(d.name);
    DescribedSQL sql(d);
    Schema s({{"Read_Rate", DS_LONG, 4}, {"Note", DS_CHAR, 20}}, "Disk");
    sql.translateColumns(s.schema);
    std::vector<QVExporterColumn*> missing = {s.column(0), s.column(1)};
    std::vector<std::string> texts;
    std::vector<QVWhColumn*> added;
    ASSERT_EQ(sql.buildAlterTable(s.schema, missing, texts, added), QVX_Success);
    if (d.kind == DbmsKind::PostgreSQL) {
      EXPECT_EQ(texts, std::vector<std::string>{
                           "ALTER TABLE \"Disk\" ADD \"Read_Rate\" int4, ADD \"Note\" char (20)"});
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{"ALTER TABLE \"Disk\" ADD \"Read_Rate\" integer",
                                                 "ALTER TABLE \"Disk\" ADD \"Note\" char (20)"}));
    }
    EXPECT_EQ(added.size(), 2u);
    for (QVWhColumn* c : added) delete c;
  }
}

}  // namespace
