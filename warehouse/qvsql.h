// QVSQL: the driver's description of the database that the SQL text builder works from:
// the type names the driver offers (15 slots), the name-length and type limits, and the
// identifier quote string. QVODBCBase derives from it and fills it from the driver.
#pragma once

#include <cstdint>

#include "core/qvexporterbase.h"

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

 protected:
  char* typeNames[kTypeSlots] = {};
  Limits limits_;
  char quoteString[5] = {' ', '\0', '\0', '\0', '\0'};
  int16_t quotedIdentifierCase = 0;
};
