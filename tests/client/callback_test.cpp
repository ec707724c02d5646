// The status call-back on the agent's side: which posts reach a waiting exporter and
// which are refused, server information, and posts that race the exporter's end.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "client/callbackslot.h"
#include "client/zpaxrpic.h"
#include "server/rpc/zpaxnc1.h"
#include "tests/client/client_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/freshprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tests the agent's side of the status call-back at three depths: the slot alone, postStatus
// against reserved handles, and posts through the real listener while exports run against a
// started server. A slot is where a waiting exporter and a posting thread meet:
// reserveClientRequestHandle gives it a number, postStatus finds it by that number and checks the
// sender, and waitForPost takes the value. The last tests cover setting up and ending the client's
// RPC side. host turns dotted text into the network-order address that postStatus compares.
in_addr_t host(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(ClientCallback, TheSlotHandsOverExactlyOnePostAndAPostWinsOverTheDeadline) {
  CallbackSlot slot;
  int value = -1;
  EXPECT_FALSE(slot.waitForPost(Clock::now() + std::chrono::milliseconds(50), &value)) << "nothing posted";
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    slot.postLocked(7);
    slot.postLocked(216);  // a second post before the wait overwrites the first
  }
  EXPECT_TRUE(slot.waitForPost(Clock::now(), &value)) << "a post before the wait is taken at once";
  EXPECT_EQ(value, 216);
  EXPECT_FALSE(slot.waitForPost(Clock::now() + std::chrono::milliseconds(10), &value)) << "taken once";

  // The deadline passes while the poster holds the lock; its post still counts.
  std::unique_lock<std::mutex> held(slot.mutex);
  std::atomic<int> got{-1};
  std::atomic<bool> delivered{false};
  std::thread waiter([&] {
    int v = 0;
    // The 20 ms run out while the main thread sleeps 200 ms with the lock, so the waiter can
    // return only after postLocked(0) and the unlock. v starts at 0 as well, which is why
    // delivered is what tells a post from a time-out.
    delivered = slot.waitForPost(Clock::now() + std::chrono::milliseconds(20), &v);
    got = v;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  slot.postLocked(0);
  held.unlock();
  waiter.join();
  EXPECT_TRUE(delivered.load()) << "a post that came with the deadline is delivered, not a time-out";
  EXPECT_EQ(got.load(), 0);
}

TEST(ClientCallback, HandlesAreNonZeroUniqueAndNotReusedRightAway) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto slot = std::make_shared<CallbackSlot>();
    uint32_t handle = 0;
    ASSERT_EQ(reserveClientRequestHandle(slot, &handle), 0);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " handed out twice";
    EXPECT_EQ(findClientRequestHandle(handle), slot);
    EXPECT_EQ(releaseClientRequestHandle(handle), 0);
    EXPECT_EQ(findClientRequestHandle(handle), nullptr);
    EXPECT_EQ(releaseClientRequestHandle(handle), 1);
  }
  // Not sequential: the next handle cannot be guessed from the last.
  int steps = 0;
  uint32_t last = 0;
  // The set runs in ascending order, so this counts neighbours that differ by one: 5, 6, 9 gives
  // 1. A plain counter would give 199 for the 200 handles. last starts at 0, which skips the first
  // handle.
  for (uint32_t h : seen) steps += last && h == last + 1, last = h;
  EXPECT_LT(steps, 10);
}

