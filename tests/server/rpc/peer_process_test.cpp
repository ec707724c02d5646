// A peer process calls all six export operations and ZPA_PostStatus through the client
// stubs; the recording managers here must see exactly what it sent.
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"
#include "tests/support/bounded.h"

// Starts the peer program against a listener in this process, waits for its exit code, and then
// compares what the recording managers stored with the sample values both processes build. The
// peer judges the replies and this side judges the requests, so a zero exit code comes first and
// the recorder is read afterwards. The expected counts and their order follow the sequence of
// calls in the peer's main.
extern char** environ;

namespace {

// Returns the peer's own exit code, or a negative value that no exit code can equal: -1 when it
// could not be started, -2 when it did not exit normally, -3 on timeout.
int runPeer(const std::string& address) {
  std::string path = RPC_PEER_PATH;
  std::string arg = address;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  std::optional<int> status = waitForChild(pid, std::chrono::seconds(30));
  if (!status) {
    ADD_FAILURE() << "the peer did not finish within 30 s";
    return -3;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
}

TEST(RpcPeerProcess, ManagersSeeExactlyWhatThePeerSent) {
  // Comes before the listener, so that the recorder is empty and the managers are in place when
  // the first call arrives.
  registerRecordingInterfaces();
  LoopbackListener listener;
  ASSERT_EQ(runPeer(listener.text()), 0) << "the peer's replies were wrong";

  using namespace rpcsample;
  Recorder& r = Recorder::get();
  // The managers write under this same mutex.
  std::lock_guard<std::mutex> g(r.mutex);
  ASSERT_EQ(r.creates.size(), 3u);
  EXPECT_EQ(r.creates[0], createParams(false));
  EXPECT_EQ(r.creates[1], createParams(false));
  EXPECT_EQ(r.creates[2], createParams(true));
  EXPECT_EQ(r.creates[2].tableName.chars, "NT_System_T");
  EXPECT_EQ(r.creates[0].route[7].length, -1) << "absent route stays absent";
  EXPECT_EQ(r.creates[0].route[2].length, 0);
  ASSERT_EQ(r.v100.size(), 1u);
  EXPECT_EQ(r.v100[0], listV100());
  ASSERT_EQ(r.v101.size(), 1u);
  EXPECT_EQ(r.v101[0], listV101());
  ASSERT_EQ(r.v610.size(), 1u);
  EXPECT_EQ(r.v610[0], listV610());

  ASSERT_EQ(r.sends.size(), 2u);
  EXPECT_EQ(r.sends[0].data, rows());
  // The peer reuses one handle variable, so its sends carry the handle from its last create, op 5.
  EXPECT_EQ(r.sends[0].header.requestHandle, kHandleBase + 5);
  EXPECT_EQ(r.sends[0].header.rowCount, 2u);
  // Index of the last byte, not a size: 28 bytes give 27, and the empty buffer below has
  // 0xFFFFFFFF.
  EXPECT_EQ(r.sends[0].header.lastByte, 27u);
  EXPECT_EQ(r.sends[0].header.bufferFlags, 0u);
  EXPECT_TRUE(r.sends[1].data.empty());
  EXPECT_EQ(r.sends[1].header.lastByte, 0xFFFFFFFFu);
  EXPECT_EQ(r.sends[1].header.maxByte, 0xFFFFFFFFu);
  EXPECT_EQ(r.sends[1].header.bufferFlags, ZPA_SENDBUFF_LAST);

  ASSERT_EQ(r.destroys.size(), 1u);
  EXPECT_EQ(r.destroys[0], kHandleBase + 5);
  ASSERT_EQ(r.queries.size(), 1u);
  EXPECT_EQ(r.queries[0], ZPA_VarChar::of(""));

  ASSERT_EQ(r.posts.size(), 2u);
  EXPECT_EQ(r.posts[0].clientRequestHandle, 0xA1B2C3D4u);
  EXPECT_EQ(r.posts[0].text, ZPA_VarChar::of("")) << "length -1 arrives as an empty text";
  EXPECT_EQ(r.posts[0].caller, "ip:127.0.0.1");
  // The values 1 to 6 run in parameter order, so two swapped fields would show.
  const RecordedPost& p = r.posts[1];
  EXPECT_EQ(p.kind, 0x80000001u);
  EXPECT_EQ(p.value1, 1u);
  EXPECT_EQ(p.value2, 2u);
  EXPECT_EQ(p.value3, 3u);
  EXPECT_EQ(p.exportStatus, 4u);
  EXPECT_EQ(p.value4, 5u);
  EXPECT_EQ(p.value5, 6u);
  EXPECT_EQ(p.text, ZPA_VarChar::of("server text"));
}

}  // namespace
