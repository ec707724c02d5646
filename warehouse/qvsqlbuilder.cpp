// QVSQL: name translation, the choice of column types and the statement texts of an
// exported table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <sql.h>
#include <sqlext.h>

#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvsql.h"
#include "warehouse/qvwhcache.h"
#include "warehouse/sqlidentifier.h"

// Turns an exported table's schema and the driver's limits into SQL text. The work has an order:
// translateTables and translateColumns settle the output names, validateColumns the output
// lengths, and the build methods then read both. chooseDatabaseDatatype is the single place where
// a column's type is decided; CREATE and ALTER write its text, and the same choice sets the types
// that the column's values are bound with. Each build method works in local strings and hands over
// its text only on success. They share the schema's one cursor, which exportedColumns winds back.
TRC_UNIT("qvsqlbuilder", "1.1");

namespace {

std::atomic<QVAgentLogSink> agentLogSink{nullptr};

// The smaller of a driver limit (0: none) and a field width.
size_t nameLimit(int32_t driverLimit, size_t field) {
  // With a field of 64, a driver limit of 30 gives 30, a limit of 128 gives 64, and a limit of 0
  // gives 64.
  return driverLimit > 0 ? std::min(static_cast<size_t>(driverLimit), field) : field;
}

// An exact, case-sensitive match; a missing type name matches nothing.
bool sameName(const char* typeName, const char* expected) {
  return typeName && std::strcmp(typeName, expected) == 0;
}

// The exported columns of a schema, in schema order (the schema's cursor is left reset).
std::vector<QVExporterColumn*> exportedColumns(ColumnSchema* schema) {
  std::vector<QVExporterColumn*> out;
  // Collecting the pointers first lets callers use other schema methods inside their loops without
  // losing their place. The cursor is shared, so calling this from within a nextExportedColumn
  // loop would restart that loop.
  schema->resetCursor();
  while (QVExporterColumn* c = schema->nextExportedColumn()) out.push_back(c);
  schema->resetCursor();
  return out;
}

}  // namespace

void setAgentLogSink(QVAgentLogSink sink) {
  agentLogSink.store(sink);
}

void insertAgentLog(const char* messageId, const char* text, const char* function) {
  TRC_ENTRY("insertAgentLog");
  std::string line(text ? text : "");
  if (line.size() > kAgentLogTextMax) line.resize(kAgentLogTextMax);
  TRC(TRC_STATE, "Agent log %s: %s", messageId, line.c_str());
  // Loaded once, so the sink tested is the sink called even if another is installed meanwhile. The
  // line has been traced by then, with or without a sink.
  if (QVAgentLogSink sink = agentLogSink.load()) sink(messageId, line.c_str(), function);
}

// ---- name translation ------------------------------------------------------------------

int QVSQL::translateTables(ColumnSchema* schema, const char* wholeObject) {
  TRC_ENTRY("QVSQL::translateTables");
  const int32_t limit = limits_.maxTableNameLen;
  // Counting stops at INT16_MAX so that the cast cannot turn negative: a name of 40000 characters
  // counts as 32767.
  const int16_t length = wholeObject ? static_cast<int16_t>(strnlen(wholeObject, INT16_MAX))
                                     : schema->getOutputTableNameLength();
  // A limit of 0 means that the driver gave none, so the name stays. With a limit of 30, a name of
  // 30 characters is kept and one of 31 is translated. A whole object name skips this test.
  if (!wholeObject && (limit <= 0 || limit >= length)) return QVX_Success;
  // Zero-filled, so table[0] shows after the lookup whether a name was really delivered.
  char appl[ColumnSchema::kMaxAppl + 2] = {};
  char table[ColumnSchema::kMaxTable + 2] = {};
  short applLen = 0, tableLen = 0;
  const char* object = wholeObject ? wholeObject : schema->getObjectName();
  const short objectLength = wholeObject ? length : schema->getObjectNameLength();
  const char* name = schema->getTableName();
  if (!name || !*name) {
    // Success alone is not enough: an empty table name counts as not found, or it would become the
    // output name.
    if (schema->convertObjectToTable(object, objectLength, appl, &applLen, table, &tableLen) == QVX_Success &&
        table[0])
      name = table;
    else
      name = nullptr;
  }
  if (name && *name) {
    TRC(TRC_STATE,
        "Object name \"%s\", len=%d, exceeds max ODBC table length, using table name \"%s\" instead.",
        wholeObject ? wholeObject : schema->getOutputTableName(), length, name);
    schema->setOutputTableName(name);
    schema->setShortTableName();
    schema->setNamesTranslated();
    return QVX_Success;
  }
  // Nulls become empty strings because both values go through %s below.
  const char* applName = schema->getApplName() ? schema->getApplName() : "";
  if (!object) object = "";
  fail(QVX_NameTranslationError,
       qvFormat("Can't convert required object to table name. App=\"%s\" Object=\"%s\". Object name may be "
                "invalid, or attribute file not installed for warehouse agent.",
                applName, object),
       {.severity = QVX_SeverityError});
  TRC_ERR("Can't convert required object to table name. App=\"%s\" Object=\"%s\".", applName, object);
  insertAgentLog(
      "ZPA002",
      qvFormat("Can't convert required object to table name. App:\"%s\", Object:\"%s\" ", applName, object)
          .c_str(),
      "translateTables");
  return QVX_NameTranslationError;
}

