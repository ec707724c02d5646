// The client call shared by every client stub.
#include "zpastub.h"

namespace zparpc {

CallReply callOperation(rpc__handle_t binding, const rpc__if_spec_t& ifspec, uint32_t opnum,
                        const WireWriter& request) {
  CallReply r;
  unsigned char* reply = nullptr;
  uint32_t status = 0;
  XQRR1_SarWithDrep(binding, &ifspec, opnum, request.drep(), request.body().data(),
                    static_cast<uint32_t>(request.size()), &reply, &r.length, &r.drep, &status);
  r.body.reset(reply);
  if (status != 0) raiseFault(status);
  return r;
}

}  // namespace zparpc
