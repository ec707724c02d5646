// The client half of the runtime: bindings and the send-and-await-reply call.
#include <cstring>

#include "platform/xqr/xqr_internal.h"
#include "platform/xqr/xqrkept.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrclient", "1.2");

namespace {

// A new connection for a call: a kept one when connections are kept and the server agrees,
// else one for this call alone.
xqr::ClientConnection newConnection(const sockaddr_in& peer, int64_t idleMs) {
  xqr::ClientConnection c;
  if (idleMs > 0 && !xqr::refusesKept(peer)) c = xqr::openKept(peer);
  if (!c) c.socket = xqr::connectPeer(peer);
  return c;
}

// One call on a kept connection to the peer, or a new one. A kept connection that broke
// while it was idle is replaced once, before any byte of the call is written; once the call
// may have reached the server, a failure ends it: it is never sent twice.
xqr::Reply callPeer(const sockaddr_in& peer, const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep,
                    const void* request, uint32_t requestLength) {
  if (requestLength > xqr::settingMaxBody()) throw xqr::Fault{XQR_S_TOO_LONG};
  if (opnum > 0xFFFF) throw xqr::Fault{XQR_S_OP_RANGE};
  const int64_t idleMs = xqr::idleKeepMs();
  xqr::ClientConnection c;
  if (idleMs > 0) c = xqr::takeKept(peer);
  if (!c) c = newConnection(peer, idleMs);
  const xqr::Header h = xqr::requestHeader(ifc, opnum, drep, requestLength);
  unsigned char head[xqr::kHeaderSize];
  xqr::encodeHeader(h, head);
  int64_t deadline = xqr::callDeadline();
  if (!xqr::sendPacket(c.socket.get(), head, request, requestLength, deadline)) {
    if (!c.reused) throw xqr::Fault{XQR_S_PROTOCOL};
    c = newConnection(peer, idleMs);
    deadline = xqr::callDeadline();
    if (!xqr::sendPacket(c.socket.get(), head, request, requestLength, deadline))
      throw xqr::Fault{XQR_S_PROTOCOL};
  }
  xqr::Answer a = xqr::receiveAnswer(c.socket.get(), h, deadline);
  // A reply or a fault leaves the connection ready for the next call; after a reject the
  // server closes it.
  if (a.ptype != xqr::kReject) xqr::giveKept(peer, std::move(c), idleMs);
  return xqr::replyOf(std::move(a));
}

void sarImpl(rpc__handle_t binding, const rpc__interface_t* ifc, uint32_t opnum, uint32_t drep,
             const void* request, uint32_t requestLength, unsigned char** reply, uint32_t* replyLength,
             uint32_t* replyDrep, uint32_t* status) {
  TRC_ENTRY("rpc__sar");
  if (reply) *reply = nullptr;
  if (replyLength) *replyLength = 0;
  xqr::guarded(status, [&] {
    if (!binding || binding->kind != rpc__handle_s::kBinding) throw xqr::Fault{XQR_S_INVALID_HANDLE};
    if (!ifc || !reply || !replyLength || (requestLength && !request)) throw xqr::Fault{XQR_S_INVALID_ARG};
    xqr::Reply r = callPeer(binding->peer, *ifc, opnum, drep, request, requestLength);
    if (!r.body.empty()) {
      auto* out = static_cast<unsigned char*>(rpc__malloc(r.body.size()));
      if (!out) throw xqr::Fault{XQR_S_NO_MEMORY};
      std::memcpy(out, r.body.data(), r.body.size());
      *reply = out;
      *replyLength = static_cast<uint32_t>(r.body.size());
    }
    if (replyDrep) *replyDrep = r.drep;
  });
  if (status && *status)
    TRC(TRC_STATE, "Call of operation %u to %s failed with status %x", opnum,
        binding && binding->kind == rpc__handle_s::kBinding ? xqr::addressText(binding->peer).c_str() : "?",
        *status);
}

}  // namespace

extern "C" {

rpc__handle_t rpc__bind(const xqr_uuid_t* /*object*/, const socket__addr_t* address, uint32_t addressLength,
                        uint32_t* status) {
  rpc__handle_t handle = nullptr;
  xqr::guarded(status, [&] {
    sockaddr_in peer = xqr::toInet(address, addressLength);
    handle = new rpc__handle_s{rpc__handle_s::kBinding, peer};
  });
  return handle;
}

void rpc__connect(rpc__handle_t binding, uint32_t* status) {
  TRC_ENTRY("rpc__connect");
  xqr::guarded(status, [&] {
    if (!binding || binding->kind != rpc__handle_s::kBinding) throw xqr::Fault{XQR_S_INVALID_HANDLE};
    // A kept connection waits for the next call; otherwise the connection only showed that
    // the address answers.
    const int64_t idleMs = xqr::idleKeepMs();
    if (idleMs > 0 && !xqr::refusesKept(binding->peer)) {
      xqr::giveKept(binding->peer, xqr::openKept(binding->peer), idleMs);
      return;
    }
    xqr::connectPeer(binding->peer);
  });
}

void rpc__free_handle(rpc__handle_t binding, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!binding || binding->kind != rpc__handle_s::kBinding) throw xqr::Fault{XQR_S_INVALID_HANDLE};
    binding->kind = 0;
    delete binding;
  });
}

void rpc__sar(rpc__handle_t binding, uint32_t /*options*/, const rpc__interface_t* ifc, uint32_t opnum,
              const void* request, uint32_t requestLength, unsigned char** reply, uint32_t* replyLength,
              uint32_t* replyDrep, uint32_t* status) {
  sarImpl(binding, ifc, opnum, XQRR1_LocalDrep(), request, requestLength, reply, replyLength, replyDrep,
          status);
}

void XQRR1_SarWithDrep(rpc__handle_t binding, const rpc__interface_t* ifc, uint32_t opnum, uint32_t drep,
                       const void* request, uint32_t requestLength, unsigned char** reply,
                       uint32_t* replyLength, uint32_t* replyDrep, uint32_t* status) {
  sarImpl(binding, ifc, opnum, drep, request, requestLength, reply, replyLength, replyDrep, status);
}

}  // extern "C"
