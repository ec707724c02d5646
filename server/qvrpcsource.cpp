// QVRPCSource: construction, row storage, fetch and the column description.
#include "server/qvrpcsource.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unistd.h>

#include "core/qvglobalparms.h"
#include "engine/dataexporter.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/requestclock.h"
#include "server/rpctempfile.h"

// Holds the rows a client sends for one export request and plays them back to the exporter one at
// a time. storeData appends buffers, in memory or in a temporary file if initInstance opened one,
// until one is marked last; open then rewinds and fetch copies each row into fetchBuffer. One of
// the describeColumns variants must run before fetching, because it builds the schema and
// allocates that buffer. bufferedBytes ties the parts together: it gives the row count, the file's
// valid length and the share of the process-wide allowance to hand back.
TRC_UNIT("qvrpcsrc", "1.1");

QVRPCSource::QVRPCSource(QVExporterParameters* parameters, QVDataExporter* exporterIn, int formatIn,
                         int32_t rowSizeIn, uint32_t clientHandleIn, const char* applName,
                         const char* objectName, const char* tableName, const char* ipNotifySock,
                         const char* /*snaNotifySock*/, const char* originnodeIn, rpc__handle_t call)
    : QVDataSource(parameters) {
  TRC_ENTRY("QVRPCSource");
  InitializeClass();
  exporter = exporterIn;
  format = formatIn;
  rowSize = rowSizeIn;
  clientHandle = clientHandleIn;
  created = requestClockNow();
  if (ipNotifySock && *ipNotifySock) {
    notifySocket = ipNotifySock;
    TRC(TRC_DETAIL, "NotifySocket=<%s>", ipNotifySock);
  }
  if (originnodeIn && *originnodeIn) setOriginnode(originnodeIn);
  // Empty strings are turned into null, so that the base class sees an absent name in a single
  // form.
  specifyConnectionParameters(objectName && *objectName ? objectName : nullptr,
                              applName && *applName ? applName : nullptr,
                              tableName && *tableName ? tableName : nullptr);
  // A constructor has no status to return, so a failed insert is only traced, and the client
  // address is then not looked up.
  if (poolInsert() != QVX_Success) {
    TRC_ERR("Could not add an element to the Garbage Clean up list.");
    return;
  }
  clientAddressLength = SOCKET__ADDR_MAX;
  uint32_t st = 0;
  rpc__inq_binding(call, &clientAddress, &clientAddressLength, &st);
  if (st != 0) {
    // A zero length marks the client address as unknown; the request itself goes on.
    clientAddressLength = 0;
    TRC(TRC_STATE, "Can't get true client address, rpc__inq_binding returned error %.08X", st);
    return;
  }
  // The numeric name serves the trace alone, so the conversion is skipped when tracing is off and
  // its failure leaves the stored address untouched.
  if (TRC_ON(TRC_STATE)) {
    char host[SOCKET__NAME_MAX] = {};
    uint32_t hostLength = sizeof host, port = 0;
    socket__to_numeric_name(&clientAddress, clientAddressLength, host, &hostLength, &port, &st);
    if (st != 0)
      TRC(TRC_STATE, "socket__to_numeric_name returned error %.08X", st);
    else
      TRC(TRC_STATE, "Storing client calling addr of <%s[%u]>", host, port);
  }
}

QVRPCSource::~QVRPCSource() {
  TRC_ENTRY("~QVRPCSource");
  // Leaving the pool comes first, so that it no longer lists an object whose file and reservation
  // are being given up.
  poolRemove();
  closeTempFile(true);
  // Returns what the successful storeData calls reserved; the failed ones have already returned
  // their own share.
  releaseBuffered(bufferedBytes);
  if (binding) {
    uint32_t st = 0;
    rpc__free_handle(binding, &st);
  }
}

int QVRPCSource::initInstance() {
  TRC_ENTRY("initInstance");
  // Without the temp file option or an object name this succeeds with no file, and the rows are
  // kept in memory.
  if (!TheGlobalParms || !TheGlobalParms->isUseTempFile() || !object || !*object) return QVX_Success;
  RpcTempFile file = createRpcTempFile(object);
  if (file.fd < 0)
    return fail(QVX_TempFileError, "Temporary File Open Error",
                {.nativeError = file.error, .apiName = "initInstance"});
  tempFd = file.fd;
  tempPath = file.path;
  std::printf("Temp file %s opened\n", tempPath.c_str());
  std::fflush(stdout);
  return QVX_Success;
}

// Can be called repeatedly: the descriptor becomes -1 and the path is cleared, so the destructor
// does nothing more after close(). A file that is already gone is not reported.
void QVRPCSource::closeTempFile(bool remove) {
  TRC_ENTRY("closeTempFile");
  if (tempFd >= 0) {
    ::close(tempFd);
    tempFd = -1;
  }
  if (remove && !tempPath.empty()) {
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT)
      TRC(TRC_STATE, "Error (%d) attempting to delete temp file %s", errno, tempPath.c_str());
    tempPath.clear();
  }
}

