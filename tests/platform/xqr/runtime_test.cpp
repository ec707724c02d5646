// The runtime end to end on loopback: registry, dispatch, faults, limits, timeouts and the
// listener's life cycle.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/call_gate.h"
#include "tests/platform/xqr/raw_peer.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/support/capture.h"

namespace {

// The default of three operations matches kStubs. Tests that register further interfaces change
// id.time_high, which keeps them apart from this one in the registry the whole process shares.
rpc__interface_t testInterface(uint16_t ops = 3) {
  rpc__interface_t s{};
  s.vers = 7;
  s.opcnt = ops;
  uint32_t st = 0;
  uuid__decode("11111111aaaa.02.01.02.03.04.05.06.07", &s.id, &st);
  return s;
}

// op 0 echoes the body; op 1 answers the caller's port as text; op 2 fails with a status.
uint32_t echoStub(rpc__handle_t, const unsigned char* body, uint32_t length, uint32_t drep, const void*,
                  unsigned char** reply, uint32_t* replyLength) {
  *reply = static_cast<unsigned char*>(rpc__malloc(length + 4));
  // The label the stub received goes in front of the body, in the machine's own byte order, so the
  // client can check what arrived: 11 bytes sent give a reply of 15.
  std::memcpy(*reply, &drep, 4);
  // An empty body may come without a usable pointer, so it is not handed to memcpy.
  if (length) std::memcpy(*reply + 4, body, length);
  *replyLength = length + 4;
  return 0;
}
uint32_t peerStub(rpc__handle_t call, const unsigned char*, uint32_t, uint32_t, const void*,
                  unsigned char** reply, uint32_t* replyLength) {
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  // On the server side the call handle stands for the caller, so the address obtained here is that
  // of the connection's other end.
  rpc__inq_binding(call, &a, &len, &st);
  if (st) return st;
  char text[SOCKET__NAME_MAX];
  uint32_t tlen = sizeof text, port = 0;
  socket__to_numeric_name(&a, len, text, &tlen, &port, &st);
  *reply = static_cast<unsigned char*>(rpc__malloc(tlen));
  // The reply holds just the numeric host text, tlen bytes without a terminating zero. The port
  // arrives in a separate variable and is not part of it.
  std::memcpy(*reply, text, tlen);
  *replyLength = tlen;
  return 0;
}
uint32_t failStub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char**,
                  uint32_t*) {
  // A nonzero result travels back as the caller's status; the reply pointer is left untouched.
  return 0x1C000007;
}
// The operation number is the index into this table, so the order must match the numbers the tests
// call.
const rpc__server_stub_t kStubs[3] = {echoStub, peerStub, failStub};

// What a client saw of one call. The reply is a copy, so it stays valid after the runtime's buffer
// is freed.
struct Call {
  uint32_t status = 0;
  std::vector<unsigned char> reply;
  uint32_t drep = 0;
};

// Makes one call over a binding of its own and reports faults through the status instead of
// asserting. It works on local variables only, so the tests can run it from several threads at
// once.
Call call(const LoopbackListener& l, const rpc__interface_t& ifc, uint32_t op, const std::string& body) {
  BindingGuard b{l.bind()};
  Call c;
  unsigned char* reply = nullptr;
  uint32_t len = 0;
  rpc__sar(b.handle, 0, &ifc, op, body.data(), static_cast<uint32_t>(body.size()), &reply, &len, &c.drep,
           &c.status);
  // A failed call can leave the pointer null; the copy is then skipped and the reply stays empty.
  if (reply) c.reply.assign(reply, reply + len);
  rpc__free(reply);
  return c;
}

class XqrRuntime : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so the interface is registered while
  // the listener is already up. The registration is repeated for each test and must succeed every
  // time.
  void SetUp() override {
    uint32_t st = 1;
    rpc__register_mgr(&uuid__nil, &ifc, kStubs, nullptr, &st);
    ASSERT_EQ(st, 0u);
  }
  // Declared before the listener and therefore destroyed after it, so the interface outlives the
  // serving of calls.
  rpc__interface_t ifc = testInterface();
  LoopbackListener listener;
};

