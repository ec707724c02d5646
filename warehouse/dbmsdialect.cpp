// DBMS detection and the dialect record of each product.
#include "warehouse/dbmsdialect.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <sql.h>
#include <sqlext.h>

#include "core/qvstatus.h"

namespace {

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool sameState(const char* sqlState, const char* expected) {
  return sqlState && std::strncmp(sqlState, expected, 5) == 0;
}

bool contains(const char* text, const char* part) {
  return text && std::strstr(text, part);
}

// Skips the blanks at the start of a statement text (or after a keyword).
const char* firstWord(const char* text) {
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

bool keyword(const char*& cursor, const char* word) {
  size_t n = std::strlen(word);
  if (strncasecmp(cursor, word, n) != 0) return false;
  char next = cursor[n];
  if (next && !std::isspace(static_cast<unsigned char>(next))) return false;
  cursor = firstWord(cursor + n);
  return true;
}

}  // namespace

DbmsDetection detectDbms(const char* name) {
  DbmsDetection d;
  if (!name) return d;
  if (startsWith(name, "Oracle")) {
    d.flags = kDbmsOracle | kDbmsOracle2 | kDbmsUpperSchema;
    d.kind = DbmsKind::Oracle;
  } else if (startsWith(name, "Microsoft SQL Server")) {
    d.flags = kDbmsMSSQL;
    d.kind = DbmsKind::MSSQL;
  } else if (std::strstr(name, "DB2")) {
    d.flags = kDbmsDB2 | kDbmsUpperSchema;
    d.kind = DbmsKind::DB2;
  } else if (startsWith(name, "PostgreSQL")) {
    d.flags = kDbmsPostgreSQL;
    d.kind = DbmsKind::PostgreSQL;
  } else if (startsWith(name, "SQLite")) {
    d.flags = kDbmsSQLite;
    d.kind = DbmsKind::SQLite;
  }
  return d;
}

const char* dbmsKindName(DbmsKind kind) {
  switch (kind) {
    case DbmsKind::MSSQL:
      return "Microsoft SQL Server";
    case DbmsKind::Oracle:
      return "Oracle";
    case DbmsKind::DB2:
      return "DB2";
    case DbmsKind::PostgreSQL:
      return "PostgreSQL";
    case DbmsKind::SQLite:
      return "SQLite";
    case DbmsKind::Other:
      break;
  }
  return "other";
}

StatementObject statementObjectOf(const char* text) {
  return statementTargetOf(text).object;
}

StatementTarget statementTargetOf(const char* text) {
  StatementTarget target;
  if (!text) return target;
  const char* c = firstWord(text);
  if (!keyword(c, "CREATE")) return target;
  if (keyword(c, "TABLE")) {
    target.object = StatementObject::Table;
  } else {
    keyword(c, "UNIQUE");
    if (!keyword(c, "INDEX")) return target;
    target.object = StatementObject::Index;
  }
  if (*c == '"') {
    target.quoted = true;
    for (++c; *c; ++c) {
      if (*c == '"' && c[1] != '"') break;
      if (*c == '"') ++c;  // a doubled quote stands for one
      target.name += *c;
    }
    return target;
  }
  while (*c && (std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '$' || *c == '#'))
    target.name += *c++;
  return target;
}

int classifyExistsMSSQL(int native, const char* sqlState, const char*, StatementObject) {
  if (native == 2714) return QVX_TableExists;
  if (native == 2705) return QVX_ColumnExists;
  if (native == 2601 && sameState(sqlState, "23000")) return QVX_RowExists;
  if (native == 1913 && sameState(sqlState, "42S11")) return QVX_IndexExists;
  return QVX_ODBCError;
}

int classifyExistsOracle(int native, const char* sqlState, const char*, StatementObject) {
  if (native == 955) return QVX_TableExists;
  if (native == 1430) return QVX_ColumnExists;
  if (native == 1 && sameState(sqlState, "23000")) return QVX_RowExists;
  if (native == 1 && sameState(sqlState, "23000")) return QVX_IndexExists;
  return QVX_ODBCError;
}

int classifyExistsDB2(int native, const char* sqlState, const char*, StatementObject) {
  if (native == -601) return QVX_TableExists;
  if (native == -612) return QVX_ColumnExists;
  if (native == -803 && sameState(sqlState, "23505")) return QVX_RowExists;
  if (native == 955 && sameState(sqlState, "HY000")) return QVX_IndexExists;
  return QVX_ODBCError;
}

// PostgreSQL reports the server's SQLSTATE; an existing table and an existing index are
// both "duplicate_table" (42P07), told apart by the statement that failed.
int classifyExistsPostgreSQL(int, const char* sqlState, const char*, StatementObject object) {
  if (sameState(sqlState, "42P07"))
    return object == StatementObject::Index ? QVX_IndexExists : QVX_TableExists;
  if (sameState(sqlState, "42701")) return QVX_ColumnExists;
  if (sameState(sqlState, "23505")) return QVX_RowExists;
  return QVX_ODBCError;
}

namespace {
// SQLite's message without the "[vendor]" prefixes its driver puts before it.
const char* sqliteMessage(const char* message) {
  if (!message) return "";
  while (*message == '[') {
    const char* close = std::strchr(message, ']');
    if (!close) break;
    message = close + 1;
  }
  return message;
}
}  // namespace

// SQLite's driver reports SQLSTATE HY000 with the SQLite result code as native code; the
// condition is in the message, which may carry "[vendor]" prefixes.
int classifyExistsSQLite(int native, const char*, const char* text, StatementObject) {
  if (!text) return QVX_ODBCError;
  const char* message = sqliteMessage(text);
  if (native == 1 && startsWith(message, "table ") && contains(message, " already exists"))
    return QVX_TableExists;
  if (native == 1 && startsWith(message, "index ") && contains(message, " already exists"))
    return QVX_IndexExists;
  if (native == 1 && startsWith(message, "duplicate column name")) return QVX_ColumnExists;
  if (native == 19 && startsWith(message, "UNIQUE constraint failed")) return QVX_RowExists;
  return QVX_ODBCError;
}

// Unknown products: the ODBC standard SQLSTATEs of the conditions. A generic integrity
// violation (23000) is not taken as a duplicate row: it also covers other constraints.
int classifyExistsOther(int, const char* sqlState, const char*, StatementObject) {
  if (sameState(sqlState, "42S01")) return QVX_TableExists;
  if (sameState(sqlState, "42S21")) return QVX_ColumnExists;
  if (sameState(sqlState, "42S11")) return QVX_IndexExists;
  return QVX_ODBCError;
}

bool missingObjectMSSQL(int native, const char* sqlState, const char*) {
  return native == 208 || native == 207 || sameState(sqlState, "42S02") || sameState(sqlState, "42S22");
}

bool missingObjectOracle(int native, const char*, const char*) {
  return native == 942 || native == 904;  // table or view does not exist; invalid identifier
}

bool missingObjectDB2(int native, const char* sqlState, const char*) {
  return native == -204 || native == -206 || sameState(sqlState, "42704") || sameState(sqlState, "42703");
}

// undefined_table, undefined_column
bool missingObjectPostgreSQL(int, const char* sqlState, const char*) {
  return sameState(sqlState, "42P01") || sameState(sqlState, "42703");
}

// SQLITE_ERROR with the condition in the message: at prepare "no such table: T" and
// "table T has no column named C", in a query "no such column: C".
bool missingObjectSQLite(int native, const char*, const char* text) {
  if (native != 1 || !text) return false;
  const char* message = sqliteMessage(text);
  return startsWith(message, "no such table: ") || startsWith(message, "no such column: ") ||
         (startsWith(message, "table ") && contains(message, " has no column named "));
}

bool missingObjectOther(int, const char* sqlState, const char*) {
  return sameState(sqlState, "42S02") || sameState(sqlState, "42S22");
}

// Any relation of the schema (a table, an index, a sequence, a view) makes CREATE TABLE
// fail with 42P07; only an ordinary or partitioned table is the table asked for.
constexpr const char* kPostgreSQLRelationIsTable =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace WHERE n.nspname = pg_catalog.current_schema() AND c.relname = ? "
    "AND c.relkind IN ('r', 'p')) THEN 1 ELSE 0 END";

// PostgreSQL knows the pseudo-role "public" in its privilege functions.
constexpr const char* kPostgreSQLPublicSelect =
    "SELECT CASE WHEN has_table_privilege('public', quote_ident(?) || '.' || quote_ident(?), 'SELECT') "
    "THEN 1 ELSE 0 END";

const DialectTraits& dialectFor(DbmsKind kind) {
  static const DialectTraits kMSSQL{
      .kind = DbmsKind::MSSQL,
      .alterForm = AlterForm::CommaList,
      .classifyExists = classifyExistsMSSQL,
      .namesMissingObject = missingObjectMSSQL,
      .transactionalDdl = true,
      .hasGrants = true,
  };
  static const DialectTraits kOracle{
      .kind = DbmsKind::Oracle,
      .alterForm = AlterForm::AddEach,
      .classifyExists = classifyExistsOracle,
      .namesMissingObject = missingObjectOracle,
      .hasGrants = true,
  };
  static const DialectTraits kDB2{
      .kind = DbmsKind::DB2,
      .alterForm = AlterForm::AddEach,
      .classifyExists = classifyExistsDB2,
      .namesMissingObject = missingObjectDB2,
      .transactionalDdl = true,
      .hasGrants = true,
  };
  static const DialectTraits kPostgreSQL{
      .kind = DbmsKind::PostgreSQL,
      .alterForm = AlterForm::CommaAddEach,
      .classifyExists = classifyExistsPostgreSQL,
      .namesMissingObject = missingObjectPostgreSQL,
      .transactionalDdl = true,
      .hasGrants = true,
      .foldsUnquotedToLower = true,
      .schemaFromServer = true,
      .utf8AsBytes = true,
      .checkServerEncoding = true,
      .stripTrailingNul = true,
      .characterTypeWide = true,
      .publicSelectQuery = kPostgreSQLPublicSelect,
      .paramArrays = true,
      // The server takes 65535 markers, but the client library drops the connection on a
      // parameter description longer than 30000 bytes (4 bytes a marker): 7498 at most.
      .maxParameters = 7498,
      // Each INSERT is a round trip to the server: 1000 rows a statement (as many as the
      // parameters allow) store a large sample in about two thirds of the time 100 take.
      .batchRows = 1000,
      .relationIsTableQuery = kPostgreSQLRelationIsTable,
      .readOnlyBegin = "SET TRANSACTION READ ONLY",
      .readOnlyInTransaction = true,
  };
  static const DialectTraits kSQLite{
      .kind = DbmsKind::SQLite,
      .alterForm = AlterForm::OnePerStatement,
      .classifyExists = classifyExistsSQLite,
      .namesMissingObject = missingObjectSQLite,
      .transactionalDdl = true,
      .hasGrants = false,
      .noSchema = true,
      .utf8AsBytes = true,
      .stripTrailingNul = true,
      .characterTypeWide = true,
      .paramArrays = true,
      .maxParameters = 32766,
      .readOnlyBegin = "PRAGMA query_only = 1",
      .readOnlyEnd = "PRAGMA query_only = 0",
      // A page cache of 8 MiB instead of 2: the index pages a large sample inserts into
      // stay in memory for the whole transaction instead of being written to the log and
      // read back (1.5 to 1.8 times the rows per second on a sample of 200000 rows).
      .sessionSetup = "PRAGMA cache_size = -8192",
      // The driver compiles an INSERT anew at every execution (half the time of a sample
      // went to parsing it again), but keeps a statement that begins with WITH compiled
      // from its prepare on, as it does a query. An unused common table expression changes
      // nothing else: the rows, their errors and the transaction are those of the INSERT.
      .insertPrefix = "WITH \"ZPA_KEEP\" AS (SELECT 1) ",
  };
  static const DialectTraits kOther{
      .kind = DbmsKind::Other,
      .alterForm = AlterForm::CommaList,
      .classifyExists = classifyExistsOther,
      .namesMissingObject = missingObjectOther,
      .hasGrants = true,
  };
  switch (kind) {
    case DbmsKind::MSSQL:
      return kMSSQL;
    case DbmsKind::Oracle:
      return kOracle;
    case DbmsKind::DB2:
      return kDB2;
    case DbmsKind::PostgreSQL:
      return kPostgreSQL;
    case DbmsKind::SQLite:
      return kSQLite;
    case DbmsKind::Other:
      break;
  }
  return kOther;
}

bool isRowSpecificFailure(const DialectTraits& dialect, int native, const char* sqlState,
                          const char* message) {
  if (dialect.kind == DbmsKind::SQLite) {
    // SQLITE_TOOBIG and SQLITE_MISMATCH concern the value. SQLITE_CONSTRAINT also stands
    // for a trigger's RAISE(ABORT, ...), whose text is the trigger's own: only the
    // constraints of the table's definition name a value. The extended codes, where the
    // driver reports them, say the same.
    if (native == 18 || native == 20) return true;
    switch (native) {
      case 275:   // SQLITE_CONSTRAINT_CHECK
      case 787:   // SQLITE_CONSTRAINT_FOREIGNKEY
      case 1299:  // SQLITE_CONSTRAINT_NOTNULL
      case 1555:  // SQLITE_CONSTRAINT_PRIMARYKEY
      case 2067:  // SQLITE_CONSTRAINT_UNIQUE
      case 3091:  // SQLITE_CONSTRAINT_DATATYPE
        return true;
      default:
        break;
    }
    if (native != 19) return false;
    const char* text = sqliteMessage(message);
    for (const char* constraint :
         {"CHECK constraint failed", "NOT NULL constraint failed", "UNIQUE constraint failed",
          "FOREIGN KEY constraint failed", "PRIMARY KEY must be unique", "cannot store "})
      if (startsWith(text, constraint)) return true;
    return false;
  }
  return sqlState && (std::strncmp(sqlState, "22", 2) == 0 || std::strncmp(sqlState, "23", 2) == 0);
}

bool isMissingObject(const DialectTraits& dialect, int native, const char* sqlState, const char* message) {
  return dialect.namesMissingObject && dialect.namesMissingObject(native, sqlState, message);
}

bool isCharacterType(const DialectTraits& dialect, int sqlType) {
  if (sqlType == SQL_CHAR) return true;
  return dialect.characterTypeWide &&
         (sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR || sqlType == SQL_WVARCHAR);
}

std::string foldUnquotedName(const DialectTraits& dialect, const char* name) {
  std::string key = name ? name : "";
  if (dialect.foldsUnquotedToLower)
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::vector<std::string> alterAddStatements(const DialectTraits& dialect, const std::string& quotedTable,
                                            const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  if (columns.empty()) return out;
  const std::string head = "ALTER TABLE " + quotedTable + " ADD ";
  if (dialect.alterForm == AlterForm::OnePerStatement) {
    for (const auto& c : columns) out.push_back(head + c);
    return out;
  }
  const char* separator = dialect.alterForm == AlterForm::AddEach        ? " ADD "
                          : dialect.alterForm == AlterForm::CommaAddEach ? ", ADD "
                                                                         : ", ";
  std::string text = head;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) text += separator;
    text += columns[i];
  }
  out.push_back(std::move(text));
  return out;
}

std::string schemaNameFor(const DialectTraits& dialect, uint32_t flags, const char* input, const char* userId,
                          const char* currentSchema) {
  if (input && *input) return input;
  if (dialect.noSchema) return std::string();
  if (dialect.schemaFromServer) return currentSchema ? currentSchema : "";
  std::string schema = userId ? userId : "";
  if (flags & kDbmsUpperSchema)
    for (char& c : schema) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return schema;
}

bool isInvalidOracleDriverVersion(const char* version) {
  if (!version) return false;
  int v[5];
  if (std::sscanf(version, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) return false;
  return v[0] < 8 || (v[0] == 8 && v[1] == 0 && v[2] < 5);
}