bool QVRPCSource::isLastBuffer() const {
  std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
  return flags_ & QVRPC_LastBuffer;
}

bool QVRPCSource::isDone() const {
  std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
  return flags_ & QVRPC_Done;
}

uint64_t QVRPCSource::getBufferedBytes() const {
  std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
  return bufferedBytes;
}

// Refusals come before any change, so a rejected buffer leaves the request as it was. Once
// reserveBuffered has succeeded, each failure path has to release the same amount, or the
// allowance shared by all requests would shrink for good.
int QVRPCSource::storeData(const unsigned char* data, uint32_t length, uint32_t rows, bool last,
                           bool* becameLast) {
  TRC_ENTRY("storeData");
  *becameLast = false;
  std::lock_guard<QVLock> g(lock);
  if (flags_ & QVRPC_Done) return QVX_RPCRequestHandleError;
  // The request is queued (or running) once its last buffer arrived: more data would be
  // exported twice or appended under a running export.
  if (flags_ & QVRPC_LastBuffer) {
    TRC(TRC_STATE, "Data for request (%u) after its last buffer refused", RequestHandle);
    return QVX_ExportInProgress;
  }
  // The product is formed in 64 bits, since 70000 rows of 70000 bytes would overflow 32. For 100
  // rows of 80 bytes keep is 8000: a length of 8192 passes and the last 192 bytes are ignored,
  // while 7999 is refused below. Zero rows with null data are accepted, so an empty buffer can
  // close a request.
  const uint64_t keep = static_cast<uint64_t>(rows) * static_cast<uint64_t>(std::max(rowSize, 0));
  if (keep > length || (rows && !data)) {
    TRC(TRC_STATE, "%u rows of %d bytes do not fit the %u data bytes of request (%u)", rows, rowSize, length,
        RequestHandle);
    return QVX_ParmDataLengthError;
  }
  // Limit for this request alone; reaching it exactly is allowed. The reservation that follows
  // applies the limit across all requests in flight.
  if (bufferedBytes + keep > static_cast<uint64_t>(maxRequestBytes())) {
    TRC_ERR("Request (%u) would buffer more than %lld bytes", RequestHandle,
            static_cast<long long>(maxRequestBytes()));
    return QVX_NoMemory;
  }
  if (!reserveBuffered(keep)) {
    TRC_ERR("Buffer of request (%u) refused: the requests in flight hold %llu of the %lld row bytes allowed",
            RequestHandle, static_cast<unsigned long long>(bufferedBytesInFlight()),
            static_cast<long long>(maxBufferedBytes()));
    return QVX_WorkQueueFull;
  }
  if (usingTempFile()) {
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    size_t done = 0;
    while (done < keep) {
      ssize_t n = ::write(tempFd, data + done, keep - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved now because the calls below can overwrite errno. A write that returns 0 sets no
        // error, so it is reported as a full disk.
        const int err = n < 0 ? errno : ENOSPC;
        // A full disk may take part of the buffer first: the file goes back to the rows
        // stored, so that what a later buffer appends stays on a row boundary.
        if (::ftruncate(tempFd, static_cast<off_t>(bufferedBytes)) != 0 ||
            ::lseek(tempFd, static_cast<off_t>(bufferedBytes), SEEK_SET) < 0)
          TRC_ERR("Temporary file %s not cut back to %llu bytes: %s", tempPath.c_str(),
                  static_cast<unsigned long long>(bufferedBytes), std::strerror(errno));
        releaseBuffered(keep);
        return fail(QVX_TempFileError, "Temporary File Write Error",
                    {.nativeError = err, .apiName = "storeData"});
      }
      done += static_cast<size_t>(n);
    }
  } else {
    // Running out of memory is turned into a status here, after the reservation is returned,
    // rather than leaving as an exception.
    try {
      DataBuffer b;
      b.rows = rows;
      b.bytes.assign(data, data + keep);
      buffers.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
      releaseBuffered(keep);
      return fail(QVX_NoMemory, "Unable to Allocate Storage", {.apiName = "storeData"});
    }
  }
  // Counted only after the rows are stored, so the total is also the offset to which a failed file
  // write is cut back.
  bufferedBytes += keep;
  ++buffersReceived;
  // becameLast is true for at most one call per request, as later calls are refused at the flag
  // check; a caller can therefore use it to queue the request once.
  if (last) {
    flags_ |= QVRPC_LastBuffer;
    *becameLast = true;
  }
  return QVX_Success;
}

