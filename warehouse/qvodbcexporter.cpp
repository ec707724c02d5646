// QVODBCExporter: session, sample start (table created or extended under the cache lock),
// rows, and the transaction wrappers.
#include "warehouse/qvodbcexporter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/qvglobalparms.h"
#include "core/qvinstallsettings.h"
#include "engine/columnschema.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpatypes.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvwhcache.h"
#include "warehouse/textcut.h"

TRC_UNIT("qvodbcexporter", "1.1");

// One exported column as bound to the INSERT.
struct QVODBCExporter::BoundColumn {
  QVExporterColumn* column = nullptr;
  size_t valueOffset = 0;  // of the value in a row record
  int32_t maxBytes = 0;    // bytes the row transfer writes (character data)
  bool text = false;       // character data: the indicator gives its length
  bool decimal = false;    // decimal text ended by a NUL
  bool wide = false;       // UCS-2 text
  bool utf8 = false;       // UTF-8 text bound as bytes
};

namespace {

std::mutex& initializationMutex() {
  static std::mutex m;
  return m;
}

const char* routeText(const ZPA_VarChar* route) {
  return route && route->present() ? route->c_str() : nullptr;
}

// Length of a character value: cut at its first NUL where the product would keep the NUL.
size_t characterLength(const char* value, size_t bytes, bool stripNul) {
  return stripNul ? strnlen(value, bytes) : bytes;
}

// A UTF-8 value the agent cut inside a character at its field's width (and may have
// padded with blanks or NULs after the cut) loses that incomplete character, as the UCS-2
// translation drops it: the database would refuse the value, and the row with it. The
// padding moves up in its place. Returns the value's new length.
size_t dropCutCharacter(char* value, size_t length) {
  size_t end = length;
  while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\0')) --end;
  const size_t keep = utf8CompleteLength(std::string_view(value, end));
  if (keep == end) return length;
  std::memmove(value + keep, value + end, length - end);
  return length - (end - keep);
}

// The most bytes of a character value bound to the INSERT: its output length (the
// warehouse column's width), within what the row transfer writes.
int32_t boundBytes(const QVExporterColumn* c) {
  return std::max<int32_t>(0, std::min(std::min(c->getOutLen(), int32_t{c->getColLen()}), c->getDataLen()));
}

}  // namespace

namespace {
int readBatchRows() {
  TRC_ENTRY("readBatchRows");
  const std::string text = installationSetting("ODBC_BATCH_ROWS");
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 1 || value > 1000) {
    TRC_ERR("ODBC_BATCH_ROWS \"%s\" is not a number of rows from 1 to 1000: using the default", text.c_str());
    return 0;
  }
  return static_cast<int>(value);
}
}  // namespace

int odbcBatchRows() {
  // Every export creates an exporter: the setting is read once per process.
  static const int rows = readBatchRows();
  return rows;
}

QVODBCExporter::QVODBCExporter(QVExporterParameters* parameters) : QVDataExporter(QVDE_ODBC, parameters) {
  batchRows_ = odbcBatchRows();
}

QVODBCExporter::~QVODBCExporter() {
  endSession();
}

int QVODBCExporter::initInstance() {
  TRC_ENTRY("QVODBCExporter::initInstance");
  std::memset(message_, 0, sizeof message_);
  std::memset(exportTime_, 0, sizeof exportTime_);
  std::memset(firstRecordTime_, 0, sizeof firstRecordTime_);
  std::memset(lastRecordTime_, 0, sizeof lastRecordTime_);
  std::memset(lastGlobalTimestamp_, 0, sizeof lastGlobalTimestamp_);
  outputTableName_.clear();
  return QVDataExporter::initInstance();
}

int QVODBCExporter::specifyTarget(const char* dsn, const char* user, const char* password,
                                  const char* objectName, const char* applName, const char* tableName) {
  TRC_ENTRY("QVODBCExporter::specifyTarget");
  QVDataExporterCommon::specifyTarget(objectName, applName, tableName);
  credentials_.set(dsn, user, password);
  return QVX_Success;
}

int QVODBCExporter::extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* route3,
                                           ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* route6,
                                           ZPA_VarChar*, ZPA_VarChar*) {
  TRC_ENTRY("QVODBCExporter::extractRouteParameters");
  const char* dsn = routeText(route1);
  const char* user = routeText(route2);
  const char* password = routeText(route3);
  const char* tableName = routeText(route4);
  const char* objectName = routeText(route5);
  if (const char* options = routeText(route6); options && parms) {
    char* end = nullptr;
    errno = 0;
    unsigned long word = std::strtoul(options, &end, 10);
    if (errno == 0 && end != options && *end == '\0' && word <= 0xFFFFFFFFul) {
      parms->setOptions(static_cast<uint32_t>(word));
      TRC(TRC_STATE, "Options set to %.08X", static_cast<unsigned>(word));
    } else {
      TRC_ERR("The option word \"%s\" is not a decimal number: options unchanged", options);
    }
  }
  TRC(TRC_DETAIL, "Route: data source \"%s\", user \"%s\", table \"%s\", object \"%s\"", dsn ? dsn : "",
      user ? user : "", tableName ? tableName : "", objectName ? objectName : "");
  return specifyTarget(dsn, user, password, objectName, nullptr, tableName);
}