TEST_F(XqrRuntime, EchoCarriesBodyAndLabelsBothWays) {
  // The length is given explicitly because the text contains a zero byte, at which a plain C
  // string would end.
  Call c = call(listener, ifc, 0, std::string("hello\0world", 11));
  ASSERT_EQ(c.status, 0u);
  EXPECT_EQ(c.drep, XQRR1_LocalDrep());
  ASSERT_EQ(c.reply.size(), 15u);
  uint32_t drep;
  std::memcpy(&drep, c.reply.data(), 4);
  // This is the label the stub saw on the request, while c.drep above is the one that came with
  // the reply.
  EXPECT_EQ(drep, XQRR1_LocalDrep());
  EXPECT_EQ(std::string(c.reply.begin() + 4, c.reply.end()), std::string("hello\0world", 11));

  // A foreign sender's label reaches the stub unchanged.
  BindingGuard b{listener.bind()};
  unsigned char* reply = nullptr;
  uint32_t len = 0, replyDrep = 0, st = 1;
  XQRR1_SarWithDrep(b.handle, &ifc, 0, 0x10, "x", 1, &reply, &len, &replyDrep, &st);
  ASSERT_EQ(st, 0u);
  std::memcpy(&drep, reply, 4);
  EXPECT_EQ(drep, 0x10u);
  rpc__free(reply);

  // With nothing to echo, the reply is just the 4 label bytes.
  Call empty = call(listener, ifc, 0, "");
  EXPECT_EQ(empty.status, 0u);
  EXPECT_EQ(empty.reply.size(), 4u);
}

TEST_F(XqrRuntime, CallerAddressIsTheTransportPeer) {
  Call c = call(listener, ifc, 1, "");
  ASSERT_EQ(c.status, 0u);
  EXPECT_EQ(std::string(c.reply.begin(), c.reply.end()), "ip:127.0.0.1");
}

TEST_F(XqrRuntime, FaultsAreExactAndTheServerSurvives) {
  // Three operations are numbered 0 to 2, so 3 is the first one outside; 65535 tries the largest
  // number a 16-bit field can carry.
  EXPECT_EQ(call(listener, ifc, 3, "").status, 0x1C010002u) << "operation beyond the count";
  EXPECT_EQ(call(listener, ifc, 65535, "").status, 0x1C010002u);
  EXPECT_EQ(call(listener, ifc, 2, "").status, 0x1C000007u) << "the stub's own fault";
  rpc__interface_t other = ifc;
  // The identifier is unchanged and only the version differs, so the version has to be part of the
  // match.
  other.vers = 8;
  EXPECT_EQ(call(listener, other, 0, "").status, static_cast<uint32_t>(XQR_S_UNKNOWN_IF));
  EXPECT_EQ(call(listener, ifc, 0, "still here").status, 0u);
}

TEST_F(XqrRuntime, BodiesBeyondTheLimitAreRefused) {
  setenv("XQR_MAX_BODY", "1024", 1);
  EXPECT_EQ(call(listener, ifc, 0, std::string(2000, 'x')).status, static_cast<uint32_t>(XQR_S_TOO_LONG));
  unsetenv("XQR_MAX_BODY");
  // A reply beyond the limit is refused by the client as well.
  setenv("XQR_MAX_BODY", "4096", 1);
  // The request of 4094 bytes fits under 4096, but the stub adds 4 label bytes and the reply of
  // 4098 does not.
  Call ok = call(listener, ifc, 0, std::string(4094, 'y'));
  EXPECT_EQ(ok.status, static_cast<uint32_t>(XQR_S_TOO_LONG)) << "the echo reply exceeds the client's limit";
  unsetenv("XQR_MAX_BODY");
  // With the variable gone the default limit applies again, and it must leave room for bodies of
  // this size.
  EXPECT_EQ(call(listener, ifc, 0, std::string(100000, 'z')).status, 0u);
}

