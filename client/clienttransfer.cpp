// One request's rows: the source opened and closed around the request, the rows packed
// into buffers of at most 32768 bytes, the last one marked, and the wait for the server's
// final status on the steady clock.
#include <chrono>
#include <new>
#include <vector>

#include "client/qvdataexporterclient.h"
#include "core/qvglobalparms.h"
#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxns1.h"

TRC_UNIT("zpaxcltr", "1.1");

int QVDataExporterClient::routeExportRequest(QVDataSource* source, int sourceFormat, int* rows) {
  TRC_ENTRY("routeExportRequest");
  sourceObject = source;
  format = sourceFormat;
  rowsRetrieved = rowsSkipped = rowsExported = 0;
  rowsDropped = 0;
  if (rows) *rows = 0;
  if (!source)
    return fail(QVX_InvalidParameter, "No data source to export", {.apiName = "routeExportRequest"});
  specifyTarget(source->getObjectName(), source->getApplName(), source->getTableName());
  if (!srcOriginnode && source->getOriginnode() && !srcOriginnode.assign(source->getOriginnode()))
    return fail(QVX_NoMemory, "Unable to Allocate Storage");

  int status = source->open(&colDef);
  if (status != QVX_Success) return status;
  if (!colDef || colDef->getPropertyCount() < 1) {
    status = fail(QVX_NoProperties, "No Valid Property Names found", {.apiName = "routeExportRequest"});
  } else if (colDef->getOutRowLength() < 1 || colDef->getOutRowLength() > kBufferSize) {
    // A row must fit a buffer, and its length travels in 16 bits.
    status = fail(QVX_SchemaFormatError,
                  qvFormat("Row length %d of table %s does not fit a buffer of %d bytes",
                           colDef->getOutRowLength(), textOrNull(getTableName()), kBufferSize),
                  {.apiName = "routeExportRequest"});
  } else {
    status = createRouteRequest();
    if (status == QVX_Success) {
      status = routeData();
      if (status == QVX_Success) {
        rowsExported = rowsRetrieved - rowsSkipped;
        TRC(TRC_STATE, "Export request for object <%s> is successful.", textOrNull(getObjectName()));
      } else {
        TRC_ERR("Export Request  for table <%s>  failed with status %d  ", textOrNull(getObjectName()),
                status);
      }
      destroyRouteRequest();
    }
    if (status != QVX_Success)
      TRC_ERR("Export for object <%s> failed, Status = %d.  ", textOrNull(getObjectName()), status);
  }
  // The request is over: a post that comes from now on belongs to nobody.
  releaseRequestHandle();
  const int closing = source->close(status);
  if (status == QVX_Success) status = closing;
  if (rows) *rows = rowsExported;
  return status;
}

