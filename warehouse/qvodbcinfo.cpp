// QVODBC: describing the database (SQLGetInfo items, DBMS flags, the Oracle driver
// check) and learning its datatypes (SQLGetTypeInfo into the 15 type-name slots).
#include <cstdio>
#include <cstring>

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvodbc.h"
#include "warehouse/scopedstatement.h"

// Asks a connected database what it is and what its columns can be, and keeps the answers as the
// driver object's state: quoting, name lengths, dialect, type names and type limits.
// getDatabaseInfo has to come before getTypeInfo, because the dialect it picks decides which
// defaults applyTypeDefaults adds once the driver's type list is read. Names and limits learned
// from the driver win over those defaults. checkServerEncoding stands apart: it runs one query
// through querySingleText and refuses a database whose encoding is not UTF8.
TRC_UNIT("qvodbcinfo", "1.1");

// Reads column 1 of the first row as text. A nonzero status from any step returns before value is
// assigned, so the caller's string is unchanged on failure. A database NULL comes back as an empty
// string with status 0, which the caller cannot tell from real empty text.
int QVODBC::querySingleText(QVODBCCnx* cnx, const char* text, std::string& value) {
  ScopedStatement stmt(this, cnx);
  int status = SQL_Prepare(text, &stmt.handle, cnx);
  if (status == 0) status = SQL_Execute(cnx, &stmt.handle);
  if (status == 0) status = SQL_Fetch(cnx, &stmt.handle);
  if (status != 0) return status;
  char buffer[256] = {};
  SQLLEN indicator = 0;
  status = SQL_GetData(cnx, &stmt.handle, 1, kBindChar, buffer, sizeof buffer, &indicator);
  if (status != 0) return status;
  value = indicator == SQL_NULL_DATA ? std::string() : std::string(buffer);
  return 0;
}

