// Figures for the RPC runtime on loopback: calls per second and microseconds per call for an
// empty call and for a SendData of a 32 KB buffer through the export interface's stubs,
// from 1 and 4 client threads (a binding each), once with a new connection for every call
// (XQR_IDLE_TIMEOUT=0) and once on kept connections.
//
//   rpc_bench [CALLS [ROUNDS]]
//
// CALLS per client thread and round (default 20000), ROUNDS per case (default 3): a case
// prints the median round and the best one's time per call (other work on the machine only
// ever slows a round down). The server is this program started as "rpc_bench --serve" in a
// process of its own (the listener with its five call slots, as the export server runs it),
// so client and server do not share a runtime. Each client thread calls one after another,
// so the time per call is its round trip. Each round of a case is followed by a round of
// its floor, measured the same way from as many client threads: a 48-byte round trip over
// loopback TCP between the two processes without the runtime (a blocking echo on the
// server's side). The machine's wake-up latency moves both alike, so "over floor" (the
// medians' difference) is what the runtime itself costs per call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/xqr/xqr.h"
#include "server/rpc/zpastub.h"
#include "server/rpc/zpaxns1.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBufferBytes = 32768;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "rpc_bench: %s\n", message.c_str());
  std::exit(1);
}

// One operation that answers an empty body with an empty reply.
const rpc__interface_t& emptyInterface() {
  static const rpc__interface_t ifc = [] {
    rpc__interface_t s{};
    s.vers = 1;
    s.opcnt = 1;
    uint32_t st = 0;
    uuid__decode("5be0c4a10000.02.0b.0e.0c.00.00.00.01", &s.id, &st);
    return s;
  }();
  return ifc;
}

uint32_t emptyStub(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*,
                   unsigned char** reply, uint32_t* replyLength) {
  *reply = nullptr;
  *replyLength = 0;
  return 0;
}

uint32_t acceptData(rpc__handle_t, const ZPA_SendBuff&, uint32_t* status) {
  *status = 0;
  return 0;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A plain TCP echo of 48-byte packets on loopback, each connection on a thread of its own;
// returns its port.
uint16_t startEcho() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0)
    die("the echo cannot listen");
  std::thread([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      noDelay(c);
      std::thread([c] {
        unsigned char b[48];
        while (recv(c, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b))
          if (send(c, b, sizeof b, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof b)) break;
        close(c);
      }).detach();
    }
  }).detach();
  return ntohs(in.sin_port);
}

int serve() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const uint16_t echoPort = startEcho();
  setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
  uint32_t st = 0;
  static const rpc__server_stub_t emptyStubs[1] = {emptyStub};
  rpc__register_mgr(&uuid__nil, &emptyInterface(), emptyStubs, nullptr, &st);
  static zpaxns1_v100_mgr_epv_t managers{};
  managers.ZPA_SendData = acceptData;
  if (st == 0) rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), &managers, &st);
  socket__addr_t address{};
  uint32_t length = sizeof address;
  if (st == 0) rpc__use_family(SOCKET__FAMILY_IP, &address, &length, &st);
  if (st != 0) die("the server cannot listen");
  char host[SOCKET__NAME_MAX];
  uint32_t hostLength = sizeof host, port = 0;
  socket__to_numeric_name(&address, length, host, &hostLength, &port, &st);
  std::printf("rpc_bench echoing at %u, serving at %s[%u]\n", echoPort, host, port);
  std::fflush(stdout);
  rpc__listen(5, &st);
  return st == 0 ? 0 : 1;
}

// The server process for the life of the object.
class Server {
 public:
  Server() {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char self[] = "/proc/self/exe";
    char serveArg[] = "--serve";
    char* argv[] = {self, serveArg, nullptr};
    if (posix_spawn(&pid_, self, &fa, nullptr, argv, environ) != 0) die("cannot start the server");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (!f || !std::fgets(line, sizeof line, f)) die("the server did not start");
    std::fclose(f);
    std::string text(line);
    echoPort_ = static_cast<uint16_t>(std::atoi(text.c_str() + std::strlen("rpc_bench echoing at ")));
    const size_t at = text.rfind(" at ");
    if (at == std::string::npos) die("unexpected server line: " + text);
    text = text.substr(at + 4);
    text.erase(text.find_last_not_of("\r\n") + 1);
    uint32_t st = 0;
    length_ = sizeof address_;
    socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address_, &length_, &st);
    if (st != 0) die("bad server address " + text);
  }
  ~Server() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t echoPort() const { return echoPort_; }

  rpc__handle_t bind() const {
    uint32_t st = 0;
    rpc__handle_t h = rpc__bind(&uuid__nil, &address_, length_, &st);
    if (st != 0) die("rpc__bind failed");
    return h;
  }

 private:
  pid_t pid_ = -1;
  uint16_t echoPort_ = 0;
  socket__addr_t address_{};
  uint32_t length_ = 0;
};

