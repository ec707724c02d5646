// Managers of zpaxns1 and the export queue's work function.
#include "server/zpaxmgr.h"

#include <cstring>
#include <memory>

#include "core/qvglobalparms.h"
#include "core/workqueue.h"
#include "core/zpamem.h"
#include "engine/dataexporter.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/exportertypes.h"
#include "server/qvrpcsource.h"

// Serves the export requests of remote clients. The three create calls meet in
// createExportRequest, which builds a QVRPCSource owning its parameters and exporter and returns a
// handle for it. ZPA_SendData finds the source by that handle, stores the rows and, when the data
// is complete, queues it; runExportThread then exports it, or discardExportRequest drops it if the
// queue stops first. A successful UseQVRPCSourceHandle or UseHandle must be matched by one
// DropHandle, while Done ends the request itself.
TRC_UNIT("zpaxmgr", "1.1");

namespace {

// Frees the parameters on the early returns of createExportRequest, until release() hands them to
// the request.
struct ParametersDeleter {
  void operator()(QVExporterParameters* p) const { delete p; }
};
// Does the same for the exporter that the type's make function returned.
struct ExporterDeleter {
  void operator()(QVDataExporter* e) const { delete e; }
};

// Separates an absent text from a present one: the traces pass "" so that %s gets a string, the
// source's constructor passes null so that absence stays visible.
const char* textOr(const ZPA_VarChar& v, const char* none) {
  return v.present() ? v.c_str() : none;
}

// The request's source, from its creation to the handle going out: a failing create ends
// it at once (its reply carries no handle, so nobody can refer to it).
struct CreatedSource {
  // Non-null means that the request still has to be ended on leaving. createExportRequest clears
  // it once the handle has been given out.
  QVRPCSource* source = nullptr;
  ~CreatedSource() {
    if (source) source->Done();
  }
};

}  // namespace

