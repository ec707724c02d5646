// DBMS detection and the dialect record.
//
// detectDbms tests the product name for Oracle, Microsoft SQL Server and DB2 first (a DB2
// name may contain other words), then for PostgreSQL and SQLite. The result selects one
// immutable DialectTraits record per connection; the code consults it only where the
// products differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DbmsKind { Other, MSSQL, Oracle, DB2, PostgreSQL, SQLite };

// DBMS flag word bits.
constexpr uint32_t kDbmsMSSQL = 0x80000000u;        // bit 31
constexpr uint32_t kDbmsOracle = 0x40000000u;       // bit 30
constexpr uint32_t kDbmsDB2 = 0x20000000u;          // bit 29
constexpr uint32_t kDbmsOracle2 = 0x08000000u;      // bit 27, set with bit 30
constexpr uint32_t kDbmsUpperSchema = 0x04000000u;  // bit 26: upper-case the default schema
constexpr uint32_t kDbmsPostgreSQL = 0x02000000u;   // bit 25
constexpr uint32_t kDbmsSQLite = 0x01000000u;       // bit 24

struct DbmsDetection {
  uint32_t flags = 0;
  DbmsKind kind = DbmsKind::Other;
};

// Flags and kind for the product name reported by SQL_DBMS_NAME (null: unknown).
DbmsDetection detectDbms(const char* dbmsName);
const char* dbmsKindName(DbmsKind kind);

// How ALTER TABLE adds several columns.
enum class AlterForm {
  AddEach,          // ALTER TABLE t ADD a T ADD b T        (Oracle, DB2)
  CommaList,        // ALTER TABLE t ADD a T, b T           (SQL Server and unknown products)
  CommaAddEach,     // ALTER TABLE t ADD a T, ADD b T       (PostgreSQL)
  OnePerStatement,  // ALTER TABLE t ADD a T; ALTER TABLE t ADD b T   (SQLite)
};

// What the failed statement creates, from its text: some products report an existing
// table and an existing index with the same diagnostic.
enum class StatementObject { Other, Table, Index };
StatementObject statementObjectOf(const char* statementText);
// What a CREATE statement creates and the name it gives (without quotes; `quoted` when
// the name was written in double quotes, so the product keeps its case).
struct StatementTarget {
  StatementObject object = StatementObject::Other;
  std::string name;
  bool quoted = false;
};
StatementTarget statementTargetOf(const char* statementText);

// Status for a failed statement's diagnostic: 203 table, 204 column, 205 row, 206 index
// exists, or 20 when the diagnostic is no "already exists" condition.
typedef int (*ExistsClassifier)(int native, const char* sqlState, const char* message,
                                StatementObject object);

// Whether a failed statement's diagnostic says that a table or column the statement
// names does not exist: the catalogue cache still lists what another program dropped.
typedef bool (*MissingClassifier)(int native, const char* sqlState, const char* message);

struct DialectTraits {
  DbmsKind kind = DbmsKind::Other;
  AlterForm alterForm = AlterForm::CommaList;
  ExistsClassifier classifyExists = nullptr;
  MissingClassifier namesMissingObject = nullptr;
  // CREATE TABLE inside a transaction becomes part of it (it neither commits the rows
  // before it nor survives a rollback).
  bool transactionalDdl = false;
  bool hasGrants = false;             // GRANT ... TO PUBLIC is valid
  bool foldsUnquotedToLower = false;  // unquoted names are stored in lower case
  bool schemaFromServer = false;      // the catalogue schema is the session's current_schema()
  bool noSchema = false;              // the product has no schemas: catalogue calls pass no owner
  bool utf8AsBytes = false;           // UTF-8 text is bound as SQL_C_CHAR bytes
  bool checkServerEncoding = false;   // the server's and the session's encodings must be UTF8
  bool stripTrailingNul = false;      // character values are cut at their first NUL
  bool characterTypeWide = false;     // SQL_VARCHAR/SQL_WCHAR/SQL_WVARCHAR count as character types
  // A query with two parameters (schema, table) giving 1 when PUBLIC may select from the
  // table, else 0; null where the product is not asked.
  const char* publicSelectQuery = nullptr;
  // A failed statement inside a transaction is undone as a whole and the transaction goes
  // on (PostgreSQL's driver with statement-level rollback), so rows may go out several to
  // one INSERT and be sent again one at a time when it fails.
  bool paramArrays = false;
  // The most parameter markers one statement may have (as far as the driver can send them).
  int maxParameters = 0;
  // Rows an INSERT takes where `paramArrays` (unless the setting ODBC_BATCH_ROWS says).
  int batchRows = 100;
  // A query with one parameter (a relation name of the current schema) giving 1 when the
  // relation is a table, else 0: where an existing table and an existing index share one
  // diagnostic, it tells them apart. Null where the diagnostic says which it is.
  const char* relationIsTableQuery = nullptr;
  // How a connection runs a query read-only: a statement before it and one after (null:
  // none, the product offers no read-only session). With `readOnlyInTransaction` the first
  // runs inside a transaction (autocommit off) that a rollback ends after the query.
  const char* readOnlyBegin = nullptr;
  const char* readOnlyEnd = nullptr;
  bool readOnlyInTransaction = false;
  // A statement every new connection runs before its first use (null: none). Only speed
  // depends on it.
  const char* sessionSetup = nullptr;
  // Text put before each INSERT of rows (null: none). Only speed depends on it.
  const char* insertPrefix = nullptr;
};

