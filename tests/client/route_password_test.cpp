// The export's target password in the agent's process: while an export client holds it and
// after a whole export went through, no memory a core dump would hold keeps it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"
#include "tests/support/coredump.h"

namespace {

// The route string as the stand-in server records it (lower-case hexadecimal).
std::string hexOf(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : text) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST_F(ClientRoad, TheTargetPasswordIsKeptOnlyInMemoryLeftOutOfCoreDumps) {
  writeHistory();
  startServer();
  startAgentListener();
  // Long enough to live outside the string objects. The search looks for its last 48
  // bytes: a freed block keeps them (the allocator writes its links over a block's first
  // 16), and they are longer than a vector register, whose 32 bytes the kernel may leave in
  // a signal frame on a stack.
  const QVSecret password = randomSecret(64);
  ASSERT_EQ(password.size(), 64u);
  QVExporterParameters parms;
  auto exporter = std::make_unique<QVODBCExporterClient>(&parms);
  ASSERT_EQ(exporter->specifyTarget(targetDsn.c_str(), targetUser.c_str(), password.c_str(), nullptr, nullptr,
                                    nullptr),
            0);
  ASSERT_EQ(
      exporter->specifyRouteParameters((serverAddress + ";").c_str(), notify.c_str(), nullptr, "agent-node"),
      0);
  std::unique_ptr<QVHistorySource> source = openSource(parms);
  ASSERT_EQ(source->startSession(nullptr, 2), 0);
  int rows = 0;
  EXPECT_EQ(exporter->routeExportRequest(source.get(), 2, &rows), 0);
  source->endSession();
  EXPECT_GT(rows, 0);

  // The exporter still holds the password for its next request.
  EXPECT_EQ(dumpedMappingsHolding(password.view().substr(16)), std::vector<std::string>{});
  const auto creates = records("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["r3"], hexOf(password.view())) << "the password reached the server";
}

}  // namespace