// Two clocks are read: the wall time is recorded as the start of queueing, while queuedAt uses the
// request clock that queuedTooLong compares with.
void QVRPCSource::markQueued() {
  time_t wall = SVC1_GetTime(nullptr);
  setStartQueueTime(wall);
  std::lock_guard<QVLock> g(lock);
  queuedAt = requestClockNow();
}

bool QVRPCSource::queuedTooLong(int64_t timeout) const {
  int64_t queued;
  {
    std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
    queued = queuedAt;
  }
  // The limit is inclusive: queued at 100 with a timeout of 30, the request counts as too long
  // from 130 on.
  return requestClockNow() - queued >= timeout;
}

int QVRPCSource::open(ColumnSchema** schema) {
  TRC_ENTRY("open");
  if (schema) *schema = colDef;
  fetchBufferIndex = 0;
  fetchRowIndex = 0;
  fetchStarted = false;
  tempRowsRead = 0;
  // 8000 stored bytes at a row size of 80 give 100 rows. A row size of zero or less gives none and
  // avoids the division.
  tempRows = rowSize > 0 ? getBufferedBytes() / static_cast<uint64_t>(rowSize) : 0;
  // Writing left the file position at the end, so without this rewind the first read would find no
  // data.
  if (usingTempFile() && ::lseek(tempFd, 0, SEEK_SET) != 0)
    return fail(QVX_TempFileError, "Temporary File Open Error",
                {.nativeError = errno, .apiName = "initInstance"});
  return QVX_Success;
}

// Reads the stored rows without taking the lock. That depends on storeData refusing data after the
// last buffer, so fetching must not begin before that buffer has arrived.
int QVRPCSource::fetch() {
  TRC_ENTRY("fetch");
  if (!fetchBuffer || rowSize <= 0) return QVX_EndOfData;
  const auto size = static_cast<size_t>(rowSize);
  if (usingTempFile()) {
    // The file holds exactly the rows stored. A read error, or a file that ends before
    // them, fails the export: ending it there would report the missing rows as exported.
    if (tempRowsRead >= tempRows) return QVX_EndOfData;
    // A read may return part of a row, so the loop continues until the row is whole; the row is
    // counted only then.
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::read(tempFd, fetchBuffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(QVX_TempFileError, "Temporary File Read Error",
                    {.nativeError = errno, .apiName = "fetch"});
      if (n == 0)
        return fail(QVX_TempFileError,
                    qvFormat("Temporary file %s ends after %llu of its %llu rows", tempPath.c_str(),
                             static_cast<unsigned long long>(tempRowsRead),
                             static_cast<unsigned long long>(tempRows)),
                    {.apiName = "fetch"});
      done += static_cast<size_t>(n);
    }
    ++tempRowsRead;
    ++rowsFetched;
    return QVX_Success;
  }
  if (!fetchStarted) {
    fetchStarted = true;
    fetchBufferIndex = 0;
    fetchRowIndex = 0;
  }
  // A buffer without rows holds nothing to fetch and is passed over, as the file mode
  // passes over it: only the end of the list ends the data.
  while (fetchBufferIndex < buffers.size() && fetchRowIndex >= buffers[fetchBufferIndex].rows) {
    // With buffers of 2, 0 and 3 rows, the third fetch moves past the first buffer and the empty
    // second one, and takes row 0 of the third.
    ++fetchBufferIndex;
    fetchRowIndex = 0;
  }
  if (fetchBufferIndex >= buffers.size()) return QVX_EndOfData;
  const DataBuffer& b = buffers[fetchBufferIndex];
  // Row 3 of 80 bytes starts at offset 240. The copy stays inside the buffer because storeData
  // kept exactly rows times rowSize bytes.
  std::memcpy(fetchBuffer, b.bytes.data() + static_cast<size_t>(fetchRowIndex) * size, size);
  ++fetchRowIndex;
  ++rowsFetched;
  return QVX_Success;
}

// Removes the file whatever the export's status; the byte reservation is held until the destructor
// runs.
int QVRPCSource::close(int /*exportStatus*/) {
  TRC_ENTRY("close");
  closeTempFile(true);
  return QVX_Success;
}

// Serves diagnostics only, so a missing buffer is traced and still reported as success.
int QVRPCSource::dumpFetchBuffer() {
  TRC_ENTRY("dumpFetchBuffer");
  if (!fetchBuffer || rowSize <= 0) {
    TRC(TRC_DUMP, "Unable to dump fetch buffer contents");
    return QVX_Success;
  }
  if (TRC_ON(TRC_DUMP))
    TRC1_Dump(&trc_entry_, __LINE__, fetchBuffer, static_cast<size_t>(rowSize),
              "Fetch buffer, rowsFetched: %u", fetchRowIndex);
  return QVX_Success;
}