// Stops at the first column without a usable short name; the columns before it keep the names they
// were given, so after a failure the schema is partly translated.
int QVSQL::translateColumns(ColumnSchema* schema) {
  TRC_ENTRY("QVSQL::translateColumns");
  const int32_t limit = limits_.maxColumnNameLen;
  for (QVExporterColumn* c : exportedColumns(schema)) {
    // Done for each exported column, before the length test, because scaled values need converting
    // however short the name is.
    if (c->getScale() > 0) schema->setConvertNumeric(c);
    // The starting point for names that fit. It also makes a repeated run begin from the property
    // name again and not from an earlier short name.
    c->setOutColumnName(c->getPropertyName());
    // A limit of 0 is a real limit here: every column is then renamed.
    if (c->getPropertyNameLength() <= limit) continue;
    // The catalogue is asked only when the column has no column name yet; a found name is stored
    // on the column, so the next run needs no lookup.
    if (c->getColumnName()[0] == '\0') {
      char column[ColumnSchema::kMaxAppl + 2] = {};
      short columnLen = 0;
      if (schema->convertPropertyToColumn(schema->getObjectName(), schema->getObjectNameLength(),
                                          c->getPropertyName(), c->getPropertyNameLength(), column,
                                          &columnLen) == QVX_Success &&
          column[0])
        c->setColumnName(column, static_cast<int>(std::strlen(column)));
    }
    // Tested again because the lookup above may have failed or delivered an empty name; either way
    // the column name is still empty.
    if (c->getColumnName()[0] == '\0') {
      const char* applName = schema->getApplName() ? schema->getApplName() : "";
      fail(QVX_NameTranslationError,
           qvFormat("Can't convert attribute to column name. App=\"%s\" Object=\"%s\" Attr=\"%s\". Attribute "
                    "name may be invalid, or attribute file not installed for warehouse agent.",
                    applName, schema->getObjectName(), c->getPropertyName()));
      TRC_ERR("Can't convert attribute to column name. Attr=\"%s\".", c->getPropertyName());
      insertAgentLog("ZPA003",
                     qvFormat("Can't convert attribute to column name. App:\"%s\", Attr:\"%s\" ", applName,
                              c->getPropertyName())
                         .c_str(),
                     "translateColumns");
      return QVX_NameTranslationError;
    }
    TRC(TRC_STATE,
        "Property name \"%s\", len=%d, exceeds max ODBC column length, using column name \"%s\" instead.",
        c->getPropertyName(), c->getPropertyNameLength(), c->getColumnName());
    c->setOutColumnName(c->getColumnName());
    c->setShortColumnName();
    schema->setNamesTranslated();
  }
  return QVX_Success;
}