int QVODBCExporter::startSession() {
  TRC_ENTRY("QVODBCExporter::startSession");
  std::memset(exportTime_, 0, sizeof exportTime_);
  if (!TheODBCDriver || !TheCnxPool) {
    TRC_ERR("No database driver or connection pool");
    return fail(QVX_NoFreeConnection, "No database driver or connection pool");
  }
  cnx_ = TheCnxPool->getCnx();
  if (!cnx_) {
    TRC_ERR("No more connection in the pool");
    return fail(QVX_NoFreeConnection, "No more connection in the pool");
  }
  cnx_->setRequestedCredentials(credentials_.hasDataSource ? credentials_.dataSource.c_str() : nullptr,
                                credentials_.hasUserId ? credentials_.userId.c_str() : nullptr,
                                credentials_.hasPassword ? credentials_.password.c_str() : nullptr);
  int status = QVX_Success;
  {
    // Modes that skip the start-up's database test (POP3, QAL, the command line) learn
    // the warehouse at their first session; every session waits until that is done.
    std::lock_guard<std::mutex> once(initializationMutex());
    if (!TheODBCDriver->getWhTableList()) status = TheODBCDriver->InitializeDatabase(cnx_);
  }
  if (status == QVX_Success) {
    if (cnx_->sessionOpen()) TRC(TRC_STATE, "database already connected, we reuse the connection");
    status = TheODBCDriver->connectDatasource(cnx_);
  }
  if (status != QVX_Success) return status;
  TRC(TRC_STATE, "Connection with Datasource \"%s\" %s\n", cnx_->connectedIdentity().dataSource.c_str(),
      "successful");
  TheODBCDriver->setSchemaName(nullptr, cnx_);
  return QVX_Success;
}

int QVODBCExporter::endSession() {
  TRC_ENTRY("QVODBCExporter::endSession");
  if (!cnx_) return QVX_Success;
  freeStatementHandle();
  int status = QVDataExporter::endSession();
  if (status != QVX_Success) return status;
  if (TheCnxPool) TheCnxPool->releaseCnx(cnx_);
  TRC(TRC_STATE, "The connection %p from the Connection Pool has been released\n", static_cast<void*>(cnx_));
  cnx_ = nullptr;
  return QVX_Success;
}

int QVODBCExporter::executeDirect(const char* sqlText) {
  TRC_ENTRY("QVODBCExporter::executeDirect");
  if (!cnx_ || !TheODBCDriver) return QVX_Success;
  cnx_->setLastMessage({});
  const int status = TheODBCDriver->executeDirect(sqlText, cnx_);
  if (status == QVX_Success) return status;
  // The driver's diagnostic becomes this exporter's last error, which callers report.
  const std::string& text = cnx_->lastMessage();
  return fail(status, text.empty() ? std::string_view("The statement failed without a diagnostic") : text,
              {.apiName = "executeDirect"});
}

void QVODBCExporter::setMessage(const char* text) {
  std::string_view t = text ? text : "";
  size_t n = utf8PrefixLength(t, sizeof message_ - 1);
  std::memcpy(message_, t.data(), n);
  message_[n] = '\0';
}

// ---- sample start -------------------------------------------------------------------------

