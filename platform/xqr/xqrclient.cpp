// The client half of the runtime: bindings and the send-and-await-reply call.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/xqr/xqr_internal.h"
#include "platform/xqr/xqrkept.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrclient", "1.2");

namespace {

// Thrown inside the runtime when the server closed a new connection before it answered the
// keep question: it takes no more connections now (from this host, or at all), and no byte of
// the call was written.
struct NotAccepted {};

// A new connection for a call: a kept one when connections are kept and the server agrees,
// else one for this call alone.
xqr::ClientConnection newConnection(const sockaddr_in& peer, int64_t idleMs) {
  xqr::ClientConnection c;
  if (idleMs > 0 && !xqr::refusesKept(peer)) {
    bool closedUnanswered = false;
    c = xqr::openKept(peer, &closedUnanswered);
    if (closedUnanswered) throw NotAccepted{};
  }
  if (!c) c.socket = xqr::connectPeer(peer);
  return c;
}

// One sending of a call on a kept connection to the peer, or a new one, and its answer as it
// came. A kept connection that broke while it was idle is replaced once, before any byte of
// the call is written; once the call may have reached the server, a failure ends it: it is
// never sent twice.
xqr::Answer sendOnce(const sockaddr_in& peer, const xqr::Header& h, const void* request,
                     uint32_t requestLength, int64_t idleMs) {
  xqr::ClientConnection c;
  if (idleMs > 0) c = xqr::takeKept(peer);
  if (!c) c = newConnection(peer, idleMs);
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
  return a;
}

// The pause before a call the server refused is sent again: it doubles from 4 ms up
// to 250 ms, and each pause is drawn between half and all of it, so that callers refused
// together do not come back together.
class BusyPause {
 public:
  // Sleeps the next pause; false (without sleeping) once it would end past `until`.
  bool sleepBefore(int64_t until) {
    const int64_t ms = std::uniform_int_distribution<int64_t>(limitMs_ / 2, limitMs_)(random());
    if (xqr::nowMs() + ms > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    limitMs_ = std::min<int64_t>(limitMs_ * 2, kMaxMs);
    ++count_;
    return true;
  }
  int count() const { return count_; }

 private:
  static constexpr int64_t kMaxMs = 250;
  static std::minstd_rand& random() {
    thread_local std::minstd_rand r(static_cast<uint32_t>(std::random_device{}()));
    return r;
  }
  int64_t limitMs_ = 4;
  int count_ = 0;
};

// One call to the peer. A busy answer (a reject with XQR_S_BUSY) comes before the server ran
// anything: its listener sends it for a request that found every call thread and queue place
// taken, or that still waited when the listener stopped. A new connection the server closed
// before it answered the keep question carried no byte of the call either. So such a call is
// sent again, after a growing pause, for as long as the call's time (XQR_CALL_TIMEOUT) from
// its first sending lasts; a server that stays busy that long ends it with XQR_S_BUSY, one
// that keeps closing new connections with XQR_S_COMM_FAILURE. A busy server slows its
// callers down instead of failing them.
xqr::Reply callPeer(const sockaddr_in& peer, const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep,
                    const void* request, uint32_t requestLength) {
  TRC_ENTRY("callPeer");
  if (requestLength > xqr::settingMaxBody()) throw xqr::Fault{XQR_S_TOO_LONG};
  if (opnum > 0xFFFF) throw xqr::Fault{XQR_S_OP_RANGE};
  const int64_t idleMs = xqr::idleKeepMs();
  const xqr::Header h = xqr::requestHeader(ifc, opnum, drep, requestLength);
  const int64_t retryUntil = xqr::callDeadline();
  BusyPause pause;
  for (;;) {
    uint32_t notRun;  // why the server did not run the call this time
    try {
      xqr::Answer a = sendOnce(peer, h, request, requestLength, idleMs);
      if (a.ptype != xqr::kReject || a.fault != XQR_S_BUSY) {
        if (pause.count() > 0)
          TRC(TRC_STATE, "Call of operation %u to %s was answered after %d tries the server refused", opnum,
              xqr::addressText(peer).c_str(), pause.count());
        return xqr::replyOf(std::move(a));
      }
      notRun = XQR_S_BUSY;
    } catch (const NotAccepted&) {
      notRun = XQR_S_COMM_FAILURE;
    }
    if (!pause.sleepBefore(retryUntil)) {
      TRC(TRC_STATE, "Call of operation %u to %s: the server refused it %d times (last status %x)", opnum,
          xqr::addressText(peer).c_str(), pause.count() + 1, notRun);
      throw xqr::Fault{notRun};
    }
  }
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
