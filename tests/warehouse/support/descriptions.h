// What the real drivers report about their database (type names per slot, name and type
// limits, quote string), for building SQL without a database. The live tests check that
// the installed drivers still describe PostgreSQL and SQLite this way.
#pragma once

#include <array>
#include <cstring>

#include <sql.h>
#include <sqlext.h>

#include "warehouse/qvsql.h"

struct DriverDescription {
  const char* name;
  DbmsKind kind;
  std::array<const char*, QVSQL::kTypeSlots> typeNames;
  QVSQL::Limits limits;
  const char* quote;
};

// psqlODBC (Unicode driver) on PostgreSQL 15.
inline DriverDescription postgresqlDescription() {
  DriverDescription d{"PostgreSQL",
                      DbmsKind::PostgreSQL,
                      {"char", "int4", "numeric", nullptr, "int2", "float8", "float8", nullptr, "varchar",
                       "text", "numeric", "int2", "char", "varchar", "text"},
                      {},
                      "\""};
  QVSQL::Limits& l = d.limits;
  l.maxColumnNameLen = l.maxTableNameLen = l.maxSchemaNameLen = 63;
  l.maxCharLen = l.maxVarcharLen = 255;
  l.maxLongVarcharLen = 8190;
  l.charType = SQL_CHAR;
  l.varcharType = SQL_VARCHAR;
  l.longVarcharType = SQL_LONGVARCHAR;
  l.maxNationalCharLen = l.maxNationalVarcharLen = 255;
  l.maxNationalLongVarcharLen = 8190;
  l.nationalCharType = SQL_WCHAR;
  l.nationalVarcharType = SQL_VARCHAR;
  l.nationalLongVarcharType = SQL_LONGVARCHAR;
  l.maxNumericPrecision = l.maxDecimalPrecision = 28;
  return d;
}

// The SQLite 3 ODBC driver (with the product defaults for the numeric slots).
inline DriverDescription sqliteDescription() {
  DriverDescription d{"SQLite",
                      DbmsKind::SQLite,
                      {"char", "integer", "NUMERIC", nullptr, "smallint", "float", "numeric", nullptr,
                       "varchar", "text", "NUMERIC", "tinyint", "char", "varchar", "text"},
                      {},
                      "\""};
  QVSQL::Limits& l = d.limits;
  l.maxColumnNameLen = l.maxTableNameLen = l.maxCatalogNameLen = l.maxSchemaNameLen = 255;
  l.maxCharLen = l.maxVarcharLen = 255;
  l.maxLongVarcharLen = 65536;
  l.charType = l.nationalCharType = SQL_CHAR;
  l.varcharType = l.nationalVarcharType = SQL_VARCHAR;
  l.longVarcharType = l.nationalLongVarcharType = SQL_LONGVARCHAR;
  l.maxNationalCharLen = l.maxNationalVarcharLen = 255;
  l.maxNationalLongVarcharLen = 65536;
  l.maxNumericPrecision = l.maxDecimalPrecision = 38;
  return d;
}

// A product with national character types of its own, whose text is bound as UCS-2 (the
// names and limits SQL Server's driver reports).
inline DriverDescription nationalTypesDescription() {
  DriverDescription d{"SQLServer",
                      DbmsKind::MSSQL,
                      {"char", "int", "numeric", nullptr, "smallint", "float", "float", nullptr, "varchar",
                       "text", "decimal", "tinyint", "nchar", "nvarchar", "ntext"},
                      {},
                      "\""};
  QVSQL::Limits& l = d.limits;
  l.maxColumnNameLen = l.maxTableNameLen = l.maxSchemaNameLen = 128;
  l.maxCharLen = l.maxVarcharLen = 8000;
  l.maxLongVarcharLen = 2147483647;
  l.charType = SQL_CHAR;
  l.varcharType = SQL_VARCHAR;
  l.longVarcharType = SQL_LONGVARCHAR;
  l.maxNationalCharLen = l.maxNationalVarcharLen = 4000;
  l.maxNationalLongVarcharLen = 1073741823;
  l.nationalCharType = SQL_WCHAR;
  l.nationalVarcharType = SQL_WVARCHAR;
  l.nationalLongVarcharType = SQL_WLONGVARCHAR;
  l.maxNumericPrecision = l.maxDecimalPrecision = 38;
  return d;
}

// The SQL builder of a described database, without a driver.
class DescribedSQL : public QVSQL {
 public:
  explicit DescribedSQL(const DriverDescription& d) : dialect_(dialectFor(d.kind)) {
    for (int slot = 0; slot < kTypeSlots; ++slot) setTypeName(slot, d.typeNames[static_cast<size_t>(slot)]);
    limits_ = d.limits;
    std::strncpy(quoteString, d.quote, sizeof quoteString - 1);
  }
  const DialectTraits& dialect() const override { return dialect_; }
  Limits& mutableLimits() { return limits_; }

 private:
  const DialectTraits& dialect_;
};
