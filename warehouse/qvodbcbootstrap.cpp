// QVODBC: the warehouse schema bootstrap run before the server accepts exports: the
// catalogue cache, the DB2 buffer pool and tablespaces, the UTF-8 check, the datatypes
// and the status tables WAREHOUSELOG and WAREHOUSEID.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/xsv/xsv.h"
#include "warehouse/qvodbc.h"
#include "warehouse/scopedstatement.h"

// Brings a pool slot from stored credentials to a usable warehouse schema. InitializeDatabase runs
// the sequence: it installs an empty table list, connects, loads the catalogue into the list and
// then creates what the list shows to be absent. Later steps rest on earlier ones: the product
// flags choose the branches, and the loaded list decides between creating a table and completing
// it. Tables created here are added to the list by cacheFixedTable, since the load ran before
// them. A status of 0 lets the next step run; QVX_DatabaseCallFailed means that the connection is
// already gone.
TRC_UNIT("qvodbcbootstrap", "1.1");

namespace {

// The three variants have the same columns and differ in the types of the row counters and of
// ERRORMSG: NUMBER (10) and VARCHAR2 for Oracle, INT and VARCHAR for DB2, INT and CHAR for the
// others. A column changed in one has to change in all three.
const char* const kLogTableOracle =
    "CREATE TABLE WAREHOUSELOG (ORIGINNODE CHAR(32), OBJECT CHAR(64), STARTQUEUE CHAR(16), "
    "ENDQUEUE CHAR(16), STARTEXPORT CHAR(16), EXPORTTIME CHAR(16), ROWSINSERTED NUMBER (10), "
    "ROWSRECEIVED NUMBER (10), ROWSSKIPPED NUMBER (10), STARTTIME CHAR(16), ENDTIME CHAR(16), "
    "ERRORMSG VARCHAR2(254) )";
const char* const kLogTableDB2 =
    "CREATE TABLE WAREHOUSELOG (ORIGINNODE CHAR(32), OBJECT CHAR(64), STARTQUEUE CHAR(16), "
    "ENDQUEUE CHAR(16), STARTEXPORT CHAR(16), EXPORTTIME CHAR(16),  ROWSINSERTED INT, "
    "ROWSRECEIVED INT, ROWSSKIPPED INT, STARTTIME CHAR(16), ENDTIME CHAR(16), ERRORMSG VARCHAR(254))";
const char* const kLogTableOther =
    "CREATE TABLE WAREHOUSELOG (ORIGINNODE CHAR(32), OBJECT CHAR(64), STARTQUEUE CHAR(16), "
    "ENDQUEUE CHAR(16), STARTEXPORT CHAR(16), EXPORTTIME CHAR(16), ROWSINSERTED INT, "
    "ROWSRECEIVED INT, ROWSSKIPPED INT, STARTTIME CHAR(16), ENDTIME CHAR(16), ERRORMSG CHAR(254) )";
// The grant must stay first, because checkStatusTables hands element 0 to grantIfMissing.
// createStatusLogTable gives the count 4 as a literal, and the index texts appear again in
// kLogIndexes, so an added index touches all three places.
const char* const kLogTableRest[] = {
    "GRANT SELECT ON WAREHOUSELOG TO PUBLIC",
    "CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)",
    "CREATE INDEX WHLOG_IDX2 ON WAREHOUSELOG(EXPORTTIME)",
    "CREATE INDEX WHLOG_IDX3 ON WAREHOUSELOG(OBJECT)",
};
// Element 0 creates the table, element 1 is the grant that checkStatusTables uses again, and
// createIDTable runs the two elements from 1 on.
const char* const kIdTable[] = {
    ("CREATE TABLE WAREHOUSEID (RECTYPE CHAR(3) NOT NULL,  TABLENAME CHAR(20) NOT NULL, "
     "OBJECTNAME CHAR(140), COLUMNNAME CHAR(20) NOT NULL, ATTRNAME CHAR(140))"),
    "GRANT SELECT ON WAREHOUSEID TO PUBLIC",
    "CREATE UNIQUE INDEX WHID_IDX ON WAREHOUSEID(RECTYPE, TABLENAME,COLUMNNAME)",
};

// Goes by the literal prefix: a grant in the lists has to begin with GRANT in upper case and one
// blank, or runStatementList would send it to a product without grants.
bool isGrant(const char* text) {
  return std::strncmp(text, "GRANT ", 6) == 0;
}

// Pairs the name to look for with the statement that creates it. The names are in upper case
// because createMissingIndexes compares them exactly with the upper-cased names from tableIndexes;
// a lower-case entry would count as missing at each start.
const char* const kLogIndexes[][2] = {
    {"WHLOG_IDX1", "CREATE INDEX WHLOG_IDX1 ON WAREHOUSELOG(ORIGINNODE)"},
    {"WHLOG_IDX2", "CREATE INDEX WHLOG_IDX2 ON WAREHOUSELOG(EXPORTTIME)"},
    {"WHLOG_IDX3", "CREATE INDEX WHLOG_IDX3 ON WAREHOUSELOG(OBJECT)"},
};
const char* const kIdIndexes[][2] = {
    {"WHID_IDX", "CREATE UNIQUE INDEX WHID_IDX ON WAREHOUSEID(RECTYPE, TABLENAME,COLUMNNAME)"},
};

std::string upper(std::string s) {
  // Without the cast a byte above 127 could reach toupper as a negative value, for which its
  // behaviour is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string QVODBC::cacheName(const QVODBCCnx* cnx, const char* name) const {
  // The catalogue lists a name as the product folded it, so a constant has to be folded the same
  // way before it is compared with the cache: WAREHOUSELOG is stored as warehouselog by
  // PostgreSQL, which folds unquoted names to lower case.
  return foldUnquotedName(dialectOf(cnx), name);
}

QVWhTable_List* QVODBC::getWhTableList() {
  return tableList_.get();
}
void QVODBC::setWhTableList(QVWhTable_List* tables) {
  // The driver owns the list. Installing another one, or null, deletes the old list, and pointers
  // obtained from getWhTableList before that must not be used any more.
  tableList_.reset(tables);
}

int QVODBC::InitializeDatabase(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::InitializeDatabase");
  TRC_IN();
  auto* list = QVNEW(QVWhTable_List, "QVWhTable_List");
  if (!list) return QVX_NoTableList;
  setWhTableList(list);
  int status = initInstance();
  // Read after initInstance, which fills in the credentials not given yet. If that failed, the
  // name stays empty in the trace of the failure below.
  const std::string dsn = status == 0 ? credentialsFor(cnx).dataSource : std::string();
  if (status == 0) status = connectDatasource(cnx);
  if (status == 0) TRC(TRC_STATE, "Connection with Datasource \"%s\" %s\n", dsn.c_str(), "successful");
  if (status == 0 && !getWhTableList()) status = QVX_NoTableList;
  // Has to come before the remaining steps: isOracle, isDB2 and the dialect are known only once
  // the database has been described.
  if (status == 0) status = getDatabaseInfo(cnx);
  if (status == 0) {
    if (setCacheLock() != 0) {
      TRC_ERR("Error setting a lock on the cache");
      status = QVX_NoMemory;
    } else {
      // The lock is released whatever the load returns, and a failed release replaces only a
      // status of 0, so the first error is the one reported.
      status = setWhDatabaseCache(getWhTableList(), cnx);
      if (releaseCacheLock() != 0) {
        TRC_ERR("Error releasing the lock on the cache");
        if (status == 0) status = QVX_NoMemory;
      }
    }
  }
  if (status == 0) status = createBP_TBSP8k(cnx);
  if (status == 0) {
    // Needs the loaded cache, in which the check looks for UTF8TEST to tell a first start from a
    // later one.
    status = checkUTF8Encoding(cnx);
    // A lost connection keeps its own status, because the cleanup at the end uses it to tell that
    // nothing is left to disconnect.
    if (status != 0 && status != QVX_DatabaseCallFailed) {
      TRC_ERR("Database server encoding is not UTF8.You need to create a UTF8 database.\n");
      status = QVX_NotUTF8Database;
    } else if (status == 0) {
      TRC(TRC_STATE, "Database is UTF8 encoded... continue");
    }
  }
  if (status == 0) status = getTypeInfo(cnx);
  if (status == 0) {
    status = checkStatusTables(cnx);
    if (status == 0 && TRC_ON(TRC_DETAIL)) {
      TRC(TRC_DETAIL, "Print the warehouse table list");
      getWhTableList()->print();
    }
  }
  if (status != 0) {
    // With QVX_DatabaseCallFailed the connection has ended already, so only the other failures
    // disconnect here. The table list is dropped in both cases, so a failed start leaves no
    // half-filled cache behind.
    if (status != QVX_DatabaseCallFailed) {
      TRC_ERR("Connection with Datasource \"%s\" %s\n", dsn.c_str(), "failed");
      int rc = disconnectDatasource(cnx);
      if (rc != 0 && rc != QVX_DatabaseCallFailed) TRC_ERR("disconnectDatasource failed");
    }
    setWhTableList(nullptr);
  }
  TRC_OUT(status);
  return status;
}

// ---- status tables ------------------------------------------------------------------------

int QVODBC::runStatementList(QVODBCCnx* cnx, const char* const* statements, int count, bool skipGrants,
                             int firstStatus) {
  TRC_ENTRY("QVODBC::runStatementList");
  // After the first statement met an existing table, the rest (indexes, grants) still
  // run: a start that stopped half-way must not leave them missing for ever.
  int status = firstStatus;
  for (int i = 0; i < count; ++i) {
    if (skipGrants && isGrant(statements[i])) continue;
    TRC(TRC_DETAIL, "Calling SQL_ExecDirect with: <%s>", statements[i]);
    int rc = executeDirect(statements[i], cnx);
    if (rc == 0 || rc == QVX_TableExists || rc == QVX_IndexExists) continue;
    return rc;
  }
  // When the list went through, the caller's own status comes back: after a CREATE TABLE that gave
  // QVX_TableExists the result is still QVX_TableExists, not 0. An error within the list has
  // returned above.
  return status;
}

int QVODBC::createStatusLogTable(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createStatusLogTable");
  const char* create = isOracle() ? kLogTableOracle : isDB2() ? kLogTableDB2 : kLogTableOther;
  TRC(TRC_DETAIL, "Calling SQL_ExecDirect with: <%s>", create);
  int status = executeDirect(create, cnx);
  // A table that exists although the cache did not list it is no failure. Its status travels on to
  // checkStatusTables, which then caches the table just as if it had been created now.
  if (status != 0 && status != QVX_TableExists) return status;
  return runStatementList(cnx, kLogTableRest, 4, !dialectOf(cnx).hasGrants, status);
}

int QVODBC::createIDTable(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createIDTable");
  TRC(TRC_DETAIL, "Calling SQL_ExecDirect with: <%s>", kIdTable[0]);
  int status = executeDirect(kIdTable[0], cnx);
  if (status != 0 && status != QVX_TableExists) return status;
  // Starts one element further on, since the CREATE TABLE has already run above.
  return runStatementList(cnx, kIdTable + 1, 2, !dialectOf(cnx).hasGrants, status);
}

// Builds the cache entry from constants instead of reading the new table back from the catalogue.
// The schema is the one from getSchemaName, so callers run setSchemaName first; both names go
// through cacheName, so that a later queryTable finds the entry.
int QVODBC::cacheFixedTable(QVODBCCnx* cnx, const char* name, const FixedColumn* columns, int count) {
  TRC_ENTRY("QVODBC::cacheFixedTable");
  QVWhTable_List* tables = getWhTableList();
  if (!tables) return QVX_NoTableList;
  const std::string key = cacheName(cnx, name);
  const std::string schema = getSchemaName();
  auto* table = QVNEW(QVWhTable, "QVWhTable", schema.c_str(), key.c_str());
  if (!table) return QVX_NoMemory;
  auto* list = QVNEW(QVWhColumn_List, "QVWhColumn_List");
  if (!list) {
    delete table;
    return QVX_NoMemory;
  }
  // Attached before it is filled, so that a failure in the loop has only the table to delete.
  table->setWhColumnList(list);
  for (int i = 0; i < count; ++i) {
    const std::string columnKey = cacheName(cnx, columns[i].name);
    auto* column = QVNEW(QVWhColumn, "QVWhColumn", columnKey.c_str(), columns[i].typeName, columns[i].sqlType,
                         columns[i].length);
    if (!column || !list->insert(column)) {
      delete table;
      return QVX_NoMemory;
    }
  }
  if (!tables->insert(table)) return QVX_NoMemory;
  if (TRC_ON(TRC_DETAIL)) list->print();
  return 0;
}

// A listed table is completed, an absent one is created and cached. If a start stopped after
// WHLOG_IDX1, the next one finds WAREHOUSELOG in the cache, gets WHLOG_IDX1 from tableIndexes,
// creates WHLOG_IDX2 and WHLOG_IDX3, and then asks whether the grant is there.
int QVODBC::checkStatusTables(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::checkStatusTables");
  TRC_IN();
  setSchemaName(nullptr, cnx);
  QVWhTable_List* tables = getWhTableList();
  if (!tables) return QVX_NoTableList;
  int status = 0;
  if (tables->queryTable(cacheName(cnx, "WAREHOUSELOG").c_str())) {
    status = createMissingIndexes(cnx, "WAREHOUSELOG", kLogIndexes, 3);
    if (status == 0) status = grantIfMissing(cnx, "WAREHOUSELOG", kLogTableRest[0]);
  } else {
    status = createStatusLogTable(cnx);
    if (status == 0 || status == QVX_TableExists) {
      const FixedColumn kColumns[] = {
          {"ORIGINNODE", "CHAR", 1, 32}, {"EXPORTTIME", "CHAR", 1, 16},
          {"OBJECT", "CHAR", 1, 64},     {"NUMBERROWS", isOracle() ? "NUMBER(10)" : "INT", 4, 10},
          {"STARTTIME", "CHAR", 1, 16},  {"ENDTIME", "CHAR", 1, 16},
      };
      status = cacheFixedTable(cnx, "WAREHOUSELOG", kColumns, 6);
    }
  }
  // Reached with 0 only when WAREHOUSELOG is complete: a QVX_TableExists from its creation has
  // been replaced by the result of cacheFixedTable.
  if (status == 0 && tables->queryTable(cacheName(cnx, "WAREHOUSEID").c_str())) {
    status = createMissingIndexes(cnx, "WAREHOUSEID", kIdIndexes, 1);
    if (status == 0) status = grantIfMissing(cnx, "WAREHOUSEID", kIdTable[1]);
  } else if (status == 0) {
    status = createIDTable(cnx);
    if (status == 0 || status == QVX_TableExists) {
      static const FixedColumn kColumns[] = {
          {"RECTYPE", "CHAR", 1, 3},     {"TABLENAME", "CHAR", 1, 20}, {"OBJECTNAME", "CHAR", 1, 140},
          {"COLUMNNAME", "CHAR", 1, 20}, {"ATTRNAME", "CHAR", 1, 140},
      };
      status = cacheFixedTable(cnx, "WAREHOUSEID", kColumns, 5);
    }
  }
  TRC_OUT(status);
  return status;
}

// Appends to `names` until the result ends; QVX_EndOfData is the normal way out and becomes 0.
// After an error the vector may hold part of the names, so the caller has to look at the status
// first.
int QVODBC::tableIndexes(QVODBCCnx* cnx, const QVWhTable& table, std::vector<std::string>& names) {
  TRC_ENTRY("QVODBC::tableIndexes");
  if (!cnx || !cnx->getConnectionHandle()) return QVX_DatabaseCallFailed;
  ScopedStatement stmt(this, cnx);
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, cnx->getConnectionHandle(), &stmt.handle);
  if (rc < 0) {
    stmt.handle = nullptr;
    return ODBCError(cnx, nullptr, __FILE__, __LINE__, "tableIndexes", "SQLAllocHandle");
  }
  const std::string& schema = table.getSchema();
  // An empty schema is passed as null, which means no restriction; an empty string would ask ODBC
  // for tables that have no schema. SQL_INDEX_ALL is needed because the WHLOG indexes are not
  // unique.
  rc = SQLStatistics(stmt.handle, nullptr, 0, schema.empty() ? nullptr : (SQLCHAR*)schema.c_str(),
                     schema.empty() ? 0 : SQL_NTS, (SQLCHAR*)table.getName().c_str(), SQL_NTS, SQL_INDEX_ALL,
                     SQL_QUICK);
  if (!SQL_SUCCEEDED(rc)) {
    SQLHSTMT h = stmt.handle;
    int status = ODBCError(cnx, h, __FILE__, __LINE__, "tableIndexes", "SQLStatistics");
    // Unless the status keeps the connection, the statement ended together with it. Clearing the
    // handle stops the ScopedStatement from freeing it again.
    if (!keepsConnection(status)) stmt.handle = nullptr;
    return status;
  }
  char name[257] = {};
  SQLLEN indicator = 0;
  // Column 6 of an SQLStatistics result is the index name. It is null in the row that carries the
  // statistics of the table itself, which is why the loop tests the indicator.
  int status = SQL_BindCol(cnx, &stmt.handle, 6, SQL_C_CHAR, name, sizeof name, &indicator);
  while (status == 0) {
    status = SQL_Fetch(cnx, &stmt.handle);
    if (status == QVX_EndOfData) return 0;
    if (status == 0 && indicator != SQL_NULL_DATA && name[0]) names.push_back(upper(name));
  }
  return status;
}