const DialectTraits& dialectFor(DbmsKind kind);

// Whether a cached column of this SQL type holds character data whose length limits the
// values written to it: SQL_CHAR everywhere; on products whose catalogue reports other
// character codes for CHAR(n) (SQLite reports SQL_VARCHAR) also SQL_VARCHAR, SQL_WCHAR
// and SQL_WVARCHAR.
bool isCharacterType(const DialectTraits& dialect, int sqlType);

// The cache key of a name written without quotes in DDL (the product's case folding).
std::string foldUnquotedName(const DialectTraits& dialect, const char* name);

// The ALTER TABLE texts that add `columnDefinitions` (each "<quoted name> <type>") to
// `quotedTable`; one text, or one per column for OnePerStatement. Empty input: none.
std::vector<std::string> alterAddStatements(const DialectTraits& dialect, const std::string& quotedTable,
                                            const std::vector<std::string>& columnDefinitions);

// The schema used for the catalogue and the cache: `input` when it is non-empty; else the
// server's current schema where the dialect takes it from the server, nothing for SQLite,
// or the user id, upper-cased when the flags ask for it.
std::string schemaNameFor(const DialectTraits& dialect, uint32_t flags, const char* input, const char* userId,
                          const char* currentSchema);

// Whether a failed INSERT's diagnostic concerns that row's values only (a data exception,
// class 22, or an integrity constraint, class 23; SQLite's CHECK, NOT NULL, UNIQUE and
// FOREIGN KEY constraints, TOOBIG and MISMATCH results): the row can be dropped and the
// sample go on. Anything else (a trigger's own refusal, an unknown column, a lost or busy
// connection, a serialization failure, a transaction already aborted) concerns the whole
// sample.
bool isRowSpecificFailure(const DialectTraits& dialect, int native, const char* sqlState,
                          const char* message);

// Whether the diagnostic names a table or column the database does not have (see
// MissingClassifier).
bool isMissingObject(const DialectTraits& dialect, int native, const char* sqlState, const char* message);

// The classifiers themselves (exposed for the tests of each product's table).
int classifyExistsMSSQL(int native, const char* sqlState, const char* message, StatementObject object);
int classifyExistsOracle(int native, const char* sqlState, const char* message, StatementObject object);
int classifyExistsDB2(int native, const char* sqlState, const char* message, StatementObject object);
int classifyExistsPostgreSQL(int native, const char* sqlState, const char* message, StatementObject object);
int classifyExistsSQLite(int native, const char* sqlState, const char* message, StatementObject object);
int classifyExistsOther(int native, const char* sqlState, const char* message, StatementObject object);
bool missingObjectMSSQL(int native, const char* sqlState, const char* message);
bool missingObjectOracle(int native, const char* sqlState, const char* message);
bool missingObjectDB2(int native, const char* sqlState, const char* message);
bool missingObjectPostgreSQL(int native, const char* sqlState, const char* message);
bool missingObjectSQLite(int native, const char* sqlState, const char* message);
bool missingObjectOther(int native, const char* sqlState, const char* message);

// Oracle ODBC driver version check: true when the text parses as five dot-separated
// numbers below 8.0.5.
bool isInvalidOracleDriverVersion(const char* version);