int QVODBCExporter::beginSample() {
  TRC_ENTRY("QVODBCExporter::beginSample");
  freeStatementHandle();
  staged_ = 0;
  if (!cnx_ || !cnx_->getConnectionHandle()) {
    TRC_ERR("The sample has no connection");
    return QVX_DatabaseCallFailed;
  }
  QVODBCBase* driver = TheODBCDriver;
  QVWhTable_List* tables = driver->getWhTableList();
  if (!tables) return fail(QVX_NoTableList, "No warehouse table list");
  const char* objectName = object.c_str() && *object.c_str() ? object.c_str() : colDef->getObjectName();
  if (sampleTimedOut(SVC1_GetTime(nullptr))) {
    rowsExported = 0;
    logWHLOG(" Sample data rejected for timeout reason at stage START SAMPLE", objectName);
    return QVX_SampleTimeout;
  }
  if (const QVGlobalParmsRef global = TheGlobalParms.get(); global && global->isJDBCMode())
    colDef->setNulTerminated();
  int status = QVDataExporter::beginSample();
  if (status != QVX_Success) return status;
  std::memset(firstRecordTime_, 0, sizeof firstRecordTime_);
  std::memset(lastRecordTime_, 0, sizeof lastRecordTime_);
  std::memset(message_, 0, sizeof message_);
  rowsSkipped = 0;
  rowsRefused_ = rowsSent_ = 0;
  rowsStored_ = false;
  tableRemade_ = false;

  colDef->setOutputTableName(objectName);
  // A longer object name than a table name of the schema may have is never cut (two
  // objects sharing their first characters would share one table): it takes a short
  // table name, as names beyond the product's own limit do, or is refused.
  const bool overlong = std::strlen(objectName) > static_cast<size_t>(ColumnSchema::kMaxObject);
  wholeObjectName_ = overlong ? objectName : "";
  status = driver->translateTables(colDef, overlong ? objectName : nullptr);
  if (status == QVX_NameTranslationError && overlong)
    fail(status, qvFormat("Object name \"%s\" is longer than the %d characters of a table name, and no short "
                          "table name is known for it",
                          objectName, ColumnSchema::kMaxObject));
  if (status == QVX_Success) status = driver->translateColumns(colDef);
  // Every name reaches the INSERT text: a name the database could misread is refused
  // here, before any statement runs.
  std::string insertText;
  if (status == QVX_Success) status = buildInsert(insertText, 1);
  if (status != QVX_Success) return status;
  outputTableName_ = colDef->getOutputTableName();

  // Where the product undoes a failed statement as a whole, rows go out several to an
  // INSERT (within the parameters one statement may have).
  const int columnCount = std::max<int>(colDef->getColumnCount(), 1);
  const DialectTraits& dialect = driver->dialectOf(cnx_);
  const int batch = batchRows_ > 0 ? batchRows_ : dialect.batchRows;
  arraySize_ = dialect.paramArrays ? std::min(batch, dialect.maxParameters / columnCount) : 1;
  if (arraySize_ < 2) arraySize_ = 1;
  one_ = Insert{};
  one_.rows = 1;
  one_.text = std::move(insertText);
  full_ = Insert{};
  full_.rows = arraySize_;
  pieces_.assign(static_cast<size_t>(std::bit_width(static_cast<unsigned>(arraySize_))), Insert{});
  // The INSERTs of several rows are prepared when rows first fill them.
  for (int attempt = 0;; ++attempt) {
    status = prepareTable();
    fatalAtPrepare_ = cnx_->fatalCount();
    if (status == QVX_Success) status = prepareInsert(one_, 1);
    if (status != QVX_ColumnNotCached || attempt > 0) break;
    // Another program dropped the table or a column the cache lists: the table is learnt
    // as it is (made again or extended) and the INSERT prepared again.
    discardInserts();
    forgetTable();
  }
  if (status == QVX_Success) status = buildInsertParmmarkers();
  if (status != QVX_Success) TRC_ERR("This statement failed: %s", one_.text.c_str());
  if (status == QVX_ColumnNotCached) forgetTable();
  return status;
}

int QVODBCExporter::prepareTable() {
  TRC_ENTRY("QVODBCExporter::prepareTable");
  QVODBCBase* driver = TheODBCDriver;
  driver->setCacheLock();
  int status = QVX_Success;
  QVWhTable* table = driver->getWhTableList()->queryTable(outputTableName_.c_str());
  if (table && table->getWhColumnList()) {
    updateExporterColumn(table);
    driver->validateColumns(colDef);
    status = validateTable(table);
  } else if (!table) {
    driver->validateColumns(colDef);
    status = createTable();
    if (status == QVX_Success) status = createIndex();
  }
  driver->releaseCacheLock();
  return status;
}

void QVODBCExporter::forgetTable() {
  TRC_ENTRY("QVODBCExporter::forgetTable");
  QVODBCBase* driver = TheODBCDriver;
  driver->setCacheLock();
  QVWhTable_List* tables = driver->getWhTableList();
  if (tables && tables->remove(tables->queryTable(outputTableName_.c_str())))
    TRC(TRC_STATE, "\"%s\" - Table taken out of the cache: the database does not have it as cached",
        outputTableName_.c_str());
  driver->releaseCacheLock();
}

int QVODBCExporter::remakeStatusTable(const char* name) {
  TRC_ENTRY("QVODBCExporter::remakeStatusTable");
  QVODBCBase* driver = TheODBCDriver;
  TRC(TRC_STATE, "%s is gone: making it again", name);
  driver->setCacheLock();
  QVWhTable_List* tables = driver->getWhTableList();
  int status = QVX_NoTableList;
  if (tables) {
    tables->remove(tables->queryTable(foldUnquotedName(driver->dialectOf(cnx_), name).c_str()));
    status = driver->checkStatusTables(cnx_);
  }
  driver->releaseCacheLock();
  return status;
}

bool QVODBCExporter::mayRemakeStatusTable(const char* name) {
  TRC_ENTRY("QVODBCExporter::mayRemakeStatusTable");
  if (!inTransaction_ || TheODBCDriver->dialectOf(cnx_).transactionalDdl) return true;
  // A CREATE TABLE would commit the sample's rows before its status rows: the sample
  // fails instead, and the table is made when autocommit is back on.
  TRC(TRC_STATE, "%s is gone: it is made again once the sample's transaction has ended", name);
  missingStatusTable_ = name;
  return false;
}

int QVODBCExporter::updateExporterColumn(QVWhTable* table) {
  TRC_ENTRY("QVODBCExporter::updateExporterColumn");
  QVWhColumn_List* columns = table->getWhColumnList();
  const DialectTraits& dialect = TheODBCDriver->dialectOf(cnx_);
  colDef->resetCursor();
  while (QVExporterColumn* c = colDef->nextExportedColumn()) {
    QVWhColumn* cached = columns ? columns->queryColumn(c->getOutColumnName()) : nullptr;
    if (!cached) {
      c->clearFlags(QVCOL_InWarehouse);
      TRC(TRC_STATE, "Column \"%s\" was not found", c->getOutColumnName());
      continue;
    }
    c->setFlags(QVCOL_InWarehouse);
    if (isCharacterType(dialect, cached->getSqlType()) && cached->getLength() < c->getOutLen()) {
      TRC(TRC_STATE, "Data for Column \"%s\" will be truncated from %d to %d", c->getOutColumnName(),
          c->getOutLen(), cached->getLength());
      c->setOutLen(cached->getLength());
    }
  }
  colDef->resetCursor();
  return QVX_Success;
}