int QVDataExporterClient::routeData() {
  TRC_ENTRY("routeData");
  QVGlobalParmsRef settings = holdGlobalParms();
  const bool dump = settings && settings->needDumpData(sourceObject->getObjectName());
  if (TRC_ON(TRC_DETAIL) || dump) {
    TRC_ERR("Export for object %s\n", textOrNull(sourceObject->getObjectName()));
    colDef->PrintSelf(ColumnSchema::Detail::WithColumns);
  }
  int status = sourceObject->openSource();
  if (status != QVX_Success) {
    TRC_ERR("openSource returned error %d", status);
    return status;
  }
  bool sourceOpen = true;
  rowsRetrieved = 0;
  const int32_t rowLength = colDef->getOutRowLength();
  std::vector<char> buffer;
  try {
    buffer.assign(kBufferSize, '\0');
  } catch (const std::bad_alloc&) {
    status = fail(QVX_NoMemory, "Unable to Allocate Storage");
  }
  if (status == QVX_Success) {
    const int32_t rowsPerBuffer = kBufferSize / rowLength;
    int32_t rowsInBuffer = 0;
    char* position = buffer.data();
    TRC(TRC_STATE, "Rowsize = %d, Rows per buffer = %d", rowLength, rowsPerBuffer);
    for (;;) {
      status = sourceObject->fetch();
      if (status != QVX_Success) break;
      const int filter = sourceObject->filterRecord();
      if (filter == QVX_EndOfData) {
        status = QVX_EndOfData;
        break;
      }
      if (filter != QVX_Success) continue;  // before the starting point, or corrupted
      if (dump) sourceObject->dumpFetchBuffer();
      char* rowStart = position;
      const int transfer = colDef->transferData(&position);
      if (transfer != QVX_Success) {
        // A row the schema cannot transfer is dropped: neither counted nor sent, the next
        // row takes its place. The export's progress passes it, so it cannot hold its table
        // up for ever; driveExport reports the drops of the export.
        position = rowStart;
        ++rowsDropped;
        TRC_ERR("A row of table %s could not be transferred (status %d): dropped", textOrNull(getTableName()),
                transfer);
        continue;
      }
      if (position - rowStart != rowLength) {
        // The schema writes rows of another length than it announced: every row would be
        // wrong, so nothing of the request goes.
        status = fail(QVX_SchemaFormatError,
                      qvFormat("A row of table %s took %ld bytes, not its %d", textOrNull(getTableName()),
                               static_cast<long>(position - rowStart), rowLength),
                      {.apiName = "transferData"});
        break;
      }
      ++rowsRetrieved;
      if (++rowsInBuffer == rowsPerBuffer) {
        status = routeDataBuffer(buffer.data(), rowsInBuffer * rowLength, rowsInBuffer, false);
        if (status != QVX_Success) break;
        rowsInBuffer = 0;
        position = buffer.data();
      }
    }
    if (sourceObject->getBadRowCount() != 0)
      TRC_ERR("Found %u rows corrupted data for %s. Rows were ignored.",
              static_cast<unsigned>(sourceObject->getBadRowCount()), textOrNull(getTableName()));
    if (status == QVX_EndOfData) {
      status = QVX_Success;
      if (rowsRetrieved > 0) {
        status = routeDataBuffer(buffer.data(), rowsInBuffer * rowLength, rowsInBuffer, true);
        if (status == QVX_Success) {
          // The history file's lock goes before the wait: the agent may write meanwhile.
          sourceObject->closeSource();
          sourceOpen = false;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(statusTimeout);
          int posted = 0;
          const bool arrived = slot && slot->waitForPost(deadline, &posted);
          TRC(TRC_DETAIL, "VEM_TimedWaitForEvent exited for 0x%p, code %d, waitStatus %d",
              static_cast<void*>(this), posted, arrived ? 0 : 11);
          releaseRequestHandle();
          if (!arrived) {
            TRC_ERR("No Response from Export Server for object <%s>", textOrNull(getTableName()));
            status = fail(QVX_ServerDied, qvFormat("No Response from Export Server for object <%s>",
                                                   textOrNull(getTableName())));
          } else {
            TRC(TRC_STATE, "Export Status %d Received from Server for object  <%s>", posted,
                textOrNull(getTableName()));
            status = posted;
          }
        }
      } else {
        TRC(TRC_STATE, "No rows to export for object <%s>", textOrNull(getTableName()));
      }
    }
  }
  if (sourceOpen) {
    const int closing = sourceObject->closeSource();
    if (status == QVX_Success) status = closing;
  }
  return status;
}

int QVDataExporterClient::routeDataBuffer(char* data, int32_t length, int32_t rows, bool last) {
  TRC_ENTRY("routeDataBuffer");
  ZPA_SendBuff b;
  b.bufferFlags = last ? ZPA_SENDBUFF_LAST : 0;
  b.requestHandle = requestHandle;
  b.rowCount = static_cast<uint32_t>(rows);
  b.lastByte = b.maxByte = static_cast<uint32_t>(length) - 1u;  // all bits set for no data
  b.data = reinterpret_cast<unsigned char*>(data);
  RemoteOutcome out =
      callRemote([&](uint32_t* st) { return zpaxns1_v100_client_epv().ZPA_SendData(binding.get(), b, st); });
  if (last && out.faulted && replyMayBeLost(out.fault)) {
    // The last buffer may have arrived and been queued: its status post decides.
    TRC(TRC_STATE, "Reply to the last buffer lost (status %x): waiting for the server's status", out.fault);
    return QVX_Success;
  }
  return remoteFailure(out, "ZPA_SendData");
}
