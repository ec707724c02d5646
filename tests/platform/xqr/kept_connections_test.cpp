// Calls on kept connections: a binding's calls run over one connection, a connection that
// broke while idle is replaced before a call is written to it, a call that may have reached
// a server that went away is never sent twice, idle connections are closed on both sides,
// and a server of an earlier runtime (which closes after each call) still gets every call.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/call_gate.h"
#include "tests/platform/xqr/raw_peer.h"
#include "tests/platform/xqr/scripted_server.h"
#include "tests/platform/xqr/xqr_listener.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

rpc__interface_t testInterface(uint32_t id) {
  rpc__interface_t s{};
  s.vers = 4;
  s.opcnt = 3;
  s.id.time_high = id;
  s.id.family = 2;
  return s;
}

std::atomic<int> g_calls{0};

// op 0 echoes the body; op 1 answers the caller's port (4 bytes); op 2 fails with a status.
uint32_t echoStub(rpc__handle_t, const unsigned char* body, uint32_t length, uint32_t, const void*,
                  unsigned char** reply, uint32_t* replyLength) {
  ++g_calls;
  *reply = static_cast<unsigned char*>(rpc__malloc(length));
  if (length) std::memcpy(*reply, body, length);
  *replyLength = length;
  return 0;
}
uint32_t portStub(rpc__handle_t call, const unsigned char*, uint32_t, uint32_t, const void*,
                  unsigned char** reply, uint32_t* replyLength) {
  ++g_calls;
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  rpc__inq_binding(call, &a, &len, &st);
  const uint32_t port = socket__inq_port(&a, len, &st);
  *reply = static_cast<unsigned char*>(rpc__malloc(4));
  std::memcpy(*reply, &port, 4);
  *replyLength = 4;
  return 0;
}
uint32_t failStub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char**,
                  uint32_t*) {
  ++g_calls;
  return 0x1C000007;
}

void registerTestInterface(const rpc__interface_t& ifc) {
  static const rpc__server_stub_t stubs[3] = {echoStub, portStub, failStub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
}

struct Result {
  uint32_t status = 1;
  Bytes reply;
};

Result sar(rpc__handle_t b, const rpc__interface_t& ifc, uint32_t op, const Bytes& body) {
  Result r;
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0;
  rpc__sar(b, 0, &ifc, op, body.data(), static_cast<uint32_t>(body.size()), &reply, &len, &drep, &r.status);
  if (reply) r.reply.assign(reply, reply + len);
  rpc__free(reply);
  return r;
}

// The caller's port as the server saw it, or 0 when the call failed.
uint32_t callerPort(rpc__handle_t b, const rpc__interface_t& ifc) {
  Result r = sar(b, ifc, 1, {});
  uint32_t port = 0;
  if (r.status == 0 && r.reply.size() == 4) std::memcpy(&port, r.reply.data(), 4);
  return port;
}

Bytes bodyOf(size_t size, unsigned seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed * 131 + i * 7);
  return b;
}

class XqrKeptConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XQR_CALL_TIMEOUT", "20", 1);
    unsetenv("XQR_IDLE_TIMEOUT");
    unsetenv("XQR_READ_TIMEOUT");
    unsetenv("XQR_HEADER_TIMEOUT");
    unsetenv("XQR_MAX_CONN_PER_HOST");
  }
  void TearDown() override {
    unsetenv("XQR_IDLE_TIMEOUT");
    unsetenv("XQR_READ_TIMEOUT");
    unsetenv("XQR_HEADER_TIMEOUT");
    unsetenv("XQR_MAX_CONN_PER_HOST");
  }
};

