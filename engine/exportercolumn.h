// QVExporterColumn: one column of a ColumnSchema: its warehouse column and property
// names, its data-source, SQL and C types, its place in the input and output rows, and
// its flags.
#pragma once

#include <cstdint>

#include "engine/qvexporterattribute.h"

class ColumnSchema;

// Column flags.
constexpr uint32_t QVCOL_NotProperty = 0x40000000u;      // kept, but hidden from iterations
constexpr uint32_t QVCOL_InWarehouse = 0x20000000u;      // the warehouse table has it
constexpr uint32_t QVCOL_ConvertNumeric = 0x10000000u;   // scaled integer -> decimal text
constexpr uint32_t QVCOL_NotExported = 0x08000000u;      // removed by a column edit list
constexpr uint32_t QVCOL_ShortColumnName = 0x04000000u;  // out name is the column name
constexpr uint32_t QVCOL_UTF8 = 0x00800000u;             // translate UTF-8 to UCS-2

// Data-source type codes (the odd neighbour of each code is treated alike).
enum : int16_t {
  DS_SMALLINT2 = 2,
  DS_VARCHAR392 = 392,
  DS_CHAR448 = 448,
  DS_CHAR = 452,  // sql_char
  DS_CHAR460 = 460,
  DS_FLOAT = 480,  // sql_float
  DS_LONG = 496,   // sql_long
  DS_SHORT = 500,  // sql_short
  DS_DOUBLE = 1000,
  DS_CHAR1002 = 1002,
  DS_BITSTRING = 1008,
  DS_UTF8_1018 = 1018,
  DS_UTF8 = 1022,  // sql_utf8
};

// ODBC SQL and C type codes used by the mappings.
enum : int16_t {
  QVSQL_CHAR = 1,
  QVSQL_NUMERIC = 2,
  QVSQL_INTEGER = 4,
  QVSQL_SMALLINT = 5,
  QVSQL_FLOAT = 6,
  QVSQL_DOUBLE = 8,
  QVSQL_TINYINT = -6,
  QVSQL_WCHAR = -8,
  QVC_CHAR = 1,
  QVC_NUMERIC = 2,
  QVC_FLOAT = 7,
  QVC_DOUBLE = 8,
  QVC_SSHORT = -15,
  QVC_SLONG = -16,
  QVC_UTINYINT = -28,
  QVC_WCHAR = -8,
  QVC_UNKNOWN = 99,
};

class QVExporterColumn : public QVExporterAttribute {
 public:
  // Name fields hold at most this many characters.
  static constexpr int kMaxName = 65;

  QVExporterColumn();
  ~QVExporterColumn() override;

  // Sets the column up (see the algorithm in the source). Lengths below 1 mean a
  // NUL-terminated name. Note the order: appl, table, column, object, property.
  int initInstance(uint32_t options, int16_t dsDataType, int16_t sqlDType, const char* appl, int16_t applLen,
                   const char* table, int16_t tableLen, const char* column, int16_t columnLen,
                   const char* object, int16_t objectLen, const char* property, int16_t propertyLen,
                   int16_t dataLen, int16_t scale, int16_t prec, int16_t rowOffset);
  // Names are cut to kMaxName characters; a length below 0 means NUL-terminated.
  void setColumnName(const char* text, int len);
  void setPropertyName(const char* name, int len);
  void setOutColumnName(const char* text);
  int convertDSDatatype();
  int convertSQLDatatype();
  void PrintSelf();

  int16_t getSeq() const { return seq; }
  void setSeq(int16_t s) { seq = s; }
  const char* getColumnName() const { return column; }
  int16_t getColumnNameLength() const { return columnLen; }
  const char* getPropertyName() const { return property; }
  int16_t getPropertyNameLength() const { return propertyLen; }
  const char* getOutColumnName() const { return outColName; }
  int16_t getOutColumnNameLength() const { return outColNameLen; }
  int16_t getDsDataType() const { return dsDataType; }
  int16_t getCDataType() const { return cDataType; }
  void setCDataType(int16_t t) { cDataType = t; }
  int16_t getSqlDType() const { return sqlDType; }
  void setSqlDType(int16_t t) { sqlDType = t; }
  int16_t getColLen() const { return colLen; }
  int16_t getRowOffset() const { return rowOffset; }
  int16_t getOutRowOffset() const { return outRowOffset; }
  char* getInData() const { return inData; }
  char* getOutData() const { return outData; }
  int32_t getDataLen() const { return dataLen; }
  int32_t getOutLen() const { return outLen; }
  // The ODBC exporter may shorten the output to the warehouse column's length.
  void setOutLen(int32_t len) {
    outLen = len;
    changed();
  }
  int16_t getDispLen() const { return dispLen; }
  uint32_t getFlags() const { return flags; }
  void setFlags(uint32_t bits) {
    flags |= bits;
    changed();
  }
  void clearFlags(uint32_t bits) {
    flags &= ~bits;
    changed();
  }
  int16_t getScale() const { return scale; }
  int16_t getPrec() const { return prec; }
  QVExporterColumn* getNext() const { return next; }

  bool isHidden() const { return flags & QVCOL_NotProperty; }
  bool isNotExported() const { return flags & QVCOL_NotExported; }
  bool isConvertNumeric() const { return flags & QVCOL_ConvertNumeric; }
  bool isInWarehouse() const { return flags & QVCOL_InWarehouse; }
  bool isUTF8() const { return flags & QVCOL_UTF8; }
  bool isShortColumnName() const { return flags & QVCOL_ShortColumnName; }
  void setShortColumnName() { flags |= QVCOL_ShortColumnName; }

 private:
  friend class ColumnSchema;
  // C type and display length from the SQL type; unknown SQL types give 99 and colLen.
  void mapFromSqlType(int16_t dsCode);
  // Tells the schema that holds the column that its row transfer plan no longer holds.
  void changed();

  int16_t seq = 0;
  int16_t dsDataType = 0;
  int16_t cDataType = 0;
  int16_t sqlDType = 0;
  char column[kMaxName + 1] = {};
  int16_t columnLen = 0;
  char property[kMaxName + 1] = {};
  int16_t propertyLen = 0;
  char outColName[kMaxName + 1] = {};
  int16_t outColNameLen = 0;
  int16_t colLen = 0;
  int16_t rowOffset = 0;
  int16_t outRowOffset = 0;
  char* inData = nullptr;
  char* outData = nullptr;
  int32_t outPlaceLen = 0;  // bytes of the place at outData, fixed by bindOutputColumns
  int32_t dataLen = 0;
  int32_t outLen = 0;
  int16_t dispLen = 0;
  uint32_t flags = 0;
  int16_t scale = 0;
  int16_t prec = 0;
  QVExporterColumn* next = nullptr;
  ColumnSchema* schema = nullptr;  // the schema that holds the column
};