// Builds a request in stages: cheap refusals first, then parameters, exporter and source, and last
// the column description. The status goes out both as the return value and through statusOut, and
// requestHandle stays 0 unless the create succeeds. At most one of the three property lists is
// expected to be non-null.
uint32_t createExportRequest(rpc__handle_t call, const ZPA_CreateParams& p, const ZPA_PropertyList_V100* v100,
                             const ZPA_PropertyList_V101* v101, const ZPA_PropertyList_V610* v610,
                             uint32_t* requestHandle, uint32_t* statusOut) {
  TRC_ENTRY("createExportRequest");
  if (!TheGlobalParms) initGlobalParms(nullptr);
  *requestHandle = 0;
  TRC(TRC_DETAIL,
      "Input parms: clientHandle=<%u>, type=<%d>, format=<%d>, \noptions=<0x%X>, flags=<0x%X>, rsrv1=<%d>, "
      "rsrv2=<%d>, numColumns=<%d>, rowSize=<%d>",
      p.clientHandle, p.type, p.format, p.options, p.flags, p.rsrv1, p.rsrv2, p.numColumns, p.rowSize);
  TRC(TRC_DETAIL, "\toriginnode=<%s>, ipNotifySock=<%s>, objectName=<%s>, applName=<%s>, tableName=<%s>",
      textOr(p.originnode, ""), textOr(p.ipNotifySock, ""), textOr(p.objectName, ""), textOr(p.applName, ""),
      textOr(p.tableName, ""));
  if (v100) TRC(TRC_STATE, "Requester using V100 property list.");
  if (v101) TRC(TRC_STATE, "Requester using V101 property list.");
  if (v610) TRC(TRC_STATE, "Requester using V610 property list.");

  auto finish = [&](int status) {
    *statusOut = static_cast<uint32_t>(status);
    return static_cast<uint32_t>(status);
  };

  int type = p.type;
  // An immediate request does not ask the queue. For the others a queue that cannot take work
  // refuses the create now, before the client sends rows that could not be exported.
  if (type != QVRT_Immediate) {
    if (int rc = canQueueWork()) return finish(rc);
  }
  // The limit is reached when the live count equals it: with a maximum of 10, the create that
  // finds 10 live requests is refused. The check stands before the allocations, so a refusal costs
  // little.
  if (QVRPCSource::liveRequests() >= static_cast<size_t>(QVRPCSource::maxRequests())) {
    TRC_ERR("%d export requests are live: create refused", QVRPCSource::maxRequests());
    return finish(QVX_WorkQueueFull);
  }
  // The newest list given decides, and the describe step below uses the same order. With no list
  // at all the result is 0, so such a call passes here and is refused later with
  // QVX_InvalidParameter.
  int layout = v610   ? checkRowLayout(*v610, p.rowSize)
               : v101 ? checkRowLayout(*v101, p.rowSize)
               : v100 ? checkRowLayout(*v100, p.rowSize)
                      : 0;
  if (layout) {
    TRC(TRC_STATE, "Row size %u does not match the property list", p.rowSize);
    return finish(QVX_ParmDataLengthError);
  }

  std::unique_ptr<QVExporterParameters, ParametersDeleter> parameters(
      QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) return finish(QVX_NoMemory);
  // The server-wide setting replaces the type the client asked for, so it must be applied before
  // exporterType looks the type up. The option is set on the parameters before the exporter is
  // made from them.
  if (TheGlobalParms && TheGlobalParms->isQALEmail()) {
    type = QVRT_QALEMail;
    parameters->setOptions(0x40000000u);
  }
  QVExporterTypeInfo info = exporterType(type);
  if (!info.known) return finish(QVX_InvalidExportType);
  // A type can be known by name and still have no make function; that gives
  // QVX_InitializationFailed, whereas an unknown type gives QVX_InvalidExportType.
  if (!info.make) {
    TRC_ERR("%s exports are not available in this build", info.name);
    return finish(QVX_InitializationFailed);
  }
  std::unique_ptr<QVDataExporter, ExporterDeleter> exporter(info.make(parameters.get()));
  if (!exporter) return finish(QVX_NoMemory);
  // As every exporter is set up before its target: the e-mail exporters take the package
  // headers of the QAL option and the socket's time limit here.
  if (int rc = exporter->initInstance()) return finish(rc);

  ZPA_VarChar routes[8];
  for (int i = 0; i < 8; ++i) routes[i] = p.route[i];
  if (int rc = exporter->extractRouteParameters(&routes[0], &routes[1], &routes[2], &routes[3], &routes[4],
                                                &routes[5], &routes[6], &routes[7]))
    return finish(rc);

  CreatedSource created;
  // The source receives raw pointers while the two unique_ptrs still own the objects; ownership
  // moves only at the release calls below.
  created.source = QVNEW(QVRPCSource, "QVRPCSource", parameters.get(), exporter.get(), p.format, p.rowSize,
                         p.clientHandle, textOr(p.applName, nullptr), textOr(p.objectName, nullptr),
                         textOr(p.tableName, nullptr), textOr(p.ipNotifySock, nullptr),
                         textOr(p.snaNotifySock, nullptr), textOr(p.originnode, nullptr), call);
  // This test has to come before the release calls: if no source was made, the unique_ptrs still
  // free the parameters and the exporter.
  if (!created.source) return finish(QVX_NoMemory);
  // The request owns them now.
  static_cast<void>(parameters.release());
  static_cast<void>(exporter.release());
  QVRPCSource* source = created.source;

  // From here on a failure is carried in status instead of returning at once, so that it reaches
  // the error trace at the end; the guard then ends the source.
  int status = source->initInstance();
  if (status == QVX_Success) {
    if (v610)
      status = source->describeColumns_v610(*v610);
    else if (v101)
      status = source->describeColumns_v101(*v101);
    else if (v100)
      status = source->describeColumns(*v100);
    else
      status = QVX_InvalidParameter;
  }
  // Requests with a V610 list skip this check. For the older lists checkCompat may answer
  // QVX_DownLevelConverted, which counts as success once the new object name has been taken over.
  // The name buffers start zeroed, so an empty newName can be recognised and is turned into
  // QVX_InternalError.
  if (status == QVX_Success && !v610) {
    char oldName[66] = {}, newName[66] = {};
    status = source->checkCompat(oldName, newName);
    if (status == QVX_DownLevelConverted) {
      status = QVX_Success;
      if (newName[0]) {
        // Source and exporter are each given the name, so both must be changed together or they
        // would work under different object names.
        source->setObjectName(newName);
        source->getExporter()->setObjectName(newName);
      } else {
        TRC_ERR("Error: Return object name string from method checkCompat() was empty.");
        status = QVX_InternalError;
      }
    }
  }
  // Handle 0 stands for "no request" in the reply, so a source without a handle must not be
  // reported as a success.
  if (status == QVX_Success && source->getRequestHandle() == 0) status = QVX_NoMemory;

  // Read after the compatibility step, so the traces show a converted object name. The word "NULL"
  // stands in because %s must not get a null pointer.
  const char* objectName = source->getObjectName() ? source->getObjectName() : "NULL";
  const char* node = source->getOriginnode() ? source->getOriginnode() : "NULL";
  if (status == QVX_Success) {
    *requestHandle = source->getRequestHandle();
    // Without this the guard's destructor would call Done on a request whose handle has just been
    // given to the client.
    created.source = nullptr;  // lives on under its handle
    // Written when state tracing is on or when this object is selected for dumping, which is why
    // the print function is called directly instead of through the TRC macro.
    if (TRC_ON(TRC_STATE) || TheGlobalParms->needDumpData(objectName))
      TRC1_Printf(&trc_entry_, __LINE__, "New %s export request (%u) created, obj=%p - \"%s\" \"%s\"",
                  info.name, *requestHandle, static_cast<void*>(source), objectName, node);
    if ((TRC_ON(TRC_DETAIL) || TheGlobalParms->needDumpData(objectName)) && source->getColumnSchema())
      source->getColumnSchema()->PrintSelf(ColumnSchema::Detail::WithColumns);
  } else {
    TRC_ERR("Error status (%u) in %s Export request %u - \"%s\" \"%s\"", status, info.name,
            source->getRequestHandle(), objectName, node);
  }
  return finish(status);
}