// Reads the present names once and runs only the statements whose name is not among them. The
// caller must have made sure that a table list exists.
int QVODBC::createMissingIndexes(QVODBCCnx* cnx, const char* tableName, const char* const (*statements)[2],
                                 int count) {
  TRC_ENTRY("QVODBC::createMissingIndexes");
  QVWhTable* table = getWhTableList()->queryTable(cacheName(cnx, tableName).c_str());
  std::vector<std::string> present;
  int status = table ? tableIndexes(cnx, *table, present) : 0;
  for (int i = 0; i < count && status == 0; ++i) {
    if (std::find(present.begin(), present.end(), statements[i][0]) != present.end()) continue;
    TRC(TRC_STATE, "Index %s of %s is missing: creating it", statements[i][0], tableName);
    status = executeDirect(statements[i][1], cnx);
    // An index that turns out to exist after all counts as done, so the loop goes on to the next
    // one.
    if (status == QVX_IndexExists || status == QVX_TableExists) status = 0;
  }
  return status;
}

int QVODBC::publicCanSelect(QVODBCCnx* cnx, const QVWhTable& table) {
  TRC_ENTRY("QVODBC::publicCanSelect");
  const char* query = dialectOf(cnx).publicSelectQuery;
  if (!query) return -1;
  // Schema and table go in as parameters, never as statement text.
  std::string schema = table.getSchema(), name = table.getName();
  // Parameters are bound by address and read at SQL_Execute, so the strings and indicators are
  // declared ahead of the statement and outlive it. SQL_NTS takes the length from the terminator,
  // hence the sizes of size() + 1 below: 13 for the 12 characters of WAREHOUSELOG.
  SQLLEN schemaInd = SQL_NTS, nameInd = SQL_NTS, resultInd = 0;
  SQLINTEGER result = 0;
  ScopedStatement stmt(this, cnx);
  int status = SQL_Prepare(query, &stmt.handle, cnx);
  if (status == 0)
    status = SQL_BindInputParameter(cnx, &stmt.handle, 1, kBindVarchar, schema.size() + 1, 0, schema.data(),
                                    static_cast<SQLLEN>(schema.size() + 1), &schemaInd);
  if (status == 0)
    status = SQL_BindInputParameter(cnx, &stmt.handle, 2, kBindVarchar, name.size() + 1, 0, name.data(),
                                    static_cast<SQLLEN>(name.size() + 1), &nameInd);
  if (status == 0) status = SQL_Execute(cnx, &stmt.handle);
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 1, SQL_C_SLONG, &result, 0, &resultInd);
  if (status == 0) status = SQL_Fetch(cnx, &stmt.handle);
  // A question that failed is kept apart from the answer no, because the caller grants only on a
  // definite 0.
  if (status != 0) return status == QVX_DatabaseCallFailed ? -2 : -1;
  return resultInd != SQL_NULL_DATA && result == 1 ? 1 : 0;
}