TEST_F(XqrRuntime, GarbageAndSilentPeersDoNotStopTheServer) {
  // A listener reads its read time when it starts (and at each accept): set it before.
  listener.stop();
  setenv("XQR_READ_TIMEOUT", "0.3", 1);
  LoopbackListener quick;
  // The three peers fail in different ways: the first speaks another protocol, the second stops
  // after 4 of the 48 header bytes, and the third connects and sends nothing.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    std::memcpy(&in, &quick.address, sizeof in);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    // The 58 bytes are more than a whole header, so this peer can be turned away for its content
    // without waiting for the read time to run out.
    if (i == 0) (void)!::write(fd, "GET / HTTP/1.0\r\n\r\n0123456789012345678901234567890123456789", 58);
    if (i == 1) (void)!::write(fd, "XQR1", 4);  // a header cut short, then silence
    EXPECT_TRUE(rawpeer::closedWithin(fd, 10000)) << "connection " << i << " was not closed by the server";
    ::close(fd);
  }
  EXPECT_EQ(call(quick, ifc, 0, "after").status, 0u);
}

TEST_F(XqrRuntime, SocketsAndInterfacesAddedWhileListeningAreServed) {
  socket__addr_t second;
  uint32_t len = SOCKET__ADDR_MAX, st = 1;
  rpc__use_family(SOCKET__FAMILY_IP, &second, &len, &st);
  ASSERT_EQ(st, 0u);
  rpc__interface_t late = testInterface(1);
  // A changed identifier makes this a second interface beside the fixture's, not a replacement for
  // it.
  late.id.time_high = 0x22222222;
  rpc__register_mgr(&uuid__nil, &late, kStubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  rpc__handle_t h = rpc__bind(&uuid__nil, &second, len, &st);
  ASSERT_EQ(st, 0u);
  BindingGuard b{h};
  unsigned char* reply = nullptr;
  uint32_t rlen = 0, drep = 0;
  rpc__sar(h, 0, &late, 0, "ab", 2, &reply, &rlen, &drep, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(rlen, 6u);
  rpc__free(reply);
  // The table passed at registration does have a stub at index 1, so the refusal comes from the
  // declared count of one operation.
  rpc__sar(h, 0, &late, 1, "", 0, &reply, &rlen, &drep, &st);
  EXPECT_EQ(st, 0x1C010002u) << "the late interface has one operation";
}

TEST(XqrRuntimeAlone, ShutdownBeforeListenIsNotLost) {
  uint32_t st = 1;
  rpc__shutdown(&st);
  EXPECT_EQ(st, 0u);
  // The earlier shutdown request must still be remembered here; otherwise this call would go on
  // listening and the test would not end.
  rpc__listen(5, &st);  // returns at once
  EXPECT_EQ(st, 0u);
}

TEST(XqrRuntimeAlone, WellKnownPortTakenFailsSoTheCallerFallsBack) {
  setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 1;
  rpc__use_family(SOCKET__FAMILY_IP, &a, &len, &st);
  ASSERT_EQ(st, 0u);
  rpc__interface_t ifc = testInterface();
  // The port just taken becomes the interface's well-known port, so opening it a second time has
  // to fail.
  ifc.port[2] = static_cast<uint16_t>(socket__inq_port(&a, len, &st));
  socket__addr_t b;
  uint32_t blen = SOCKET__ADDR_MAX;
  rpc__use_family_wk(SOCKET__FAMILY_IP, &ifc, &b, &blen, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_CANT_LISTEN));
  ifc.port[2] = 0;
  rpc__use_family_wk(SOCKET__FAMILY_IP, &ifc, &b, &blen, &st);
  EXPECT_NE(st, 0u) << "an interface without a well-known port";
  rpc__use_family(SOCKET__FAMILY_IP_PIPE, &b, &blen, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BAD_FAMILY));
}