// Works on a copy of the parameters so that the table name can be cleared: a request through this
// call reaches the source with a null table name, whatever the client put there.
uint32_t ZPA_CreateExportRequest(rpc__handle_t call, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status) {
  ZPA_CreateParams p = params;
  p.tableName = ZPA_VarChar::none();
  return createExportRequest(call, p, &properties, nullptr, nullptr, requestHandle, status);
}

// Clears the table name as the V100 call does; only the V610 call passes it on.
uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t call, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  ZPA_CreateParams p = params;
  p.tableName = ZPA_VarChar::none();
  return createExportRequest(call, p, nullptr, &properties, nullptr, requestHandle, status);
}

uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t call, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  return createExportRequest(call, params, nullptr, nullptr, &properties, requestHandle, status);
}

// Returns 0 in all cases; the outcome is in statusOut. The lookup takes a use of the handle, which
// keeps the source usable until the DropHandle at the end, so a new return path in between must
// drop it too.
uint32_t ZPA_SendData(rpc__handle_t /*call*/, const ZPA_SendBuff& buffer, uint32_t* statusOut) {
  TRC_ENTRY("ZPA_SendData");
  QVRPCSource* source = QVRPCSource::UseQVRPCSourceHandle(buffer.requestHandle);
  if (!source) {
    TRC(TRC_STATE, "Unable to Resolve Request Handle (%u) \n", buffer.requestHandle);
    *statusOut = QVX_RPCRequestHandleError;
    return 0;
  }
  const char* objectName = source->getObjectName() ? source->getObjectName() : "NULL";
  const char* node = source->getOriginnode() ? source->getOriginnode() : "NULL";
  TRC(TRC_STATE, "Received %u rows of export data, request (%u) - \"%s\" \"%s\"", buffer.rowCount,
      buffer.requestHandle, objectName, node);
  const bool last = buffer.bufferFlags & ZPA_SENDBUFF_LAST;
  bool becameLast = false;
  // Null data is accepted when the length is 0, as for a closing buffer without rows. Null data
  // with a length above 0 is answered with QVX_NoMemory and stores nothing.
  int status = buffer.data || buffer.dataLength() == 0
                   ? source->storeData(buffer.data, buffer.dataLength(), buffer.rowCount, last, &becameLast)
                   : QVX_NoMemory;
  // Goes by becameLast, which storeData sets, and not by the flag in the buffer, so the source
  // itself decides when its data is complete and may be queued.
  if (status == QVX_Success && becameLast) {
    TRC(TRC_STATE, "Performing export, request (%u) - \"%s\" \"%s\"", buffer.requestHandle, objectName, node);
    // Takes a second use of the handle on behalf of the queue, since this call drops its own
    // before the export may have run. runExportThread or discardExportRequest gives it back.
    if (!source->UseHandle()) {
      status = QVX_RPCRequestHandleError;  // destroyed meanwhile
    } else {
      // Marked before queueWork, because a worker thread may pick the request up before that call
      // returns.
      source->markQueued();
      status = queueWork(source);
      if (status != QVX_Success) {
        TRC(TRC_DETAIL, "An attempt to queue a data export has failed.");
        // Gives back the queue's use, as no work function will run for this request; the use taken
        // by the lookup is still held, so Done can follow.
        source->DropHandle();
        // It can take no more data and will never be exported: end it now.
        source->Done();
      }
    }
  }
  *statusOut = static_cast<uint32_t>(status);
  // The last use of source in this call; after it the pointer must not be touched.
  source->DropHandle();
  return 0;
}