int QVODBCExporter::validateTable(QVWhTable* table) {
  TRC_ENTRY("QVODBCExporter::validateTable");
  QVODBCBase* driver = TheODBCDriver;
  // A column another process added meanwhile makes the ALTER report an existing column;
  // then the table's columns are read again and only what is still missing is added.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<QVExporterColumn*> missing;
    colDef->resetCursor();
    while (QVExporterColumn* c = colDef->nextExportedColumn()) {
      if (c->isInWarehouse())
        driver->updateDatabaseDatatype(c);
      else
        missing.push_back(c);
    }
    colDef->resetCursor();
    if (missing.empty()) return QVX_Success;
    std::vector<std::string> texts;
    std::vector<QVWhColumn*> added;
    int status = driver->buildAlterTable(colDef, missing, texts, added);
    std::vector<std::unique_ptr<QVWhColumn>> owned(added.begin(), added.end());
    if (status != QVX_Success) return status;
    bool existed = false;
    for (const std::string& text : texts) {
      TRC(TRC_STATE, "\"%s\"", text.c_str());
      status = driver->executeDirect(text.c_str(), cnx_);
      if (status == QVX_ColumnExists) {
        TRC(TRC_STATE, "<%s> - Table Already Altered in Target Database", outputTableName_.c_str());
        existed = true;
      } else if (status != QVX_Success) {
        return status;  // the INSERT would name a column the table lacks
      }
    }
    if (!existed) {
      TRC(TRC_STATE, "<%s> - Table Successfully Altered in Target Database", outputTableName_.c_str());
      for (auto& c : owned)
        if (!table->getWhColumnList()->insert(c.release())) return QVX_NoMemory;
      for (QVExporterColumn* c : missing) c->setFlags(QVCOL_InWarehouse);
      if (TRC_ON(TRC_DETAIL)) driver->getWhTableList()->print();
      return QVX_Success;
    }
    status = driver->createWhColumnList(table, cnx_);
    if (status != QVX_Success) return status;
    updateExporterColumn(table);
  }
  return fail(QVX_ODBCError,
              qvFormat("The columns of table \"%s\" could not be added", outputTableName_.c_str()));
}

int QVODBCExporter::createTable() {
  TRC_ENTRY("QVODBCExporter::createTable");
  QVODBCBase* driver = TheODBCDriver;
  const std::string schema = driver->getSchemaName();
  auto table = std::make_unique<QVWhTable>(schema.c_str(), outputTableName_.c_str());
  auto columns = std::make_unique<QVWhColumn_List>();
  std::string text;
  int status = driver->buildCreateTable(colDef, text, columns.get());
  if (status != QVX_Success) return status;
  status = driver->executeDirect(text.c_str(), cnx_);
  if (status != QVX_Success && status != QVX_TableExists) return status;
  TRC(TRC_STATE, "\"%s\" - Table Successfully Created in Target Database", outputTableName_.c_str());
  QVWhTable* cached = table.get();
  cached->setWhColumnList(columns.release());
  if (!driver->getWhTableList()->insert(table.release())) return QVX_NoMemory;
  if (status == QVX_TableExists) {
    // Another process made the table: take its columns from the catalogue and add the
    // ones it lacks.
    status = driver->createWhColumnList(cached, cnx_);
    if (status == QVX_Success) {
      updateExporterColumn(cached);
      status = validateTable(cached);
    }
    if (status != QVX_Success) return status;
  } else {
    colDef->resetCursor();
    while (QVExporterColumn* c = colDef->nextExportedColumn()) c->setFlags(QVCOL_InWarehouse);
    colDef->resetCursor();
  }
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "Print the cache");
    cached->getWhColumnList()->print();
  }
  if (!driver->dialectOf(cnx_).hasGrants) return QVX_Success;
  status = driver->buildGrantTable(colDef, text);
  if (status == QVX_Success) status = driver->executeDirect(text.c_str(), cnx_);
  if (status == QVX_Success) TRC(TRC_STATE, "\"%s\" - Access GRANTed to PUBLIC", outputTableName_.c_str());
  return status;
}

int QVODBCExporter::createIndex() {
  TRC_ENTRY("QVODBCExporter::createIndex");
  static const char* const kIndexColumns[] = {"ORIGINNODE", "WRITETIME", "TMZDIFF"};
  std::string text;
  int status = TheODBCDriver->buildCreateIndex(colDef, kIndexColumns, 3, text);
  if (status == QVX_Success) status = TheODBCDriver->executeDirect(text.c_str(), cnx_);
  if (status == QVX_Success)
    TRC(TRC_STATE, "Index successfully created for table \"%s\"", outputTableName_.c_str());
  else
    TRC_ERR("Create Index for table \"%s\" failed. status = %d", outputTableName_.c_str(), status);
  // A missing index costs speed only; a lost connection ends the sample.
  return status == QVX_DatabaseCallFailed ? status : QVX_Success;
}

