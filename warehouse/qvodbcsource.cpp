// QVODBCSource: one SELECT on a pooled connection, read-only, its result handed out as
// binary rows.
#include "warehouse/qvodbcsource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <sqlext.h>

#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/rowformat.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcbase.h"
#include "warehouse/sqlidentifier.h"
#include "warehouse/textcut.h"

// Turns the result of one SELECT into fixed-layout rows in a single row buffer. specifySQL only
// stores the text; open takes a pooled connection, makes it read-only, prepares and executes, then
// describes and binds the result columns. Each fetch lets the driver fill the column buffers in
// fetched_, and storeValue converts them into fetchBuffer at the offsets describeColumns laid out.
// The driver keeps addresses inside columns_ and fetched_, so neither may be resized while the
// statement is open. Teardown runs through release, which open also calls before starting and
// after a failure.
TRC_UNIT("qvodbcsource", "1.1");

namespace {

// Bytes a character can take in UTF-8.
constexpr int kBytesPerCharacter = 4;

// How a result column of an SQL type is fetched and laid out.
struct Mapping {
  int16_t dsDataType;
  SQLSMALLINT cType;
  int32_t length;  // bytes of its place in the row
  bool exactText;  // text that must fit whole
};

// The place is counted in bytes and capped: 100 characters at 4 bytes give 400, 2000 give 8000 and
// are capped to 4096, and a size of 0 also gets 4096.
int32_t textLength(SQLULEN characters, int bytesEach) {
  if (characters == 0) return QVODBCSource::kMaxTextColumn;  // the driver does not know
  const SQLULEN bytes = characters * static_cast<SQLULEN>(bytesEach);
  // The character count is tested as well as the product, because a huge count could wrap the
  // multiplication to a small number that would pass the second test.
  if (characters > static_cast<SQLULEN>(QVODBCSource::kMaxTextColumn) ||
      bytes > static_cast<SQLULEN>(QVODBCSource::kMaxTextColumn))
    return QVODBCSource::kMaxTextColumn;
  return static_cast<int32_t>(bytes);
}

// The length returned here drives everything later: the row offsets, the buffer sizes and, for
// integers, the range storeValue checks. An integer type must therefore have length 4 or 2, and a
// floating type exactly the size of its C type.
Mapping mapResultType(SQLSMALLINT sqlType, SQLULEN columnSize) {
  switch (sqlType) {
    // Integers are fetched whole (64-bit) and refused when they do not fit their place:
    // counts and sums come back as BIGINT, and SQLite keeps any integer in any column.
    case SQL_INTEGER:
    case SQL_BIGINT:
      return {DS_LONG, SQL_C_SBIGINT, 4, false};
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT:
      return {DS_SHORT, SQL_C_SBIGINT, 2, false};
    case SQL_REAL:
      return {DS_FLOAT, SQL_C_FLOAT, 4, false};
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return {DS_DOUBLE, SQL_C_DOUBLE, 8, false};
    // DECIMAL(10,2) needs 10 + 3 = 13 bytes and is raised to 40; a precision of 100 gives 103. The
    // limit of 1000 comes before the cast, so an enormous reported size cannot overflow it. The
    // text must fit whole because a number with digits cut off is another number.
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      // The driver's decimal text: the digits, a sign, a point and a leading zero.
      return {DS_CHAR, SQL_C_CHAR,
              std::clamp<int32_t>(static_cast<int32_t>(std::min<SQLULEN>(columnSize, 1000)) + 3, 40,
                                  QVODBCSource::kMaxTextColumn),
              true};
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      // Hexadecimal text, two characters a byte.
      return {DS_CHAR, SQL_C_CHAR, textLength(columnSize, 2), false};
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP:
    case SQL_GUID:
      // Text of the column's display size.
      return {DS_CHAR, SQL_C_CHAR, textLength(columnSize, 1), false};
    default:
      // Character data, and whatever else as the driver writes it as text.
      return {DS_CHAR, SQL_C_CHAR, textLength(columnSize, kBytesPerCharacter), false};
  }
}

// The name of a result column as a property name: at most 65 bytes (whole characters),
// blanks, quotes and control bytes made '_', "COL<n>" when it has none, and "_<n>" added
// to a name met before.
std::string propertyNameOf(std::string name, int number, std::set<std::string>& seen) {
  for (char& c : name) {
    // Where char is signed, the bytes of a multi-byte character are negative and would count as
    // below 0x20; the cast keeps them out of the replacement.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '"' || c == '\'' || c == '`') c = '_';
  }
  const size_t limit = QVExporterColumn::kMaxName;
  if (name.empty()) name = "COL" + std::to_string(number);
  name = utf8Prefix(name, limit);
  // The suffix goes onto the name as the previous round left it: three columns named A become A,
  // A_2 and A_2_3. Cutting to the limit less the suffix first keeps the result within the limit,
  // even for a name already at full length.
  for (int n = 2; seen.count(name); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    name = utf8Prefix(name, limit - suffix.size());
    name += suffix;
  }
  seen.insert(name);
  return name;
}

}  // namespace

