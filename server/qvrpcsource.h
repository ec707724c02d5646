// QVRPCSource: one export request on the server. A data source over the row buffers that
// the client sends with ZPA_SendData, kept in memory or in a private temporary file,
// described by the create operation's property list, driven by the request's exporter
// once its last buffer arrived, and ending with the status call-back to the client.
//
// Requests are named on the wire by a 32-bit RequestHandle (an HNX1 resource handle,
// unpredictable and non-zero) whose use count keeps the object alive while a thread works
// on it: creation holds one use, each manager call one while it runs, the queued export
// one until its worker ends. Done() destroys the handle and releases the creation use;
// the last drop deletes parameters, exporter and source (DestroyRequest).
//
// A pool lists every live request with its creation time (monotonic, requestClockNow);
// the clean-up sweep (every ZPA_CLEANUP_WAIT seconds on the timer thread) ends requests
// older than ZPA_SRV_STATUSTIMEOUT that never received their last buffer.
//
// Limits: a request buffers at most ZPA_MAX_REQUEST_BYTES bytes of rows (default 256 MiB;
// more gives 3), all requests together at most ZPA_MAX_BUFFERED_BYTES (default 1 GiB, or a
// quarter of physical memory when that is less; in memory and in temporary files alike; a
// buffer that would pass it gets 219 and is not stored, so its client can send it again
// later), and at most ZPA_MAX_REQUESTS requests live at once (default 1000; the create that
// would pass it gets 219). A request's bytes count until the request is deleted.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/datasource.h"
#include "platform/xqr/xqr.h"
#include "server/rpc/zpatypes.h"
#include "server/rpc/zpaxmts.h"

class QVDataExporter;

constexpr uint32_t QVRPC_LastBuffer = 0x80000000u;
constexpr uint32_t QVRPC_Done = 0x40000000u;

constexpr int64_t kDefaultMaxRequestBytes = 256ll * 1024 * 1024;
constexpr int64_t kDefaultMaxBufferedBytes = 1024ll * 1024 * 1024;
constexpr int32_t kDefaultMaxRequests = 1000;
constexpr int32_t kMaxRowSize = 32768;

class QVRPCSource : public QVDataSource {
 public:
  // Takes ownership of parameters and exporter (DestroyRequest deletes them). Inserts the
  // request in the pool with a new handle (RequestHandle 0 when none could be made) and
  // records the caller's address of `call` (may be null: no address).
  QVRPCSource(QVExporterParameters* parameters, QVDataExporter* exporter, int format, int32_t rowSize,
              uint32_t clientHandle, const char* applName, const char* objectName, const char* tableName,
              const char* ipNotifySock, const char* snaNotifySock, const char* originnode,
              rpc__handle_t call);
  ~QVRPCSource() override;

  // 0, or 63 when the temporary file (ZPA_USETEMPFILE) cannot be created.
  int initInstance() override;
  int startSession(QVDataExporter*, int) override { return QVX_Success; }
  int open(ColumnSchema** schema) override;
  int fetch() override;
  int close(int exportStatus) override;
  int endSession() override { return QVX_Success; }
  int describeColumns() override { return QVX_Success; }
  int dumpFetchBuffer() override;

  // The column description from the create operation's list: 0, 3, or the schema's status.
  int describeColumns_v610(const ZPA_PropertyList_V610& list);
  int describeColumns_v101(const ZPA_PropertyList_V101& list);
  int describeColumns(const ZPA_PropertyList_V100& list);
  // The schema's down-level check: 92 when the object was renamed (newName holds the name).
  int checkCompat(char oldName[66], char newName[66]);

  // Stores one buffer of `rows` rows (only rows * row size bytes are kept). Returns 0;
  // 100 when the last buffer has already arrived (nothing stored); 56 when the request is
  // being destroyed; 22 when the rows do not fit `length`; 3 over the request's byte limit
  // or without memory; 219 when the server's rows in flight would pass
  // ZPA_MAX_BUFFERED_BYTES; 63 when the file write failed (the file keeps the rows stored
  // before). Nothing of a refused buffer is kept, the last-buffer flag included.
  // *becameLast is true only for the call that set the last-buffer flag.
  int storeData(const unsigned char* data, uint32_t length, uint32_t rows, bool last, bool* becameLast);

