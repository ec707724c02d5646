// The client call shared by every client stub.
#include "server/rpc/zpastub.h"

namespace zparpc {

// Sends the request under the writer's own representation label and gives the returned buffer to
// the CallReply before testing the status, so a failed call's buffer is released too.
CallReply callOperation(rpc__handle_t binding, const rpc__interface_t& ifc, uint32_t opnum,
                        const WireWriter& request) {
  CallReply r;
  unsigned char* reply = nullptr;
  uint32_t status = 0;
  XQRR1_SarWithDrep(binding, &ifc, opnum, request.drep(), request.body().data(),
                    static_cast<uint32_t>(request.size()), &reply, &r.length, &r.drep, &status);
  r.body.reset(reply);
  if (status != 0) raiseFault(status);
  return r;
}

}  // namespace zparpc