// Changes the output length, which chooseDatabaseDatatype reads, so it has to run before any type
// is chosen.
int QVSQL::validateColumns(ColumnSchema* schema) {
  TRC_ENTRY("QVSQL::validateColumns");
  // With a LONG VARCHAR type the chooser has somewhere to put long data, so nothing needs cutting.
  if (getTypeName(kLongVarchar)) return QVX_Success;
  const int32_t maximum = limits_.maxCharLen;
  for (QVExporterColumn* c : exportedColumns(schema)) {
    // Clearing the lowest bit lets an odd type code share the treatment of the even code below it:
    // 461 is handled as 460.
    const auto code = static_cast<int16_t>(c->getDsDataType() & ~1);
    const bool character = code == DS_CHAR || code == DS_VARCHAR392 || code == DS_CHAR460 ||
                           code == DS_CHAR1002 || code == DS_UTF8 || code == DS_UTF8_1018;
    // An unknown maximum (0 or less) cuts nothing. With a maximum of 254, data of 300 gets the
    // output length 254 and data of 254 is left alone.
    if (!character || maximum <= 0 || c->getDataLen() <= maximum) continue;
    TRC(TRC_STATE, "Data for Column \"%s\" will be truncated from %d to %d", c->getOutColumnName(),
        c->getDataLen(), maximum);
    c->setOutLen(maximum);
  }
  return QVX_Success;
}

// ---- column types ----------------------------------------------------------------------