int QVODBC::grantIfMissing(QVODBCCnx* cnx, const char* tableName, const char* grant) {
  TRC_ENTRY("QVODBC::grantIfMissing");
  if (!dialectOf(cnx).hasGrants) return 0;
  QVWhTable* table = getWhTableList()->queryTable(cacheName(cnx, tableName).c_str());
  if (!table) return 0;
  int granted = publicCanSelect(cnx, *table);
  if (granted == -2) return QVX_DatabaseCallFailed;  // the query lost the connection
  // 1 needs nothing, and -1 leaves the table alone, since whether the grant is missing is then
  // unknown.
  if (granted != 0) return 0;
  TRC(TRC_STATE, "The grant on %s is missing: granting it", tableName);
  return executeDirect(grant, cnx);
}

// ---- UTF-8 check ----------------------------------------------------------------------------

int QVODBC::checkUTF8Encoding(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::checkUTF8Encoding");
  TRC_IN();
  QVWhTable_List* tables = getWhTableList();
  if (!tables) return QVX_NoTableList;
  const DialectTraits& d = dialectOf(cnx);
  // A product that reports its encoding is simply asked. Only Oracle and DB2 get past the next
  // test to the round trip, which writes known bytes, reads them back and compares them.
  if (d.checkServerEncoding) return checkServerEncoding(cnx);
  if (!isOracle() && !isDB2()) {
    TRC(TRC_DETAIL, "no UTF8 check for a MSSQL database");
    return 0;
  }
  setSchemaName(nullptr, cnx);
  static const char kNotUtf8[] =
      "Warehouse Database server encoding is not UTF8.You need to create a UTF8 database.\n";
  auto notUtf8 = [this]() { return fail(QVX_NotUTF8Database, kNotUtf8); };
  int status = 0;
  // The table stays after the start that created it, so a later start reads the stored verdict
  // from row 3 and does not repeat the round trip; 1 there means not UTF-8. The upper-case key
  // needs no cacheName, as Oracle and DB2 both fold unquoted names to upper case.
  if (tables->queryTable("UTF8TEST")) {
    ScopedStatement stmt(this, cnx);
    SQLINTEGER result = 0;
    SQLLEN indicator = 0;
    status = SQL_Prepare("SELECT RESULT FROM UTF8TEST WHERE ID=3", &stmt.handle, cnx);
    if (status == 0) status = SQL_Execute(cnx, &stmt.handle);
    if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 1, SQL_C_SLONG, &result, 0, &indicator);
    if (status == 0) status = SQL_Fetch(cnx, &stmt.handle);
    if (status == 0 && indicator != SQL_NULL_DATA && result == 1) status = notUtf8();
    TRC_OUT(status);
    return status;
  }
  status = executeDirect("CREATE TABLE UTF8TEST (ID INTEGER, UTF8 CHAR(10),RESULT INT)", cnx);
  if (status == 0 || status == QVX_TableExists) {
    static const FixedColumn kColumns[] = {
        {"ID", "INTEGER", 4, 4}, {"UTF8", "CHARACTER", 1, 10}, {"RESULT", "INTEGER", 4, 4}};
    status = cacheFixedTable(cnx, "UTF8TEST", kColumns, 3);
  }
  // Prepared and bound once but executed twice: the bound variables are read at each SQL_Execute,
  // so the two rows differ only by what is stored in id, value and valueLength in between.
  ScopedStatement insert(this, cnx);
  SQLSMALLINT id = 0;
  char value[10] = {};
  SQLLEN valueLength = 0;
  if (status == 0) status = SQL_Prepare("INSERT INTO UTF8TEST (ID,UTF8) VALUES (?,?)", &insert.handle, cnx);
  SQLLEN idIndicator = 0;
  if (status == 0)
    status = SQL_BindInputParameter(cnx, &insert.handle, 1, kBindShort, 0, 0, &id, 0, &idIndicator);
  if (status == 0)
    status =
        SQL_BindInputParameter(cnx, &insert.handle, 2, kBindChar, 10, 0, value, sizeof value, &valueLength);
  // Written as bytes, so that the encoding of the source file has no influence on what is sent.
  // The two samples take two and three bytes.
  static const unsigned char kGrave[] = {0xC3, 0xA8};
  static const unsigned char kHiragana[] = {0xE3, 0x81, 0x88};
  if (status == 0) {
    id = 1;
    std::memcpy(value, kGrave, sizeof kGrave);
    valueLength = sizeof kGrave;
    status = SQL_Execute(cnx, &insert.handle);
  }
  if (status == 0) {
    id = 2;
    std::memset(value, 0, sizeof value);
    std::memcpy(value, kHiragana, sizeof kHiragana);
    valueLength = sizeof kHiragana;
    status = SQL_Execute(cnx, &insert.handle);
  }
  // Row 3 holds the verdict rather than a sample. It begins as 1, the value that the branch for an
  // existing table reads as not UTF-8.
  if (status == 0) status = executeDirect("INSERT INTO UTF8TEST (ID,RESULT) VALUES (3,1)", cnx);
  ScopedStatement select(this, cnx);
  unsigned char fetched[100] = {};
  SQLLEN fetchedLength = 0;
  if (status == 0) status = SQL_Prepare("SELECT * FROM UTF8TEST", &select.handle, cnx);
  if (status == 0) status = SQL_Execute(cnx, &select.handle);
  // SELECT * returns the columns in the order of the CREATE TABLE, which makes UTF8 column 2.
  if (status == 0)
    status = SQL_BindCol(cnx, &select.handle, 2, SQL_C_DEFAULT, fetched, sizeof fetched, &fetchedLength);
  const unsigned char* expected[] = {kGrave, kHiragana};
  const size_t expectedLength[] = {sizeof kGrave, sizeof kHiragana};
  for (int row = 0; row < 2 && status == 0; ++row) {
    // Emptied before each fetch, so that bytes of the row before cannot be mistaken for the
    // current one.
    std::memset(fetched, 0, sizeof fetched);
    status = SQL_Fetch(cnx, &select.handle);
    if (status != 0) break;
    // Compares only as many bytes as were written. The column is CHAR(10), so the first sample
    // comes back as its two bytes followed by padding, which must not count as a difference.
    if (std::memcmp(fetched, expected[row], expectedLength[row]) == 0)
      status = executeDirect("UPDATE UTF8TEST SET RESULT=0 WHERE ID=3", cnx);
    else
      status = notUtf8();
  }
  TRC_OUT(status);
  return status;
}