TEST_F(XqrKeptConnections, ManyCallsOfEverySizeRunOverOneConnection) {
  const rpc__interface_t ifc = testInterface(0x62000001);
  registerTestInterface(ifc);
  LoopbackListener listener;
  BindingGuard b{listener.bind()};
  const uint32_t port = callerPort(b.handle, ifc);
  ASSERT_NE(port, 0u);
  // Bodies around the header size, a full 32 KB buffer, and one larger than the socket
  // buffers, so that replies and requests are written and read in parts.
  const size_t sizes[] = {0, 1, 47, 48, 49, 32768, 300000};
  for (int round = 0; round < 300; ++round) {
    const size_t size = sizes[round % std::size(sizes)];
    const Bytes body = bodyOf(size, static_cast<unsigned>(round));
    Result r = sar(b.handle, ifc, 0, body);
    ASSERT_EQ(r.status, 0u) << "round " << round << ", " << size << " bytes";
    ASSERT_EQ(r.reply, body) << "round " << round;
    if (round % 50 == 0) {
      // A fault is an answer like any other: the connection goes on.
      EXPECT_EQ(sar(b.handle, ifc, 2, body).status, 0x1C000007u);
    }
  }
  EXPECT_EQ(callerPort(b.handle, ifc), port) << "every call came over the first connection";

  // Another binding to the same server takes the idle connection too.
  BindingGuard other{listener.bind()};
  EXPECT_EQ(callerPort(other.handle, ifc), port);
}

TEST_F(XqrKeptConnections, ConcurrentCallsOnOneBindingEachGetTheirOwnAnswer) {
  const rpc__interface_t ifc = testInterface(0x62000002);
  registerTestInterface(ifc);
  LoopbackListener listener;
  BindingGuard b{listener.bind()};
  constexpr int kThreads = 8;
  constexpr int kCalls = 150;
  std::atomic<int> wrong{0};
  std::mutex m;
  std::set<uint32_t> ports;  // 0 when a call failed
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const Bytes body = bodyOf(static_cast<size_t>(1 + (t * 997 + i * 31) % 5000), t * 1000u + i);
        Result r = sar(b.handle, ifc, 0, body);
        if (r.status != 0 || r.reply != body) ++wrong;
        if (i % 25 == 0) {
          const uint32_t p = callerPort(b.handle, ifc);
          std::lock_guard<std::mutex> g(m);
          ports.insert(p);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ports.count(0u), 0u);
}

TEST_F(XqrKeptConnections, AfterAServerRestartTheNextCallReconnectsAndRunsOnce) {
  const rpc__interface_t ifc = testInterface(0x62000003);
  registerTestInterface(ifc);
  auto first = std::make_unique<LoopbackListener>();
  const uint16_t port = first->port();
  BindingGuard b{first->bind()};
  g_calls = 0;
  const uint32_t before = callerPort(b.handle, ifc);
  ASSERT_NE(before, 0u);
  const auto stopping = Clock::now();
  first.reset();  // the kept connection does not hold the listener up
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));

  LoopbackListener second(port);
  const uint32_t after = callerPort(b.handle, ifc);
  EXPECT_NE(after, 0u) << "the call after the restart succeeds";
  EXPECT_NE(after, before) << "on a new connection";
  EXPECT_EQ(g_calls.load(), 2) << "each call ran once";
  EXPECT_EQ(callerPort(b.handle, ifc), after) << "which is kept in turn";
}

