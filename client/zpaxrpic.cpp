// The status call-back on the client side: registration, the manager of ZPA_PostStatus and
// the delivery to the waiting exporter.
#include "client/zpaxrpic.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>

#include "client/callbackslot.h"
#include "client/qvdataexporterclient.h"
#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxnc1.h"

// Registers the call-back manager once, then routes each incoming post to the exporter that waits
// for it. A post enters at postStatusManager, which finds the sender's address, and goes on to
// postStatus, which resolves the handle to a slot, checks the sender and delivers under the slot's
// mutex. initRPCClient must have succeeded before a request relies on a post.
TRC_UNIT("zpaxrpic", "1.1");

namespace {

SVC1_Once g_clientOnce;
// Keeps the one registration's outcome, so callers that arrive after the once-routine has run get
// the same answer.
std::atomic<int> g_registrationStatus{QVX_Success};

bool isLoopback(in_addr_t host) {
  return (ntohl(host) >> 24) == 127;
}

// Whether a post from `caller` may reach a request sent to `server`.
bool fromRequestServer(in_addr_t server, in_addr_t caller) {
  // A server of 0 means there is no host to compare with, so any caller passes.
  if (server == 0 || caller == server) return true;
  if (isLoopback(server) && isLoopback(caller)) return true;
  return QVGlobalParameters::getEnvFlag("ZPA_CALLBACK_ANYHOST") == 0;
}

std::string hostText(in_addr_t host) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = host;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The manager of ZPA_PostStatus: always answers status 0 and result 0.
uint32_t postStatusManager(rpc__handle_t call, uint32_t clientRequestHandle, uint32_t kind, uint32_t value1,
                           uint16_t value2, uint16_t value3, uint32_t exportStatus, uint32_t value4,
                           uint32_t value5, const ZPA_VarChar& text, uint32_t* status) {
  socket__addr_t address{};
  uint32_t length = sizeof address, st = 0;
  in_addr_t caller = 0;
  rpc__inq_binding(call, &address, &length, &st);
  if (st == 0) {
    sockaddr_in in{};
    // Copied rather than cast, which avoids alignment and aliasing trouble. If the inquiry fails,
    // caller stays 0.
    std::memcpy(&in, &address, sizeof in);
    caller = in.sin_addr.s_addr;
  }
  postStatus(clientRequestHandle, kind, value1, value2, value3, exportStatus, value4, value5, text.c_str(),
             caller);
  *status = 0;
  return 0;
}

const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t kManagers = {postStatusManager};

void initRPCCallbackOnce(void*) {
  TRC_ENTRY("initRPCCallbackOnce");
  QVGlobalParmsRef settings = holdGlobalParms();
  const int st = registerCallbackInterface();
  g_registrationStatus.store(st);
  // A requested listen is only traced; it does not change the stored status, so the start-up goes
  // on.
  if (st == QVX_Success && settings && settings->isListenRequested()) {
    TRC_ERR("****TERMINAL ERROR: RPC Listen unsupported by client****");
    TRC_ERR("****TERMINAL ERROR: Must UKA Framework RPC Listen****");
  }
}

}  // namespace

int registerCallbackInterface() {
  TRC_ENTRY("registerCallbackInterface");
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &ZPA_EXPORT_CALLBACK_v100_if, ZPA_EXPORT_CALLBACK_v100_server_epv, &kManagers,
                    &st);
  TRC(TRC_STATE, "Callback Interface Registration status = %08X", st);
  return st == 0 ? QVX_Success : QVX_CallbackRegistrationFailed;
}

int initRPCClient() {
  TRC_ENTRY("initRPCClient");
  // A failed registration is not tried again: later calls skip the routine and return the stored
  // status.
  SVC1_InitializeOnce(&g_clientOnce, initRPCCallbackOnce, nullptr, __FILE__, __LINE__);
  return g_registrationStatus.load();
}

int termRPCClient() {
  TRC_ENTRY("termRPCClient");
  TRC(TRC_STATE, "No listen task to stop");
  return QVX_Success;
}

int postStatus(uint32_t clientRequestHandle, uint32_t kind, uint32_t value1, uint16_t value2, uint16_t value3,
               uint32_t exportStatus, uint32_t value4, uint32_t value5, const char* text, in_addr_t caller) {
  TRC_ENTRY("postStatus");
  // The shared pointer keeps the slot alive during delivery even if its handle is dropped
  // meanwhile.
  std::shared_ptr<CallbackSlot> slot = findClientRequestHandle(clientRequestHandle);
  if (!slot) {
    TRC_ERR("Unable to resolve clientRequestHandle %d", static_cast<int>(clientRequestHandle));
    return QVX_Success;
  }
  // Held until the return, so code that takes this mutex cannot clear exporter between the check
  // and its use. The delivery calls below must not lock it again.
  std::lock_guard<std::mutex> g(slot->mutex);
  if (!slot->exporter) {
    TRC_ERR("Unable to resolve clientRequestHandle %d", static_cast<int>(clientRequestHandle));
    return QVX_Success;
  }
  if (!fromRequestServer(slot->serverHost, caller)) {
    TRC_ERR("Post for clientRequestHandle %u from %s refused: the request went to %s", clientRequestHandle,
            hostText(caller).c_str(), hostText(slot->serverHost).c_str());
    return QVX_Success;
  }
  if (kind == 0) {
    TRC(TRC_STATE, "Posted route status for 0x%p to %d", static_cast<void*>(slot->exporter),
        static_cast<int>(exportStatus));
    slot->postLocked(static_cast<int>(exportStatus));
    return QVX_Success;
  }
  // The casts restore the sign lost in the unsigned wire type: 0xFFFF reaches the exporter as -1.
  return slot->exporter->postServerInfo(kind, value1, static_cast<int16_t>(value2),
                                        static_cast<int16_t>(value3), exportStatus, value4, value5,
                                        text ? text : "");
}