TEST(XqrRuntimeAlone, AdvertisedAddressIsNeverTheWildcard) {
  // Earlier tests may have left these set, and the default choice of address is what is being
  // examined.
  unsetenv("XQR_LISTEN_HOST");
  unsetenv("XQR_HOST");
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 1;
  rpc__use_family(SOCKET__FAMILY_IP, &a, &len, &st);
  ASSERT_EQ(st, 0u);
  char text[SOCKET__NAME_MAX];
  uint32_t tlen = sizeof text, port = 0;
  socket__to_numeric_name(&a, len, text, &tlen, &port, &st);
  // A client on another machine can use neither address: the first is the wildcard, and the second
  // is the loopback entry that some Linux systems give to their own host name.
  EXPECT_STRNE(text, "ip:0.0.0.0");
  EXPECT_STRNE(text, "ip:127.0.1.1");
  EXPECT_NE(port, 0u);
  setenv("XQR_HOST", "192.0.2.9", 1);
  rpc__use_family(SOCKET__FAMILY_IP, &a, &len, &st);
  // The length is capacity on the way in and text length on the way out, so it has to be restored
  // before the buffer is used again.
  tlen = sizeof text;
  socket__to_numeric_name(&a, len, text, &tlen, &port, &st);
  EXPECT_STREQ(text, "ip:192.0.2.9");
  unsetenv("XQR_HOST");
}

TEST(XqrRuntimeAlone, ClientFailuresHaveTheirOwnStatuses) {
  // A port nobody listens on: a closed listening socket's port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick one, getsockname reads it back, and closing the socket leaves an
  // address that refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t sl = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &sl);
  ::close(fd);
  socket__addr_t a{};
  std::memcpy(&a, &in, sizeof in);
  uint32_t st = 1;
  rpc__handle_t h = rpc__bind(&uuid__nil, &a, 16, &st);
  ASSERT_EQ(st, 0u) << "binding makes no traffic";
  BindingGuard b{h};
  rpc__interface_t ifc = testInterface();
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0;
  rpc__sar(h, 0, &ifc, 0, "x", 1, &reply, &len, &drep, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_COMM_FAILURE));

  // A peer that accepts but never answers: the call timeout ends the wait.
  int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  // The structure still holds the port of the closed socket, so it is cleared to obtain a new one.
  in.sin_port = 0;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // The kernel completes connections for a listening socket even if nobody accepts them. The
  // connect therefore succeeds, and only the missing reply can end the call.
  ASSERT_EQ(::listen(quiet, 4), 0);
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&in), &sl);
  std::memcpy(&a, &in, sizeof in);
  rpc__handle_t q = rpc__bind(&uuid__nil, &a, 16, &st);
  BindingGuard qb{q};
  setenv("XQR_CALL_TIMEOUT", "0.3", 1);
  rpc__sar(q, 0, &ifc, 0, "x", 1, &reply, &len, &drep, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_TIMEOUT));
  unsetenv("XQR_CALL_TIMEOUT");
  ::close(quiet);

  // An all-zero address names no usable family, so the binding itself is refused, unlike the dead
  // port above, which only fails once a call is made.
  socket__addr_t bad{};
  rpc__bind(&uuid__nil, &bad, 16, &st);
  EXPECT_NE(st, 0u);
  rpc__free_handle(nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_INVALID_HANDLE));
}

TEST(XqrRuntimeAlone, AtMostFiveCallsRunAtOnce) {
  CallGate gate;
  // The stub is a plain function and finds the gate through this pointer, so it must be set before
  // the first call arrives.
  CallGate::current() = &gate;
  rpc__interface_t ifc = testInterface(1);
  ifc.id.time_high = 0x33333333;
  const rpc__server_stub_t stubs[1] = {CallGate::stub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  // Declared after the gate and therefore destroyed first, so no call is served once the gate is
  // gone.
  LoopbackListener listener;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (call(listener, ifc, 0, "").status == 0) ++ok;
    });
  {
    std::unique_lock<std::mutex> l(gate.m);
    // The counters are read under the gate's mutex. The 20 seconds only bound a failing run;
    // normally the wait ends as soon as five calls are inside.
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.active == 5; }));
    // The other three wait in the queue; give them a moment to (wrongly) start.
    gate.cv.wait_for(l, std::chrono::milliseconds(200), [&] { return gate.active > 5; });
    EXPECT_EQ(gate.active, 5);
    // Set while the mutex is held, so a stub that is just about to wait cannot miss the change.
    gate.open = true;
  }
  gate.cv.notify_all();
  for (auto& t : callers) t.join();
  // All eight succeed, so the three queued calls ran once places came free, and the peak shows
  // that no more than five ever overlapped.
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(gate.peak, 5);
}

}  // namespace