TEST_F(XqrKeptConnections, AnEndedConnectionIsReplacedBeforeACallButACallItTookIsNotSentAgain) {
  using Act = ScriptedServer::Act;
  struct Case {
    const char* name;
    int at;  // the request after which (0) or with which (1) the server ends the connection
    Act act;
    uint32_t second;  // status of the second call
  };
  const Case cases[] = {
      // Ended while idle: the second call goes, once, on a new connection.
      {"closed while idle", 0, Act::kAnswerThenClose, 0},
      {"reset while idle", 0, Act::kAnswerThenReset, 0},
      // Ended with the second call in it: that call may have run, so it fails.
      {"closed with the call", 1, Act::kCloseWithoutAnswer, XQR_S_PROTOCOL},
      {"reset with the call", 1, Act::kResetWithoutAnswer, XQR_S_PROTOCOL},
  };
  const rpc__interface_t ifc = testInterface(0x62000004);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ScriptedServer::Keep::kYes,
                          [&](int n) { return n == c.at ? c.act : Act::kAnswer; });
    BindingGuard b{server.bind()};
    EXPECT_EQ(sar(b.handle, ifc, 0, {'1'}).status, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an end after the reply reaches the client
    Result second = sar(b.handle, ifc, 0, {'2'});
    EXPECT_EQ(second.status, c.second);
    if (c.second == 0) {
      EXPECT_EQ(second.reply, Bytes{'2'});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a second sending would arrive meanwhile
    EXPECT_EQ(server.requests(), 2) << "the second call was written once";
    // The next call goes on the connection open now, or a new one.
    Result third = sar(b.handle, ifc, 0, {'3'});
    EXPECT_EQ(third.status, 0u);
    EXPECT_EQ(third.reply, Bytes{'3'});
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_F(XqrKeptConnections, AServerThatKeepsNoConnectionsGetsOneCallPerConnection) {
  // An earlier runtime: "unknown interface" to the keep question, one call per connection.
  ScriptedServer server(ScriptedServer::Keep::kNo, [](int) { return ScriptedServer::Act::kAnswer; });
  const rpc__interface_t ifc = testInterface(0x62000006);
  BindingGuard b{server.bind()};
  uint32_t st = 1;
  rpc__connect(b.handle, &st);
  EXPECT_EQ(st, 0u) << "the address answers";
  for (int i = 0; i < 5; ++i) {
    Result r = sar(b.handle, ifc, 0, {static_cast<unsigned char>('a' + i)});
    EXPECT_EQ(r.status, 0u) << i;
    EXPECT_EQ(r.reply, Bytes{static_cast<unsigned char>('a' + i)});
  }
  BindingGuard other{server.bind()};
  EXPECT_EQ(sar(other.handle, ifc, 0, {'z'}).status, 0u);
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(server.keepQuestions(), 1) << "the answer is remembered for the address";
  EXPECT_EQ(server.connections(), 7);
}

TEST_F(XqrKeptConnections, WithoutIdleTimeEveryCallHasItsOwnConnection) {
  setenv("XQR_IDLE_TIMEOUT", "0", 1);
  ScriptedServer server(ScriptedServer::Keep::kYes,
                        [](int) { return ScriptedServer::Act::kAnswerThenClose; });
  const rpc__interface_t ifc = testInterface(0x62000007);
  BindingGuard b{server.bind()};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sar(b.handle, ifc, 0, {'x'}).status, 0u);
  EXPECT_EQ(server.keepQuestions(), 0) << "nothing asked: the calls' bytes alone";
  EXPECT_EQ(server.connections(), 3);
}

// ---- the listener's side ---------------------------------------------------------------

// The keep question as a raw peer sends it.
Bytes keepQuestion(uint32_t callId) {
  xqr_uuid_t id{};
  uint32_t st = 0;
  uuid__decode("7a3c15e30000.02.0a.09.fe.31.00.00.7c", &id, &st);
  return rawpeer::requestPacket(id, 1, 0, callId, {});
}

// Asks on fd and returns the answer's body (8 bytes) after checking its header.
Bytes askToKeep(int fd, uint32_t callId) {
  const Bytes q = keepQuestion(callId);
  EXPECT_EQ(::write(fd, q.data(), q.size()), static_cast<ssize_t>(q.size()));
  Bytes a = rawpeer::readExactly(fd, 56, 3000);
  if (a.size() != 56) return {};
  Bytes expected(q.begin(), q.begin() + 48);
  expected[5] = 1;  // reply
  const uint32_t drep = XQRR1_LocalDrep();
  for (int i = 0; i < 4; ++i) expected[8 + i] = static_cast<unsigned char>(drep >> (24 - 8 * i));
  expected[43] = 8;  // body length
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 48), expected) << "the answer echoes the question's call";
  return Bytes(a.begin() + 48, a.end());
}