// Fills the description in two stages: the driver's texts go straight into the members during the
// loop, while quoting, limits and dialect are set only after every driver call has succeeded. A
// failed call can thus leave new texts beside the old limits.
int QVODBC::getDatabaseInfo(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::getDatabaseInfo");
  TRC_IN();
  if (!cnx || !cnx->getConnectionHandle()) return QVX_DatabaseCallFailed;
  SQLHDBC hdbc = cnx->getConnectionHandle();
  SQLSMALLINT len = 0;
  SQLUSMALLINT maxColumn = 0, maxTable = 0, maxSchema = 0, maxCatalog = 0, quotedCase = 0;
  SQLUINTEGER conformance = 0, maxConnections = 0;
  char multipleTxn[8] = {};
  char quote[5] = {};
  // Size 0 goes with the numeric items, for which ODBC ignores the buffer length; the variable
  // behind the pointer must be at least as wide as what the driver writes.
  struct Item {
    SQLUSMALLINT id;
    void* buffer;
    SQLSMALLINT size;
  } items[] = {
      {SQL_DRIVER_NAME, driverName_, sizeof driverName_},
      {SQL_DRIVER_ODBC_VER, driverOdbcVersion_, sizeof driverOdbcVersion_},
      {SQL_DRIVER_VER, driverVersion_, sizeof driverVersion_},
      {SQL_DATA_SOURCE_NAME, reportedDataSource_, sizeof reportedDataSource_},
      {SQL_DBMS_NAME, dbmsName_, sizeof dbmsName_},
      {SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote},
      {SQL_QUOTED_IDENTIFIER_CASE, &quotedCase, 0},
      {SQL_MAX_COLUMN_NAME_LEN, &maxColumn, 0},
      {SQL_MAX_TABLE_NAME_LEN, &maxTable, 0},
      {SQL_MAX_SCHEMA_NAME_LEN, &maxSchema, 0},
      {SQL_MAX_CATALOG_NAME_LEN, &maxCatalog, 0},
      {SQL_SQL_CONFORMANCE, &conformance, 0},
      {SQL_MULTIPLE_ACTIVE_TXN, multipleTxn, sizeof multipleTxn},  // a "Y"/"N" string
      {SQL_MAX_DRIVER_CONNECTIONS, &maxConnections, 0},            // 16-bit in a zeroed 32-bit field
  };
  for (const Item& item : items) {
    SQLRETURN rc = SQLGetInfo(hdbc, item.id, item.buffer, item.size, &len);
    // A text cut to its buffer (01004) is not a failure.
    if (rc < 0) return ODBCError(cnx, nullptr, __FILE__, __LINE__, "getDatabaseInfo", "SQLGetInfo");
  }
  SQLUINTEGER autocommit = 0;
  // The autocommit state is only traced, yet failing to read it fails the whole call.
  if (SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr) < 0)
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "getDatabaseInfo", "SQLGetConnectAttr");

  std::memcpy(quoteString, quote, sizeof quoteString);
  quoteString[sizeof quoteString - 1] = '\0';
  // ODBC drivers report a single blank when quoted identifiers are not supported, so an empty
  // answer is turned into that same form and later code has one case to handle.
  if (quoteString[0] == '\0') std::strcpy(quoteString, " ");
  quotedIdentifierCase = static_cast<int16_t>(quotedCase);
  limits_.maxColumnNameLen = maxColumn;
  limits_.maxTableNameLen = maxTable;
  limits_.maxSchemaNameLen = maxSchema;
  limits_.maxCatalogNameLen = maxCatalog;

  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "SQL_DRIVER_NAME            = \"%s\"", driverName_);
    TRC(TRC_DETAIL, "SQL_DRIVER_ODBC_VER        = \"%s\"", driverOdbcVersion_);
    TRC(TRC_DETAIL, "SQL_DRIVER_VER             = \"%s\"", driverVersion_);
    TRC(TRC_DETAIL, "SQL_DATA_SOURCE_NAME       = \"%s\"", reportedDataSource_);
    TRC(TRC_DETAIL, "SQL_DBMS_NAME              = \"%s\"", dbmsName_);
    TRC(TRC_DETAIL, "SQL_IDENTIFIER_QUOTE_CHAR  = \"%s\"", quoteString);
    TRC(TRC_DETAIL, "SQL_QUOTED_IDENTIFIER_CASE = %d", quotedCase);
    TRC(TRC_DETAIL, "SQL_MAX_COLUMN_NAME_LEN    = %d", maxColumn);
    TRC(TRC_DETAIL, "SQL_MAX_TABLE_NAME_LEN     = %d", maxTable);
    TRC(TRC_DETAIL, "SQL_MAX_SCHEMA_NAME_LEN    = %d", maxSchema);
    TRC(TRC_DETAIL, "SQL_MAX_QUALIFIER_NAME_LEN = %d", maxCatalog);
    TRC(TRC_DETAIL, "SQL_SQL_CONFORMANCE        = %u", conformance);
    TRC(TRC_DETAIL, "SQL_MULTIPLE_ACTIVE_TXN    = \"%s\"", multipleTxn);
    TRC(TRC_DETAIL, "SQL_MAX_DRIVER_CONNECTIONS = %u", maxConnections);
    TRC(TRC_DETAIL, "SQL_ATTR_AUTOCOMMIT        = %s", autocommit == SQL_AUTOCOMMIT_ON ? "ON\n" : "OFF\n");
  }

  // Needs dbmsName_ from the loop above. The connection is given the address of this object's
  // dialect, so setDbmsDescription has to run first.
  DbmsDetection detected = detectDbms(dbmsName_);
  if (detected.kind == DbmsKind::DB2) TRC(TRC_STATE, "Detected DB2 database");
  setDbmsDescription(detected.flags, dialectFor(detected.kind));
  cnx->setDialect(&dialect());

  int status = 0;
  const QVGlobalParmsRef parms = TheGlobalParms.get();
  // The version check applies to Oracle alone and only when the global parameters exist and ask
  // for it. By now the description is complete, so a refusal shows only in the returned status.
  if (detected.kind == DbmsKind::Oracle && parms && parms->isValidateODBCDriver() &&
      isInvalidOracleDriverVersion(driverVersion_)) {
    std::printf("\"%s\" is an invalid Oracle ODBC driver version \"%s\"\n", driverName_, driverVersion_);
    std::fflush(stdout);
    TRC_ERR("\"%s\" is an invalid Oracle ODBC driver", driverName_);
    status = QVX_InvalidODBCDriver;
  }
  TRC_OUT(status);
  return status;
}

