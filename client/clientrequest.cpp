// Setting a request up on the server: its level, the create of that level with names,
// route strings and the property list, and the request's removal.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "client/qvdataexporterclient.h"
#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxns1.h"

// Sets up one export request on the server in a fixed order: find an address, bind to it, ask the
// server's level, then create the request in the layout of that level. createRouteRequest drives
// the steps and stops at the first failing status, and one template serves both layouts. The steps
// share the binding, the schema in colDef and requestHandle, which the create call fills and
// destroyRouteRequest later sends back. Server calls run through callRemote, and remoteFailure
// turns their outcome into a status, apart from the unsupported-operation fault that the query and
// the create handle themselves.
TRC_UNIT("zpaxclrq", "1.1");

int QVDataExporterClient::createRouteRequest() {
  TRC_ENTRY("createRouteRequest");
  // The steps below use colDef without testing it again; routeExportRequest gets it from the
  // source's open.
  if (!colDef) return fail(QVX_InternalError, "No column schema: the source was not opened");
  int status = resolveServerAddress();
  if (status == QVX_Success) status = bindServer();
  if (status == QVX_Success) status = queryServerInfo();
  if (status != QVX_Success) return status;
  // queryServerInfo has just stored the server's answer in parms. Without parms the level is 0,
  // which matches neither layout and ends in the internal error below.
  const uint16_t level = parms ? parms->getServerLevel() : 0;
  if (level == 610) return createV610Request();
  if (level == 101) return createV101Request();
  return fail(QVX_InternalError, qvFormat("Unknown warehouse server level <%d> found. Aborting request.",
                                          static_cast<int>(level)));
}

int QVDataExporterClient::queryServerInfo() {
  TRC_ENTRY("queryServerInfo");
  uint16_t level = 0;
  uint32_t value1 = 0, value2 = 0, value3 = 0;
  ZPA_VarChar name = buildRPCVarChar(nullptr);
  RemoteOutcome out = callRemote([&](uint32_t* st) {
    return zpaxns1_v100_client_epv().ZPA_QueryServerInfo_V610(binding.get(), &level, &value1, &value2,
                                                              &value3, &name, st);
  });
  // A server without the level operation: nothing is stored, and the level stays unknown.
  if (out.faulted && out.fault == XQR_S_OP_RANGE) return QVX_Success;
  // Any other failure returns before parms is touched, so a failed query leaves the stored level
  // and values as they were.
  if (int st = remoteFailure(out, "ZPA_QueryServerInfo")) return st;
  if (parms) {
    parms->setServerLevel(level);
    parms->setServerValue1(value1);
    parms->setServerValue2(value2);
    parms->setServerValue3(value3);
    parms->setServerName(name.c_str());
  }
  return QVX_Success;
}

int QVDataExporterClient::createV610Request() {
  return createRequest<ZPA_PropertyList_V610>(ZPAXNS1_CREATE_V610);
}

int QVDataExporterClient::createV101Request() {
  return createRequest<ZPA_PropertyList_V101>(ZPAXNS1_CREATE_V101);
}

namespace {

// Copies at most `width` bytes of the name and returns the length sent with it.
uint16_t copyName(char* field, size_t width, const char* name, int16_t length) {
  // A zero or negative length copies nothing, and a long name is cut without an error: with a
  // width of 8, length 12 gives 8 and length -1 gives 0. No terminator is written, so the returned
  // length alone tells where the name ends.
  const size_t n = std::min<size_t>(width, length > 0 ? static_cast<size_t>(length) : 0);
  std::memcpy(field, name, n);
  return static_cast<uint16_t>(n);
}

}  // namespace

template <typename List>
int QVDataExporterClient::fillPropertyList(List& list, int16_t capacity) {
  TRC_ENTRY("fillPropertyList");
  using Element = typename decltype(list.elements)::value_type;
  int64_t rowBytes = 0;
  // The walk's position is kept inside the schema, so it must be rewound here, or columns passed
  // by an earlier walk would be missing from the list.
  colDef->resetCursor();
  for (QVExporterColumn* c = colDef->nextColumn(); c && list.elements.size() < static_cast<size_t>(capacity);
       c = colDef->nextColumn()) {
    Element e;
    e.dsDataType = static_cast<uint16_t>(c->getDsDataType());
    // Only the low 16 bits travel, and rowBytes below adds that same cut value: a length of 65540
    // would be sent and counted as 4.
    e.length = static_cast<uint16_t>(c->getDataLen() & 0xFFFF);
    e.scale = static_cast<uint16_t>(c->getScale());
    e.precision = static_cast<uint16_t>(c->getPrec());
    e.propertyNameLength =
        copyName(e.propertyName, sizeof e.propertyName, c->getPropertyName(), c->getPropertyNameLength());
    // Only the V610 element has a column name; the test is made at compile time because the other
    // element type lacks these fields.
    if constexpr (std::is_same_v<Element, ZPA_Property_V610>)
      e.columnNameLength =
          copyName(e.columnName, sizeof e.columnName, c->getColumnName(), c->getColumnNameLength());
    rowBytes += e.length;
    list.elements.push_back(e);
  }
  TRC(TRC_DETAIL, "loaded property list, count is %d", list.lastIndex());
  // The server reads each row as the columns' lengths laid end to end.
  if (rowBytes != colDef->getOutRowLength())
    return fail(QVX_SchemaFormatError,
                qvFormat("The columns of table %s take %lld bytes, its rows %d", textOrNull(getTableName()),
                         static_cast<long long>(rowBytes), colDef->getOutRowLength()),
                {.apiName = "createRouteRequest"});
  return QVX_Success;
}