// Sends a request on fd and reads its echo back.
bool echoOn(int fd, const rpc__interface_t& ifc, uint32_t callId, const Bytes& body) {
  const Bytes p = rawpeer::requestPacket(ifc.id, ifc.vers, 0, callId, body);
  if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) return false;
  Bytes a = rawpeer::readExactly(fd, 48 + body.size(), 3000);
  return a.size() == 48 + body.size() && a[5] == 1 && Bytes(a.begin() + 48, a.end()) == body;
}

TEST_F(XqrKeptConnections, TheListenerAnswersTheKeepQuestionAndServesCallAfterCall) {
  setenv("XQR_READ_TIMEOUT", "7.5", 1);
  setenv("XQR_HEADER_TIMEOUT", "6", 1);
  const rpc__interface_t ifc = testInterface(0x62000008);
  registerTestInterface(ifc);
  LoopbackListener listener;
  rawpeer::Sockets s;
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[0], 0);
  EXPECT_EQ(askToKeep(s.fds[0], 0x0101), (Bytes{'K', 'E', 'E', 'P', 0, 0, 0x17, 0x70}))
      << "the magic and the time for the next request's header in milliseconds (6000)";
  for (uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(echoOn(s.fds[0], ifc, 0x0200 + i, bodyOf(i * 100, i))) << i;

  // A peer that does not ask gets one call and the end of its connection, as before.
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[1], 0);
  EXPECT_TRUE(echoOn(s.fds[1], ifc, 0x0300, {'o', 'n', 'e'}));
  EXPECT_TRUE(rawpeer::closedWithin(s.fds[1], 3000));

  // The connection interface has no other operation.
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[2], 0);
  Bytes q = keepQuestion(0x0400);
  q[37] = 1;
  ASSERT_EQ(::write(s.fds[2], q.data(), q.size()), static_cast<ssize_t>(q.size()));
  Bytes a = rawpeer::readExactly(s.fds[2], 48, 3000);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a[5], 2) << "a fault";
  EXPECT_EQ(Bytes(a.begin() + 44, a.end()), (Bytes{0x1C, 0x01, 0x00, 0x02}));
}

TEST_F(XqrKeptConnections, AKeptConnectionHasTheReadTimeFromTheEndOfItsLastReply) {
  setenv("XQR_READ_TIMEOUT", "1", 1);
  const rpc__interface_t ifc = testInterface(0x62000009);
  registerTestInterface(ifc);
  LoopbackListener listener;
  rawpeer::Sockets s;
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[0], 0);
  const int fd = s.fds[0];
  ASSERT_EQ(askToKeep(fd, 1).size(), 8u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(echoOn(fd, ifc, 2, {'x'}));
  const auto replied = Clock::now();
  // 1.2 s after the accept, 0.6 s after the reply: still open.
  EXPECT_FALSE(rawpeer::closedWithin(fd, 600)) << "the read time runs from the last reply, not the accept";
  EXPECT_TRUE(rawpeer::closedWithin(fd, 5000)) << "an idle kept connection is closed";
  EXPECT_GT(Clock::now() - replied, std::chrono::milliseconds(900));
}

// An idle kept connection holds its host's place no longer than a silent new one: its next
// request's header must come within the header time of the last reply.
TEST_F(XqrKeptConnections, AKeptConnectionWaitsForItsNextRequestOnlyItsHeaderTime) {
  setenv("XQR_READ_TIMEOUT", "20", 1);
  setenv("XQR_HEADER_TIMEOUT", "0.5", 1);
  const rpc__interface_t ifc = testInterface(0x6200000E);
  registerTestInterface(ifc);
  LoopbackListener listener;
  rawpeer::Sockets s;
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[0], 0);
  EXPECT_EQ(askToKeep(s.fds[0], 1), (Bytes{'K', 'E', 'E', 'P', 0, 0, 0x01, 0xF4})) << "500 ms told";
  ASSERT_TRUE(echoOn(s.fds[0], ifc, 2, {'x'}));
  const auto replied = Clock::now();
  EXPECT_TRUE(rawpeer::closedWithin(s.fds[0], 5000)) << "the idle kept connection kept its place";
  EXPECT_LT(Clock::now() - replied, std::chrono::seconds(3));
}

