// Server stubs of zpaxns1: read the request, call the manager, write the reply.
// A malformed body ends the call with 0x1C000007 before any manager runs.
#include "core/qvsecret.h"
#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"
#include "server/rpc/zpaxmts.h"
#include "server/rpc/zpaxns1.h"

// Serves the six export operations. The runtime picks a stub from kServerEpv by operation number;
// the stub looks up its manager in the registered vector, reads the request, calls the manager and
// writes the reply, all inside the callback given to serveStub. The manager lookup comes before
// the first read, and the whole request is read before the manager is called. Reply fields must
// stay in the order the client stubs read them. Request memory needing cleanup is held by objects
// whose destructors also run when a fault is raised.
TRC_UNIT("zpaxns1s", "1.1");

const rpc__interface_t zpaxns1_v100_if = [] {
  rpc__interface_t s{};
  s.vers = 100;
  s.port[SOCKET__FAMILY_IP] = ZPA_WELLKNOWN_EXPORT_PORT;
  // Must equal the number of entries in kServerEpv, which is indexed by operation number.
  s.opcnt = 6;
  s.id = xqr_uuid_t{0x865fc14a, 0x0000, 0x0000, 0x02, {0x0a, 0x09, 0xfe, 0x31, 0x00, 0x00, 0x00}};
  return s;
}();

namespace {

using zparpc::WireReader;
using zparpc::WireWriter;

// A missing vector is a server fault, while a vector with an empty slot gets the operation-range
// fault from need. A client can thus tell a server that is not set up from one that lacks the
// operation.
const zpaxns1_v100_mgr_epv_t& managers(const void* mgrEpv) {
  if (!mgrEpv) zparpc::raiseFault(XQR_S_SERVER_FAULT);
  return *static_cast<const zpaxns1_v100_mgr_epv_t*>(mgrEpv);
}

template <typename Fn>
Fn need(Fn fn) {
  if (!fn) zparpc::raiseFault(XQR_S_OP_RANGE);
  return fn;
}

void writeCreateReply(WireWriter& w, uint32_t requestHandle, uint32_t status, uint32_t result) {
  w.u32(requestHandle);
  w.u32(status);
  w.u32(result);
}

// Shared body of the three create stubs. The manager comes in as a callable, not a pointer, so
// that the lookup, and any fault it raises, happens inside serveStub's callback.
template <typename List, typename Manager>
uint32_t createStub(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                    unsigned char** reply, uint32_t* replyLength, bool withTable, Manager getManager) {
  // The route strings carry the target's password: the received body is wiped once the
  // request is read and served, whichever way the stub ends (the runtime reads no body
  // after its stub).
  struct WipeBody {
    const unsigned char* body;
    uint32_t length;
    // Casts away const to overwrite the received bytes, so the body must lie in writable memory.
    // It runs after serveStub has returned or thrown, when the request has been read.
    ~WipeBody() { qvWipe(const_cast<unsigned char*>(body), length); }
  } wipeBody{body, length};
  return zparpc::serveStub(body, length, drep, reply, replyLength, [&](WireReader& r, WireWriter& w) {
    auto manager = need(getManager());
    ZPA_CreateParams params;
    List properties;
    // Head, property list, reserved string: the order in which the client's create writes them.
    // withTable says whether the head includes a table name.
    zparpc::readCreateHead(r, params, withTable);
    zparpc::readPropertyList(r, properties);
    params.rsrvString = zparpc::readVarChar(r);
    uint32_t handle = 0, status = 0;
    uint32_t result = manager(call, params, properties, &handle, &status);
    // No handle travels with a refused request.
    writeCreateReply(w, status == 0 ? handle : 0, status, result);
  });
}

uint32_t createV100(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                    const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_CreateExportRequest server stub");
  return createStub<ZPA_PropertyList_V100>(call, body, length, drep, reply, replyLength, false,
                                           [&] { return managers(mgrEpv).ZPA_CreateExportRequest; });
}

uint32_t createV101(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                    const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_CreateExportRequest_V101 server stub");
  return createStub<ZPA_PropertyList_V101>(call, body, length, drep, reply, replyLength, false,
                                           [&] { return managers(mgrEpv).ZPA_CreateExportRequest_V101; });
}

uint32_t createV610(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                    const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_CreateExportRequest_V610 server stub");
  return createStub<ZPA_PropertyList_V610>(call, body, length, drep, reply, replyLength, true,
                                           [&] { return managers(mgrEpv).ZPA_CreateExportRequest_V610; });
}

// Keeps the rebuilt buffer's data until the stub ends, whichever way.
struct SendBuffGuard {
  ZPA_SendBuff buffer;
  ~SendBuffGuard() { ZPA_SendBuff_free(&buffer); }
};

uint32_t sendData(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                  const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_SendData server stub");
  return zparpc::serveStub(body, length, drep, reply, replyLength, [&](WireReader& r, WireWriter& w) {
    auto fn = need(managers(mgrEpv).ZPA_SendData);
    zparpc::ZPA_SendBuffWire wire = zparpc::readSendBuff(r);
    // Declared before the rebuild so that the data is released after the manager returns, and also
    // if the manager or a reply write throws. The manager must not keep a pointer into the
    // buffer's data beyond its call.
    SendBuffGuard g;
    // Needs drep itself, because the row bytes can be converted only once the handle has led to
    // the column layout; the reader alone cannot know the column types.
    ZPA_SendBuff_from_xmit_rep(drep, wire, &g.buffer);
    uint32_t status = 0;
    uint32_t result = fn(call, g.buffer, &status);
    w.u32(status);
    w.u32(result);
  });
}

uint32_t destroy(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                 const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_DestroyExportRequest server stub");
  return zparpc::serveStub(body, length, drep, reply, replyLength, [&](WireReader& r, WireWriter& w) {
    auto fn = need(managers(mgrEpv).ZPA_DestroyExportRequest);
    uint32_t handle = r.u32();
    uint32_t status = 0;
    uint32_t result = fn(call, handle, &status);
    w.u32(status);
    w.u32(result);
  });
}

uint32_t queryServerInfo(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                         const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  TRC_ENTRY("ZPA_QueryServerInfo_V610 server stub");
  return zparpc::serveStub(body, length, drep, reply, replyLength, [&](WireReader& r, WireWriter& w) {
    auto fn = need(managers(mgrEpv).ZPA_QueryServerInfo_V610);
    // The name goes both ways: the manager receives the client's text and may replace it. The
    // client accepts no more characters than it sent, so a longer name does not fit its reply.
    ZPA_VarChar name = zparpc::readVarChar(r);
    uint16_t level = 0;
    uint32_t v1 = 0, v2 = 0, v3 = 0, status = 0;
    uint32_t result = fn(call, &level, &v1, &v2, &v3, &name, &status);
    w.u16(level);
    w.u32(v1);
    w.u32(v2);
    w.u32(v3);
    zparpc::writeVarChar(w, name);
    w.u32(status);
    w.u32(result);
  });
}

// The index is the operation number, so V101 and V610 sit at 4 and 5, after the query. All entries
// have the same type: a swapped pair would still compile, but would decode requests with the wrong
// list layout.
const rpc__server_stub_t kServerEpv[6] = {createV100,      sendData,   destroy,
                                          queryServerInfo, createV101, createV610};

}  // namespace

const rpc__server_stub_t* zpaxns1_v100_server_epv() {
  return kServerEpv;
}
