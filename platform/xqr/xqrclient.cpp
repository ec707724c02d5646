// The client half of the runtime: bindings and the send-and-await-reply call.
#include <cstring>
#include <memory>
#include <poll.h>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrclient", "1.1");

namespace {

// A connection opened ahead of a call is used only this long after its opening: the
// server closes a connection that brings no request within its read time.
constexpr int64_t kKeptFreshMs = 2000;

// The binding's kept connection when it is still fresh and quiet (the peer neither closed
// it nor sent anything), else nothing; either way the binding keeps none afterwards.
xqr::Socket takeKept(rpc__handle_t binding) {
  std::lock_guard<std::mutex> g(binding->keptMutex);
  xqr::Socket s = std::move(binding->kept);
  if (!s || xqr::nowMs() - binding->keptAtMs > kKeptFreshMs) return xqr::Socket();
  pollfd p{s.get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0) return xqr::Socket();
  return s;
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
    xqr::Reply r = xqr::exchange(binding->peer, *ifc, opnum, drep, request, requestLength, takeKept(binding));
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
    xqr::Socket s = xqr::connectPeer(binding->peer);
    std::lock_guard<std::mutex> g(binding->keptMutex);
    binding->kept = std::move(s);
    binding->keptAtMs = xqr::nowMs();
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
