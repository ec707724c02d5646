// QVODBC: loading the warehouse catalogue cache (tables of the warehouse schema and their
// columns) and the two table-name filters.
#include <climits>
#include <cstring>

#include "platform/xsv/xsv.h"
#include "warehouse/qvodbc.h"
#include "warehouse/scopedstatement.h"

// Fills the caller's list with the tables of one schema and gives each table its columns, using
// ODBC catalogue calls. setWhDatabaseCache runs the two stages in order: createWhTableList reads
// the table names, then createWhColumnList runs for each table that was kept. Names matched by
// either filter are dropped in the first stage, so their columns are not requested. Each stage
// works on its own statement and reports 0 for success.
TRC_UNIT("qvodbccache", "1.1");

// Returns 0 when the name does match, so callers test for == 0. "SALES_H" ends in '_' plus one of
// the listed letters and gives 0; "SALES_h", "H" and a null name do not match.
int QVODBC::aggregationTableFilter(const char* name) {
  size_t n = name ? std::strlen(name) : 0;
  if (n >= 2 && name[n - 2] == '_' && std::strchr("HDWMQY", name[n - 1])) return 0;
  return QVX_NotAggregationTable;
}

int QVODBC::oracleInternalTableFilter(const char* name) {
  return name && std::strncmp(name, "BIN$", 4) == 0 ? 0 : QVX_NotOracleInternalTable;
}

int QVODBC::setWhDatabaseCache(QVWhTable_List* tables, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::setWhDatabaseCache");
  TRC_IN();
  if (!tables) return QVX_NoTableList;
  int status = createWhTableList(tables, cnx);
  if (status == 0 && !tables->empty()) {
    tables->forEach([&](const QVWhTable& table) {
      // Once the connection is gone no further table can be read.
      if (status == QVX_DatabaseCallFailed) return;
      status = createWhColumnList(const_cast<QVWhTable*>(&table), cnx);
    });
  }
  TRC_OUT(status);
  return status;
}

int QVODBC::createWhTableList(QVWhTable_List* tables, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createWhTableList");
  TRC_IN();
  if (!tables) return QVX_NoTableList;
  setSchemaName(nullptr, cnx);
  // A copy of the schema name, so the pointer given to every new table stays valid throughout the
  // loop.
  const std::string schema = getSchemaName();
  ScopedStatement stmt(this, cnx);
  int status = SQL_Tables(nullptr, schema.c_str(), &stmt.handle, cnx);
  char name[257] = {};
  SQLLEN indicator = 0;
  // Column 3 of the ODBC table catalogue is the table name. The buffer takes 256 characters and
  // the terminator.
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 3, SQL_C_CHAR, name, sizeof name, &indicator);
  while (status == 0) {
    name[0] = '\0';
    status = SQL_Fetch(cnx, &stmt.handle);
    if (status == QVX_EndOfData) {
      status = 0;
      break;
    }
    if (status != 0) break;
    if (indicator == SQL_NULL_DATA || name[0] == '\0') continue;
    if (aggregationTableFilter(name) == 0 || oracleInternalTableFilter(name) == 0) continue;
    auto* table = QVNEW(QVWhTable, "QVWhTable", schema.c_str(), name);
    if (!table || !tables->insert(table)) {
      TRC_ERR("Unable to allocate memory");
      // A non-zero status also ends the loop; tables inserted before this point stay in the list.
      status = QVX_NoMemory;
    }
  }
  TRC_OUT(status);
  return status;
}

int QVODBC::createWhColumnList(QVWhTable* table, QVODBCCnx* cnx) {
  TRC_ENTRY("QVODBC::createWhColumnList");
  TRC_IN();
  if (!table) return QVX_InvalidParameter;
  ScopedStatement stmt(this, cnx);
  // A table without a schema passes a null owner, not an empty string; ODBC catalogue calls treat
  // the two differently.
  const char* owner = table->getSchema().empty() ? nullptr : table->getSchema().c_str();
  int status = SQL_Columns(table->getName().c_str(), owner, &stmt.handle, cnx);
  char columnName[257] = {}, typeName[257] = {};
  SQLSMALLINT dataType = 0;
  SQLINTEGER columnSize = 0;
  SQLLEN ind4 = 0, ind5 = 0, ind6 = 0, ind7 = 0;
  if (status == 0)
    status = SQL_BindCol(cnx, &stmt.handle, 4, SQL_C_CHAR, columnName, sizeof columnName, &ind4);
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 5, SQL_C_SSHORT, &dataType, 0, &ind5);
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 6, SQL_C_CHAR, typeName, sizeof typeName, &ind6);
  if (status == 0) status = SQL_BindCol(cnx, &stmt.handle, 7, SQL_C_SLONG, &columnSize, 0, &ind7);
  if (status != 0) {
    TRC_OUT(status);
    return status;
  }
  QVWhColumn_List* list = nullptr;
  for (;;) {
    status = SQL_Fetch(cnx, &stmt.handle);
    if (status == QVX_EndOfData) {
      status = 0;
      break;
    }
    if (status != 0) break;
    if (ind4 == SQL_NULL_DATA) continue;
    // The list is created at the first usable row and attached to the table before it is filled. A
    // table that yields no rows gets no list here, and columns read before a later failure stay
    // with the table.
    if (!list) {
      list = QVNEW(QVWhColumn_List, "QVWhColumn_List");
      if (!list) {
        status = QVX_NoMemory;
        break;
      }
      table->setWhColumnList(list);
    }
    // A size the driver does not know (NULL or SQL_NO_TOTAL) means "no limit": the
    // exporter must not cut values to it.
    int32_t length = (ind7 == SQL_NULL_DATA || columnSize < 0) ? INT32_MAX : columnSize;
    // For a NULL value the driver leaves the bound buffer untouched, so it can still hold the
    // previous row's value. That is why the indicators, not the buffers, decide between the value
    // and its substitute.
    auto* column = QVNEW(QVWhColumn, "QVWhColumn", columnName, ind6 == SQL_NULL_DATA ? "UNKNOWN" : typeName,
                         ind5 == SQL_NULL_DATA ? 0 : dataType, length);
    if (!column || !list->insert(column)) {
      status = QVX_NoMemory;
      break;
    }
  }
  TRC_OUT(status);
  return status;
}