// ---- binding ------------------------------------------------------------------------------

int QVODBCExporter::buildInsertParmmarkers() {
  TRC_ENTRY("QVODBCExporter::buildInsertParmmarkers");
  const int nul = colDef->isNulTerminated() ? 1 : 0;
  size_t rowBytes = 0;
  std::vector<QVExporterColumn*> columns;
  colDef->resetCursor();
  while (QVExporterColumn* c = colDef->nextExportedColumn()) {
    columns.push_back(c);
    const int32_t place = format == 1             ? c->getDispLen() + 1
                          : c->isConvertNumeric() ? c->getDispLen()
                                                  : c->getColLen();
    rowBytes += static_cast<size_t>(std::max<int32_t>(place, 0) + nul);
  }
  colDef->resetCursor();
  for (QVExporterColumn* c : columns)
    if (c->getCDataType() == SQL_C_WCHAR) c->setFlags(QVCOL_UTF8);
  staging_.assign(rowBytes + 1, '\0');
  colDef->setOutputBound(false);
  int status = colDef->bindOutputColumns(staging_.data());
  if (status != QVX_Success) return status;

  indicatorOffset_ = (rowBytes + 7) & ~size_t{7};
  stride_ = indicatorOffset_ + columns.size() * sizeof(SQLLEN);
  batch_.assign(stride_ * static_cast<size_t>(arraySize_), '\0');
  bound_.clear();
  writetimeOffset_ = globalTimestampOffset_ = -1;
  for (QVExporterColumn* c : columns) {
    BoundColumn b;
    b.column = c;
    b.valueOffset = static_cast<size_t>(c->getOutData() - staging_.data());
    b.decimal = c->isConvertNumeric();
    b.wide = c->getCDataType() == SQL_C_WCHAR;
    b.text = !b.decimal && (c->getCDataType() == SQL_C_CHAR || b.wide);
    const auto code = static_cast<int16_t>(c->getDsDataType() & ~1);
    b.utf8 = b.text && !b.wide && (code == DS_UTF8 || code == DS_UTF8_1018);
    b.maxBytes = boundBytes(c);
    if (std::strcmp(c->getPropertyName(), "WRITETIME") == 0 && c->getColLen() >= 16)
      writetimeOffset_ = static_cast<int>(b.valueOffset);
    if (std::strcmp(c->getPropertyName(), "Global_Timestamp") == 0 && c->getColLen() >= 16)
      globalTimestampOffset_ = static_cast<int>(b.valueOffset);
    bound_.push_back(b);
  }
  status = bindInsert(one_, 0);
  if (TRC_ON(TRC_DETAIL)) colDef->PrintSelf(ColumnSchema::Detail::WithColumns);
  return status;
}

int QVODBCExporter::bindRow(SQLHSTMT* statement, int slot, int firstParameter) {
  TRC_ENTRY("QVODBCExporter::bindRow");
  QVODBCBase* driver = TheODBCDriver;
  const int nul = colDef->isNulTerminated() ? 1 : 0;
  char* record = batch_.data() + static_cast<size_t>(slot) * stride_;
  // The last parameter first: drivers grow their parameter table to the highest number
  // bound, once instead of parameter by parameter.
  for (size_t j = bound_.size(); j-- > 0;) {
    const BoundColumn& b = bound_[j];
    QVExporterColumn* c = b.column;
    char* value = record + b.valueOffset;
    auto* indicator = reinterpret_cast<SQLLEN*>(record + indicatorOffset_ + j * sizeof(SQLLEN));
    const int number = firstParameter + static_cast<int>(j);
    int status;
    if (b.decimal) {
      const int32_t precision = std::max(driver->limits().maxNumericPrecision, int32_t{c->getDispLen()});
      status = driver->SQL_BindParameter(cnx_, statement, number, SQL_C_CHAR, c->getSqlDType(),
                                         static_cast<SQLULEN>(precision), c->getScale(), value,
                                         c->getDispLen() + nul, indicator);
    } else {
      const int32_t size = b.text ? std::max(b.maxBytes, int32_t{1}) : 0;
      status = driver->SQL_BindParameter(cnx_, statement, number, c->getCDataType(), c->getSqlDType(),
                                         static_cast<SQLULEN>(size), 0, value, size, indicator);
    }
    if (status != QVX_Success) return status;
  }
  return QVX_Success;
}