// ---- DB2 buffer pool and tablespaces ---------------------------------------------------------

namespace {
// One object to provide: `query` yields a row when it exists, `create` makes it, and the other two
// are the texts traced for either outcome.
struct Db2Object {
  const char* query;
  const char* create;
  const char* created;
  const char* exists;
};
// The order matters twice. The exist functions address the entries by index 0 to 3, and the buffer
// pool has to come first because the three tablespaces name it in their BUFFERPOOL clause;
// ZEVBUF8k there is unquoted, so DB2 folds it to ZEVBUF8K.
const Db2Object kDb2Objects[] = {
    {"SELECT BPNAME FROM SYSIBM.SYSBUFFERPOOLS WHERE BPNAME='ZEVBUF8K'",
     "CREATE BUFFERPOOL ZEVBUF8K IMMEDIATE  SIZE 250 PAGESIZE 8 K", "The bufferpool ZEVBUF8K is created.",
     "The Bufferpool ZEVBUF8K exists already."},
    {"SELECT TBSPACE FROM SYSIBM.SYSTABLESPACES WHERE TBSPACE='ZEVREG8K'",
     "CREATE REGULAR TABLESPACE ZEVREG8K PAGESIZE 8 K     MANAGED BY SYSTEM     USING ('zevreg8k') "
     "BUFFERPOOL ZEVBUF8k",
     "The regular tablespace ZEVREG8K is created.", "The regular tablespace ZEVREG8K exists already."},
    {"SELECT TBSPACE FROM SYSIBM.SYSTABLESPACES WHERE TBSPACE='ZEVSYS8K'",
     "CREATE SYSTEM TEMPORARY TABLESPACE ZEVSYS8K PAGESIZE 8 K     MANAGED BY SYSTEM     USING ('zevsys8k') "
     "BUFFERPOOL ZEVBUF8k",
     "The system temporary tablespace ZEVSYS8K is created.",
     "The system temporary tablespace ZEVSYS8K exists already."},
    {"SELECT TBSPACE FROM SYSIBM.SYSTABLESPACES WHERE TBSPACE='ZEVUSER8K'",
     "CREATE USER TEMPORARY  TABLESPACE ZEVUSER8K PAGESIZE 8 K     MANAGED BY SYSTEM     USING ('zevuser8k') "
     "BUFFERPOOL ZEVBUF8k",
     "The user temporary tablespace ZEVUSER8K is created.",
     "The user temporary tablespace ZEVUSER8K exists already."},
};

}  // namespace

