// QVRPCSource: running the export and calling the client back with its status.
#include <cstring>

#include "engine/dataexporter.h"
#include "platform/xsv/xsv.h"
#include "server/qvrpcsource.h"
#include "server/rpc/zpaxnc1.h"

// Runs the export of one RPC request and reports its outcome by calling the client back.
// driveExport turns the exporter's status, or an exception, into one result and passes it to
// postStatus. That obtains a binding from bindNotifyServer and makes the ZPA_PostStatus call. The
// binding is kept in the object, so later posts reuse it.
TRC_UNIT("qvrpccb", "1.1");

int QVRPCSource::startExport() {
  // The status is dropped here: callers get QVX_Success even if the export failed, and the client
  // learns the outcome through the call-back.
  driveExport();
  return QVX_Success;
}

int QVRPCSource::driveExport() {
  TRC_ENTRY("driveExport");
  int rows = 0;
  // Stays in force when there is no exporter or an exception is caught below, so the client is
  // told of a failure in both cases.
  int result = QVX_InternalError;
  if (exporter) {
    try {
      result = exporter->driveExport(this, format, &rows);
    } catch (const FRM1_Raised& raised) {
      TRC_ERR("Export of request (%u) ended by raised status %u", RequestHandle, raised.status);
    } catch (const std::exception& e) {
      TRC_ERR("Export of request (%u) ended by exception: %s", RequestHandle, e.what());
    }
  }
  TRC(TRC_STATE, "Export of request (%u) ended with status %d, %d rows", RequestHandle, result, rows);
  // Returns the status of the posting, not of the export, whose own result goes only to the trace
  // and the client.
  return postStatus(result);
}

int QVRPCSource::postStatus(int exportResult) {
  TRC_ENTRY("postStatus");
  // A client that gave no notify socket expects no call-back, so there is nothing to do and that
  // counts as success.
  if (notifySocket.empty()) return QVX_Success;
  if (int rc = bindNotifyServer()) return rc;
  const char* node = originnode ? originnode : "NULL";
  TRC(TRC_DETAIL, "Calling ZPA_PostStatus for target %s", node);
  uint32_t result = 0, status = 0;
  try {
    result = ZPA_PostStatus(binding, clientHandle, 0, 0, 0, 0, static_cast<uint32_t>(exportResult), 0, 0,
                            ZPA_VarChar::none(), &status);
  } catch (const FRM1_Raised& raised) {
    TRC(TRC_STATE, "ZPA_PostStatus RPC handler error 0x%X", raised.status);
    // A raised status of 0 is replaced by 1, since 0 would read as a successful call in the test
    // below.
    result = raised.status ? raised.status : 1;
  } catch (const std::exception& e) {
    TRC(TRC_STATE, "ZPA_PostStatus failed: %s", e.what());
    result = 1;
  }
  // Covers both a failed call and a non-zero answer from the client; the number is kept as the
  // native error.
  if (result != 0)
    return fail(QVX_RPCError, qvFormat("RPC Error to node \"%s\"", node),
                {.nativeError = static_cast<int>(result), .apiName = "ZPA_PostStatus"});
  return QVX_Success;
}

int QVRPCSource::bindNotifyServer() {
  TRC_ENTRY("bindNotifyServer");
  const char* node = originnode ? originnode : "NULL";
  auto failed = [&](uint32_t status) {
    return fail(QVX_RPCError, qvFormat("Can't post status to node \"%s\"", node),
                {.nativeError = static_cast<int>(status), .apiName = "bindNotifyServer"});
  };
  // An existing binding is reused without looking at the notify text again.
  if (binding) return QVX_Success;
  TRC(TRC_STATE, "Current NotifySocket=\"%s\"", notifySocket.c_str());
  socket__addr_t notify{};
  uint32_t notifyLength = SOCKET__ADDR_MAX, st = 0;
  socket__from_name(0, notifySocket.c_str(), static_cast<uint32_t>(notifySocket.size()), 0, &notify,
                    &notifyLength, &st);
  if (st != 0) {
    TRC(TRC_STATE, "Can't bind to client socket, socket__from_name failed - %.08X for notify socket \"%s\"\n",
        st, notifySocket.c_str());
    return failed(st);
  }
  char host[SOCKET__NAME_MAX] = {};
  uint32_t hostLength = sizeof host, port = 0;
  // Converts the parsed address back to numbers to obtain the port; the host text it also yields
  // is not used further.
  socket__to_numeric_name(&notify, notifyLength, host, &hostLength, &port, &st);
  if (st != 0) {
    TRC(TRC_STATE, "socket__to_numeric_name failed - %.08X for notify socket \"%s\"\n", st,
        notifySocket.c_str());
    TRC(TRC_STATE, "Can't bind to client node \"%s\"\n", node);
    return failed(st);
  }
  // The call-back goes to the address the client called from, with the port of its notify
  // text: the text's host is not used, so no client can point the server at a third host.
  socket__addr_t target = clientAddress;
  uint32_t targetLength = clientAddressLength;
  // Without a recorded client address there is no host to call. The trace uses the wording of a
  // failed socket__set_port, although that call is not made.
  if (targetLength == 0) {
    TRC(TRC_STATE, "socket__set_port failed - %.08X using port (%u), addrlen (%u)", XQR_S_INVALID_ARG, port,
        targetLength);
    TRC(TRC_STATE, "Can't update client port, node \"%s\", using notify addr \"%s\"", node,
        notifySocket.c_str());
    return failed(XQR_S_INVALID_ARG);
  }
  socket__set_port(&target, &targetLength, port, &st);
  if (st != 0) {
    TRC(TRC_STATE, "socket__set_port failed - %.08X using port (%u), addrlen (%u)", st, port, targetLength);
    TRC(TRC_STATE, "Can't update client port, node \"%s\", using notify addr \"%s\"", node,
        notifySocket.c_str());
    return failed(st);
  }
  rpc__handle_t b = rpc__bind(&uuid__nil, &target, targetLength, &st);
  if (st != 0 || !b) {
    TRC(TRC_STATE, "rpc__bind failed - %.08X \n", st);
    char text[SOCKET__NAME_MAX] = {};
    // A separate status, st2, keeps the error of rpc__bind in st for the report below.
    uint32_t textLength = sizeof text, p = 0, st2 = 0;
    socket__to_numeric_name(&target, targetLength, text, &textLength, &p, &st2);
    if (st2 == 0) {
      TRC(TRC_STATE, "Can't bind to address \"%s(%u)\"\n", text, p);
    } else {
      TRC(TRC_STATE, "Can't determine address of bind failure.\n");
      TRC(TRC_STATE, "socket__to_numeric_name failed - %.08X", st2);
    }
    return failed(st);
  }
  // Stored only after every step succeeded, so a failed attempt leaves it unset and the next post
  // starts afresh.
  binding = b;
  return QVX_Success;
}