int QVSQL::chooseDatabaseDatatype(const QVExporterColumn* column, ColumnType* out) {
  TRC_ENTRY("QVSQL::chooseDatabaseDatatype");
  const int16_t ds = column->getDsDataType();
  const auto code = static_cast<int16_t>(ds & ~1);
  const int32_t size = column->getOutLen();
  const int scale = column->getScale();
  const char* property = column->getPropertyName();
  const Limits& l = limits_;
  auto name = [this](int slot) { return getTypeName(slot); };
  // Records the failure and yields its code, so that a case can leave with a single return.
  auto unsupported = [&](const std::string& message) {
    fail(QVX_UnsupportedDatatype, message);
    return QVX_UnsupportedDatatype;
  };
  // Writes a type with precision and scale, NUMERIC if the driver has it and otherwise DECIMAL;
  // false means that it has neither. Precision 10 and scale 2 give "NUMERIC (10,2)" when the
  // slot's name is NUMERIC.
  auto scaled = [&](int precision) -> bool {
    if (name(kNumeric)) {
      out->text = qvFormat("%s (%d,%d)", name(kNumeric), precision, scale);
    } else if (name(kDecimal)) {
      // For DS_LONG the caller passed the NUMERIC maximum, which does not apply to DECIMAL, so
      // that type's own maximum replaces it. A short column's precision is its length and stays.
      out->text =
          qvFormat("%s (%d,%d)", name(kDecimal), code == DS_LONG ? l.maxDecimalPrecision : precision, scale);
    } else {
      return false;
    }
    // Scaled values are bound as decimal text.
    out->cType = SQL_C_CHAR;
    // Repeats the test that chose the text above, so the SQL type and the type written into the
    // DDL agree.
    out->sqlType = name(kNumeric) ? SQL_NUMERIC : SQL_DECIMAL;
    return true;
  };
  switch (code) {
    case DS_LONG:
      // Without a scale a native integer is enough. With one, the value needs decimal places, and
      // the column gets the widest precision the driver reports.
      if (scale <= 0) {
        if (!name(kInteger))
          return unsupported(
              qvFormat("No ODBC driver long integer dtype. Can't process sql_long (scale=%d), "
                       "property (%s).",
                       scale, property));
        *out = {name(kInteger), SQL_C_SLONG, SQL_INTEGER};
      } else if (!scaled(l.maxNumericPrecision)) {
        return unsupported(
            qvFormat("No ODBC driver numeric or decimal dtype. Can't process sql_long "
                     "(scale=%d), property (%s).",
                     scale, property));
      }
      return QVX_Success;
    case DS_SMALLINT2:
    case DS_SHORT:
      // Works like DS_LONG, except that the precision of a scaled short is the column's output
      // length and not the driver's maximum.
      if (scale <= 0) {
        if (!name(kShort))
          return unsupported(
              qvFormat("No ODBC driver short dtype. Can't process sql short (scale=%d), "
                       "property (%s).",
                       scale, property));
        *out = {name(kShort), SQL_C_SSHORT, SQL_SMALLINT};
      } else if (!scaled(size)) {
        return unsupported(
            qvFormat("No ODBC driver numeric or decimal dtype. Can't process sql_short "
                     "(scale=%d), property (%s).",
                     scale, property));
      }
      return QVX_Success;
    case DS_FLOAT:
      if (!name(kFloat))
        return unsupported(
            qvFormat("No ODBC driver float dtype. Can't process sql_float, property (%s).", property));
      *out = {name(kFloat), SQL_C_FLOAT, SQL_FLOAT};
      return QVX_Success;
    case DS_DOUBLE:
      if (!name(kDouble))
        return unsupported(
            qvFormat("No ODBC driver double dtype. Can't process sql_double, property (%s).", property));
      *out = {name(kDouble), SQL_C_DOUBLE, SQL_DOUBLE};
      return QVX_Success;
    case DS_CHAR:
    case DS_VARCHAR392:
    case DS_CHAR460:
    case DS_CHAR1002:
      // The length picks the type. With a CHAR maximum of 254 and a VARCHAR maximum of 4000, 200
      // gives CHAR (200), 1000 gives VARCHAR (1000) and 5000 gives the long type, which is written
      // without a length. In each branch the SQL type code reported by the driver is used, and the
      // standard ODBC code stands in when it is 0.
      if (size > l.maxCharLen && size > l.maxVarcharLen && name(kLongVarchar)) {
        TRC(TRC_DETAIL, "Using TEXT datatype (%s) for column \"%s\"", name(kLongVarchar), property);
        *out = {name(kLongVarchar), SQL_C_CHAR,
                l.longVarcharType ? l.longVarcharType : int16_t{SQL_LONGVARCHAR}};
      } else if (size > l.maxCharLen && size <= l.maxVarcharLen && name(kVarchar)) {
        TRC(TRC_DETAIL, "Using VARCHAR datatype (%s) for column \"%s\"", name(kVarchar), property);
        *out = {qvFormat("%s (%d)", name(kVarchar), size), SQL_C_CHAR,
                l.varcharType ? l.varcharType : int16_t{SQL_VARCHAR}};
      } else if (name(kChar)) {
        *out = {qvFormat("%s (%d)", name(kChar), size), SQL_C_CHAR,
                l.charType ? l.charType : int16_t{SQL_CHAR}};
      } else {
        return unsupported(
            qvFormat("No ODBC driver char dtype. Can't process sql char (size=%u), property (%s).",
                     static_cast<unsigned>(size), property));
      }
      return QVX_Success;
    case DS_UTF8_1018:
    case DS_UTF8: {
      // Products that keep UTF-8 in their ordinary character types take the bytes as
      // they are; the others take the text as UCS-2 unless the type is a plain one.
      const bool bytes = dialect().utf8AsBytes;
      // The C type decides how the caller must supply the text: SQL_C_CHAR as bytes, SQL_C_WCHAR
      // as wide characters. Unless the dialect takes bytes, a slot named exactly VARCHAR is bound
      // as bytes and one named NVARCHAR as wide text.
      auto cTypeFor = [bytes](const char* typeName, const char* plain) -> int16_t {
        return bytes || sameName(typeName, plain) ? SQL_C_CHAR : SQL_C_WCHAR;
      };
      // The same three steps by length as for plain characters, but measured against the national
      // limits.
      if (size > l.maxNationalCharLen && size > l.maxNationalVarcharLen && name(kNationalLongVarchar)) {
        TRC(TRC_DETAIL, "Using NTEXT datatype (%s) for column \"%s\"", name(kNationalLongVarchar), property);
        // The SQL type below follows this choice: byte text is paired with the plain SQL type and
        // wide text with the national one, so both sides of the binding describe the same kind of
        // data.
        const int16_t c = cTypeFor(name(kNationalLongVarchar), "LONG VARCHAR");
        *out = {name(kNationalLongVarchar), c,
                c == SQL_C_CHAR
                    ? int16_t{SQL_LONGVARCHAR}
                    : (l.nationalLongVarcharType ? l.nationalLongVarcharType : int16_t{SQL_WLONGVARCHAR})};
      } else if (size > l.maxNationalCharLen && size <= l.maxNationalVarcharLen && name(kNationalVarchar)) {
        TRC(TRC_DETAIL, "Using NVARCHAR datatype (%s) for column \"%s\"", name(kNationalVarchar), property);
        const int16_t c = cTypeFor(name(kNationalVarchar), "VARCHAR");
        *out = {qvFormat("%s (%d)", name(kNationalVarchar), size), c,
                c == SQL_C_CHAR ? int16_t{SQL_VARCHAR}
                                : (l.nationalVarcharType ? l.nationalVarcharType : int16_t{SQL_WVARCHAR})};
      } else if (name(kNationalChar)) {
        const int16_t c = cTypeFor(name(kNationalChar), "CHAR");
        *out = {qvFormat("%s (%d)", name(kNationalChar), size), c,
                c == SQL_C_CHAR ? int16_t{SQL_CHAR}
                                : (l.nationalCharType ? l.nationalCharType : int16_t{SQL_WCHAR})};
      } else {
        return unsupported(
            qvFormat("No ODBC driver char dtype. Can't process sql char (size=%u), property (%s).",
                     static_cast<unsigned>(size), property));
      }
      return QVX_Success;
    }
    case DS_BITSTRING:
      // A single TINYINT column has to hold the whole value, so longer bit strings have no mapping
      // and fail with 86.
      if (column->getColLen() != 1)
        return unsupported(qvFormat("Only len=1 supported for sql_bitstring types, col %s (%s), len %d!",
                                    property, column->getColumnName(), size));
      if (!name(kTinyint)) return unsupported("sql_bitstring type is NULL");
      TRC(TRC_DETAIL, "Using TINYINT datatype for %s", property);
      *out = {name(kTinyint), SQL_C_UTINYINT, SQL_TINYINT};
      return QVX_Success;
    default:
      // The message carries both codes: the one with the lowest bit cleared, which was looked up,
      // and the one the column holds.
      return unsupported(
          qvFormat("Can't process request. Unhandled sqlDtype (%d), dsDType (%d), property (%s).", code, ds,
                   property));
  }
}