TEST(ClientCallback, PostsFromAnotherHostOrForAnUnknownHandleWakeNobody) {
  TraceCapture trace("*:0x80");
  auto slot = std::make_shared<CallbackSlot>();
  QVExporterParameters parms;
  QVODBCExporterClient exporter(&parms);
  slot->exporter = &exporter;
  slot->serverHost = host("127.0.0.1");
  uint32_t handle = 0;
  ASSERT_EQ(reserveClientRequestHandle(slot, &handle), 0);
  int value = -1;

  EXPECT_EQ(postStatus(handle, 0, 0, 0, 0, 0, 0, 0, "", host("192.0.2.99")), 0);
  // A wait with the present time as its deadline is a poll: it takes a stored value and otherwise
  // returns at once. postStatus answers 0 for refused posts too, so the slot is where a refusal
  // shows.
  EXPECT_FALSE(slot->waitForPost(Clock::now(), &value)) << "a post from another host is refused";
  EXPECT_TRUE(trace.containsSubstring("from 192.0.2.99 refused"));
  EXPECT_EQ(postStatus(handle ^ 0x5A5A5A5A, 0, 0, 0, 0, 0, 0, 0, "", host("127.0.0.1")), 0);
  EXPECT_FALSE(slot->waitForPost(Clock::now(), &value)) << "a post for another handle";
  EXPECT_EQ(postStatus(handle, 0, 0, 0, 0, 0, 0, 0, "", host("127.0.0.9")), 0);
  EXPECT_TRUE(slot->waitForPost(Clock::now(), &value)) << "any loopback address is the loopback server";

  setenv("ZPA_CALLBACK_ANYHOST", "Y", 1);
  // 53 stands in the sixth place, the one whose value the wait hands out. The variable takes
  // effect although the slot was reserved before it was set.
  EXPECT_EQ(postStatus(handle, 0, 0, 0, 0, 53, 0, 0, "", host("192.0.2.99")), 0);
  EXPECT_TRUE(slot->waitForPost(Clock::now(), &value)) << "the operator allowed any host";
  EXPECT_EQ(value, 53);
  unsetenv("ZPA_CALLBACK_ANYHOST");

  {
    std::lock_guard<std::mutex> g(slot->mutex);
    slot->exporter = nullptr;  // the exporter let go: the request is finished
  }
  // Handle and sender are the right ones here, so the missing exporter is the one reason left to
  // refuse the post.
  EXPECT_EQ(postStatus(handle, 0, 0, 0, 0, 0, 0, 0, "", host("127.0.0.1")), 0);
  EXPECT_FALSE(slot->waitForPost(Clock::now(), &value)) << "a post for a finished request";
  releaseClientRequestHandle(handle);
}

TEST(ClientCallback, ServerInformationKeepsTheFirstTextOfAtMostSixteenCharacters) {
  TraceCapture trace("*:0x80");
  auto slot = std::make_shared<CallbackSlot>();
  QVExporterParameters parms;
  QVODBCExporterClient exporter(&parms);
  slot->exporter = &exporter;
  uint32_t handle = 0;
  ASSERT_EQ(reserveClientRequestHandle(slot, &handle), 0);
  // 0x80000001 in the second place makes this post server information, not an export's result.
  // "Warehouse server" is exactly 16 characters (9, a blank and 6), so the rest of the text is
  // cut.
  EXPECT_EQ(postStatus(handle, 0x80000001, 1, 0xFFFF, 2, 0, 4, 5, "Warehouse server 6.10 on host", 0), 0);
  EXPECT_STREQ(exporter.getServerInfo(), "Warehouse server");
  EXPECT_EQ(postStatus(handle, 0x80000001, 0, 0, 0, 0, 0, 0, "second", 0), 0);
  EXPECT_STREQ(exporter.getServerInfo(), "Warehouse server");
  EXPECT_TRUE(trace.containsSubstring("Server Info already posted for"));
  int value = -1;
  EXPECT_FALSE(slot->waitForPost(Clock::now(), &value)) << "server information releases no wait";
  releaseClientRequestHandle(handle);
}

// A post through the agent's listener answers 0 and 0, whatever becomes of it.
uint32_t postThroughListener(const LoopbackListener& l, uint32_t handle, uint32_t status, uint32_t* out) {
  BindingGuard b{l.bind()};
  return ZPA_PostStatus(b.handle, handle, 0, 0, 0, 0, status, 0, 0, ZPA_VarChar::none(), out);
}