// Ends the request and gives back the use taken by the lookup. An unknown handle also gets status
// 0, so a client that destroys a request twice, or one that has already finished, sees no error.
uint32_t ZPA_DestroyExportRequest(rpc__handle_t /*call*/, uint32_t requestHandle, uint32_t* status) {
  TRC_ENTRY("ZPA_DestroyExportRequest");
  if (QVRPCSource* source = QVRPCSource::UseQVRPCSourceHandle(requestHandle)) {
    TRC(TRC_STATE, "Destroy received for request (%u)", requestHandle);
    source->Done();
    source->DropHandle();
  } else {
    TRC(TRC_DETAIL, "Object doesn't exist for request handle (%u), \n", requestHandle);
  }
  *status = 0;
  return 0;
}

// Answers with fixed values: level 610 and three zeros. The server name is left unwritten, so the
// caller must not count on it.
uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t /*call*/, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* /*serverName*/,
                                  uint32_t* status) {
  *serverLevel = 610;
  *serverValue1 = 0;
  *serverValue2 = 0;
  *serverValue3 = 0;
  *status = 0;
  return 0;
}

// The table is filled by position, so the entries must keep the order of the members of
// zpaxns1_v100_mgr_epv_t: the later create calls stand at the end, not beside the first one. Being
// static, it stays valid after the return.
const zpaxns1_v100_mgr_epv_t* zpaxns1_managers() {
  static const zpaxns1_v100_mgr_epv_t managers = {ZPA_CreateExportRequest,      ZPA_SendData,
                                                  ZPA_DestroyExportRequest,     ZPA_QueryServerInfo_V610,
                                                  ZPA_CreateExportRequest_V101, ZPA_CreateExportRequest_V610};
  return &managers;
}

// Work function for a request queued by ZPA_SendData. It takes over the handle use held for the
// queue, and both the exported and the rejected path leave through the same Done and DropHandle.
// The return value is 0 in each case.
int runExportThread(void* request) {
  TRC_ENTRY("runExportThread");
  auto* source = static_cast<QVRPCSource*>(request);
  if (!source) {
    TRC_ERR("New thread input parm is NULL, can't perform export!");
    return 0;
  }
  if (!TheGlobalParms) initGlobalParms(nullptr);
  // Works without global parameters as well: if they could not be set up, the built-in default
  // time limit is used.
  const int32_t timeout = positiveSetting(
      TheGlobalParms ? TheGlobalParms->getSrvStatusTimeout() : zpa_defaults::kSrvStatusTimeout,
      zpa_defaults::kSrvStatusTimeout, "ZPA_SRV_STATUSTIMEOUT");
  // The end of the wait is stamped before queuedTooLong is asked, ahead of both the export and the
  // rejection.
  source->setEndQueueTime(SVC1_GetTime(nullptr));
  if (!source->queuedTooLong(timeout)) {
    TRC(TRC_STATE, "Starting export for obj (%p), handle (%u) on new thread.", static_cast<void*>(source),
        source->getRequestHandle());
    source->startExport();
  } else {
    const char* node = source->getOriginnode() ? source->getOriginnode() : "NULL";
    const char* appl = source->getApplName() ? source->getApplName() : "NULL";
    const char* table = source->getTableName() ? source->getTableName() : "NULL";
    TRC_ERR(
        "REJECTED: The export for the originnode %s, the application %s                 and the table %s has "
        "been rejected for timeout reason in stage END_QUEUE.",
        node, appl, table);
  }
  // Done comes first while the use is still held; DropHandle gives that use back, and source must
  // not be touched afterwards.
  source->Done();
  source->DropHandle();
  return 0;
}

// Takes the place of runExportThread for a request still waiting when the queue stops, and so has
// the same duty to end it and give back the queue's use.
void discardExportRequest(void* request) {
  TRC_ENTRY("discardExportRequest");
  auto* source = static_cast<QVRPCSource*>(request);
  if (!source) return;
  TRC(TRC_STATE, "Queued request (%u) dropped by the queue's stop", source->getRequestHandle());
  // Nothing of it was stored. Its client waits for the status: told now that the server is
  // stopping, it sends the rows again at once instead of after its whole status time-out.
  source->postStatus(QVX_WorkQueueStopping);
  // The status has to be posted before this, while the request has not yet been ended.
  source->Done();
  source->DropHandle();
}
