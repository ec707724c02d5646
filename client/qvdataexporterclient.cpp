// The client exporter: construction, route parameters, request handles and the post.
#include "client/qvdataexporterclient.h"

#include <cstring>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

// Holds the part of an export request that does not depend on its target: settings, route and
// call-back addresses, error mapping and the handle by which the server's status finds its way
// back. The constructor reads the time-outs, and specifyRouteParameters then fills the route and
// notify address lists. reserveRequestHandle publishes a slot that points to this exporter;
// postRouteStatus delivers a status into that slot, and releaseRequestHandle cuts the link again.
// The slot's mutex orders posts from other threads against that release, so the release must come
// before the exporter's members are destroyed.
TRC_UNIT("zpaxclnt", "1.1");

QVDataExporterClient::QVDataExporterClient(int exporterType, QVExporterParameters* p)
    : QVDataExporterCommon(exporterType, p),
      routeAddressList(CreateSocketList()),
      notifyAddressList(CreateSocketList()) {
  TRC_ENTRY("QVDataExporterClient");
  QVGlobalParmsRef settings = holdGlobalParms();
  // Without parameters or global settings the header's defaults stay: a check value of 5 and a
  // time-out of 900.
  if (p && settings) {
    statusCheck = settings->getStatusCheck();
    // A time-out of 0 or less would end every request with 53 at once.
    statusTimeout =
        positiveSetting(settings->getStatusTimeout(), zpa_defaults::kStatusTimeout, "ZPA_STATUSTIMEOUT");
  }
  if (settings && statusTimeout <= settings->getSrvStatusTimeout())
    TRC(TRC_STATE,
        "Status time-out %d s is not above the server's %d s: a request the server commits late is reported "
        "as 53 and its rows are sent again",
        statusTimeout, settings->getSrvStatusTimeout());
}

QVDataExporterClient::~QVDataExporterClient() {
  TRC_ENTRY("~QVDataExporterClient");
  // The handle goes first: a post from now on finds nothing, and one that found the slot
  // already has finished with this exporter once releaseRequestHandle has its lock.
  const uint32_t handle = clientRequestHandle;
  // The handle was copied above because this call sets the member to 0, and the trace below still
  // needs the number.
  releaseRequestHandle();
  if (handle) TRC(TRC_DETAIL, "Released ALX1 handle %u, exporter obj 0x%p", handle, static_cast<void*>(this));
}

int QVDataExporterClient::initInstance() {
  return QVX_Success;
}

int QVDataExporterClient::postServerInfo(uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t,
                                         const char*) {
  return QVX_Success;
}

int QVDataExporterClient::specifyRouteParameters(const char* route, const char* ipSocketText, const char*,
                                                 const char* originNode) {
  TRC_ENTRY("specifyRouteParameters");
  QVGlobalParmsRef settings = holdGlobalParms();
  TRC(TRC_DETAIL, "Input parms: route = <%s>, ipSocket = <%s>, originnode = <%s>", route ? route : "",
      ipSocketText ? ipSocketText : "", originNode ? originNode : "");
  int result = QVX_Success;
  if (route && *route) {
    routeNode = route;
    if (routeAddressList) {
      std::string scratch = routeNode;  // the list splits its text in place
      routeAddressList->AddUsingAddressList(scratch.data(), 1);
    }
    TRC(TRC_DETAIL, "routeNode using passed in value %s", routeNode.c_str());
  } else if (settings && settings->isWellKnownAddress()) {
    // Zero-filled so that text[0] tells whether an address was found. With no address list the
    // status is success and the text stays empty, which leaves routeNode as it was.
    char text[500] = {};
    int st =
        routeAddressList ? routeAddressList->GetWellKnownExporterAddress(text, sizeof text) : QVX_Success;
    if (st != QVX_Success) {
      TRC_ERR("Can't determine well known route address, status %d", st);
      // No early return: the notify addresses and origin node below are still taken over, and the
      // failure is returned at the end.
      result = st;
    } else if (text[0]) {
      // Copied before the next call, which splits the buffer in place.
      routeNode = text;
      routeAddressList->AddUsingAddressList(text, 1);
      TRC(TRC_DETAIL, "routeNode using well known addr %s", routeNode.c_str());
    }
  } else {
    routeNode = parms && parms->isTZKExport() ? "*LOOKUP" : "*UKA";
    TRC(TRC_DETAIL, "Using default routeNode %s", routeNode.c_str());
  }
  if (ipSocketText) {
    ipSocket = ipSocketText;
    if (notifyAddressList) {
      std::string scratch = ipSocket;
      notifyAddressList->AddUsingAddressList(scratch.data(), 0);
    }
  }
  if (originNode && !srcOriginnode.assign(originNode))
    return fail(QVX_NoMemory, "Unable to Allocate Storage");
  return result;
}

