// Route strings carry the data source, user and password of a request: with every trace
// class on, in the stubs and in the runtime, neither side of a call writes them anywhere.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"
#include "tests/support/capture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/testfiles.h"

namespace {

TEST(RpcRouteTrace, NoRouteStringReachesAnyTrace) {
  // The runtime library keeps its own trace settings and reads them on first use: this
  // test needs a process that has made no call into it yet.
  if (ranInFreshProcess()) return;
  char dir[] = "/tmp/rpc_trace_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/trace.log";
  setenv("ZPA_TRACE", "0xFF", 1);
  setenv("ZPA_TRACE_FILE", file.c_str(), 1);
  TraceCapture stubs("0xFF");  // the stubs' and converters' side, every class

  registerRecordingInterfaces();
  {
    LoopbackListener listener;
    BindingGuard b{listener.bind()};
    ZPA_CreateParams p = rpcsample::createParams(true);
    p.route[0] = ZPA_VarChar::of("dsn-SECRET-1");
    p.route[1] = ZPA_VarChar::of("user-SECRET-2");
    p.route[2] = ZPA_VarChar::of("pw-SECRET-3");
    p.route[3] = ZPA_VarChar::of("table-SECRET-4");
    uint32_t handle = 0, status = 0;
    zpaxns1c::ZPA_CreateExportRequest_V610(b.handle, p, rpcsample::listV610(), &handle, &status);
    EXPECT_EQ(status, 0u);

    // A create that the server refuses as malformed (its list cut off) takes the fault path.
    zparpc::WireWriter w;
    zparpc::writeCreateHead(w, p, true);
    EXPECT_THROW(zparpc::callOperation(b.handle, zpaxns1_v100_if, ZPAXNS1_CREATE_V610, w), FRM1_Raised);

    std::vector<unsigned char> rows = rpcsample::rows();
    zpaxns1c::ZPA_SendData(b.handle, rpcsample::sendBuff(rows, handle, true), &status);
  }

  const std::string runtimeTrace = readFile(file);
  EXPECT_NE(runtimeTrace.find("Listening with"), std::string::npos) << "the runtime's trace was not on:\n"
                                                                    << runtimeTrace;
  EXPECT_NE(runtimeTrace.find("ends with fault 1c000007"), std::string::npos) << runtimeTrace;
  EXPECT_EQ(runtimeTrace.find("SECRET"), std::string::npos) << runtimeTrace;
  EXPECT_FALSE(stubs.lines().empty()) << "the stubs' trace was not on";
  EXPECT_FALSE(stubs.containsSubstring("SECRET"));
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