  // Marks the request queued now (monotonic and wall clock).
  void markQueued();
  // True when it waited `timeout` seconds or more since markQueued.
  bool queuedTooLong(int64_t timeout) const;

  // Runs the export and then the call-back; returns the call-back's result.
  int startExport();
  int driveExport();
  // 0 (nothing posted without a notify socket), or 49.
  int postStatus(int exportResult);
  int bindNotifyServer();

  // Handles: the request of a handle with one use taken, or null.
  static QVRPCSource* UseQVRPCSourceHandle(uint32_t handle);
  // One more use of this request's own handle (false when it is being destroyed).
  bool UseHandle();
  void DropHandle();
  void Done();
  // Done() only when the last buffer has not arrived (the sweep's test); true when it ended
  // the request.
  bool DoneIfOrphan();

  uint32_t getRequestHandle() const { return RequestHandle; }
  uint32_t getClientHandle() const { return clientHandle; }
  int32_t getRowSize() const { return rowSize; }
  // The row the last fetch made current (row size bytes).
  const char* currentRow() const { return fetchBuffer; }
  bool isLastBuffer() const;
  bool isDone() const;
  const std::string& getNotifySocket() const { return notifySocket; }
  const std::string& getTempPath() const { return tempPath; }
  int64_t getCreated() const { return created; }
  uint64_t getBufferedBytes() const;
  // The transmitted row layout (the property list as sent), for the row conversion.
  const ZPA_RowLayout& getRowLayout() const { return rowLayout; }

  // The pool. liveRequests: requests in the pool now.
  static size_t liveRequests();
  // Ends every live request (shutdown, once no call and no worker is left). Returns how many.
  static int endAll();
  // One clean-up sweep at `now` (requestClockNow seconds). Returns the requests ended.
  static int sweep(int64_t now);
  // The handle class, the pool and the clean-up timer, once per process.
  static void InitializeClass();
  // Row layout look-up for the SendData conversion (installed by the RPC start-up).
  static bool lookupRowLayout(uint32_t handle, ZPA_RowLayout* layout);
  // The settings in force: ZPA_MAX_REQUEST_BYTES, ZPA_MAX_REQUESTS, ZPA_MAX_BUFFERED_BYTES.
  static int64_t maxRequestBytes();
  static int32_t maxRequests();
  static int64_t maxBufferedBytes();
  // Row bytes all live requests hold now (in memory or in their files).
  static uint64_t bufferedBytesInFlight();

 private:
  struct DataBuffer {
    uint32_t rows = 0;
    std::vector<unsigned char> bytes;
  };
  static void DestroyRequest(void* object);
  // Takes `bytes` of the server's budget of rows in flight: false (nothing taken) when they
  // would pass it. releaseBuffered gives them back.
  static bool reserveBuffered(uint64_t bytes);
  static void releaseBuffered(uint64_t bytes);
  void destroyHandle();
  int poolInsert();
  void poolRemove();
  template <typename List>
  int describeFrom(const List& list, const char* function);
  bool usingTempFile() const { return tempFd >= 0; }
  void closeTempFile(bool remove);

  uint32_t flags_ = 0;  // QVRPC_LastBuffer, QVRPC_Done; under `lock`
  int32_t rowSize = 0;
  uint32_t clientHandle = 0;
  uint32_t RequestHandle = 0;
  std::deque<DataBuffer> buffers;
  size_t fetchBufferIndex = 0;
  uint32_t fetchRowIndex = 0;
  bool fetchStarted = false;
  uint64_t bufferedBytes = 0;
  uint32_t buffersReceived = 0;
  rpc__handle_t binding = nullptr;
  std::string notifySocket;
  int tempFd = -1;
  std::string tempPath;
  uint64_t tempRows = 0;      // rows in the file when the export opened it
  uint64_t tempRowsRead = 0;  // rows fetched from it since
  socket__addr_t clientAddress{};
  uint32_t clientAddressLength = 0;
  int64_t created = 0;
  int64_t queuedAt = 0;
  ZPA_RowLayout rowLayout;
};