QVODBCSource::QVODBCSource(QVExporterParameters* parameters) : QVDataSource(parameters) {}

QVODBCSource::~QVODBCSource() {
  release();
}

int QVODBCSource::initInstance() {
  TRC_ENTRY("QVODBCSource::initInstance");
  return QVX_Success;
}

int QVODBCSource::specifySQL(const char* applName, const char* objectName, const char* text) {
  TRC_ENTRY("QVODBCSource::specifySQL");
  // A null name leaves the earlier one in place, so a source can be given a new statement under
  // the same application or object.
  if (applName && !appl.assign(applName)) return fail(QVX_NoMemory, "Unable to Allocate Storage");
  if (objectName && !object.assign(objectName)) return fail(QVX_NoMemory, "Unable to Allocate Storage");
  if (!text || !*text) return fail(QVX_InvalidParameter, "No SELECT statement was given to the ODBC source");
  sqlText = text;
  // Only this 16-bit length is capped: a text of 40000 bytes records 32767 here, while open still
  // prepares the whole of sqlText.
  sqlTextLength = static_cast<int16_t>(std::min<size_t>(sqlText.size(), INT16_MAX));
  TRC(TRC_STATE, "Statement \"%s\": %s", textOrNull(object), sqlText.c_str());
  return QVX_Success;
}

int QVODBCSource::startSession(QVDataExporter* e, int f) {
  TRC_ENTRY("QVODBCSource::startSession");
  exporter = e;
  // Read when describeColumns creates the schema; a format of 0 becomes binary rows there.
  format = f;
  return QVX_Success;
}

int QVODBCSource::endSession() {
  TRC_ENTRY("QVODBCSource::endSession");
  // Harmless after close: release clears each thing it gives up, so a second call finds nothing to
  // do.
  release();
  return QVX_Success;
}

int QVODBCSource::close(int exportStatus) {
  TRC_ENTRY("QVODBCSource::close");
  TRC(TRC_STATE, "Statement \"%s\": %d rows handed out, export status %d", textOrNull(object), rowsFetched,
      exportStatus);
  release();
  return QVX_Success;
}

int QVODBCSource::open(ColumnSchema** schema) {
  TRC_ENTRY("QVODBCSource::open");
  // Cleared before anything can fail, so a caller never keeps the schema of an earlier result.
  if (schema) *schema = nullptr;
  release();  // a statement an earlier open left ends first
  if (sqlText.empty()) return fail(QVX_InvalidParameter, "No SELECT statement was given to the ODBC source");
  // A second statement could end the read-only transaction before it writes.
  if (holdsStatementSeparator(sqlText))
    return fail(QVX_InvalidParameter,
                qvFormat("The statement \"%s\" holds more than one statement: refused", textOrNull(object)));
  // Each step runs only when the one before succeeded. The connection must be read-only before the
  // text reaches the database, and the columns are described only after the execute.
  int status = connect();
  if (status == QVX_Success) status = beginReadOnly();
  char message[kODBCMessageSize] = {};
  const char* step = "SQLPrepare";
  if (status == QVX_Success) status = TheODBCDriver->SQL_Prepare(sqlText.c_str(), &statement, cnx_, message);
  if (status == QVX_Success) {
    step = "SQLExecute";
    status = TheODBCDriver->SQL_Execute(cnx_, &statement, message);
  }
  if (status == QVX_Success) status = describeColumns();
  if (status != QVX_Success) {
    // Only the prepare and the execute are given this buffer, so a failure to connect or to go
    // read-only leaves it empty and keeps the report made there. The native error is read before
    // release, which drops cnx_.
    if (message[0])
      fail(status, qvFormat("The statement \"%s\" failed: %s", textOrNull(object), message),
           {.nativeError = cnx_ ? cnx_->lastNativeError() : 0, .apiName = step});
    release();
    return status;
  }
  rowsFetched = 0;
  // The schema still belongs to the source and reads from fetchBuffer, so the caller may use it
  // only until close, endSession or the next open.
  if (schema) *schema = colDef;
  return QVX_Success;
}