// Walks the driver's type list and files each usable row under one slot, with its name and, for
// character and exact numeric types, the largest size. The end of the rows leaves status at 0,
// which lets the defaults run; any failure skips them.
int QVODBC::getTypeInfo(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::getTypeInfo");
  TRC_IN();
  ScopedStatement stmt(this, cnx);
  int status = SQL_GetTypeInfo(&stmt.handle, cnx);
  bool longVarcharTaken = false;
  while (status == 0) {
    SQLRETURN rc = SQLFetch(stmt.handle);
    if (rc == SQL_NO_DATA) break;
    if (rc < 0) {
      status = ODBCError(cnx, stmt.handle, __FILE__, __LINE__, "getTypeInfo", "SQLFetch");
      break;
    }
    // Every column is read with an indicator: drivers return NULL for values that do not
    // apply (AUTO_UNIQUE_VALUE of character types), which counts as 0.
    char typeName[129] = {};
    SQLSMALLINT dataType = 0, autoIncrement = 0;
    SQLINTEGER columnSize = 0;
    SQLLEN ind1 = 0, ind2 = 0, ind3 = 0, ind12 = 0;
    // The columns are name, SQL type code, size and auto-increment flag. They are read in
    // ascending order because many drivers refuse SQLGetData on a column before the last one read.
    if (SQLGetData(stmt.handle, 1, SQL_C_CHAR, typeName, sizeof typeName, &ind1) < 0 ||
        SQLGetData(stmt.handle, 2, SQL_C_SSHORT, &dataType, 0, &ind2) < 0 ||
        SQLGetData(stmt.handle, 3, SQL_C_SLONG, &columnSize, 0, &ind3) < 0 ||
        SQLGetData(stmt.handle, 12, SQL_C_SSHORT, &autoIncrement, 0, &ind12) < 0) {
      status = ODBCError(cnx, stmt.handle, __FILE__, __LINE__, "getTypeInfo", "SQLGetData");
      break;
    }
    if (ind1 == SQL_NULL_DATA) typeName[0] = '\0';
    if (ind2 == SQL_NULL_DATA) dataType = 0;
    if (ind3 == SQL_NULL_DATA) columnSize = 0;
    if (ind12 == SQL_NULL_DATA) autoIncrement = 0;
    TRC(TRC_DETAIL, "Type Info for \"%s\":  Datatype=%d, Precision=%d, Autoincr=%d", typeName, dataType,
        static_cast<int>(columnSize), autoIncrement);
    // A row without a name, NULL included, has nothing to put in a slot.
    if (typeName[0] == '\0') continue;

    int slot = -1;
    int32_t* maximum = nullptr;
    int16_t* typeCode = nullptr;
    // Numeric types that generate their own values are passed over, since exported columns receive
    // explicit values. With both a plain and an auto-increment SQL_INTEGER row, only the plain one
    // reaches kInteger.
    const bool notAuto = autoIncrement == 0;
    switch (dataType) {
      case SQL_CHAR:
        slot = kChar;
        maximum = &limits_.maxCharLen;
        typeCode = &limits_.charType;
        break;
      case SQL_INTEGER:
        if (notAuto) slot = kInteger;
        break;
      case SQL_NUMERIC:
        if (notAuto) {
          slot = kNumeric;
          maximum = &limits_.maxNumericPrecision;
        }
        break;
      case SQL_SMALLINT:
        if (notAuto) slot = kShort;
        break;
      case SQL_FLOAT:
        if (notAuto) slot = kFloat;
        break;
      case SQL_DOUBLE:
        if (notAuto) slot = kDouble;
        break;
      case SQL_VARCHAR:
        slot = kVarchar;
        maximum = &limits_.maxVarcharLen;
        typeCode = &limits_.varcharType;
        break;
      case SQL_LONGVARCHAR:
        // Only the first SQL_LONGVARCHAR row counts. ODBC orders rows sharing a type code by
        // closeness to the ODBC type, so the first is the best match.
        if (!longVarcharTaken) {
          slot = kLongVarchar;
          maximum = &limits_.maxLongVarcharLen;
          typeCode = &limits_.longVarcharType;
          longVarcharTaken = true;
        }
        break;
      case SQL_DECIMAL:
        if (notAuto) {
          slot = kDecimal;
          maximum = &limits_.maxDecimalPrecision;
        }
        break;
      case SQL_TINYINT:
        if (notAuto) slot = kTinyint;
        break;
      case SQL_WCHAR:
        slot = kNationalChar;
        maximum = &limits_.maxNationalCharLen;
        typeCode = &limits_.nationalCharType;
        break;
      case SQL_WVARCHAR:
        // The comparison is exact and case-sensitive: a row named "NVARCHAR" leaves the slot to
        // applyTypeDefaults, which fills it for some dialects only.
        if (std::strcmp(typeName, "nvarchar") == 0) {
          slot = kNationalVarchar;
          maximum = &limits_.maxNationalVarcharLen;
          typeCode = &limits_.nationalVarcharType;
        }
        break;
      case SQL_WLONGVARCHAR:
        // A wide long type is accepted only while no SQL_LONGVARCHAR row has been taken. It does
        // not set the flag itself, so a wide row listed first still leaves room for the ordinary
        // one.
        if (!longVarcharTaken) {
          slot = kNationalLongVarchar;
          maximum = &limits_.maxNationalLongVarcharLen;
          typeCode = &limits_.nationalLongVarcharType;
        }
        break;
      default:
        break;
    }
    if (slot < 0) continue;
    if (setTypeName(slot, typeName) != 0) {
      status = QVX_NoMemory;
      break;
    }
    TRC(TRC_DETAIL, "Type #%d set to \"%s\"", slot, typeName);
    // The maximum only grows, and the type code changes only together with it. Rows of sizes 255,
    // 8000 and 4000 raise a maximum of 0 to 255, then 8000, and the last changes nothing. A NULL
    // size was set to 0 and so cannot lower it.
    if (maximum && columnSize > *maximum) {
      *maximum = columnSize;
      if (typeCode) *typeCode = dataType;
    }
  }
  if (status == 0) applyTypeDefaults();
  TRC_OUT(status);
  return status;
}