enum class Call { kEmpty, kSendData, kEcho };

// A connection to the server's plain echo, or -1.
int connectEcho(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) die("no echo");
  noDelay(fd);
  return fd;
}

// One call of the kind (on the echo connection for kEcho); false when it failed.
bool callOnce(rpc__handle_t binding, int echo, Call kind, std::vector<unsigned char>& data) {
  if (kind == Call::kEcho) {
    return send(echo, data.data(), 48, MSG_NOSIGNAL) == 48 && recv(echo, data.data(), 48, MSG_WAITALL) == 48;
  }
  if (kind == Call::kEmpty) {
    unsigned char* reply = nullptr;
    uint32_t length = 0, drep = 0, st = 1;
    rpc__sar(binding, 0, &emptyInterface(), 0, nullptr, 0, &reply, &length, &drep, &st);
    rpc__free(reply);
    return st == 0;
  }
  ZPA_SendBuff b;
  b.requestHandle = 1;
  b.rowCount = kBufferBytes / 64;
  b.lastByte = kBufferBytes - 1;
  b.maxByte = kBufferBytes - 1;
  b.data = data.data();
  uint32_t status = 1;
  try {
    return zpaxns1c::ZPA_SendData(binding, b, &status) == 0 && status == 0;
  } catch (const FRM1_Raised&) {
    return false;
  }
}

struct Figures {
  double seconds = 0;
  long calls = 0;
  long failed = 0;
};

Figures run(const Server& server, Call kind, int clients, long callsEach) {
  std::vector<std::thread> threads;
  std::atomic<long> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  threads.reserve(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      rpc__handle_t binding = server.bind();
      const int echo = kind == Call::kEcho ? connectEcho(server.echoPort()) : -1;
      std::vector<unsigned char> data(kBufferBytes, 0x5A);
      for (int i = 0; i < 50; ++i) callOnce(binding, echo, kind, data);  // warm-up
      ++ready;
      while (!go) std::this_thread::yield();
      for (long i = 0; i < callsEach; ++i)
        if (!callOnce(binding, echo, kind, data)) ++failed;
      uint32_t st = 0;
      rpc__free_handle(binding, &st);
      if (echo >= 0) close(echo);
    });
  while (ready < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.calls = callsEach * clients;
  f.failed = failed;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
  const long callsEach = argc > 1 ? std::atol(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (callsEach <= 0 || rounds <= 0) die("usage: rpc_bench [CALLS [ROUNDS]]");
  setenv("XQR_CALL_TIMEOUT", "60", 1);
  Server server;

  std::printf("%-32s %7s %10s %9s %9s %9s %10s %9s\n", "call", "clients", "calls/s", "us/call", "best us",
              "floor us", "over floor", "MB/s");
  int failures = 0;
  // One case: its rounds, each followed by a round of the floor; the median rounds printed
  // with the best one's time per call.
  auto measure = [&](const std::string& name, Call kind, int clients) {
    std::vector<Figures> all;
    std::vector<Figures> floors;
    all.reserve(static_cast<size_t>(rounds));
    floors.reserve(static_cast<size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
      all.push_back(run(server, kind, clients, callsEach));
      floors.push_back(run(server, Call::kEcho, clients, callsEach));
    }
    const auto faster = [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; };
    std::sort(all.begin(), all.end(), faster);
    std::sort(floors.begin(), floors.end(), faster);
    const Figures& median = all[all.size() / 2];
    const double perSecond = static_cast<double>(median.calls) / median.seconds;
    const double usPerCall = median.seconds * 1e6 / static_cast<double>(callsEach);
    const double bestUs = all.front().seconds * 1e6 / static_cast<double>(callsEach);
    const double floorUs = floors[floors.size() / 2].seconds * 1e6 / static_cast<double>(callsEach);
    const double mb = kind == Call::kSendData ? perSecond * kBufferBytes / 1e6 : 0;
    std::printf("%-32s %7d %10.0f %9.1f %9.1f %9.1f %10.1f %9.1f\n", name.c_str(), clients, perSecond,
                usPerCall, bestUs, floorUs, usPerCall - floorUs, mb);
    long failed = 0;
    for (const Figures& f : all) failed += f.failed;
    for (const Figures& f : floors) failed += f.failed;
    if (failed) {
      std::printf("  %ld calls failed\n", failed);
      ++failures;
    }
    std::fflush(stdout);
  };
  for (bool kept : {false, true}) {
    // Set while no client thread runs: the runtime reads it at each call.
    setenv("XQR_IDLE_TIMEOUT", kept ? "15" : "0", 1);
    for (Call kind : {Call::kEmpty, Call::kSendData})
      for (int clients : {1, 4})
        measure(std::string(kind == Call::kEmpty ? "empty" : "SendData 32 KB") +
                    (kept ? ", kept connection" : ", new connection"),
                kind, clients);
  }
  return failures == 0 ? 0 : 1;
}