int QVODBCExporter::setParmmarkerValues() {
  TRC_ENTRY("QVODBCExporter::setParmmarkerValues");
  const bool stripNul = TheODBCDriver->dialectOf(cnx_).stripTrailingNul;
  char* record = batch_.data() + static_cast<size_t>(staged_) * stride_;
  std::memcpy(record, staging_.data(),
              indicatorOffset_ < staging_.size() ? indicatorOffset_ : staging_.size());
  for (size_t j = 0; j < bound_.size(); ++j) {
    const BoundColumn& b = bound_[j];
    auto* indicator = reinterpret_cast<SQLLEN*>(record + indicatorOffset_ + j * sizeof(SQLLEN));
    const char* value = record + b.valueOffset;
    if (b.decimal) {
      *indicator = SQL_NTS;
    } else if (b.wide) {
      // UCS-2 text up to its first U+0000.
      size_t units = 0;
      const size_t maxUnits = static_cast<size_t>(b.column->getColLen()) / 2;
      while (units < maxUnits && (value[2 * units] || value[2 * units + 1])) ++units;
      *indicator = static_cast<SQLLEN>(units * 2);
    } else if (b.text) {
      const size_t whole =
          static_cast<size_t>(std::min<int32_t>(b.column->getColLen(), b.column->getDataLen()));
      size_t n = characterLength(value, static_cast<size_t>(b.maxBytes), stripNul);
      // A value cut to the warehouse column's width ends on a character boundary.
      if (static_cast<size_t>(b.maxBytes) < whole && n == static_cast<size_t>(b.maxBytes))
        n = utf8PrefixLength(std::string_view(b.column->getInData(), whole), n);
      if (b.utf8) n = dropCutCharacter(record + b.valueOffset, n);
      *indicator = static_cast<SQLLEN>(n);
    } else {
      *indicator = 0;
    }
  }
  return QVX_Success;
}

// ---- rows ----------------------------------------------------------------------------------

int QVODBCExporter::processRow() {
  TRC_ENTRY("QVODBCExporter::processRow");
  if (!cnx_ || !one_.statement) return cnx_ ? QVX_DatabaseCallFailed : QVX_Success;
  char* row = staging_.data();
  if (parms && (parms->getOptions() & kOptionGlobalTimestamp) && globalTimestampOffset_ >= 0 &&
      std::memcmp(lastGlobalTimestamp_, row + globalTimestampOffset_, 16) >= 0) {
    ++rowsSkipped;
    return QVX_Success;
  }
  if (writetimeOffset_ >= 0) {
    // The warehouse keeps minute resolution: seconds and milliseconds become zeros.
    std::memset(row + writetimeOffset_ + 11, '0', 5);
    if (firstRecordTime_[0] == '\0') std::memcpy(firstRecordTime_, row + writetimeOffset_, 16);
  }
  setParmmarkerValues();
  ++staged_;
  return staged_ >= arraySize_ ? flushRows() : QVX_Success;
}

int QVODBCExporter::flushRows() {
  TRC_ENTRY("QVODBCExporter::flushRows");
  const int count = staged_;
  staged_ = 0;
  flushed_ = count;
  const int retrieved = rowsRetrieved, skipped = rowsSkipped, refused = rowsRefused_;
  int status = sendRows(count);
  if (status == QVX_ColumnNotCached && !rowsStored_ && !tableRemade_) {
    // Another program dropped the table or one of its columns since the cache learnt it,
    // and nothing of the sample is stored yet: the table is made again (outside the
    // transaction) and the same rows sent once more.
    tableRemade_ = true;
    rowsRetrieved = retrieved;
    rowsSkipped = skipped;
    rowsRefused_ = refused;
    status = remakeTable();
    if (status == QVX_Success) status = sendRows(count);
  }
  // The next export learns the table as it is.
  if (status == QVX_ColumnNotCached) forgetTable();
  return status;
}

int QVODBCExporter::sendRows(int count) {
  TRC_ENTRY("QVODBCExporter::sendRows");
  rowsSent_ += count;
  for (int from = 0; from < count;) {
    // A whole batch, or the largest power of two of the rows left.
    int rows = arraySize_;
    if (count - from < rows) rows = static_cast<int>(std::bit_floor(static_cast<unsigned>(count - from)));
    int status = rows == 1 ? executeRowsAlone(from, 1) : executeRows(from, rows);
    if (status != QVX_Success) {
      if (status == QVX_ColumnNotCached) rowsSent_ -= count;
      return status;
    }
    from += rows;
  }
  return QVX_Success;
}

int QVODBCExporter::remakeTable() {
  TRC_ENTRY("QVODBCExporter::remakeTable");
  TRC(TRC_STATE, "\"%s\" does not have the columns the cache lists: making it again",
      outputTableName_.c_str());
  // The rows go in as they were staged, so the table must take them as it did.
  std::vector<int32_t> widths;
  widths.reserve(bound_.size());
  for (const BoundColumn& b : bound_) widths.push_back(b.maxBytes);
  int status = rollbackSample();
  if (status == QVX_Success) status = autocommitOn();
  discardInserts();
  forgetTable();
  if (status == QVX_Success) status = prepareTable();
  fatalAtPrepare_ = cnx_->fatalCount();
  bool sameWidths = true;
  for (size_t j = 0; j < bound_.size(); ++j)
    sameWidths = sameWidths && boundBytes(bound_[j].column) == widths[j];
  if (status == QVX_Success && !sameWidths)
    status =
        fail(QVX_ColumnNotCached,
             qvFormat("Table \"%s\" was made again with other column widths: the sample is sent again later",
                      outputTableName_.c_str()));
  if (status == QVX_Success) status = prepareInsert(one_, 1);
  if (status == QVX_Success) status = autocommitOff();
  return status;
}

