// Peers that connect and then say nothing, or too many connections from one host: the
// listener keeps serving everybody else. A connection's read time runs from its accept,
// reading requests occupies no call thread, a full queue answers "busy" and runs nothing of
// what it refused, a client answered busy sends its call again, one host holds at most
// XQR_MAX_CONN_PER_HOST connections (a client refused one waits for a place), and
// rpc__shutdown closes the listening sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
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

// A connection has a few seconds (XQR_HEADER_TIMEOUT) for the header of its request and the
// read time for all of it: silent peers and peers that stop inside a header are closed long
// before the read time, a request whose body is slow keeps its read time, and a kept
// connection gets the header time again for its next request (the keep answer says so).
TEST(XqrIdlePeers, AConnectionWithoutAWholeHeaderInItsHeaderTimeIsClosed) {
  struct Restore {
    ~Restore() {
      unsetenv("XQR_READ_TIMEOUT");
      unsetenv("XQR_HEADER_TIMEOUT");
    }
  } restore;
  setenv("XQR_READ_TIMEOUT", "20", 1);
  setenv("XQR_HEADER_TIMEOUT", "0.5", 1);
  const rpc__interface_t ifc = testInterface(0x61000008);
  registerStub(ifc, okStub);
  LoopbackListener listener;
  const auto packet = rawpeer::requestPacket(ifc.id, ifc.vers, 0, 1, {'a', 'b', 'c', 'd'});
  rawpeer::Sockets peers;
  auto connect = [&] {
    peers.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
    return peers.fds.back();
  };
  const int silent = connect();
  const int partHeader = connect();
  const int slowBody = connect();
  ASSERT_GE(silent, 0);
  ASSERT_GE(partHeader, 0);
  ASSERT_GE(slowBody, 0);
  ASSERT_EQ(::write(partHeader, packet.data(), 20), 20);
  ASSERT_EQ(::write(slowBody, packet.data(), 50), 50);  // the header and part of the body
  const auto start = Clock::now();
  EXPECT_TRUE(rawpeer::closedWithin(silent, 5000)) << "a silent connection kept its place";
  EXPECT_TRUE(rawpeer::closedWithin(partHeader, 5000))
      << "a connection stopped inside its header kept its place";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(rawpeer::closedWithin(slowBody, 1000)) << "a whole header leaves the request its read time";
  ASSERT_EQ(::write(slowBody, packet.data() + 50, packet.size() - 50),
            static_cast<ssize_t>(packet.size() - 50));
  EXPECT_EQ(rawpeer::readExactly(slowBody, 48 + 2, 5000).size(), 50u) << "the slow request is answered";
}

// With the settings' defaults a silent connection is closed within a few seconds, not the
// read time of 30 s: one host's silent connections hold its other callers back no longer.
TEST(XqrIdlePeers, SilentConnectionsFillingAHostsPlacesHoldItsCallersBackAFewSecondsByDefault) {
  unsetenv("XQR_READ_TIMEOUT");
  unsetenv("XQR_HEADER_TIMEOUT");
  unsetenv("XQR_MAX_CONN_PER_HOST");
  unsetenv("XQR_IDLE_TIMEOUT");
  setenv("XQR_CALL_TIMEOUT", "20", 1);
  const rpc__interface_t ifc = testInterface(0x61000009);
  registerStub(ifc, okStub);
  LoopbackListener listener;
  rawpeer::Sockets silent;
  for (int i = 0; i < 16; ++i) {
    silent.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
    ASSERT_GE(silent.fds.back(), 0);
  }
  const auto start = Clock::now();
  EXPECT_EQ(callOnce(listener, ifc), 0u) << "the host's caller was shut out for its whole call time";
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(rawpeer::closedWithin(silent.fds[0], 0)) << "the silent connection is still open";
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

// Serves an interface with a stub that counts, by the caller's number in the request body,
// the calls the server ran, then holds each at its gate.
struct RunCounter {
  CallGate gate;
  std::mutex m;
  std::vector<int> runs;

  RunCounter(const rpc__interface_t& ifc, size_t callers) : runs(callers, 0) {
    CallGate::current() = &gate;
    current() = this;
    registerStub(ifc, stub);
  }
  static RunCounter*& current() {
    static RunCounter* counter = nullptr;
    return counter;
  }
  static uint32_t stub(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                       const void* epv, unsigned char** reply, uint32_t* replyLength) {
    RunCounter* c = current();
    if (length == 4) {
      uint32_t n;
      std::memcpy(&n, body, 4);
      std::lock_guard<std::mutex> l(c->m);
      if (n < c->runs.size()) ++c->runs[n];
    }
    return CallGate::stub(call, body, length, drep, epv, reply, replyLength);
  }
};

// Waits (bounded) until the gate holds `calls` calls.
bool gateHolds(CallGate& gate, int calls) {
  std::unique_lock<std::mutex> l(gate.m);
  return gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.active == calls; });
}

