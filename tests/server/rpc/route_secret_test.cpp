// A create request's route strings carry the target's password. Once the call is over, no
// memory a core dump of the process would hold keeps it: not the client's request body
// (nor the blocks it left behind while it grew), not the body the server received, not the
// route strings the stubs and the manager were handed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvsecret.h"
#include "server/rpc/zpaxns1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"
#include "tests/support/coredump.h"

namespace {

const QVSecret* g_expected = nullptr;
int g_matched = 0;  // creates whose route3 was the password

// The managers compare in place and keep nothing.
uint32_t answer(const ZPA_CreateParams& p, uint32_t* handle, uint32_t* status) {
  if (g_expected && p.route[2].chars == g_expected->view()) ++g_matched;
  *handle = 7;
  *status = 0;
  return 0;
}
uint32_t createV100(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V100&, uint32_t* h,
                    uint32_t* s) {
  return answer(p, h, s);
}
uint32_t createV101(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V101&, uint32_t* h,
                    uint32_t* s) {
  return answer(p, h, s);
}
uint32_t createV610(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V610&, uint32_t* h,
                    uint32_t* s) {
  return answer(p, h, s);
}

TEST(RouteSecret, NoCreateVersionLeavesThePasswordInDumpedMemory) {
  zpaxns1_v100_mgr_epv_t managers = recordingManagers();
  managers.ZPA_CreateExportRequest = createV100;
  managers.ZPA_CreateExportRequest_V101 = createV101;
  managers.ZPA_CreateExportRequest_V610 = createV610;
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), &managers, &st);
  ASSERT_EQ(st, 0u);
  // Long enough to live outside the string objects. The search looks for its last 48
  // bytes: a freed block keeps them (the allocator writes its links over a block's first
  // 16), and they are longer than a vector register, whose 32 bytes the kernel may leave in
  // a signal frame on a stack.
  const QVSecret password = randomSecret(64);
  ASSERT_EQ(password.size(), 64u);
  g_expected = &password;
  g_matched = 0;
  {
    LoopbackListener listener;
    BindingGuard b{listener.bind()};
    for (int version = 0; version < 3; ++version) {
      ZPA_CreateParams p = rpcsample::createParams(version == 2);
      p.route[2] = ZPA_VarChar::of(password.view());
      uint32_t handle = 0;
      st = 1;
      const uint32_t result =
          version == 0 ? zpaxns1c::ZPA_CreateExportRequest(b.handle, p, rpcsample::listV100(), &handle, &st)
          : version == 1
              ? zpaxns1c::ZPA_CreateExportRequest_V101(b.handle, p, rpcsample::listV101(), &handle, &st)
              : zpaxns1c::ZPA_CreateExportRequest_V610(b.handle, p, rpcsample::listV610(), &handle, &st);
      EXPECT_EQ(result, 0u) << "version " << version;
      EXPECT_EQ(handle, 7u) << "version " << version;
    }
  }
  g_expected = nullptr;
  EXPECT_EQ(g_matched, 3) << "the password reached the manager of every version";
  EXPECT_EQ(dumpedMappingsHolding(password.view().substr(16)), std::vector<std::string>{});
}

}  // namespace