TEST_F(XqrKeptConnections, AnIdleKeptConnectionIsClosedOnTimeWhileEveryCallSlotIsBusy) {
  setenv("XQR_READ_TIMEOUT", "0.5", 1);
  CallGate gate;
  CallGate::current() = &gate;
  rpc__interface_t held = testInterface(0x6200000A);
  held.opcnt = 1;
  const rpc__server_stub_t gateStubs[1] = {CallGate::stub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &held, gateStubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  const rpc__interface_t ifc = testInterface(0x6200000B);
  registerTestInterface(ifc);
  LoopbackListener listener;
  rawpeer::Sockets s;
  s.fds.push_back(rawpeer::connectFrom("127.0.0.2", listener.address));
  ASSERT_GE(s.fds[0], 0);
  ASSERT_EQ(askToKeep(s.fds[0], 1).size(), 8u);
  ASSERT_TRUE(echoOn(s.fds[0], ifc, 2, {'x'}));

  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i)
    callers.emplace_back([&] {
      BindingGuard b{listener.bind()};
      sar(b.handle, held, 0, {});
    });
  {
    std::unique_lock<std::mutex> l(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.active == 5; }));
  }
  EXPECT_TRUE(rawpeer::closedWithin(s.fds[0], 3000)) << "the kept connection outlived its read time";
  gate.release();
  for (auto& t : callers) t.join();
}

TEST_F(XqrKeptConnections, TheClientClosesItsIdleConnectionsAfterItsIdleTime) {
  // One connection per host: the kept connection holds this host's only place until the
  // client closes it; the server would wait 30 s.
  setenv("XQR_IDLE_TIMEOUT", "0.3", 1);
  setenv("XQR_MAX_CONN_PER_HOST", "1", 1);
  const rpc__interface_t ifc = testInterface(0x6200000C);
  registerTestInterface(ifc);
  LoopbackListener listener;
  {
    BindingGuard b{listener.bind()};
    ASSERT_NE(callerPort(b.handle, ifc), 0u);
  }
  rawpeer::Sockets s;
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[0], 0);
  EXPECT_TRUE(rawpeer::closedWithin(s.fds[0], 3000)) << "the kept connection holds the host's place";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  s.fds.push_back(rawpeer::connectFrom("127.0.0.1", listener.address));
  ASSERT_GE(s.fds[1], 0);
  EXPECT_FALSE(rawpeer::closedWithin(s.fds[1], 500)) << "the client closed its idle connection";
}

TEST_F(XqrKeptConnections, TheClientTakesTheServersShorterIdleTimeAtItsWord) {
  // The server says it keeps an idle connection 400 ms (and here never closes one): the
  // client uses it for three quarters of that, so it never writes a call into a close.
  setenv("XQR_IDLE_TIMEOUT", "60", 1);
  ScriptedServer server(
      ScriptedServer::Keep::kYes, [](int) { return ScriptedServer::Act::kAnswer; }, 400);
  const rpc__interface_t ifc = testInterface(0x6200000D);
  BindingGuard b{server.bind()};
  EXPECT_EQ(sar(b.handle, ifc, 0, {'1'}).status, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sar(b.handle, ifc, 0, {'2'}).status, 0u);
  EXPECT_EQ(server.connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(sar(b.handle, ifc, 0, {'3'}).status, 0u);
  EXPECT_EQ(server.connections(), 2) << "a connection past the server's time is not used";
  EXPECT_EQ(server.requests(), 3);
}

}  // namespace