namespace {
// The SQL type a column's values are bound with; a decimal column's values are text.
void giveTypes(QVExporterColumn* column, const QVSQL::ColumnType& t) {
  column->setCDataType(t.cType);
  column->setSqlDType(t.sqlType);
}
}  // namespace

// Appends nothing and leaves the column's bind types alone when no type fits, so the caller may
// simply return the status.
int QVSQL::insertDatabaseDatatype(QVExporterColumn* column, std::string& out, QVWhColumn* cached) {
  TRC_ENTRY("QVSQL::insertDatabaseDatatype");
  ColumnType t;
  int status = chooseDatabaseDatatype(column, &t);
  if (status != QVX_Success) {
    // Keeps the cached column from being left without a type name; the builders here drop it
    // anyway when this call fails.
    if (cached) cached->setTypeName("UNKNOWN");
    return status;
  }
  out += t.text;
  giveTypes(column, t);
  if (cached) {
    cached->setTypeName(t.text.c_str());
    cached->setSqlType(t.sqlType);
    // The output length, after any cut by validateColumns, so the cache agrees with the length
    // written for a character type.
    cached->setLength(column->getOutLen());
  }
  return QVX_Success;
}

// Reports success even when no type is found; the column then keeps the bind types it had.
int QVSQL::updateDatabaseDatatype(QVExporterColumn* column) {
  TRC_ENTRY("QVSQL::updateDatabaseDatatype");
  ColumnType t;
  // The column exists: only how its values are bound matters, and a type the driver
  // lacks now was found when the column was made.
  if (chooseDatabaseDatatype(column, &t) == QVX_Success) giveTypes(column, t);
  return QVX_Success;
}

// Uses the output name, so translateColumns must have run. Here a driver limit of 0 means no limit
// and the field width counts, while translateColumns takes 0 as a real limit.
int QVSQL::insertColumn(QVExporterColumn* column, std::string& out) {
  const int status =
      appendIdentifier(out, column->getOutColumnName(),
                       nameLimit(limits_.maxColumnNameLen, kMaxPropertyNameField), quoteString);
  if (status != QVX_Success) refuseName("column", column->getOutColumnName());
  return status;
}