int QVODBCSource::connect() {
  TRC_ENTRY("QVODBCSource::connect");
  if (!TheODBCDriver || !TheCnxPool)
    return fail(QVX_NoFreeConnection, "No database driver or connection pool");
  // The slot is stored in the member at once, so when a later step fails, the release in open
  // gives it back.
  cnx_ = TheCnxPool->getCnx();
  if (!cnx_) return fail(QVX_NoFreeConnection, "No more connection in the pool");
  // The installation's credentials, when no export has read them yet in this process.
  int status = TheODBCDriver->getDefaultParameters();
  if (status == QVX_Success) status = TheODBCDriver->connectDatasource(cnx_);
  if (status != QVX_Success)
    fail(status, qvFormat("The statement \"%s\" found no connection to the warehouse", textOrNull(object)));
  return status;
}

int QVODBCSource::beginReadOnly() {
  TRC_ENTRY("QVODBCSource::beginReadOnly");
  const DialectTraits& dialect = TheODBCDriver->dialectOf(cnx_);
  if (!dialect.readOnlyBegin) {
    TRC(TRC_STATE, "The %s database offers no read-only session: the statement runs as it is",
        dbmsKindName(dialect.kind));
    return QVX_Success;
  }
  // Set before the first call rather than after the last: if autocommit is already off and the
  // begin statement then fails, endReadOnly still undoes the first half.
  readOnly_ = true;  // from here on the connection is given back as it was
  // Autocommit goes off first. With it on, every statement is a transaction of its own, and a
  // setting made for one transaction would be gone before the SELECT ran.
  int status = dialect.readOnlyInTransaction ? TheODBCDriver->AutoCommitOff(cnx_) : QVX_Success;
  if (status == QVX_Success) status = TheODBCDriver->executeDirect(dialect.readOnlyBegin, cnx_);
  if (status != QVX_Success)
    fail(status, qvFormat("The connection could not be made read-only for \"%s\"", textOrNull(object)));
  return status;
}

void QVODBCSource::endReadOnly() {
  TRC_ENTRY("QVODBCSource::endReadOnly");
  if (!readOnly_) return;
  readOnly_ = false;
  if (!cnx_ || !cnx_->getConnectionHandle()) return;  // gone with the connection
  const DialectTraits& dialect = TheODBCDriver->dialectOf(cnx_);
  int status = QVX_Success;
  // The rollback has to come first, since turning autocommit on in ODBC commits a transaction that
  // is still open. When the rollback fails, autocommit is left alone and the connection is dropped
  // below.
  if (dialect.readOnlyInTransaction) {
    status = TheODBCDriver->RollBackTX(cnx_);
    if (status == QVX_Success) status = TheODBCDriver->AutoCommitOn(cnx_);
  }
  if (status == QVX_Success && dialect.readOnlyEnd)
    status = TheODBCDriver->executeDirect(dialect.readOnlyEnd, cnx_);
  // A connection that may still refuse to write must not serve an export: the next user
  // of the slot connects afresh.
  if (status != QVX_Success && cnx_->getConnectionHandle()) {
    TRC_ERR("The connection could not be given back for writing (%d): disconnecting", status);
    TheODBCDriver->disconnectDatasource(cnx_);
  }
}

// The order matters: the statement ends before its transaction is rolled back, the connection is
// restored before the slot returns to the pool, where another user may take it, and the buffers go
// last because the statement was bound to them.
void QVODBCSource::release() {
  TRC_ENTRY("QVODBCSource::release");
  if (statement && cnx_ && cnx_->getConnectionHandle() && TheODBCDriver)
    TheODBCDriver->SQL_FreeStmt(&statement);
  // Forgotten even when it was not freed above: ODBC drops the statements of a connection when it
  // is disconnected, so the handle must not be used again.
  statement = nullptr;
  if (cnx_) {
    if (TheODBCDriver) endReadOnly();
    if (TheCnxPool) TheCnxPool->releaseCnx(cnx_);
    cnx_ = nullptr;
  }
  readOnly_ = false;
  columns_.clear();
  fetched_.clear();
  releaseColumnSchema();
  std::free(fetchBuffer);
  fetchBuffer = nullptr;
}