void QVODBCExporter::discardInserts() {
  TRC_ENTRY("QVODBCExporter::discardInserts");
  // Statements of a connection that ended since went with it.
  const bool alive = cnx_ && cnx_->getConnectionHandle() && cnx_->fatalCount() == fatalAtPrepare_;
  auto discard = [&](Insert& insert) {
    if (insert.statement && alive) TheODBCDriver->SQL_FreeStmt(&insert.statement);
    insert.statement = nullptr;
    insert.boundAt = -1;
  };
  discard(one_);
  discard(full_);
  for (Insert& piece : pieces_) discard(piece);
}

int QVODBCExporter::missingObject(int status, const char* message) const {
  if (status == QVX_ODBCError && cnx_ &&
      isMissingObject(TheODBCDriver->dialectOf(cnx_), cnx_->lastNativeError(), cnx_->lastSqlState(), message))
    return QVX_ColumnNotCached;
  return status;
}

int QVODBCExporter::executeRows(int from, int rows) {
  TRC_ENTRY("QVODBCExporter::executeRows");
  Insert& insert = rows == arraySize_
                       ? full_
                       : pieces_[static_cast<size_t>(std::countr_zero(static_cast<unsigned>(rows)))];
  int status = prepareInsert(insert, rows);
  if (status == QVX_Success) status = bindInsert(insert, from);
  char diagnostic[kODBCMessageSize] = {};
  if (status == QVX_Success) status = TheODBCDriver->SQL_Execute(cnx_, &insert.statement, diagnostic);
  status = missingObject(status, diagnostic);
  if (status == QVX_Success) {
    rowsStored_ = true;
    if (writetimeOffset_ >= 0)
      std::memcpy(lastRecordTime_,
                  batch_.data() + static_cast<size_t>(from + rows - 1) * stride_ + writetimeOffset_, 16);
    return QVX_Success;
  }
  if (status == QVX_DatabaseCallFailed || status == QVX_ColumnNotCached || !insert.statement) {
    if (diagnostic[0]) setMessage(diagnostic);
    return status;
  }
  // Some row was refused, and the statement with it (the driver undoes a failed statement
  // as a whole): each row is sent alone now, to be stored or dropped by itself.
  TRC(TRC_STATE, "An insert of %d rows failed: sending its rows one at a time", rows);
  return executeRowsAlone(from, rows);
}

int QVODBCExporter::executeRowsAlone(int from, int count) {
  TRC_ENTRY("QVODBCExporter::executeRowsAlone");
  for (int i = from; i < from + count; ++i) {
    int status = executeOneRow(i);
    if (status != QVX_Success) {
      // Sent alone, the rows after this one would not have been read yet.
      if (status != QVX_ColumnNotCached) rowsRetrieved -= flushed_ - 1 - i;
      return status;
    }
  }
  return QVX_Success;
}

int QVODBCExporter::executeOneRow(int slot) {
  TRC_ENTRY("QVODBCExporter::executeOneRow");
  char message[kODBCMessageSize] = {};
  int status = bindInsert(one_, slot);
  if (status == QVX_Success) status = TheODBCDriver->SQL_Execute(cnx_, &one_.statement, message);
  status = missingObject(status, message);
  const char* record = batch_.data() + static_cast<size_t>(slot) * stride_;
  if (status == QVX_Success) {
    rowsStored_ = true;
    if (writetimeOffset_ >= 0) std::memcpy(lastRecordTime_, record + writetimeOffset_, 16);
    return QVX_Success;
  }
  if (message[0]) setMessage(message);
  if (status == QVX_ColumnNotCached) return status;
  if (status == QVX_ODBCError && message[0] &&
      isRowSpecificFailure(TheODBCDriver->dialectOf(cnx_), cnx_->lastNativeError(), cnx_->lastSqlState(),
                           message)) {
    // The database refused this row's values: the row is dropped and counted as skipped,
    // the sample goes on.
    ++rowsSkipped;
    ++rowsRefused_;
    TRC(TRC_STATE, "Row dropped (SQLState %.5s): %s", cnx_->lastSqlState(), message);
    return QVX_Success;
  }
  TRC_ERR("Dumping data, error %d ...", status);
  TRC_ERR("Data buffer, rows retrieved: %u, skipped: %u, exported: %u", static_cast<unsigned>(rowsRetrieved),
          static_cast<unsigned>(rowsSkipped), static_cast<unsigned>(rowsExported));
  if (TRC_ON(TRC_DUMP)) TRC1_Dump(&trc_entry_, __LINE__, record, indicatorOffset_, "Parameter row");
  return status == QVX_Success ? QVX_ODBCError : status;
}

int QVODBCExporter::prepareInsert(Insert& insert, int rows) {
  TRC_ENTRY("QVODBCExporter::prepareInsert");
  if (insert.statement) return QVX_Success;
  insert.rows = rows;
  insert.boundAt = -1;
  int status = QVX_Success;
  if (insert.text.empty()) status = buildInsert(insert.text, rows);
  if (status == QVX_Success)
    status = TheODBCDriver->SQL_PrepareKept(insert.text.c_str(), &insert.statement, cnx_);
  return status;
}