int QVSQL::appendTableName(ColumnSchema* schema, std::string& out) {
  const int status =
      appendIdentifier(out, schema->getOutputTableName(),
                       nameLimit(limits_.maxTableNameLen, kMaxTableNameField + 1), quoteString);
  if (status != QVX_Success) refuseName("table", schema->getOutputTableName());
  return status;
}

// The refused name may contain control characters, so it goes through printableName before it
// enters a message. One wording covers all reasons, because only the status arrives here and not
// which check failed.
void QVSQL::refuseName(const char* kind, const char* name) {
  fail(QVX_NameTranslationError,
       qvFormat("The %s name \"%s\" is refused: it is empty, too long, or holds a quote, a control character "
                "or blanks at either end",
                kind, printableName(name ? name : "").c_str()));
}

// ---- statement texts -------------------------------------------------------------------

int QVSQL::buildCreateTable(ColumnSchema* schema, std::string& text, QVWhColumn_List* columns) {
  TRC_ENTRY("QVSQL::buildCreateTable");
  std::string out = "CREATE TABLE ";
  int status = appendTableName(schema, out);
  if (status != QVX_Success) return status;
  out += "(";
  bool firstColumn = true;
  for (QVExporterColumn* c : exportedColumns(schema)) {
    if (!firstColumn) out += ", ";
    firstColumn = false;
    status = insertColumn(c, out);
    if (status != QVX_Success) return status;
    out += " ";
    // Built even when no list is given, because insertDatabaseDatatype fills it; without a list it
    // is destroyed at the end of the round.
    auto cached = std::make_unique<QVWhColumn>();
    cached->setName(c->getOutColumnName());
    status = insertDatabaseDatatype(c, out, cached.get());
    if (status != QVX_Success) return status;
    // The column is handed to the list as soon as it is complete. If a later column fails, the
    // earlier ones are already in the list, so a caller must not treat it as complete after a
    // failure.
    if (columns && !columns->insert(cached.release())) return QVX_NoMemory;
  }
  out += ")";
  TRC(TRC_STATE, "%s", out.c_str());
  // The caller's string is first touched here, so a failure further up leaves it as it was.
  text = std::move(out);
  return QVX_Success;
}

int QVSQL::buildGrantTable(ColumnSchema* schema, std::string& text) {
  TRC_ENTRY("QVSQL::buildGrantTable");
  std::string out = "GRANT SELECT ON ";
  int status = appendTableName(schema, out);
  if (status != QVX_Success) return status;
  // PUBLIC covers every user of the database; they may read the table, but this grants no right to
  // change it.
  out += " TO PUBLIC";
  TRC(TRC_STATE, "\"%s\"", out.c_str());
  text = std::move(out);
  return QVX_Success;
}

// Columns A and B with two rows give INSERT INTO T(A , B ) VALUES ( ?,?),( ?,?) with unquoted
// names. The markers count on from row to row: A of the second row is parameter 3, B is parameter
// 4.
int QVSQL::buildInsertAll(ColumnSchema* schema, std::string& text, int rows) {
  TRC_ENTRY("QVSQL::buildInsertAll");
  std::string out = "INSERT INTO ";
  int status = appendTableName(schema, out);
  if (status != QVX_Success) return status;
  out += "(";
  // The name list and the markers of each row both come from this one vector, so their number and
  // order match. Values must be bound in the same order.
  const std::vector<QVExporterColumn*> columns = exportedColumns(schema);
  for (size_t i = 0; i < columns.size(); ++i) {
    status = insertColumn(columns[i], out);
    if (status != QVX_Success) return status;
    out += i + 1 < columns.size() ? " , " : " ";
  }
  out += ") VALUES ";
  for (int row = 0; row < rows; ++row) {
    out += row ? ",( " : "( ";
    for (size_t i = 0; i < columns.size(); ++i) out += i ? ",?" : "?";
    out += ")";
  }
  out += " ";
  TRC(TRC_STATE, "\"%s\"", out.c_str());
  text = std::move(out);
  return QVX_Success;
}

