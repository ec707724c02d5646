// DBMS detection, the dialect record and the per-product "already exists" tables.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "warehouse/dbmsdialect.h"

namespace {

struct DetectCase {
  const char* name;
  uint32_t flags;
  DbmsKind kind;
};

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

struct ExistsCase {
  DbmsKind kind;
  int native;
  const char* state;
  const char* message;
  StatementObject object;
  int expected;
};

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
    EXPECT_EQ(dialectFor(c.kind).classifyExists(c.native, c.state, c.message, c.object), c.expected)
        << dbmsKindName(c.kind) << " native " << c.native << " state " << c.state;
  }
}

TEST(StatementObject, CreateStatementsAreRecognised) {
  EXPECT_EQ(statementObjectOf("CREATE TABLE x (a int)"), StatementObject::Table);
  EXPECT_EQ(statementObjectOf("  create   table x"), StatementObject::Table);
  EXPECT_EQ(statementObjectOf("CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)"), StatementObject::Index);
  EXPECT_EQ(statementObjectOf("CREATE UNIQUE INDEX WHID_IDX ON W(A)"), StatementObject::Index);
  EXPECT_EQ(statementObjectOf("CREATE TABLESPACE x"), StatementObject::Other);
  EXPECT_EQ(statementObjectOf("INSERT INTO t VALUES (1)"), StatementObject::Other);
  EXPECT_EQ(statementObjectOf(nullptr), StatementObject::Other);
}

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
  EXPECT_TRUE(alterAddStatements(dialectFor(DbmsKind::PostgreSQL), "t", {}).empty());
}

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
    uint32_t flags = detectDbms(dbmsKindName(c.kind)).flags;
    EXPECT_EQ(schemaNameFor(dialectFor(c.kind), flags, c.input, "ZevUser", "t_1"), c.expected)
        << dbmsKindName(c.kind) << " input " << (c.input ? c.input : "(null)");
  }
}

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
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(std::count(query, query + std::strlen(query), '?'), 2);
  for (DbmsKind k : {DbmsKind::MSSQL, DbmsKind::Oracle, DbmsKind::DB2, DbmsKind::SQLite, DbmsKind::Other})
    EXPECT_EQ(dialectFor(k).publicSelectQuery, nullptr) << dbmsKindName(k);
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
TEST(DialectRecord, CharacterTypesOfTheCatalogue) {
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::MSSQL), 1));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::MSSQL), 12));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::Oracle), -9));
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::SQLite), 12));
  EXPECT_TRUE(isCharacterType(dialectFor(DbmsKind::PostgreSQL), -8));
  EXPECT_FALSE(isCharacterType(dialectFor(DbmsKind::PostgreSQL), 4));
}
}  // namespace