namespace {

TEST(XqrRuntimeAlone, ShutdownLetsTheRunningCallFinishBeforeListenReturns) {
  CallGate gate;
  CallGate::current() = &gate;
  rpc__interface_t ifc = testInterface(1);
  ifc.id.time_high = 0x44444444;
  const rpc__server_stub_t stubs[1] = {CallGate::stub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  LoopbackListener listener;
  uint32_t callStatus = 1;
  std::thread caller([&] { callStatus = call(listener, ifc, 0, "").status; });
  {
    std::unique_lock<std::mutex> l(gate.m);
    // The shutdown may be sent only when the call is inside the stub; sent earlier, it would not
    // test a running call.
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.active == 1; }));
  }
  std::atomic<bool> stopped{false};
  // stop() blocks until the listener has ended, which needs the gate to open, so calling it on
  // this thread would deadlock.
  std::thread stopper([&] {
    listener.stop();  // rpc__shutdown, then wait for rpc__listen to return
    stopped = true;
  });
  {
    std::unique_lock<std::mutex> l(gate.m);
    // Listen must not return while the call runs.
    gate.cv.wait_for(l, std::chrono::milliseconds(200), [&] { return stopped.load(); });
    EXPECT_FALSE(stopped.load());
    gate.open = true;
  }
  gate.cv.notify_all();
  caller.join();
  stopper.join();
  // A plain variable is enough for the status, because it is read only after the writing thread
  // has been joined.
  EXPECT_EQ(callStatus, 0u) << "the running call got its reply";
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(listener.listenStatus, 0u);
}

}  // namespace

namespace {

// A manager that takes longer than the server's read time for a request.
uint32_t slowStub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char** reply,
                  uint32_t* replyLength) {
  // Three times the 0.2 seconds of read time the test sets, so a server that counted the manager's
  // work against that time would drop the connection before the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  *reply = static_cast<unsigned char*>(rpc__malloc(2));
  std::memcpy(*reply, "ok", 2);
  *replyLength = 2;
  return 0;
}

TEST(XqrRuntimeAlone, AManagerSlowerThanTheReadTimeStillGetsItsAnswerOut) {
  setenv("XQR_READ_TIMEOUT", "0.2", 1);
  rpc__interface_t ifc = testInterface(1);
  ifc.id.time_high = 0x55555555;
  const rpc__server_stub_t stubs[1] = {slowStub};
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  LoopbackListener listener;
  Call c = call(listener, ifc, 0, "");
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(std::string(c.reply.begin(), c.reply.end()), "ok");
  unsetenv("XQR_READ_TIMEOUT");
}

}  // namespace

namespace {

TEST(XqrRuntimeAlone, APeerThatNeverCompletesTheConnectionTimesOut) {
  // A listening socket whose accept queue is full: the kernel drops further connection
  // attempts, so a connect neither succeeds nor fails.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t sl = sizeof in;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&in), &sl);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so these connects return at once even when the queue has no room for them. The
    // sockets stay open until the end, as closing one could free a place.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers.push_back(f);
  }
  socket__addr_t a{};
  std::memcpy(&a, &in, sizeof in);
  uint32_t st = 1;
  BindingGuard b{rpc__bind(&uuid__nil, &a, 16, &st)};
  ASSERT_EQ(st, 0u);
  setenv("XQR_CONNECT_TIMEOUT", "0.3", 1);
  setenv("XQR_CALL_TIMEOUT", "20", 1);  // so only the connect time can end the call early
  rpc__interface_t ifc = testInterface();
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0;
  const auto start = std::chrono::steady_clock::now();
  rpc__sar(b.handle, 0, &ifc, 0, "x", 1, &reply, &len, &drep, &st);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_TIMEOUT));
  // A timeout status alone does not say which limit ran out. The connect time would end the call
  // after about 0.3 seconds and the call time after 20, so a bound of 10 separates them.
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the connect time ended the wait";
  unsetenv("XQR_CONNECT_TIMEOUT");
  unsetenv("XQR_CALL_TIMEOUT");
  for (int f : fillers) ::close(f);
  ::close(full);
}

}  // namespace