// Fills slots the driver left unnamed, according to the dialect. It reads the names and maxima
// gathered by getTypeInfo, so it must run after the last row.
void QVODBC::applyTypeDefaults() {
  TRC_ENTRY("QVODBC::applyTypeDefaults");
  // Never replaces a name already present, which is why the calls below can be made without a
  // check of their own.
  auto fill = [this, trc_flags](int slot, const char* name) {
    if (!getTypeName(slot)) {
      setTypeName(slot, name);
      TRC(TRC_DETAIL, "Type #%d set to \"%s\"", slot, name);
    }
  };
  const DbmsKind kind = dialect().kind;
  Limits& l = limits_;
  if (kind == DbmsKind::Oracle || kind == DbmsKind::DB2) {
    // The outer test repeats the one in fill because the limit must be copied only when the
    // default is taken. If the driver named a national type of size 2000 and maxCharLen is 255,
    // the 2000 stays.
    if (!getTypeName(kNationalChar)) {
      fill(kNationalChar, "CHAR");
      l.maxNationalCharLen = l.maxCharLen;
    }
    if (!getTypeName(kNationalVarchar)) {
      fill(kNationalVarchar, "VARCHAR");
      l.maxNationalVarcharLen = l.maxVarcharLen;
    }
    if (!getTypeName(kNationalLongVarchar)) {
      fill(kNationalLongVarchar, "LONG VARCHAR");
      l.maxNationalLongVarcharLen = l.maxLongVarcharLen;
    }
  }
  if (kind == DbmsKind::DB2) fill(kTinyint, "SMALLINT");
  if (kind == DbmsKind::Oracle) {
    // Oracle integers are decimal NUMBERs sized by digits: 2147483647 has ten digits and 32767 has
    // five, so both ranges fit.
    fill(kTinyint, "NUMBER (10)");
    fill(kChar, "CHAR");
    fill(kInteger, "NUMBER (10)");
    fill(kShort, "NUMBER (5)");
    fill(kFloat, "FLOAT (49)");
  }
  // PostgreSQL and SQLite keep UTF-8 text in their ordinary character types (bound as
  // bytes), so the national slots name those types with their limits.
  if (kind == DbmsKind::PostgreSQL || kind == DbmsKind::SQLite) {
    // Needs the ordinary slot to be named, otherwise the national one stays empty. The type code
    // is copied along with name and limit, so the slot describes the ordinary type in full.
    if (!getTypeName(kNationalChar) && getTypeName(kChar)) {
      fill(kNationalChar, getTypeName(kChar));
      l.maxNationalCharLen = l.maxCharLen;
      l.nationalCharType = l.charType;
    }
    if (!getTypeName(kNationalVarchar) && getTypeName(kVarchar)) {
      fill(kNationalVarchar, getTypeName(kVarchar));
      l.maxNationalVarcharLen = l.maxVarcharLen;
      l.nationalVarcharType = l.varcharType;
    }
    if (!getTypeName(kNationalLongVarchar) && getTypeName(kLongVarchar)) {
      fill(kNationalLongVarchar, getTypeName(kLongVarchar));
      l.maxNationalLongVarcharLen = l.maxLongVarcharLen;
      l.nationalLongVarcharType = l.longVarcharType;
    }
  }
  if (kind == DbmsKind::SQLite) {
    // The precision is set only along with the default name; a NUMERIC type reported by the driver
    // keeps the precision read from its row. The decimal slot below follows the same rule
    // independently.
    if (!getTypeName(kNumeric)) {
      fill(kNumeric, "NUMERIC");
      l.maxNumericPrecision = 38;
    }
    if (!getTypeName(kDecimal)) {
      fill(kDecimal, "NUMERIC");
      l.maxDecimalPrecision = 38;
    }
  }
}

// Uses a PostgreSQL statement, so it suits only that dialect. A query failure returns its own
// status, distinct from QVX_NotUTF8Database for an answer that is not accepted.
int QVODBC::checkServerEncoding(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::checkServerEncoding");
  std::string encoding;
  int status = querySingleText(cnx, "SHOW server_encoding", encoding);
  if (status != 0) return status;
  TRC(TRC_STATE, "Server encoding \"%s\"", encoding.c_str());
  // Only the exact spelling "UTF8" passes. A NULL answer arrives here as an empty string and is
  // refused like any other encoding.
  if (encoding != "UTF8") {
    fail(QVX_NotUTF8Database,
         "Warehouse Database server encoding is not UTF8.You need to create a UTF8 database.\n");
    return QVX_NotUTF8Database;
  }
  return 0;
}