namespace {

// Element names are not NUL-terminated on the wire; their lengths never exceed the fields.
template <size_t N>
std::string fieldText(const char (&field)[N], uint16_t length) {
  // The length is capped at the field size, so a length of 40 for a 32-byte field yields 32
  // characters and no read past its end.
  return std::string(field, std::min<size_t>(length, N));
}

// These overloads let describeFrom handle all three element layouts alike; an empty result is
// passed on as a null column name.
std::string elementColumn(const ZPA_Property_V100&) {
  return {};
}
std::string elementColumn(const ZPA_Property_V101&) {
  return {};
}
std::string elementColumn(const ZPA_Property_V610& e) {
  return fieldText(e.columnName, e.columnNameLength);
}

}  // namespace

template <typename List>
int QVRPCSource::describeFrom(const List& list, const char* function) {
  TRC_ENTRY("describeColumns");
  // A second description is ignored, which keeps the schema and the buffer its columns are bound
  // to.
  if (colDef) return QVX_Success;
  // Known at compile time: only the V610 list passes on application, table and column names. The
  // V100 branch must be discarded with if constexpr, because a plain if would still compile the
  // scale and precision accesses.
  constexpr bool v610 = std::is_same_v<List, ZPA_PropertyList_V610>;
  constexpr bool v100 = std::is_same_v<List, ZPA_PropertyList_V100>;
  ColumnSchema* schema = v610 ? QVNEW(ColumnSchema, "ColumnSchema", static_cast<uint32_t>(format), appl, -1,
                                      table, -1, object, -1)
                              : QVNEW(ColumnSchema, "ColumnSchema", static_cast<uint32_t>(format), nullptr,
                                      -1, nullptr, -1, object, -1);
  if (!schema) return fail(QVX_NoMemory, "Unable to Allocate Storage", {.apiName = function});
  // The constructor initialised the schema (init() again would drop its format and names).
  colDef = schema;

  // Records the wire type and length of each column next to the schema, in the order of the list.
  rowLayout.objectName = object ? object : "";
  rowLayout.columns.clear();
  int16_t offset = 0;
  int status = QVX_Success;
  for (const auto& e : list.elements) {
    std::string property = fieldText(e.propertyName, e.propertyNameLength);
    std::string column = elementColumn(e);
    int16_t scale = 0, precision = 0;
    if constexpr (!v100) {
      scale = static_cast<int16_t>(e.scale);
      precision = static_cast<int16_t>(e.precision);
    }
    status = colDef->describeProperty(0, static_cast<int16_t>(e.dsDataType), 0, object, -1, property.c_str(),
                                      static_cast<int16_t>(property.size()), v610 ? appl.c_str() : nullptr,
                                      -1, v610 ? table.c_str() : nullptr, -1,
                                      column.empty() ? nullptr : column.c_str(),
                                      static_cast<int16_t>(column.size()), static_cast<int16_t>(e.length),
                                      scale, precision, offset, nullptr);
    // Columns are packed without gaps: lengths 4, 10 and 8 give offsets 0, 4 and 14.
    if (status == QVX_Success) offset = static_cast<int16_t>(offset + e.length);
    rowLayout.columns.push_back({e.dsDataType, e.length, property, column});
  }
  if (status != QVX_Success) return status;
  // Sized for the larger of the two users, the rowSize bytes that fetch copies and the columns
  // bound below: 80 and 96 give 96. The minimum of 1 avoids a zero-size calloc, whose null result
  // would look like a failure.
  const size_t bytes = static_cast<size_t>(std::max<int32_t>({rowSize, colDef->getInRowLength(), 1}));
  fetchBuffer = static_cast<char*>(std::calloc(bytes, 1));
  if (!fetchBuffer) return fail(QVX_NoMemory, "Unable to Allocate Storage", {.apiName = function});
  // The columns now point into fetchBuffer, so fetch has to reuse this same memory for each row.
  return colDef->bindInputColumns(fetchBuffer);
}

// The three entry points differ in the list version they accept and in the function name given in
// error reports.
int QVRPCSource::describeColumns_v610(const ZPA_PropertyList_V610& list) {
  return describeFrom(list, "describeColumns_v610");
}
int QVRPCSource::describeColumns_v101(const ZPA_PropertyList_V101& list) {
  return describeFrom(list, "describeColumns_v101");
}
int QVRPCSource::describeColumns(const ZPA_PropertyList_V100& list) {
  return describeFrom(list, "describeColumns");
}

int QVRPCSource::checkCompat(char oldName[66], char newName[66]) {
  // The comparison needs the schema, so the columns must have been described first. The array
  // sizes in the parameters are not enforced by the language; callers must supply 66 characters
  // for each name.
  if (!colDef) return QVX_InvalidParameter;
  return colDef->checkDownLevelExporter(oldName, newName);
}