// Builds the parameters and the property list, then calls the create operation of one level. opnum
// decides the run-time branches and List the compile-time ones, so the two must name the same
// level, as createV610Request and createV101Request pair them.
template <typename List>
int QVDataExporterClient::createRequest(uint32_t opnum) {
  TRC_ENTRY("createRequest");
  const bool v610 = opnum == ZPAXNS1_CREATE_V610;
  TRC(TRC_STATE, v610 ? "Setting up version V610 interface" : "Setting up version V101 interface");
  // The handle is sent in the parameters, so it must exist first. The error returns below leave it
  // reserved; routeExportRequest releases it when the request is over.
  int status = reserveRequestHandle();
  if (status != QVX_Success) return status;
  const int16_t n = colDef->getColumnCount();
  TRC(TRC_DETAIL, "Using numColumns: %d, propertyListSize: %d.", n,
      static_cast<int>(n * sizeof(typename decltype(List::elements)::value_type)));
  // This must come before the names are read into the parameters, because it may replace the
  // object name.
  if (!v610) {
    status = checkNameCompat();
    if (status != QVX_Success) return status;
  }

  ZPA_CreateParams p;
  p.clientHandle = clientRequestHandle;
  p.type = static_cast<uint16_t>(type);
  p.format = static_cast<uint16_t>(format);
  p.numColumns = static_cast<uint16_t>(n);
  // routeExportRequest has already refused row lengths below 1 or above one buffer, so the value
  // fits 16 bits.
  p.rowSize = static_cast<uint16_t>(colDef->getOutRowLength());
  p.originnode = buildRPCVarChar(srcOriginnode);
  // bindServer chose this address to match the family of the bound route, so binding has to come
  // first.
  p.ipNotifySock = buildRPCVarChar(notifySocket.c_str());
  p.snaNotifySock = buildRPCVarChar(nullptr);
  p.applName = buildRPCVarChar(v610 ? getApplName() : nullptr);
  p.objectName = buildRPCVarChar(getObjectName());
  if (v610) p.tableName = buildRPCVarChar(getTableName());
  p.rsrvString = buildRPCVarChar(nullptr);
  status = buildRouteParameters(p.route);
  if (status != QVX_Success) return status;

  List list;
  status = fillPropertyList(list, n);
  if (status != QVX_Success) return status;

  // Cleared so that a failed create cannot leave the handle of an earlier request behind for later
  // calls to send.
  requestHandle = 0;
  RemoteOutcome out = callRemote([&](uint32_t* st) {
    if constexpr (std::is_same_v<List, ZPA_PropertyList_V610>)
      return zpaxns1_v100_client_epv().ZPA_CreateExportRequest_V610(binding.get(), p, list, &requestHandle,
                                                                    st);
    else
      return zpaxns1_v100_client_epv().ZPA_CreateExportRequest_V101(binding.get(), p, list, &requestHandle,
                                                                    st);
  });
  // A server without this create operation: not recorded, the caller decides.
  if (out.faulted && out.fault == XQR_S_OP_RANGE) return QVX_OperationNotSupported;
  return remoteFailure(out, v610 ? "ZPA_CreateExportRequest_V610" : "ZPA_CreateExportRequest_V101");
}

// Passes on the status of checkDownLevelServer unless the name was converted; then the converted
// name takes over and the result is success.
int QVDataExporterClient::checkNameCompat() {
  TRC_ENTRY("checkNameCompat");
  char current[ColumnSchema::kMaxObject + 1] = {};
  char converted[ColumnSchema::kMaxObject + 1] = {};
  int st = colDef->checkDownLevelServer(current, converted);
  if (st != QVX_DownLevelConverted) return st;
  if (!converted[0]) {
    TRC_ERR("Error: Empty object name from checkDownLevelServer(), curr name=\"%s\".", current);
    TRC_ERR("Export can't proceed without converted object name.");
    return fail(QVX_InternalError, "Export can't proceed without converted object name.");
  }
  // The client and the source both take the new name, so later reads through either one agree.
  setObjectName(converted);
  if (sourceObject) sourceObject->setObjectName(converted);
  return QVX_Success;
}

// Called once a create has succeeded, whether or not the rows went through. routeExportRequest
// ignores the status, so a failed removal does not change the export's result. Without a binding
// there is no server to tell, which counts as success.
int QVDataExporterClient::destroyRouteRequest() {
  TRC_ENTRY("destroyRouteRequest");
  if (!binding) return QVX_Success;
  const uint32_t handle = requestHandle;
  RemoteOutcome out = callRemote([&](uint32_t* st) {
    return zpaxns1_v100_client_epv().ZPA_DestroyExportRequest(binding.get(), handle, st);
  });
  return remoteFailure(out, "ZPA_DestroyExportRequest");
}
