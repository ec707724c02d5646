// One remote call of the client library and what came of it. The client stubs raise
// FRM1_Raised for a failed call; callRemote is the one place where that (and any other
// exception) is caught, so nothing thrown below reaches the exported C entry points.
#pragma once

#include <cstdint>
#include <new>

#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"

struct RemoteOutcome {
  bool faulted = false;
  uint32_t fault = 0;   // the runtime's or the server's fault status
  uint32_t result = 0;  // the operation's result
  uint32_t status = 0;  // the operation's out status
};

// Runs call(&status) -> result inside a frame.
template <typename Call>
RemoteOutcome callRemote(Call&& call) noexcept {
  RemoteOutcome out;
  try {
    FRM1_Frame frame(__FILE__, __LINE__);
    out.result = call(&out.status);
  } catch (const FRM1_Raised& raised) {
    out.faulted = true;
    out.fault = raised.status ? raised.status : static_cast<uint32_t>(XQR_S_SERVER_FAULT);
  } catch (const std::bad_alloc&) {
    out.faulted = true;
    out.fault = XQR_S_NO_MEMORY;
  } catch (...) {
    out.faulted = true;
    out.fault = XQR_S_SERVER_FAULT;
  }
  return out;
}

// True for a fault after which the server may have run the request (its reply was lost or
// late); every other fault means the request was not run.
inline bool replyMayBeLost(uint32_t fault) {
  return fault == XQR_S_TIMEOUT || fault == XQR_S_PROTOCOL;
}
