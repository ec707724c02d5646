// DBMS detection, the dialect record and the per-product "already exists" tables.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "warehouse/dbmsdialect.h"

namespace {

// Checks, table by table, what the warehouse code concludes from a product's name and from its
// error diagnostics. A reported product name is turned into flags and a DbmsKind, the kind selects
// a dialect record through dialectFor, and that record then drives error classification, ALTER
// TABLE text, schema choice and name folding. The cases are plain data run through one loop per
// test, so a new product or diagnostic is covered by adding a row. No database is needed, as the
// functions work on the values passed in.
struct DetectCase {
  const char* name;
  uint32_t flags;
  DbmsKind kind;
};

// The match is case-sensitive and looks inside the name: "DB2/NT" and "DB2/LINUXX8664" both give
// DB2, while "postgresql" gives Other. A null, empty or unknown name is no error but yields flags
// 0 and Other. Flags are compared as a whole, so one bit too many fails as surely as one missing.
TEST(DbmsDetection, ProductNamesGiveFlagsAndKind) {
  const DetectCase cases[] = {
      {"Oracle", kDbmsOracle | kDbmsOracle2 | kDbmsUpperSchema, DbmsKind::Oracle},
      {"Microsoft SQL Server", kDbmsMSSQL, DbmsKind::MSSQL},
      {"DB2/LINUXX8664", kDbmsDB2 | kDbmsUpperSchema, DbmsKind::DB2},
      {"DB2/NT", kDbmsDB2 | kDbmsUpperSchema, DbmsKind::DB2},
      {"PostgreSQL", kDbmsPostgreSQL, DbmsKind::PostgreSQL},
      {"SQLite", kDbmsSQLite, DbmsKind::SQLite},
      {"MariaDB", 0, DbmsKind::Other},
      {"", 0, DbmsKind::Other},
      {nullptr, 0, DbmsKind::Other},
      // Oracle, SQL Server and DB2 are tested before PostgreSQL: "DB2" anywhere wins.
      {"PostgreSQL with DB2 emulation", kDbmsDB2 | kDbmsUpperSchema, DbmsKind::DB2},
      {"postgresql", 0, DbmsKind::Other},
  };
  for (const auto& c : cases) {
    DbmsDetection d = detectDbms(c.name);
    EXPECT_EQ(d.flags, c.flags) << (c.name ? c.name : "(null)");
    EXPECT_EQ(d.kind, c.kind) << (c.name ? c.name : "(null)");
  }
}

// One diagnostic as a driver reports it (native code, SQLSTATE, message text) together with the
// kind of object the failed statement was creating. An expected QVX_ODBCError means that the
// failure is not an "already exists" case.
struct ExistsCase {
  DbmsKind kind;
  int native;
  const char* state;
  const char* message;
  StatementObject object;
  int expected;
};

// Native codes count only within their own product: 955 with Table is QVX_ODBCError on SQL Server,
// while Oracle's 955 gives QVX_TableExists. The code alone is not always enough either. SQL
// Server's 2601 is QVX_RowExists with state 23000 but QVX_ODBCError with 42000, and DB2's 955 is
// accepted with HY000 but not with 42S01. SQLite reports 1 for an existing table and for a syntax
// error alike, so there the message decides, and a null message falls back to QVX_ODBCError.
TEST(ExistsClassification, EachProductsDiagnosticsGiveTheirStatus) {
  const ExistsCase cases[] = {
      {DbmsKind::MSSQL, 2714, "42S01", "", StatementObject::Table, QVX_TableExists},
      {DbmsKind::MSSQL, 2705, "42S21", "", StatementObject::Other, QVX_ColumnExists},
      {DbmsKind::MSSQL, 2601, "23000", "", StatementObject::Other, QVX_RowExists},
      {DbmsKind::MSSQL, 2601, "42000", "", StatementObject::Other, QVX_ODBCError},
      {DbmsKind::MSSQL, 1913, "42S11", "", StatementObject::Index, QVX_IndexExists},
      {DbmsKind::MSSQL, 955, "HY000", "", StatementObject::Table, QVX_ODBCError},
      {DbmsKind::Oracle, 955, "42S01", "", StatementObject::Table, QVX_TableExists},
      {DbmsKind::Oracle, 1430, "42S21", "", StatementObject::Other, QVX_ColumnExists},
      {DbmsKind::Oracle, 1, "23000", "", StatementObject::Index, QVX_RowExists},  // row is tested first
      {DbmsKind::Oracle, 2714, "42S01", "", StatementObject::Table, QVX_ODBCError},
      {DbmsKind::DB2, -601, "42710", "", StatementObject::Table, QVX_TableExists},
      {DbmsKind::DB2, -612, "42711", "", StatementObject::Other, QVX_ColumnExists},
      {DbmsKind::DB2, -803, "23505", "", StatementObject::Other, QVX_RowExists},
      {DbmsKind::DB2, 955, "HY000", "", StatementObject::Index, QVX_IndexExists},
      {DbmsKind::DB2, 955, "42S01", "", StatementObject::Index, QVX_ODBCError},
      {DbmsKind::PostgreSQL, 7, "42P07", "relation \"t\" already exists", StatementObject::Table,
       QVX_TableExists},
      {DbmsKind::PostgreSQL, 7, "42P07", "relation \"i\" already exists", StatementObject::Index,
       QVX_IndexExists},
      {DbmsKind::PostgreSQL, 7, "42701", "", StatementObject::Other, QVX_ColumnExists},
      {DbmsKind::PostgreSQL, 7, "23505", "", StatementObject::Other, QVX_RowExists},
      {DbmsKind::PostgreSQL, 7, "42601", "syntax error", StatementObject::Other, QVX_ODBCError},
      {DbmsKind::PostgreSQL, 2714, "23502", "", StatementObject::Other, QVX_ODBCError},
      {DbmsKind::SQLite, 1, "HY000", "[SQLite]table t already exists (1)", StatementObject::Table,
       QVX_TableExists},
      {DbmsKind::SQLite, 1, "HY000", "index ix already exists (1)", StatementObject::Index, QVX_IndexExists},
      {DbmsKind::SQLite, 1, "HY000", "duplicate column name: a (1)", StatementObject::Other,
       QVX_ColumnExists},
      {DbmsKind::SQLite, 19, "HY000", "UNIQUE constraint failed: t.a (19)", StatementObject::Other,
       QVX_RowExists},
      {DbmsKind::SQLite, 19, "HY000", "NOT NULL constraint failed: t.a (19)", StatementObject::Other,
       QVX_ODBCError},
      {DbmsKind::SQLite, 1, "HY000", "near \"CREAT\": syntax error (1)", StatementObject::Other,
       QVX_ODBCError},
      {DbmsKind::SQLite, 1, "HY000", nullptr, StatementObject::Other, QVX_ODBCError},
      {DbmsKind::Other, 0, "42S01", "", StatementObject::Table, QVX_TableExists},
      {DbmsKind::Other, 0, "42S21", "", StatementObject::Other, QVX_ColumnExists},
      {DbmsKind::Other, 0, "42S11", "", StatementObject::Index, QVX_IndexExists},
      {DbmsKind::Other, 0, "23000", "", StatementObject::Other, QVX_ODBCError},
      {DbmsKind::Other, 2714, "HY000", "", StatementObject::Table, QVX_ODBCError},
  };
  for (const auto& c : cases) {
    // The object argument settles what the diagnostic leaves open: PostgreSQL sends 42P07 for
    // tables and indexes alike, so the same native code and state give QVX_TableExists or
    // QVX_IndexExists depending on the statement that failed.
    EXPECT_EQ(dialectFor(c.kind).classifyExists(c.native, c.state, c.message, c.object), c.expected)
        << dbmsKindName(c.kind) << " native " << c.native << " state " << c.state;
  }
}

// Leading blanks, repeated blanks, letter case and the word UNIQUE do not hide the object. The
// keyword has to match as a whole word, or CREATE TABLESPACE would pass for a table and its
// failure could be reported as an existing table. A null statement gives Other.
TEST(StatementObject, CreateStatementsAreRecognised) {
  EXPECT_EQ(statementObjectOf("CREATE TABLE x (a int)"), StatementObject::Table);
  EXPECT_EQ(statementObjectOf("  create   table x"), StatementObject::Table);
  EXPECT_EQ(statementObjectOf("CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)"), StatementObject::Index);
  EXPECT_EQ(statementObjectOf("CREATE UNIQUE INDEX WHID_IDX ON W(A)"), StatementObject::Index);
  EXPECT_EQ(statementObjectOf("CREATE TABLESPACE x"), StatementObject::Other);
  EXPECT_EQ(statementObjectOf("INSERT INTO t VALUES (1)"), StatementObject::Other);
  EXPECT_EQ(statementObjectOf(nullptr), StatementObject::Other);
}

// With two columns the products differ in more than punctuation. SQL Server and Other take one ADD
// with a comma list, Oracle and DB2 repeat ADD without a comma, and PostgreSQL repeats ADD with
// one. SQLite adds one column per statement, so the result holds two statements there and a caller
// has to run them all.
TEST(AlterStatements, EachProductsFormForSeveralColumns) {
  const std::vector<std::string> cols = {"\"a\" int4", "\"b\" int4"};
  struct Case {
    DbmsKind kind;
    std::vector<std::string> expected;
  } cases[] = {
      {DbmsKind::MSSQL, {"ALTER TABLE \"t\" ADD \"a\" int4, \"b\" int4"}},
      {DbmsKind::Other, {"ALTER TABLE \"t\" ADD \"a\" int4, \"b\" int4"}},
      {DbmsKind::Oracle, {"ALTER TABLE \"t\" ADD \"a\" int4 ADD \"b\" int4"}},
      {DbmsKind::DB2, {"ALTER TABLE \"t\" ADD \"a\" int4 ADD \"b\" int4"}},
      {DbmsKind::PostgreSQL, {"ALTER TABLE \"t\" ADD \"a\" int4, ADD \"b\" int4"}},
      {DbmsKind::SQLite, {"ALTER TABLE \"t\" ADD \"a\" int4", "ALTER TABLE \"t\" ADD \"b\" int4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alterAddStatements(dialectFor(c.kind), "\"t\"", cols), c.expected) << dbmsKindName(c.kind);
  // Without columns the result is an empty list, not an ALTER TABLE that adds nothing and would be
  // a syntax error.
  EXPECT_TRUE(alterAddStatements(dialectFor(DbmsKind::PostgreSQL), "t", {}).empty());
}

// A non-empty input wins on each product, and null and empty input count as the same. Otherwise
// "ZevUser" becomes "ZEVUSER" on Oracle and DB2 and keeps its case on SQL Server, PostgreSQL takes
// the server's schema "t_1", and SQLite gets an empty name.
TEST(SchemaName, InputUserIdServerSchemaOrNone) {
  struct Case {
    DbmsKind kind;
    const char* input;
    const char* expected;
  } cases[] = {
      {DbmsKind::Oracle, nullptr, "ZEVUSER"},
      {DbmsKind::Oracle, "", "ZEVUSER"},
      {DbmsKind::Oracle, "X", "X"},
      {DbmsKind::DB2, nullptr, "ZEVUSER"},
      {DbmsKind::DB2, "", "ZEVUSER"},
      {DbmsKind::DB2, "X", "X"},
      {DbmsKind::MSSQL, nullptr, "ZevUser"},
      {DbmsKind::MSSQL, "", "ZevUser"},
      {DbmsKind::MSSQL, "X", "X"},
      {DbmsKind::PostgreSQL, nullptr, "t_1"},
      {DbmsKind::PostgreSQL, "", "t_1"},
      {DbmsKind::PostgreSQL, "X", "X"},
      {DbmsKind::SQLite, nullptr, ""},
      {DbmsKind::SQLite, "", ""},
      {DbmsKind::SQLite, "X", "X"},
  };
  for (const auto& c : cases) {
    // The flags are derived from the kind's own name, so both arguments describe one product.
    // detectDbms sets kDbmsUpperSchema for Oracle and DB2, the two whose user ID is expected in
    // upper case.
    uint32_t flags = detectDbms(dbmsKindName(c.kind)).flags;
    EXPECT_EQ(schemaNameFor(dialectFor(c.kind), flags, c.input, "ZevUser", "t_1"), c.expected)
        << dbmsKindName(c.kind) << " input " << (c.input ? c.input : "(null)");
  }
}

// PostgreSQL stores an unquoted name in lower case, so a catalogue search for "WAREHOUSELOG" as
// written would miss the table. The dialects for Oracle and SQLite leave the name as it is.
TEST(DialectRecord, PostgreSQLFoldsUnquotedNamesAndSQLiteHasNoGrants) {
  EXPECT_EQ(foldUnquotedName(dialectFor(DbmsKind::PostgreSQL), "WAREHOUSELOG"), "warehouselog");
  EXPECT_EQ(foldUnquotedName(dialectFor(DbmsKind::SQLite), "WAREHOUSELOG"), "WAREHOUSELOG");
  EXPECT_EQ(foldUnquotedName(dialectFor(DbmsKind::Oracle), "WAREHOUSELOG"), "WAREHOUSELOG");
  EXPECT_FALSE(dialectFor(DbmsKind::SQLite).hasGrants);
  EXPECT_TRUE(dialectFor(DbmsKind::PostgreSQL).hasGrants);
  EXPECT_TRUE(dialectFor(DbmsKind::PostgreSQL).checkServerEncoding);
  EXPECT_FALSE(dialectFor(DbmsKind::MSSQL).utf8AsBytes);
}

TEST(DialectRecord, OnlyPostgreSQLIsAskedForThePublicGrant) {
  // The names go in as the query's two parameters, never into its text.
  const char* query = dialectFor(DbmsKind::PostgreSQL).publicSelectQuery;
  // This has to be an ASSERT: the next line calls strlen on the query and would read through a
  // null pointer if the test went on.
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(std::count(query, query + std::strlen(query), '?'), 2);
  for (DbmsKind k : {DbmsKind::MSSQL, DbmsKind::Oracle, DbmsKind::DB2, DbmsKind::SQLite, DbmsKind::Other})
    EXPECT_EQ(dialectFor(k).publicSelectQuery, nullptr) << dbmsKindName(k);
}

// What a failed INSERT's diagnostic means for the sample: a row refused for its value is
// dropped, a table or column that is gone is made again, anything else fails the sample.
TEST(FailureClassification, EachProductsDiagnosticsTellRefusedRowsAndMissingTables) {
  // The three outcomes exclude one another. SampleFails is what remains when neither
  // classification function recognises the diagnostic.
  enum Meaning { RowRefused, Missing, SampleFails };
  // SQLite's extended codes keep the primary code in the low byte: 275 is 256 + 19 and 1811 is 7 *
  // 256 + 19. An extended code decides by itself, so 275 is a refused row although its message
  // says only "refused", and 1811 fails the sample although its message speaks of a CHECK
  // constraint. The plain 19 covers triggers as well as constraints, so there the message has to
  // name the constraint, and a null message fails the sample.
  struct Case {
    DbmsKind kind;
    int native;
    const char* state;
    const char* message;
    Meaning expected;
  } cases[] = {
      {DbmsKind::PostgreSQL, 7, "22021", "invalid byte sequence for encoding \"UTF8\"", RowRefused},
      {DbmsKind::PostgreSQL, 7, "23514", "new row violates check constraint", RowRefused},
      {DbmsKind::PostgreSQL, 7, "P0001", "refused by a trigger", SampleFails},
      {DbmsKind::PostgreSQL, 7, "42P01", "relation \"Disk\" does not exist", Missing},
      {DbmsKind::PostgreSQL, 7, "42703", "column \"Rate\" of relation \"Disk\" does not exist", Missing},
      {DbmsKind::PostgreSQL, 7, "25P02", "current transaction is aborted", SampleFails},
      {DbmsKind::PostgreSQL, 7, "08006", "server closed the connection", SampleFails},
      {DbmsKind::SQLite, 19, "HY000", "[SQLite]CHECK constraint failed: Free_Space <> 13 (19)", RowRefused},
      {DbmsKind::SQLite, 19, "HY000", "NOT NULL constraint failed: Disk.Rate (19)", RowRefused},
      {DbmsKind::SQLite, 19, "HY000", "[SQLite]UNIQUE constraint failed: Disk.WRITETIME (19)", RowRefused},
      {DbmsKind::SQLite, 19, "HY000", "FOREIGN KEY constraint failed (19)", RowRefused},
      {DbmsKind::SQLite, 19, "HY000", "[SQLite]refused by a trigger (19)", SampleFails},
      {DbmsKind::SQLite, 19, "HY000", nullptr, SampleFails},
      {DbmsKind::SQLite, 275, "HY000", "refused", RowRefused},  // extended codes
      {DbmsKind::SQLite, 1811, "HY000", "CHECK constraint failed", SampleFails},
      {DbmsKind::SQLite, 18, "HY000", "string or blob too big", RowRefused},
      {DbmsKind::SQLite, 20, "HY000", "datatype mismatch", RowRefused},
      {DbmsKind::SQLite, 1, "HY000", "[SQLite]no such table: Disk1 (1)", Missing},
      {DbmsKind::SQLite, 1, "HY000", "table Disk has no column named Rate (1)", Missing},
      {DbmsKind::SQLite, 1, "HY000", "no such column: Rate", Missing},
      {DbmsKind::SQLite, 1, "HY000", "near \"x\": syntax error", SampleFails},
      {DbmsKind::SQLite, 5, "HY000", "database is locked", SampleFails},
      {DbmsKind::MSSQL, 208, "42S02", "Invalid object name 'Disk'.", Missing},
      {DbmsKind::MSSQL, 207, "42S22", "Invalid column name 'Rate'.", Missing},
      {DbmsKind::MSSQL, 547, "23000", "The INSERT statement conflicted with the CHECK constraint",
       RowRefused},
      {DbmsKind::Oracle, 942, "42S02", "ORA-00942: table or view does not exist", Missing},
      {DbmsKind::Oracle, 904, "42S22", "ORA-00904: invalid identifier", Missing},
      {DbmsKind::DB2, -204, "42704", "undefined name", Missing},
      {DbmsKind::DB2, -206, "42703", "column not valid", Missing},
      {DbmsKind::Other, 1, "42S02", "no table", Missing},
      {DbmsKind::Other, 1, "22001", "string data, right truncated", RowRefused},
      {DbmsKind::Other, 1, "HY000", "general error", SampleFails},
  };
  for (const Case& c : cases) {
    // A missing message is replaced because adding a null pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(dbmsKindName(c.kind)) + " " + std::to_string(c.native) + " " + c.state + " " +
                 (c.message ? c.message : "(no message)"));
    const DialectTraits& d = dialectFor(c.kind);
    // Both functions are checked for each row, so a diagnostic that counted as a refused row and a
    // missing table at once would fail here. For SampleFails both must return false.
    EXPECT_EQ(isRowSpecificFailure(d, c.native, c.state, c.message), c.expected == RowRefused);
    EXPECT_EQ(isMissingObject(d, c.native, c.state, c.message), c.expected == Missing);
  }
}

// The flag tells whether a rollback also takes back a CREATE TABLE. A wrong true would let a
// caller count on undoing work that the product has already committed.
TEST(DialectRecord, ATableMadeInsideATransactionStaysInItWhereTheProductSaysSo) {
  for (DbmsKind k : {DbmsKind::PostgreSQL, DbmsKind::SQLite, DbmsKind::MSSQL, DbmsKind::DB2})
    EXPECT_TRUE(dialectFor(k).transactionalDdl) << dbmsKindName(k);
  // A CREATE TABLE commits the open transaction; an unknown product may do so too.
  for (DbmsKind k : {DbmsKind::Oracle, DbmsKind::Other})
    EXPECT_FALSE(dialectFor(k).transactionalDdl) << dbmsKindName(k);
}

TEST(OracleDriverVersion, BelowEightZeroFiveIsInvalid) {
  EXPECT_TRUE(isInvalidOracleDriverVersion("08.00.0004.0000.0000"));
  EXPECT_TRUE(isInvalidOracleDriverVersion("7.3.0.0.0"));
  EXPECT_FALSE(isInvalidOracleDriverVersion("08.00.0005.0000.0000"));
  EXPECT_FALSE(isInvalidOracleDriverVersion("8.1.0.0.0"));
  EXPECT_FALSE(isInvalidOracleDriverVersion("9.2"));  // does not parse: passes
  EXPECT_FALSE(isInvalidOracleDriverVersion(nullptr));
}

}  // namespace

namespace {
// A type code can be judged only together with its dialect: 12 is a character type for SQLite but
// not for SQL Server. Codes may be negative, as -8 is for PostgreSQL.
TEST(DialectRecord, CharacterTypesOfTheCatalogue) {
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::MSSQL), 1));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::MSSQL), 12));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::Oracle), -9));
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::SQLite), 12));
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::PostgreSQL), -8));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::PostgreSQL), 4));
}
}  // namespace
