// QVSQL: the driver's description of the database (the type names the driver offers in 15
// slots, the name-length and type limits, the identifier quote string) and the SQL builder
// that works from it: name translation of an exported table, the choice of each column's
// database type, and the CREATE TABLE, ALTER TABLE, GRANT, INSERT and CREATE INDEX texts.
// QVODBCBase derives from it and fills the description from the driver.
//
// Every name reaches a text through appendIdentifier: a name the database could misread
// (a quote, a control character, too long) is refused with 91 and no text is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/qvexporterbase.h"
#include "warehouse/dbmsdialect.h"

class ColumnSchema;
class QVExporterColumn;
class QVWhColumn;
class QVWhColumn_List;

// Where an agent's log line goes ("ZPA001" to "ZPA003"): the agent framework installs its
// log call; without one the line is only traced. `text` is at most 128 characters.
typedef void (*QVAgentLogSink)(const char* messageId, const char* text, const char* function);
void setAgentLogSink(QVAgentLogSink sink);
void insertAgentLog(const char* messageId, const char* text, const char* function);
constexpr size_t kAgentLogTextMax = 128;

class QVSQL : public virtual QVExporterBase {
 public:
  // Type-name slots.
  enum TypeSlot : int {
    kChar = 0,
    kInteger = 1,
    kNumeric = 2,
    kShort = 4,
    kFloat = 5,
    kDouble = 6,
    kVarchar = 8,
    kLongVarchar = 9,
    kDecimal = 10,
    kTinyint = 11,
    kNationalChar = 12,
    kNationalVarchar = 13,
    kNationalLongVarchar = 14,
  };
  static constexpr int kTypeSlots = 15;

  QVSQL();
  ~QVSQL() override;

  virtual int initInstance();

  // The type name of a slot, or null when the driver offers none.
  const char* getTypeName(int slot) const;
  // Replaces a slot's name (null clears it). Returns 0, or 3 when no memory is left.
  int setTypeName(int slot, const char* name);
  void freeTypeNames();

  // " " (one blank) while names are written without quotes.
  const char* getQuoteString() const { return quoteString; }

  // Driver limits. Lengths are 32-bit: drivers report sizes above 32767 (65536 for
  // SQLite's text type), which a 16-bit field would wrap.
  struct Limits {
    int32_t maxColumnNameLen = 0, maxTableNameLen = 0, maxCatalogNameLen = 0, maxSchemaNameLen = 0;
    int32_t maxCharLen = 0, maxVarcharLen = 0, maxLongVarcharLen = 0;
    int16_t charType = 0, varcharType = 0, longVarcharType = 0;
    int32_t maxNationalCharLen = 0, maxNationalVarcharLen = 0, maxNationalLongVarcharLen = 0;
    int16_t nationalCharType = 0, nationalVarcharType = 0, nationalLongVarcharType = 0;
    int32_t maxNumericPrecision = 0, maxDecimalPrecision = 0;
  };
  const Limits& limits() const { return limits_; }
  int16_t getQuotedIdentifierCase() const { return quotedIdentifierCase; }
  // The dialect of the described database.
  virtual const DialectTraits& dialect() const = 0;

  // ---- name translation -------------------------------------------------------------
  // An output table name longer than the driver's table-name limit becomes the short
  // table name of the attribute catalogue (schema marked renamed); none: 91 and "ZPA002".
  // `wholeObject`, when given, is an object name longer than the schema's output table
  // name may be (ColumnSchema::kMaxObject): its name is translated whatever the limit, the
  // catalogue asked with the whole name, never the cut one.
  int translateTables(ColumnSchema* schema, const char* wholeObject = nullptr);
  // A scaled column is marked convert-numeric; a property name longer than the column-name
  // limit becomes the short column name (column marked renamed); none: 91 and "ZPA003".
  int translateColumns(ColumnSchema* schema);
  // Without a LONG VARCHAR type, character data longer than the CHAR maximum is cut to it.
  int validateColumns(ColumnSchema* schema);

  // ---- column types -----------------------------------------------------------------
  // What a column becomes in the warehouse: the type text for DDL, and the C and SQL types
  // its values are bound with. 86 (recorded) when the driver offers no fitting type.
  struct ColumnType {
    std::string text;
    int16_t cType = 0;
    int16_t sqlType = 0;
  };
  int chooseDatabaseDatatype(const QVExporterColumn* column, ColumnType* out);
  // Appends the column's type text and gives the column its C and SQL types; fills the
  // cached column (type name, SQL type, length) when one is given.
  int insertDatabaseDatatype(QVExporterColumn* column, std::string& out, QVWhColumn* cached);
  // A column the warehouse has already: its C and SQL types by the same choice, no text.
  int updateDatabaseDatatype(QVExporterColumn* column);
  // Appends the quoted output column name, or 91.
  int insertColumn(QVExporterColumn* column, std::string& out);

  // ---- statement texts --------------------------------------------------------------
  // Each gives 0 with the text, or the failure (91 for a name, 86 for a type) and no text.
  // buildCreateTable adds a cached column per exported column to `columns` when given.
  int buildCreateTable(ColumnSchema* schema, std::string& text, QVWhColumn_List* columns);
  int buildGrantTable(ColumnSchema* schema, std::string& text);
  // The INSERT of `rows` rows (a VALUES list per row).
  int buildInsertAll(ColumnSchema* schema, std::string& text, int rows = 1);
  // The index "<table or object name>_IDX" over those of `names` the table has
  // ("WRITETIME" by property name, others by column name): QVX_InvalidParameter when none
  // is present, QVX_InternalError without a table or object name.
  int buildCreateIndex(ColumnSchema* schema, const char* const* names, int count, std::string& text);
  // ALTER TABLE texts adding `columns` (each not yet in the warehouse) to the table; the
  // cached columns for them go to `added`.
  int buildAlterTable(ColumnSchema* schema, const std::vector<QVExporterColumn*>& columns,
                      std::vector<std::string>& texts, std::vector<QVWhColumn*>& added);
  // The quoted output table name, or 91 (recorded with the name).
  int appendTableName(ColumnSchema* schema, std::string& out);

 protected:
  // Records 91 for a table or column name that no statement may hold.
  void refuseName(const char* kind, const char* name);

  char* typeNames[kTypeSlots] = {};
  Limits limits_;
  char quoteString[5] = {' ', '\0', '\0', '\0', '\0'};
  int16_t quotedIdentifierCase = 0;
};