// 0 when the query finds a row; otherwise the failing or end-of-data status.
static int existsQuery(QVODBC* driver, QVODBCCnx* cnx, const char* query) {
  // The presence of a row is the whole answer, so no column is bound and a single fetch is enough.
  ScopedStatement stmt(driver, cnx);
  int status = driver->SQL_Prepare(query, &stmt.handle, cnx);
  if (status == 0) status = driver->SQL_Execute(cnx, &stmt.handle);
  if (status == 0) status = driver->SQL_Fetch(cnx, &stmt.handle);
  return status;
}

int QVODBC::existBP8k(QVODBCCnx* cnx) {
  return existsQuery(this, cnx, kDb2Objects[0].query);
}
int QVODBC::existZEVREG8k(QVODBCCnx* cnx) {
  return existsQuery(this, cnx, kDb2Objects[1].query);
}
int QVODBC::existZEVSYS8k(QVODBCCnx* cnx) {
  return existsQuery(this, cnx, kDb2Objects[2].query);
}
int QVODBC::existZEVUSER8k(QVODBCCnx* cnx) {
  return existsQuery(this, cnx, kDb2Objects[3].query);
}

int QVODBC::createBP_TBSP8k(QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createBP_TBSP8k");
  if (!isDB2()) return 0;
  // Runs parallel to kDb2Objects: function i must ask for entry i, because the CREATE statement
  // and the trace texts are taken by the same index.
  int (QVODBC::*exists[])(QVODBCCnx*) = {&QVODBC::existBP8k, &QVODBC::existZEVREG8k, &QVODBC::existZEVSYS8k,
                                         &QVODBC::existZEVUSER8k};
  int status = 0;
  for (int i = 0; i < 4 && status != QVX_DatabaseCallFailed; ++i) {
    int found = (this->*exists[i])(cnx);
    // Only a lost connection ends the loop here. Another status other than 0, such as the end of
    // data from a query without rows, is taken as absence and leads to the CREATE below.
    if (found == QVX_DatabaseCallFailed) return found;
    if (found == 0) {
      TRC(TRC_STATE, "%s", kDb2Objects[i].exists);
      continue;
    }
    // Declared inside the loop, so that each object gets a statement of its own, which goes out of
    // scope before the next object is looked up.
    ScopedStatement stmt(this, cnx);
    status = SQL_Prepare(kDb2Objects[i].create, &stmt.handle, cnx);
    if (status == 0) status = SQL_Execute(cnx, &stmt.handle);
    if (status == 0) TRC(TRC_STATE, "%s", kDb2Objects[i].created);
  }
  return status;
}