namespace {

TEST_F(XqrRuntime, ConnectTellsAtOnceWhetherTheAddressAnswers) {
  uint32_t st = 1;
  socket__addr_t dead = rawpeer::closedLoopbackPort();
  BindingGuard deadBinding{rpc__bind(&uuid__nil, &dead, 16, &st)};
  ASSERT_EQ(st, 0u);
  // Binding to the dead port succeeded because it makes no traffic; rpc__connect does reach out,
  // so the failure shows here without a call.
  rpc__connect(deadBinding.handle, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_COMM_FAILURE));

  BindingGuard live{listener.bind()};
  rpc__connect(live.handle, &st);
  ASSERT_EQ(st, 0u);
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0;
  rpc__sar(live.handle, 0, &ifc, 0, "first", 5, &reply, &len, &drep, &st);
  EXPECT_EQ(st, 0u) << "the call runs on the connection opened ahead";
  rpc__free(reply);
  // Two calls follow a single rpc__connect, so the handle must stay usable after the first call
  // has had the prepared connection.
  rpc__sar(live.handle, 0, &ifc, 0, "second", 6, &reply, &len, &drep, &st);
  EXPECT_EQ(st, 0u) << "and the next one";
  rpc__free(reply);
  rpc__connect(nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_INVALID_HANDLE));
}

TEST_F(XqrRuntime, AConnectionTheServerClosedMeanwhileIsNotUsed) {
  // The short read time is set before a listener of its own starts: the runtime's threads
  // read the setting, and changing it while they run would race with them.
  listener.stop();
  // Declared before the listener and so destroyed after it, which keeps the setting unchanged for
  // as long as the listener runs.
  ScopedEnv readTimeout{"XQR_READ_TIMEOUT", "0.2"};
  LoopbackListener quick;
  BindingGuard b{quick.bind()};
  uint32_t st = 1;
  rpc__connect(b.handle, &st);
  ASSERT_EQ(st, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the server gave up on it
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0;
  // The prepared connection is dead by now, 600 milliseconds against a read time of 200. The
  // client has to notice this and reach the server anew instead of returning a failure.
  rpc__sar(b.handle, 0, &ifc, 0, "late", 4, &reply, &len, &drep, &st);
  EXPECT_EQ(st, 0u);
  rpc__free(reply);
}

}  // namespace

namespace {

TEST_F(XqrRuntime, TheProcessKnowsWhichPortsItServes) {
  uint32_t st = 1;
  const uint32_t port = socket__inq_port(&listener.address, listener.addressLength, &st);
  EXPECT_EQ(rpc__inq_listening(port, &st), 1);
  EXPECT_EQ(st, 0u);
  // The neighbouring port stands for one this process does not serve; 65535 has no successor, so
  // port 1 is used then.
  EXPECT_EQ(rpc__inq_listening(port == 65535 ? 1 : port + 1, &st), 0);
  EXPECT_EQ(rpc__inq_listening(0, &st), 0);
  // Zero is also the answer for a port that is merely not served, so only the status tells an
  // invalid question from a plain no.
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_INVALID_ARG));
  // By address: the listener is bound to 127.0.0.1 alone.
  auto servesAt = [&](const std::string& text) {
    socket__addr_t a{};
    uint32_t len = sizeof a;
    socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &a, &len, &st);
    EXPECT_EQ(st, 0u) << text;
    return rpc__inq_listening_on(&a, len, &st);
  };
  EXPECT_EQ(servesAt("ip:127.0.0.1[" + std::to_string(port) + "]"), 1);
  // The port is the right one and the address is loopback too, so the answer depends on the exact
  // address the socket is bound to.
  EXPECT_EQ(servesAt("ip:127.0.83.32[" + std::to_string(port) + "]"), 0) << "another address of the host";
  EXPECT_EQ(servesAt("ip:127.0.0.1[" + std::to_string(port == 65535 ? 1 : port + 1) + "]"), 0);
  EXPECT_EQ(rpc__inq_listening_on(nullptr, 0, &st), 0);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_INVALID_ARG));
  listener.stop();
  EXPECT_EQ(rpc__inq_listening(port, &st), 0) << "no longer served once the listener stopped";
  EXPECT_EQ(servesAt("ip:127.0.0.1[" + std::to_string(port) + "]"), 0);
}

}  // namespace
