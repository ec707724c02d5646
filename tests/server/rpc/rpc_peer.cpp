// rpc_peer ADDRESS: the calling side of the cross-process test. Calls all six export
// operations and ZPA_PostStatus at ADDRESS ("ip:host[port]") through the client stubs with
// the sample values, checks every reply, and exits 0 when all were as expected.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"
#include "tests/server/rpc/rpc_payloads.h"

namespace {

// Counts the replies that were not as expected; main turns the count into the exit code that the
// waiting test reads. One binding serves the whole sequence: three creates, two sends and a
// destroy that use the handle of the last create, a query, and two status posts. A wrong reply is
// counted and the sequence goes on, while a raised fault ends it.
int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rpc_peer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Codes 2, 3 and 4 mean a missing argument, an unusable address and a failed bind; 1 is left for
  // failed checks.
  if (argc < 2) return 2;
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  socket__from_name(0, argv[1], static_cast<uint32_t>(std::strlen(argv[1])), 0, &a, &len, &st);
  if (st) return 3;
  rpc__handle_t h = rpc__bind(&uuid__nil, &a, len, &st);
  if (st) return 4;
  try {
    using namespace rpcsample;
    // 99 is not a status the managers return, so reading 0 afterwards proves that the reply filled
    // it in.
    uint32_t handle = 0, status = 99;
    uint32_t r = zpaxns1c::ZPA_CreateExportRequest(h, createParams(false), listV100(), &handle, &status);
    // The handle carries the operation number, so this also shows that the call reached the right
    // manager.
    expect(r == 0 && status == 0 && handle == kHandleBase + 0, "op 0 reply");
    r = zpaxns1c::ZPA_CreateExportRequest_V101(h, createParams(false), listV101(), &handle, &status);
    expect(r == 0 && status == 0 && handle == kHandleBase + 4, "op 4 reply");
    // Must stay the last create: the sends and the destroy below use its handle, and the test
    // expects kHandleBase + 5 in them.
    r = zpaxns1c::ZPA_CreateExportRequest_V610(h, createParams(true), listV610(), &handle, &status);
    expect(r == 0 && status == 0 && handle == kHandleBase + 5, "op 5 reply");

    std::vector<unsigned char> data = rows();
    status = 99;
    r = zpaxns1c::ZPA_SendData(h, sendBuff(data, handle, false), &status);
    expect(r == 0 && status == 0, "op 1 reply");
    r = zpaxns1c::ZPA_SendData(h, emptyLastBuff(handle), &status);
    expect(r == 0 && status == 0, "op 1 empty last buffer reply");

    status = 99;
    r = zpaxns1c::ZPA_DestroyExportRequest(h, handle, &status);
    expect(r == 0 && status == 0, "op 2 reply");

    uint16_t level = 0;
    // Start at 9 because the expected replies are 0.
    uint32_t v1 = 9, v2 = 9, v3 = 9;
    // The name goes out with the request and comes back with the reply; the manager records it and
    // leaves it as it was.
    ZPA_VarChar name = ZPA_VarChar::of("");
    r = zpaxns1c::ZPA_QueryServerInfo_V610(h, &level, &v1, &v2, &v3, &name, &status);
    expect(r == 0 && status == 0 && level == 610 && v1 == 0 && v2 == 0 && v3 == 0 && name.length == 0,
           "op 3 reply");

    status = 99;
    // Sends an absent text, length -1, which the server side expects to receive as an empty one.
    r = ZPA_PostStatus(h, 0xA1B2C3D4, 0, 0, 0, 0, 0, 0, 0, ZPA_VarChar::none(), &status);
    expect(r == 0 && status == 0, "post status reply");
    r = ZPA_PostStatus(h, 7, 0x80000001, 1, 2, 3, 4, 5, 6, ZPA_VarChar::of("server text"), &status);
    expect(r == 0 && status == 0, "post status with text reply");
  } catch (const FRM1_Raised& f) {
    // The remaining calls are skipped, but control still reaches the release of the binding below.
    std::fprintf(stderr, "rpc_peer: fault 0x%08X\n", f.status);
    ++failures;
  }
  rpc__free_handle(h, &st);
  return failures == 0 ? 0 : 1;
}