// Works in two passes. The first describes each column and adds up offsets and buffer sizes; the
// second binds, once the buffers have their final size and address.
int QVODBCSource::describeColumns() {
  TRC_ENTRY("QVODBCSource::describeColumns");
  if (colDef) return QVX_Success;
  if (!statement || !cnx_) return fail(QVX_InvalidParameter, "No executed statement to describe");
  QVODBCBase* driver = TheODBCDriver;
  SQLSMALLINT count = 0;
  int status = driver->SQL_NumResultCols(cnx_, &statement, &count);
  if (status != QVX_Success) return status;
  if (count < 1)
    return fail(QVX_NoProperties,
                qvFormat("The statement \"%s\" gives no result columns", textOrNull(object)));
  colDef = QVNEW(ColumnSchema, "ColumnSchema", static_cast<uint32_t>(format ? format : ZPAFMT_BinaryRows));
  if (!colDef) return fail(QVX_NoMemory, "Unable to Allocate Storage");
  std::set<std::string> seen;
  size_t buffers = 0;
  int32_t rowLength = 0;
  columns_.clear();
  for (int i = 1; i <= count; ++i) {
    char name[256] = {};
    SQLSMALLINT nameLength = 0, sqlType = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    status = driver->SQL_DescribeCol(cnx_, &statement, i, name, sizeof name, &nameLength, &sqlType, &size,
                                     &digits, &nullable);
    if (status != QVX_Success) return status;
    const Mapping m = mapResultType(sqlType, size);
    // Row offsets are 16-bit. Seven columns of 4096 bytes reach 28672; an eighth would make 32768,
    // one more than fits, and the statement is refused.
    if (rowLength + m.length > INT16_MAX)
      return fail(QVX_ParmDataLengthError, qvFormat("The result of \"%s\" is too wide for a row (%d columns)",
                                                    textOrNull(object), count));
    ResultColumn c;
    c.cType = m.cType;
    c.exactText = m.exactText;
    c.length = static_cast<int16_t>(m.length);
    c.rowOffset = static_cast<int16_t>(rowLength);
    c.name = propertyNameOf(name, i, seen);
    // Text gets room for its terminator and for the next character's first bytes, which
    // tell where a cut value must end; numbers their C size.
    c.bufferLength = m.cType == SQL_C_CHAR ? m.length + 4 : (m.cType == SQL_C_SBIGINT ? 8 : m.length);
    c.buffer = buffers;
    // Offsets count SQLLEN elements, not bytes, so each buffer starts aligned. With an 8-byte
    // SQLLEN, a text place of 400 has a buffer of 404 bytes, which rounds up to 51 elements.
    buffers += (static_cast<size_t>(c.bufferLength) + sizeof(SQLLEN) - 1) / sizeof(SQLLEN);
    TRC(TRC_DETAIL, "Result column %d \"%s\": SQL type %d, size %lu, digits %d -> type %d, %d bytes at %d", i,
        c.name.c_str(), sqlType, static_cast<unsigned long>(size), digits, m.dsDataType, m.length, rowLength);
    status = colDef->describeProperty(0, m.dsDataType, 0, object, 0, c.name.c_str(), 0, appl, 0, nullptr, 0,
                                      nullptr, 0, c.length, 0, 0, c.rowOffset, nullptr);
    if (status != QVX_Success) return status;
    rowLength += m.length;
    columns_.push_back(std::move(c));
  }
  fetched_.assign(buffers, 0);
  // The extra byte stays zero, so a text that fills the last place completely is still followed by
  // a NUL; it also keeps the size above zero.
  fetchBuffer = static_cast<char*>(std::calloc(static_cast<size_t>(rowLength) + 1, 1));
  if (!fetchBuffer) return fail(QVX_NoMemory, "Unable to Allocate Storage");
  status = colDef->bindInputColumns(fetchBuffer);
  // The driver is handed the addresses of the buffer and of the indicator inside columns_, and
  // writes to both at every fetch. ODBC numbers columns from 1.
  for (size_t i = 0; status == QVX_Success && i < columns_.size(); ++i) {
    ResultColumn& c = columns_[i];
    status = driver->SQL_BindCol(cnx_, &statement, static_cast<int>(i + 1), c.cType,
                                 fetched_.data() + c.buffer, c.bufferLength, &c.indicator);
  }
  return status;
}