TEST_F(ClientRoad, APostAfterTheExporterEndedTouchesNothingOfIt) {
  // The server is started so that it does not post, which leaves the stray poster or this one
  // second to end a round's wait.
  setenv("ZPA_STATUSTIMEOUT", "1", 1);
  writeHistory();
  startServer({"--no-post"});
  startAgentListener();
  TraceCapture trace("*:0x80");
  // Posts keep coming for handles of exporters that come and go.
  std::atomic<bool> stop{false};
  // 0 is no valid handle, so until the first create is seen the posts take the unknown-handle
  // path, whose trace line is checked at the end.
  std::atomic<uint32_t> target{0};
  std::atomic<int> posts{0};
  std::thread poster([&] {
    while (!stop) {
      uint32_t out = 1;
      if (postThroughListener(*listener, target.load(), 0, &out) == 0 && out == 0) ++posts;
    }
  });
  for (int round = 0; round < 5; ++round) {
    QVExporterParameters parms;
    auto exporter = std::make_unique<QVODBCExporterClient>(&parms);
    exporter->specifyTarget("WH", "whuser", nullptr, nullptr, nullptr, nullptr);
    exporter->specifyRouteParameters((serverAddress + ";").c_str(), notify.c_str(), nullptr, nullptr);
    std::unique_ptr<QVHistorySource> history = openSource(parms);
    QVHistorySource& source = *history;
    ASSERT_EQ(source.startSession(nullptr, 2), 0);
    // Aim the poster at the request's handle once the create reserved it.
    auto creates = records("create").size();
    // routeExportRequest blocks until a post or the time-out, so the handle has to be read from
    // the server's create record on another thread. The ten seconds keep the join below from
    // hanging if no record appears.
    std::thread aim([&] {
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (records("create").size() == creates && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto all = records("create");
      if (all.size() > creates) target = static_cast<uint32_t>(all.back().number("client"));
    });
    int rows = 0;
    const int st = exporter->routeExportRequest(&source, 2, &rows);
    aim.join();
    // Either end is right: 0 when the poster hit the waiting slot, QVX_ServerDied when the one
    // second ran out first.
    EXPECT_TRUE(st == 0 || st == QVX_ServerDied) << st;
    source.endSession();
    exporter.reset();  // later posts for its handle find nothing
  }
  stop = true;
  poster.join();
  EXPECT_GT(posts.load(), 0) << "the listener answered the posts";
  EXPECT_TRUE(trace.containsSubstring("Unable to resolve clientRequestHandle"));
}

TEST_F(ClientRoad, ThePostOfTheRequestsServerReleasesTheWait) {
  // With 30 seconds allowed and the post due after 200 ms, an end within 10 seconds cannot come
  // from the time-out.
  setenv("ZPA_STATUSTIMEOUT", "30", 1);
  writeHistory();
  startServer({"--post", "0", "--post-delay-ms", "200"});
  startAgentListener();
  const auto start = Clock::now();
  Outcome o = exportOnce(serverAddress + ";");
  EXPECT_EQ(o.status, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "released by the post, not by the time-out";
  // The exporter can be released before the server has written down the outcome of its post.
  ASSERT_TRUE(waitForPostRecord());
  auto posted = records("posted");
  EXPECT_EQ(posted[0]["fault"], "0");
  EXPECT_EQ(posted[0]["result"], "0");
  // A post for the finished request reaches nobody and still answers 0 and 0.
  uint32_t out = 1;
  EXPECT_EQ(postThroughListener(*listener, static_cast<uint32_t>(posted[0].number("client")), 0, &out), 0u);
  EXPECT_EQ(out, 0u);
}

TEST(ClientRpcModule, RegistrationOnceAndTerminationWithoutListenTask) {
  if (ranInFreshProcess()) return;  // the call-back interface is registered once per process
  TraceCapture trace("zpaxrpic:0x10,*:0x80");
  EXPECT_EQ(initRPCClient(), 0);
  EXPECT_EQ(initRPCClient(), 0);
  // Counts the lines that begin with the text, which is what rfind with position 0 tests; two
  // successful calls must leave one such line.
  int registrations = 0;
  for (const auto& l : trace.lines())
    registrations += l.rfind("Callback Interface Registration status = ", 0) == 0;
  EXPECT_EQ(registrations, 1) << "the second call registers nothing";
  EXPECT_TRUE(trace.contains("Callback Interface Registration status = 00000000"));
  // No listen task was started, and ending must still answer 0 without a terminal error in the
  // trace.
  EXPECT_EQ(termRPCClient(), 0);
  EXPECT_FALSE(trace.containsSubstring("TERMINAL ERROR"));
}

TEST(ClientRpcModule, ALibraryAskedToListenSaysItCannot) {
  if (ranInFreshProcess()) return;  // the call-back interface is registered once per process
  TraceCapture trace("*:0x80");
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  TheGlobalParms->setListenRequested();
  // The unsupported request to listen is reported in the trace and does not make the
  // initialisation fail.
  EXPECT_EQ(initRPCClient(), 0);
  EXPECT_TRUE(trace.contains("****TERMINAL ERROR: RPC Listen unsupported by client****"));
  EXPECT_TRUE(trace.contains("****TERMINAL ERROR: Must UKA Framework RPC Listen****"));
}

}  // namespace
