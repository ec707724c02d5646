// Peers that connect and then say nothing, or too many connections from one host: the
// listener keeps serving everybody else. A connection's read time runs from its accept,
// reading requests occupies no call thread, a full queue answers "busy", one host holds at
// most XQR_MAX_CONN_PER_HOST connections, and rpc__shutdown closes the listening sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/call_gate.h"
#include "tests/platform/xqr/raw_peer.h"
#include "tests/platform/xqr/xqr_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

rpc__interface_t testInterface(uint32_t id) {
  rpc__interface_t s{};
  s.vers = 3;
  s.opcnt = 1;
  s.id.time_high = id;
  s.id.family = 2;
  return s;
}

uint32_t okStub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char** reply,
                uint32_t* replyLength) {
  *reply = static_cast<unsigned char*>(rpc__malloc(2));
  std::memcpy(*reply, "ok", 2);
  *replyLength = 2;
  return 0;
}

uint32_t callOnce(const LoopbackListener& l, const rpc__interface_t& ifc) {
  BindingGuard b{l.bind()};
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0, st = 1;
  rpc__sar(b.handle, 0, &ifc, 0, "x", 1, &reply, &len, &drep, &st);
  rpc__free(reply);
  return st;
}

void registerStub(const rpc__interface_t& ifc, rpc__server_stub_t stub) {
  const rpc__server_stub_t stubs[1] = {stub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
}

TEST(XqrIdlePeers, SilentConnectionsDoNotHoldBackACall) {
  setenv("XQR_MAX_CONN_PER_HOST", "500", 1);  // the cap is not what keeps this call going
  setenv("XQR_CALL_TIMEOUT", "5", 1);
  unsetenv("XQR_READ_TIMEOUT");  // 30 s: far longer than the call may take
  const rpc__interface_t ifc = testInterface(0x61000001);
  registerStub(ifc, okStub);
  LoopbackListener listener;
  rawpeer::Sockets idle;
  for (int i = 0; i < 69; ++i) {
    idle.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
    ASSERT_GE(idle.fds.back(), 0);
  }
  const auto start = Clock::now();
  EXPECT_EQ(callOnce(listener, ifc), 0u) << "69 silent connections must not take the listener";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(XqrIdlePeers, TheReadTimeRunsFromAcceptWhileEveryCallThreadIsBusy) {
  setenv("XQR_READ_TIMEOUT", "0.3", 1);
  setenv("XQR_CALL_TIMEOUT", "30", 1);
  CallGate gate;
  CallGate::current() = &gate;
  const rpc__interface_t ifc = testInterface(0x61000002);
  registerStub(ifc, CallGate::stub);
  LoopbackListener listener;
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) callers.emplace_back([&] { callOnce(listener, ifc); });
  {
    std::unique_lock<std::mutex> l(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.active == 5; }));
  }
  // Every call thread is taken; a connection that sends nothing is still closed on time.
  rawpeer::Sockets idle;
  idle.fds.push_back(rawpeer::connectFrom("127.0.0.2", listener.address));
  ASSERT_GE(idle.fds[0], 0);
  EXPECT_TRUE(rawpeer::closedWithin(idle.fds[0], 3000)) << "the silent connection outlived its read time";
  gate.release();
  for (auto& t : callers) t.join();
}

TEST(XqrIdlePeers, AHostBeyondItsConnectionCapIsClosedAtOnceAndOthersAreServed) {
  setenv("XQR_MAX_CONN_PER_HOST", "4", 1);
  setenv("XQR_CALL_TIMEOUT", "5", 1);
  unsetenv("XQR_READ_TIMEOUT");
  const rpc__interface_t ifc = testInterface(0x61000003);
  registerStub(ifc, okStub);
  LoopbackListener listener;
  rawpeer::Sockets held;
  for (int i = 0; i < 4; ++i) held.fds.push_back(rawpeer::connectFrom("127.0.0.2", listener.address));
  for (int fd : held.fds) ASSERT_GE(fd, 0);
  int fifth = rawpeer::connectFrom("127.0.0.2", listener.address);
  held.fds.push_back(fifth);
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(rawpeer::closedWithin(fifth, 3000)) << "a fifth connection of one host is refused";
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(rawpeer::closedWithin(held.fds[i], 0)) << "the first four stay open";
  const auto start = Clock::now();
  EXPECT_EQ(callOnce(listener, ifc), 0u) << "another host is served";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(XqrIdlePeers, AFullQueueAnswersBusyInsteadOfClosing) {
  setenv("XQR_MAX_CONN_PER_HOST", "500", 1);
  setenv("XQR_CALL_TIMEOUT", "60", 1);
  CallGate gate;
  CallGate::current() = &gate;
  const rpc__interface_t ifc = testInterface(0x61000004);
  registerStub(ifc, CallGate::stub);
  LoopbackListener listener;
  // 5 calls run, 64 wait in the queue, the rest find it full.
  constexpr int kCallers = 5 + 64 + 6;
  std::mutex m;
  std::condition_variable cv;
  int busy = 0, done = 0;
  std::vector<uint32_t> statuses;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      uint32_t st = callOnce(listener, ifc);
      std::lock_guard<std::mutex> l(m);
      statuses.push_back(st);
      if (st == static_cast<uint32_t>(XQR_S_BUSY)) ++busy;
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return busy >= 6; }))
        << busy << " calls were answered busy, " << done << " ended";
  }
  gate.release();
  for (auto& t : callers) t.join();
  int ok = 0;
  for (uint32_t st : statuses) ok += st == 0;
  EXPECT_EQ(ok, 5 + 64);
  EXPECT_EQ(busy, 6);
}

TEST(XqrIdlePeers, ShutdownClosesTheListeningSocketsAndANewListenerServes) {
  setenv("XQR_CALL_TIMEOUT", "1", 1);
  setenv("XQR_CONNECT_TIMEOUT", "5", 1);
  const rpc__interface_t ifc = testInterface(0x61000005);
  registerStub(ifc, okStub);
  LoopbackListener first;
  ASSERT_EQ(callOnce(first, ifc), 0u);
  first.stop();
  const auto start = Clock::now();
  EXPECT_EQ(callOnce(first, ifc), static_cast<uint32_t>(XQR_S_COMM_FAILURE))
      << "a late client is refused, not left waiting";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  LoopbackListener second;
  EXPECT_EQ(callOnce(second, ifc), 0u);
}

}  // namespace