ZPA_VarChar QVDataExporterClient::buildRPCVarChar(const char* text, bool secret) {
  TRC_ENTRY("buildRPCVarChar");
  ZPA_VarChar v = ZPA_VarChar::of(text ? text : "");
  TRC(TRC_STATE, "Varchar Parameter - (%d) \"%s\"", v.length, secret ? "" : v.c_str());
  return v;
}

// The checks go from the transport inwards: a fault means the call itself failed, so it is tested
// before status and result. A status is passed on unchanged, while a nonzero result becomes
// QVX_RPCError: a result of 5 returns QVX_RPCError with 5 as the native error.
int QVDataExporterClient::remoteFailure(const RemoteOutcome& outcome, const char* apiName) {
  if (outcome.faulted)
    return fail(QVX_RPCError, "RPC Error",
                {.nativeError = static_cast<int>(outcome.fault), .apiName = apiName});
  if (outcome.status != 0)
    // A definite refusal of the server (unknown request, queue full or stopping, ...):
    // reported as the server said it.
    return fail(static_cast<int>(outcome.status), "RPC Function Error",
                {.nativeError = static_cast<int>(outcome.status), .apiName = apiName});
  if (outcome.result != 0)
    return fail(QVX_RPCError, "RPC Error",
                {.nativeError = static_cast<int>(outcome.result), .apiName = apiName});
  return QVX_Success;
}

int QVDataExporterClient::reserveRequestHandle() {
  TRC_ENTRY("reserveRequestHandle");
  // If the reservation below fails, the exporter is left with no handle and no slot, not with
  // those of the previous request.
  releaseRequestHandle();
  auto fresh = std::make_shared<CallbackSlot>();
  // Filled in before the slot is registered, since a post can find it from then on.
  fresh->exporter = this;
  if (binding) {
    sockaddr_in server{};
    std::memcpy(&server, &binding.address(), sizeof server);
    fresh->serverHost = server.sin_addr.s_addr;
  }
  uint32_t handle = 0;
  int st = reserveClientRequestHandle(fresh, &handle);
  if (st != QVX_Success)
    return fail(QVX_InternalError, "ALX1_ReserveAlias failed",
                {.nativeError = st, .apiName = "createRouteRequest"});
  slot = std::move(fresh);
  clientRequestHandle = handle;
  TRC(TRC_DETAIL, "Reserved ALX1 handle %u, exporter obj 0x%p", handle, static_cast<void*>(this));
  return QVX_Success;
}

void QVDataExporterClient::releaseRequestHandle() {
  if (clientRequestHandle) releaseClientRequestHandle(clientRequestHandle);
  clientRequestHandle = 0;
  if (slot) {
    // Waits for a post that is already using the slot. Whoever still shares the slot afterwards
    // finds a null exporter instead of a dangling pointer.
    std::lock_guard<std::mutex> g(slot->mutex);
    slot->exporter = nullptr;
  }
  // Outside the guarded block on purpose: this may destroy the slot, and its mutex must be
  // unlocked by then.
  slot.reset();
}

int QVDataExporterClient::postRouteStatus(int status) {
  TRC_ENTRY("postRouteStatus");
  TRC(TRC_STATE, "Posted route status for 0x%p to %d", static_cast<void*>(this), status);
  if (!slot) return QVX_Success;
  // The mutex is not recursive, so a thread that already holds this slot's lock must not call this
  // method.
  std::lock_guard<std::mutex> g(slot->mutex);
  slot->postLocked(status);
  return QVX_Success;
}