int QVODBCExporter::buildInsert(std::string& text, int rows) {
  std::string body;
  int status = TheODBCDriver->buildInsertAll(colDef, body, rows);
  if (status != QVX_Success) return status;
  const char* prefix = TheODBCDriver->dialectOf(cnx_).insertPrefix;
  text = prefix ? prefix + body : std::move(body);
  return QVX_Success;
}

// Binds the insert's rows to the parameter rows from `from` on (unless they are already).
int QVODBCExporter::bindInsert(Insert& insert, int from) {
  if (insert.boundAt == from) return QVX_Success;
  insert.boundAt = -1;
  const int columns = static_cast<int>(bound_.size());
  for (int r = insert.rows; r-- > 0;) {  // the highest parameter numbers first (see bindRow)
    int status = bindRow(&insert.statement, from + r, 1 + r * columns);
    if (status != QVX_Success) return status;
  }
  insert.boundAt = from;
  return QVX_Success;
}

void QVODBCExporter::keepInsert(Insert& insert) {
  if (insert.statement && TheODBCDriver)
    TheODBCDriver->SQL_KeepStmt(insert.text.c_str(), &insert.statement, cnx_, fatalAtPrepare_);
  insert.statement = nullptr;
  insert.boundAt = -1;
}

int QVODBCExporter::exportRow() {
  TRC_ENTRY("QVODBCExporter::exportRow");
  if (!cnx_ || format != 2 || !colDef) return QVX_Success;
  int status = colDef->transferData(nullptr);
  if (status == QVX_Success) status = processRow();
  if (status == QVX_Success) status = flushRows();
  return status;
}

int QVODBCExporter::endSample() {
  TRC_ENTRY("QVODBCExporter::endSample");
  // The rows still staged go out before the status rows and the commit, so the commit's
  // timeout check covers them.
  int status = flushRows();
  if (status == QVX_Success && rowsSent_ > 0 && rowsRefused_ == rowsSent_) {
    // A table that refuses every row refuses them for a reason of its own rather than
    // their values: the rows stay with the client instead of being dropped.
    TRC_ERR("The database refused all %d rows of the sample", rowsSent_);
    status = fail(QVX_ODBCError,
                  qvFormat("The database refused all %d rows of the sample: %s", rowsSent_, message_));
  }
  if (status != QVX_Success) {
    // The same handling as a row failing while the rows are read: undo, then log the
    // failure on its own.
    rowsExported = 0;
    rollbackSample();
    autocommitOn();
    freeStatementHandle();
    logWHLOG(nullptr, colDef->getObjectName());
    disconnectCnx();
    return status;
  }
  // The rows just sent may have been dropped: the count made before them is renewed.
  rowsExported = rowsRetrieved - rowsSkipped;
  status = QVDataExporter::endSample();
  if (status != QVX_DatabaseCallFailed) freeStatementHandle();
  if (rowsSkipped > 0) TRC_ERR("%d records skipped", rowsSkipped);
  return status;
}

// ---- transactions ---------------------------------------------------------------------------

int QVODBCExporter::commitSample() {
  TRC_ENTRY("QVODBCExporter::commitSample");
  if (!cnx_) return QVX_Success;
  int status = TheODBCDriver->CommitTX(cnx_);
  if (status != QVX_Success) TRC_ERR("Commit Transaction failed");
  return status;
}

int QVODBCExporter::rollbackSample() {
  TRC_ENTRY("QVODBCExporter::rollbackSample");
  if (!cnx_) return QVX_Success;
  int status = TheODBCDriver->RollBackTX(cnx_);
  if (status != QVX_Success) TRC_ERR("The rollback failed");
  return status;
}

int QVODBCExporter::autocommitOff() {
  TRC_ENTRY("QVODBCExporter::autocommitOff");
  if (!cnx_) return QVX_Success;
  int status = TheODBCDriver->AutoCommitOff(cnx_);
  if (status != QVX_Success) TRC_ERR("Error Setting AutoCommit OFF");
  inTransaction_ = status == QVX_Success;
  return status;
}

int QVODBCExporter::autocommitOn() {
  TRC_ENTRY("QVODBCExporter::autocommitOn");
  if (!cnx_) return QVX_Success;
  inTransaction_ = false;
  int status = TheODBCDriver->AutoCommitOn(cnx_);
  if (status != QVX_Success) TRC_ERR("Error Setting AutoCommit ON");
  if (status == QVX_Success && missingStatusTable_) {
    const char* name = std::exchange(missingStatusTable_, nullptr);
    if (remakeStatusTable(name) != QVX_Success) TRC_ERR("%s could not be made again", name);
  }
  return status;
}

int QVODBCExporter::disconnectCnx() {
  TRC_ENTRY("QVODBCExporter::disconnectCnx");
  if (!cnx_) return QVX_Success;
  int status = TheODBCDriver->disconnectDatasource(cnx_);
  if (status != QVX_DatabaseCallFailed) TRC_ERR("Cannot disconnect from the database");
  return status;
}

int QVODBCExporter::freeStatementHandle() {
  // The statements stay prepared on the slot for the next samples.
  keepInsert(one_);
  keepInsert(full_);
  for (Insert& piece : pieces_) keepInsert(piece);
  return QVX_Success;
}