int QVODBCSource::fetch() {
  TRC_ENTRY("QVODBCSource::fetch");
  // A source that is not open reads as an empty result, not as an error.
  if (!statement || !colDef) return QVX_EndOfData;
  int status = TheODBCDriver->SQL_Fetch(cnx_, &statement);
  if (status == QVX_EndOfData) return status;
  if (status != QVX_Success)
    return fail(status, qvFormat("Reading the result of \"%s\" failed", textOrNull(object)),
                {.apiName = "SQLFetch"});
  // A value that does not fit ends the fetch with the row half filled; such a row is not counted
  // in rowsFetched.
  for (ResultColumn& c : columns_) {
    status = storeValue(c);
    if (status != QVX_Success) return status;
  }
  ++rowsFetched;
  return QVX_Success;
}

int QVODBCSource::storeValue(ResultColumn& c) {
  TRC_ENTRY("QVODBCSource::storeValue");
  char* place = fetchBuffer + c.rowOffset;
  // Wipes the previous row's value. This is also what pads short text and turns a NULL into an
  // empty text or a zero.
  std::memset(place, 0, static_cast<size_t>(c.length));
  if (c.indicator == SQL_NULL_DATA) return QVX_Success;
  const char* value = reinterpret_cast<const char*>(fetched_.data() + c.buffer);
  switch (c.cType) {
    case SQL_C_CHAR: {
      // What the buffer holds: the whole value, or as much as fitted when it was longer.
      const SQLLEN room = c.bufferLength - 1;
      // SQL_NO_TOTAL is negative and would pass the length test, so it is ruled out first. For a
      // cut value the indicator may give the full length: with a place of 400 and an indicator of
      // 500, only the 403 bytes in the buffer count as held.
      const bool whole = c.indicator != SQL_NO_TOTAL && c.indicator <= room;
      const auto held = static_cast<size_t>(whole ? c.indicator : room);
      // The buffer is 3 bytes roomier than the place, so a decimal can arrive whole and still be
      // too long: 42 characters fit the buffer of a 40-byte place, but are refused here.
      if (c.exactText && (!whole || c.indicator > c.length))
        return fail(QVX_ParmDataLengthError,
                    qvFormat("The value of column \"%s\" of \"%s\" has more than %d characters",
                             c.name.c_str(), textOrNull(object), c.length));
      const size_t n = utf8PrefixLength(std::string_view(value, held), static_cast<size_t>(c.length));
      if (n < held || !whole)
        TRC(TRC_STATE, "The value of column \"%s\" is cut to %zu bytes", c.name.c_str(), n);
      // A text that fills its place has no terminator of its own; the next column's bytes follow
      // directly.
      std::memcpy(place, value, n);
      return QVX_Success;
    }
    case SQL_C_SBIGINT: {
      int64_t v = 0;
      std::memcpy(&v, value, sizeof v);
      const bool wide = c.length == 4;
      // Refused because narrowing would hand out a different number: 40000 in a SMALLINT column
      // would become -25536.
      if (wide ? (v < INT32_MIN || v > INT32_MAX) : (v < INT16_MIN || v > INT16_MAX))
        return fail(QVX_ParmDataLengthError,
                    qvFormat("The value %lld of column \"%s\" of \"%s\" does not fit %d bits",
                             static_cast<long long>(v), c.name.c_str(), textOrNull(object), wide ? 32 : 16));
      if (wide) {
        const auto narrow = static_cast<int32_t>(v);
        std::memcpy(place, &narrow, sizeof narrow);
      } else {
        const auto narrow = static_cast<int16_t>(v);
        std::memcpy(place, &narrow, sizeof narrow);
      }
      return QVX_Success;
    }
    default:
      // Copied bytewise because places are packed: a DOUBLE after a SMALLINT starts at offset 2,
      // where a direct store could be misaligned.
      std::memcpy(place, value, static_cast<size_t>(c.length));
      return QVX_Success;
  }
}