// The answer's packet type and fault status, read from its 48-byte header within ms.
struct RawAnswer {
  int ptype = -1;  // -1: nothing (whole) came
  uint32_t fault = 0;
};
RawAnswer readAnswer(int fd, int ms) {
  const std::vector<unsigned char> head = rawpeer::readExactly(fd, 48, ms);
  RawAnswer a;
  if (head.size() < 48) return a;
  a.ptype = head[5];
  a.fault = uint32_t(head[44]) << 24 | uint32_t(head[45]) << 16 | uint32_t(head[46]) << 8 | head[47];
  return a;
}

// With every call thread held and the queue full, a request is answered busy at once, and
// what was answered busy is never run, not even once the server has room again: so a
// client may send it again safely.
TEST(XqrIdlePeers, AFullQueueAnswersBusyAndNeverRunsTheRefusedRequest) {
  setenv("XQR_MAX_CONN_PER_HOST", "500", 1);
  unsetenv("XQR_READ_TIMEOUT");
  const rpc__interface_t ifc = testInterface(0x61000004);
  RunCounter counter(ifc, 75);
  LoopbackListener listener;
  rawpeer::Sockets peers;
  auto send = [&](uint32_t n) {
    int fd = rawpeer::connectFrom("127.0.0.1", listener.address);
    ASSERT_GE(fd, 0);
    peers.fds.push_back(fd);
    std::vector<unsigned char> body(4);
    std::memcpy(body.data(), &n, 4);
    const auto packet = rawpeer::requestPacket(ifc.id, ifc.vers, 0, n + 1, body);
    ASSERT_EQ(::write(fd, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  };
  // 5 calls run (held), then 64 wait in the queue, and the last 6 find it full.
  for (uint32_t n = 0; n < 5; ++n) send(n);
  ASSERT_TRUE(gateHolds(counter.gate, 5));
  for (uint32_t n = 5; n < 75; ++n) send(n);
  int busy = 0;
  std::vector<bool> refused(75, false);
  for (uint32_t n = 0; n < 75; ++n) {
    pollfd p{peers.fds[n], POLLIN, 0};
    if (::poll(&p, 1, n >= 69 ? 10000 : 0) <= 0) continue;  // the queued ones stay silent
    RawAnswer a = readAnswer(peers.fds[n], 1000);
    ASSERT_EQ(a.ptype, 3) << "request " << n << " got an answer that is not a reject";
    EXPECT_EQ(a.fault, static_cast<uint32_t>(XQR_S_BUSY));
    refused[n] = true;
    ++busy;
  }
  EXPECT_EQ(busy, 6);
  counter.gate.release();
  for (uint32_t n = 0; n < 75; ++n) {
    if (refused[n]) continue;
    EXPECT_EQ(readAnswer(peers.fds[n], 20000).ptype, 1) << "request " << n << " was not answered";
  }
  // Every answer is out, so every call that ran has counted itself.
  std::lock_guard<std::mutex> l(counter.m);
  for (uint32_t n = 0; n < 75; ++n)
    EXPECT_EQ(counter.runs[n], refused[n] ? 0 : 1) << "request " << n << (refused[n] ? " (refused)" : "");
}

// More callers at once than call threads and queue places: the ones answered busy wait and
// send again, so every call goes through, and each runs exactly once.
TEST(XqrIdlePeers, MoreCallersThanCallThreadsAndQueueAllGoThroughOnce) {
  setenv("XQR_MAX_CONN_PER_HOST", "500", 1);
  setenv("XQR_CALL_TIMEOUT", "60", 1);
  unsetenv("XQR_READ_TIMEOUT");
  constexpr uint32_t kCallers = 5 + 64 + 31;
  const rpc__interface_t ifc = testInterface(0x61000006);
  RunCounter counter(ifc, kCallers);
  LoopbackListener listener;
  std::mutex m;
  std::condition_variable cv;
  uint32_t started = 0;
  std::vector<uint32_t> statuses(kCallers, 1);
  std::vector<std::thread> callers;
  for (uint32_t i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      {
        std::lock_guard<std::mutex> l(m);
        ++started;
        cv.notify_all();
      }
      BindingGuard b{listener.bind()};
      unsigned char* reply = nullptr;
      uint32_t len = 0, drep = 0, st = 1;
      rpc__sar(b.handle, 0, &ifc, 0, &i, 4, &reply, &len, &drep, &st);
      rpc__free(reply);
      statuses[i] = st;
    });
  ASSERT_TRUE(gateHolds(counter.gate, 5));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return started == kCallers; }));
  }
  // The queue is full once a further request is answered busy; the callers beyond it have
  // been (or will be) answered so too.
  const auto probe = rawpeer::requestPacket(ifc.id, ifc.vers, 0, 1, {0xFF, 0xFF, 0xFF, 0xFF});
  bool full = false;
  for (int i = 0; i < 200 && !full; ++i) {
    rawpeer::Sockets one;
    one.fds.push_back(rawpeer::connectFrom("127.0.0.2", listener.address));
    ASSERT_GE(one.fds[0], 0);
    ASSERT_EQ(::write(one.fds[0], probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    // A probe that got in waits in the queue until the gate opens (its run counts for no
    // caller); the callers fill the places left.
    const RawAnswer a = readAnswer(one.fds[0], 100);
    full = a.ptype == 3 && a.fault == static_cast<uint32_t>(XQR_S_BUSY);
  }
  EXPECT_TRUE(full) << "the queue never filled";
  counter.gate.release();
  for (auto& t : callers) t.join();
  std::lock_guard<std::mutex> l(counter.m);
  for (uint32_t i = 0; i < kCallers; ++i) {
    EXPECT_EQ(statuses[i], 0u) << "caller " << i;
    EXPECT_EQ(counter.runs[i], 1) << "caller " << i;
  }
}

// A client whose new connection the server closes at once (its host holds as many as the
// server takes) has written nothing of its call: it tries again after a pause and gets
// through once a place is free, and the call runs once.
TEST(XqrIdlePeers, ACallRefusedAConnectionWaitsForAPlaceAndRunsOnce) {
  setenv("XQR_MAX_CONN_PER_HOST", "2", 1);
  setenv("XQR_CALL_TIMEOUT", "60", 1);
  unsetenv("XQR_READ_TIMEOUT");
  unsetenv("XQR_IDLE_TIMEOUT");
  const rpc__interface_t ifc = testInterface(0x61000007);
  RunCounter counter(ifc, 1);
  counter.gate.release();  // calls run at once
  LoopbackListener listener;
  rawpeer::Sockets held;
  for (int i = 0; i < 2; ++i) held.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  for (int fd : held.fds) ASSERT_GE(fd, 0);
  std::atomic<uint32_t> status{1};
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    BindingGuard b{listener.bind()};
    unsigned char* reply = nullptr;
    uint32_t len = 0, drep = 0, st = 1, n = 0;
    rpc__sar(b.handle, 0, &ifc, 0, &n, 4, &reply, &len, &drep, &st);
    rpc__free(reply);
    status = st;
    ended = true;
  });
  // Long enough for the caller to be refused a few times (a client that gives up ends here).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended) << "the call ended with " << std::hex << status << " while the host had no place";
  ::close(held.fds[0]);
  held.fds[0] = -1;
  caller.join();
  EXPECT_EQ(status, 0u);
  std::lock_guard<std::mutex> l(counter.m);
  EXPECT_EQ(counter.runs[0], 1);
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
