// What every stub shares: the server-stub frame that turns a reader/writer routine into a
// runtime stub, and the client call that sends a writer's body and hands back the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "server/rpc/zpawire.h"

namespace zparpc {

// Runs body(reader, writer) over a received request; the writer's bytes become the reply
// (written in the local representation). Faults become the stub's status: FRM1_Raised
// carries its own, a lack of memory gives XQR_S_NO_MEMORY, anything else
// XQR_S_SERVER_FAULT.
template <typename Body>
uint32_t serveStub(const unsigned char* request, uint32_t requestLength, uint32_t drep, unsigned char** reply,
                   uint32_t* replyLength, Body&& body) {
  try {
    WireReader r(request, requestLength, drep);
    WireWriter w;
    body(r, w);
    *replyLength = 0;
    *reply = nullptr;
    if (w.size()) {
      auto* out = static_cast<unsigned char*>(rpc__malloc(w.size()));
      if (!out) return XQR_S_NO_MEMORY;
      std::copy(w.body().begin(), w.body().end(), out);
      *reply = out;
      *replyLength = static_cast<uint32_t>(w.size());
    }
    return XQR_S_OK;
  } catch (const FRM1_Raised& f) {
    return f.status ? f.status : static_cast<uint32_t>(XQR_S_SERVER_FAULT);
  } catch (const std::bad_alloc&) {
    return XQR_S_NO_MEMORY;
  } catch (...) {
    return XQR_S_SERVER_FAULT;
  }
}

// A reply body in the responder's representation.
struct CallReply {
  std::unique_ptr<unsigned char, void (*)(void*)> body{nullptr, rpc__free};
  uint32_t length = 0;
  uint32_t drep = 0;
  WireReader reader() const { return WireReader(body.get(), length, drep); }
};

// Sends the writer's body, labelled with the writer's representation, as operation opnum;
// raises FRM1_Raised with the status of a failed call.
CallReply callOperation(rpc__handle_t binding, const rpc__interface_t& ifc, uint32_t opnum,
                        const WireWriter& request);

}  // namespace zparpc