int QVSQL::buildCreateIndex(ColumnSchema* schema, const char* const* names, int count, std::string& text) {
  TRC_ENTRY("QVSQL::buildCreateIndex");
  // The index is named after the schema's table name, or else the object name, and not after the
  // output table name that follows ON.
  std::string stem = schema->getTableName() ? schema->getTableName() : "";
  if (stem.empty() && schema->getObjectName()) stem = schema->getObjectName();
  if (stem.empty()) {
    TRC_ERR("Table name not found, can't create index!");
    return QVX_InternalError;
  }
  std::string out = "CREATE INDEX ";
  // The field allowance is 4 more than in appendTableName, which is the length of "_IDX". A driver
  // limit still counts for the whole name: with a limit of 30, a stem of 27 characters makes 31
  // and is refused.
  int status = appendIdentifier(out, stem + "_IDX",
                                nameLimit(limits_.maxTableNameLen, kMaxTableNameField + 5), quoteString);
  if (status != QVX_Success) return status;
  out += " ON ";
  status = appendTableName(schema, out);
  if (status != QVX_Success) return status;
  out += "(";
  int written = 0;
  for (int i = 0; i < count; ++i) {
    QVExporterColumn* c = std::strcmp(names[i], "WRITETIME") == 0 ? schema->findProperty(names[i])
                                                                  : schema->findColumn(names[i]);
    // An unknown or unexported column is not in the warehouse table, so it is left out and the
    // index covers the remaining names.
    if (!c || c->isNotExported()) {
      TRC(TRC_STATE, "Column name %s not found in table <%s> for build create index. Ignored.", names[i],
          schema->getOutputTableName());
      TRC(TRC_STATE, "May be missing product attribute file.");
      continue;
    }
    // Counts the names really written. The loop index would not do, since a skipped first name
    // would then leave a leading comma.
    if (written++) out += ", ";
    status = insertColumn(c, out);
    if (status != QVX_Success) return status;
  }
  // Leaves the cursor at the start, as exportedColumns does, so the next walk begins with the
  // first column.
  schema->resetCursor();
  out += ")";
  // An index needs at least one column; this reports the case to the caller instead of sending a
  // statement with empty brackets.
  if (written == 0) {
    TRC(TRC_STATE, "No valid column name(s) specified for index on table <%s>.",
        schema->getOutputTableName());
    return QVX_InvalidParameter;
  }
  TRC(TRC_STATE, "%s", out.c_str());
  text = std::move(out);
  return QVX_Success;
}

// Works in two stages. All definitions and cached columns are gathered in locals first, so a name
// or type that fails leaves texts and added untouched, and the cached columns made so far are
// freed with the vector.
int QVSQL::buildAlterTable(ColumnSchema* schema, const std::vector<QVExporterColumn*>& columns,
                           std::vector<std::string>& texts, std::vector<QVWhColumn*>& added) {
  TRC_ENTRY("QVSQL::buildAlterTable");
  std::string table;
  int status = appendTableName(schema, table);
  if (status != QVX_Success) return status;
  std::vector<std::string> definitions;
  std::vector<std::unique_ptr<QVWhColumn>> cached;
  for (QVExporterColumn* c : columns) {
    std::string definition;
    status = insertColumn(c, definition);
    if (status != QVX_Success) return status;
    // Each definition is a quoted name, a blank and a type text, such as B CHAR (8), without any
    // ALTER wording.
    definition += " ";
    auto column = std::make_unique<QVWhColumn>();
    column->setName(c->getOutColumnName());
    status = insertDatabaseDatatype(c, definition, column.get());
    if (status != QVX_Success) return status;
    definitions.push_back(std::move(definition));
    cached.push_back(std::move(column));
  }
  // The dialect is passed along with the definitions because it has a say in how the statements
  // are written; texts is replaced by the result.
  texts = alterAddStatements(dialect(), table, definitions);
  // Ownership passes to the caller, who must store or delete these objects. They are appended, so
  // entries already in added stay.
  for (auto& c : cached) added.push_back(c.release());
  return QVX_Success;
}
