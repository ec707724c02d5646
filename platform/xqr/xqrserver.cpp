// The server half of the runtime: listening sockets, the process-wide interface registry,
// the poll loop and the call threads.
//
// One poll loop watches every listening socket, every connection whose request is still
// arriving, and an eventfd that wakes it when a socket is added or a shutdown is asked
// for, so sockets opened after rpc__listen started are served too. The loop reads the
// requests itself; only a whole request waits in the bounded queue for one of at most five
// call threads, so a peer that connects and says nothing occupies no call thread. Each
// connection carries one request and one reply.
//
// Limits against peers that hold connections:
//   - a connection must deliver its whole request within XQR_READ_TIMEOUT seconds of its
//     accept, whatever else the listener is doing, or it is closed;
//   - one host (peer IPv4 address) holds at most XQR_MAX_CONN_PER_HOST connections at once
//     (default 16), and all hosts together at most 512: a connection beyond is closed at
//     once;
//   - a whole request that finds the queue full is answered with the busy status
//     (XQR_S_BUSY), so its caller knows it was not run.
// rpc__shutdown closes the listening sockets, so late clients are refused at once.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrserver", "1.2");

namespace xqr {
namespace {

constexpr size_t kMaxQueued = 64;
constexpr uint32_t kMaxCallThreads = 5;
constexpr int kMaxConnections = 512;
constexpr int kDefaultPerHost = 16;

int64_t readTimeoutMs() {
  return static_cast<int64_t>(settingSeconds("XQR_READ_TIMEOUT", 30) * 1000);
}

// XQR_MAX_CONN_PER_HOST: 1 to 512; anything else is the default.
int perHostLimit() {
  const char* v = std::getenv("XQR_MAX_CONN_PER_HOST");
  if (v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= kMaxConnections) return static_cast<int>(n);
  }
  return kDefaultPerHost;
}

struct Interface {
  rpc__interface_t ifc;
  std::vector<rpc__server_stub_t> stubs;
  const void* mgrEpv;
};

using InterfaceKey = std::tuple<uint32_t, uint16_t, uint16_t, uint8_t, uint64_t, uint32_t>;

InterfaceKey keyOf(const xqr_uuid_t& id, uint32_t version) {
  uint64_t host = 0;
  std::memcpy(&host, id.host, 7);
  return {id.time_high, id.time_low, id.reserved, id.family, host, version};
}

struct Listener {
  Socket socket;
  sockaddr_in advertised;
};

// Open connections by peer host. A connection holds one place from its accept until it is
// closed, whichever thread closes it.
class HostPlaces {
 public:
  bool take(in_addr_t host, int perHost) {
    std::lock_guard<std::mutex> g(mutex_);
    int& n = byHost_[host];
    if (n >= perHost || total_ >= kMaxConnections) {
      if (n == 0) byHost_.erase(host);
      return false;
    }
    ++n;
    ++total_;
    return true;
  }
  void give(in_addr_t host) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = byHost_.find(host);
    if (it == byHost_.end()) return;
    if (--it->second == 0) byHost_.erase(it);
    --total_;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<in_addr_t, int> byHost_;
  int total_ = 0;
};

// One accepted connection and the request arriving on it.
struct Connection {
  Connection(Socket s, const sockaddr_in& from, HostPlaces& places, int64_t readDeadline)
      : socket(std::move(s)), peer(from), deadline(readDeadline), places_(places) {}
  ~Connection() { places_.give(peer.sin_addr.s_addr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket socket;
  sockaddr_in peer;
  int64_t deadline;  // the whole request must have arrived by then
  unsigned char head[kHeaderSize] = {};
  size_t headRead = 0;
  Header header;
  std::vector<unsigned char> body;
  size_t bodyRead = 0;

 private:
  HostPlaces& places_;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// A control packet that fits any socket buffer, sent without waiting: the peer that does
// not take it loses nothing it could have used.
void sendControlNow(int fd, const Header& request, uint8_t ptype, uint32_t faultStatus) {
  Header h = request;
  h.ptype = ptype;
  h.flags = 0;
  h.drep = XQRR1_LocalDrep();
  h.faultStatus = faultStatus;
  h.bodyLength = 0;
  unsigned char head[kHeaderSize];
  encodeHeader(h, head);
  (void)!::send(fd, head, kHeaderSize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void sendPacket(int fd, const Header& request, uint8_t ptype, uint32_t faultStatus, const unsigned char* body,
                uint32_t bodyLength, int64_t deadline) {
  Header h = request;
  h.ptype = ptype;
  h.flags = 0;
  h.drep = XQRR1_LocalDrep();
  h.faultStatus = faultStatus;
  h.bodyLength = bodyLength;
  unsigned char head[kHeaderSize];
  encodeHeader(h, head);
  sendAll(fd, head, kHeaderSize, deadline);
  if (bodyLength) sendAll(fd, body, bodyLength, deadline);
}

enum class Progress { kMore, kComplete, kClose };

// Reads what has arrived of the connection's request without waiting.
Progress readAvailable(Connection& c) {
  TRC_ENTRY("readAvailable");
  for (;;) {
    unsigned char* into;
    size_t want;
    if (c.headRead < kHeaderSize) {
      into = c.head + c.headRead;
      want = kHeaderSize - c.headRead;
    } else if (c.bodyRead < c.body.size()) {
      into = c.body.data() + c.bodyRead;
      want = c.body.size() - c.bodyRead;
    } else {
      return Progress::kComplete;
    }
    ssize_t r = ::recv(c.socket.get(), into, want, MSG_DONTWAIT);
    if (r == 0) {
      TRC(TRC_STATE, "Connection from %s closed before its request arrived", addressText(c.peer).c_str());
      return Progress::kClose;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kMore;
      return Progress::kClose;
    }
    if (c.headRead < kHeaderSize) {
      c.headRead += static_cast<size_t>(r);
      if (c.headRead < kHeaderSize) continue;
      if (!decodeHeader(c.head, c.header) || c.header.ptype != kRequest) {
        TRC(TRC_STATE, "Closing connection from %s: not a request", addressText(c.peer).c_str());
        return Progress::kClose;
      }
      if (c.header.bodyLength > settingMaxBody()) {
        sendControlNow(c.socket.get(), c.header, kReject, XQR_S_TOO_LONG);
        return Progress::kClose;
      }
      try {
        c.body.resize(c.header.bodyLength);
      } catch (const std::bad_alloc&) {
        sendControlNow(c.socket.get(), c.header, kReject, XQR_S_NO_MEMORY);
        return Progress::kClose;
      }
    } else {
      c.bodyRead += static_cast<size_t>(r);
    }
  }
}

// Runs the request of a connection and sends the answer: every failure ends in a fault
// packet or, when even that cannot be sent, in closing the connection.
void serveRequest(Connection& c, const std::shared_ptr<const Interface>& iface) {
  TRC_ENTRY("serveRequest");
  const Header& h = c.header;
  uint32_t fault = XQR_S_OK;
  unsigned char* reply = nullptr;
  uint32_t replyLength = 0;
  if (!iface) {
    fault = XQR_S_UNKNOWN_IF;
  } else if (h.opnum >= iface->ifc.opcnt || !iface->stubs[h.opnum]) {
    fault = XQR_S_OP_RANGE;
  } else {
    rpc__handle_s call{rpc__handle_s::kCall, c.peer};
    uint32_t thrown = XQR_S_OK;
    guarded(&thrown, [&] {
      fault = iface->stubs[h.opnum](&call, c.body.data(), h.bodyLength, h.drep, iface->mgrEpv, &reply,
                                    &replyLength);
    });
    if (thrown != XQR_S_OK) fault = thrown;
    call.kind = 0;
  }
  std::unique_ptr<unsigned char, void (*)(void*)> owned(reply, rpc__free);
  // The answer gets a time of its own: a manager that ran longer than the request's read
  // time must still reach a client that is waiting for it.
  const int64_t answerDeadline = nowMs() + readTimeoutMs();
  try {
    if (fault != XQR_S_OK) {
      TRC(TRC_STATE, "Call of operation %u from %s ends with fault %x", h.opnum, addressText(c.peer).c_str(),
          fault);
      sendPacket(c.socket.get(), h, kFault, fault, nullptr, 0, answerDeadline);
    } else {
      if (replyLength && !reply) replyLength = 0;
      sendPacket(c.socket.get(), h, kReply, 0, reply, replyLength, answerDeadline);
    }
  } catch (const Fault& f) {
    TRC(TRC_STATE, "Answer to %s abandoned, status %x", addressText(c.peer).c_str(), f.status);
  }
}

class Runtime {
 public:
  static Runtime& instance() {
    static auto* r = new Runtime;  // lives as long as the process: call threads use it
    return *r;
  }

  sockaddr_in addListener(Socket s, const sockaddr_in& advertised) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      listeners_.push_back({std::move(s), advertised});
    }
    wake();
    return advertised;
  }

  void registerInterface(const rpc__interface_t& ifc, const rpc__server_stub_t* stubs, const void* mgrEpv) {
    auto entry = std::make_shared<Interface>();
    entry->ifc = ifc;
    entry->stubs.assign(stubs, stubs + ifc.opcnt);
    entry->mgrEpv = mgrEpv;
    std::lock_guard<std::mutex> g(mutex_);
    interfaces_[keyOf(ifc.id, ifc.vers)] = std::move(entry);
  }

  std::shared_ptr<const Interface> findInterface(const xqr_uuid_t& id, uint32_t version) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = interfaces_.find(keyOf(id, version));
    return it == interfaces_.end() ? nullptr : it->second;
  }

  uint32_t listen(uint32_t maxCalls);
  uint32_t shutdown();
  // True while the listener runs with a listening socket on this port.
  bool servesPort(uint16_t port) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!listening_ || stopRequested_) return false;
    for (const auto& l : listeners_)
      if (ntohs(l.advertised.sin_port) == port) return true;
    return false;
  }

 private:
  Runtime() { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }
  void drainWake() {
    uint64_t v;
    while (::read(wakeFd_, &v, sizeof v) > 0) {
    }
  }
  void acceptFrom(int fd, std::vector<ConnectionPtr>& reading);
  void enqueue(ConnectionPtr c);
  void callThread();
  // Closes the listening sockets; only the loop's thread may, while the loop polls them.
  void closeListeners() {
    std::vector<Listener> closing;
    std::lock_guard<std::mutex> g(mutex_);
    closing.swap(listeners_);
  }

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::map<InterfaceKey, std::shared_ptr<Interface>> interfaces_;
  int wakeFd_ = -1;
  bool listening_ = false;
  bool stopRequested_ = false;
  HostPlaces places_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<ConnectionPtr> queue_;
  bool workersStop_ = false;
};

void Runtime::acceptFrom(int fd, std::vector<ConnectionPtr>& reading) {
  TRC_ENTRY("acceptFrom");
  const int perHost = perHostLimit();
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // Out of descriptors: the pending connection stays readable, so pause briefly
      // instead of spinning.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      return;
    }
    Socket conn(c);
    if (!places_.take(peer.sin_addr.s_addr, perHost)) {
      TRC(TRC_STATE, "Closing connection from %s: its host holds %d connections already",
          addressText(peer).c_str(), perHost);
      continue;
    }
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reading.push_back(
        std::make_unique<Connection>(std::move(conn), peer, places_, nowMs() + readTimeoutMs()));
  }
}

void Runtime::enqueue(ConnectionPtr c) {
  TRC_ENTRY("enqueue");
  std::lock_guard<std::mutex> g(queueMutex_);
  if (queue_.size() >= kMaxQueued) {
    TRC(TRC_STATE, "Call from %s refused: every call thread and queue place is taken",
        addressText(c->peer).c_str());
    sendControlNow(c->socket.get(), c->header, kReject, XQR_S_BUSY);
    return;
  }
  queue_.push_back(std::move(c));
  queueReady_.notify_one();
}

void Runtime::callThread() {
  for (;;) {
    ConnectionPtr conn;
    {
      std::unique_lock<std::mutex> g(queueMutex_);
      queueReady_.wait(g, [&] { return workersStop_ || !queue_.empty(); });
      if (workersStop_) return;
      conn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      serveRequest(*conn, findInterface(conn->header.ifId, conn->header.ifVersion));
    } catch (...) {
      // A call thread never ends early: the connection is closed and the next one served.
    }
  }
}

uint32_t Runtime::listen(uint32_t maxCalls) {
  TRC_ENTRY("rpc__listen");
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (listening_) return XQR_S_ALREADY_LISTENING;
    if (stopRequested_) {  // a shutdown that came before the listener started
      stopRequested_ = false;
      return XQR_S_OK;
    }
    listening_ = true;
  }
  {
    std::lock_guard<std::mutex> g(queueMutex_);
    workersStop_ = false;
  }
  const uint32_t threads = std::clamp<uint32_t>(maxCalls, 1, kMaxCallThreads);
  std::vector<std::thread> workers;
  for (uint32_t i = 0; i < threads; ++i) workers.emplace_back([this] { callThread(); });
  TRC(TRC_STATE, "Listening with %u call threads", threads);

  std::vector<ConnectionPtr> reading;
  std::vector<pollfd> fds;
  for (;;) {
    size_t listenerCount = 0;
    fds.clear();
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stopRequested_) break;
      fds.push_back({wakeFd_, POLLIN, 0});
      for (auto& l : listeners_) fds.push_back({l.socket.get(), POLLIN, 0});
      listenerCount = listeners_.size();
    }
    int64_t nearest = -1;
    for (auto& c : reading) {
      fds.push_back({c->socket.get(), POLLIN, 0});
      if (nearest < 0 || c->deadline < nearest) nearest = c->deadline;
    }
    int timeout = -1;
    if (nearest >= 0) timeout = static_cast<int>(std::clamp<int64_t>(nearest - nowMs() + 1, 0, 1000000));
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    if (r > 0 && fds[0].revents) drainWake();

    // Requests that arrived (or whose connection failed), then connections out of time.
    const int64_t now = nowMs();
    std::vector<ConnectionPtr> still;
    still.reserve(reading.size());
    for (size_t i = 0; i < reading.size(); ++i) {
      ConnectionPtr& c = reading[i];
      if (r > 0 && fds[1 + listenerCount + i].revents) {
        Progress p = readAvailable(*c);
        if (p == Progress::kComplete) {
          enqueue(std::move(c));
          continue;
        }
        if (p == Progress::kClose) continue;
      }
      if (now >= c->deadline) {
        TRC(TRC_STATE, "No whole request from %s in time: connection closed", addressText(c->peer).c_str());
        continue;
      }
      still.push_back(std::move(c));
    }
    reading.swap(still);
    if (r > 0)
      for (size_t i = 1; i <= listenerCount; ++i)
        if (fds[i].revents & POLLIN) acceptFrom(fds[i].fd, reading);
  }

  // Late clients are refused from now on; requests not yet running are told "busy".
  closeListeners();
  reading.clear();
  std::deque<ConnectionPtr> dropped;
  {
    std::lock_guard<std::mutex> g(queueMutex_);
    workersStop_ = true;
    dropped.swap(queue_);
  }
  queueReady_.notify_all();
  for (auto& c : dropped) sendControlNow(c->socket.get(), c->header, kReject, XQR_S_BUSY);
  dropped.clear();
  for (auto& t : workers) t.join();
  std::lock_guard<std::mutex> g(mutex_);
  listening_ = false;
  stopRequested_ = false;
  TRC(TRC_STATE, "Listener stopped");
  return XQR_S_OK;
}

uint32_t Runtime::shutdown() {
  bool loopRuns;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopRequested_ = true;
    loopRuns = listening_;
  }
  // A running loop closes the listening sockets itself (it may be polling them).
  if (loopRuns)
    wake();
  else
    closeListeners();
  return XQR_S_OK;
}

in_addr firstNonLoopback() {
  in_addr found{};
  found.s_addr = htonl(INADDR_LOOPBACK);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    found = a;
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

sockaddr_in listenOn(const std::string& hostIn, uint16_t port) {
  std::string host = hostIn;
  if (host.empty()) {
    const char* h = std::getenv("XQR_LISTEN_HOST");
    host = h && *h ? h : "0.0.0.0";
  }
  sockaddr_in bindAddr = parseAddressText("ip:" + host + "[" + std::to_string(port) + "]");
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) throw Fault{XQR_S_CANT_LISTEN};
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0 ||
      ::listen(s.get(), 128) != 0)
    throw Fault{XQR_S_CANT_LISTEN};
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) throw Fault{XQR_S_CANT_LISTEN};

  sockaddr_in advertised = bound;
  const char* adv = std::getenv("XQR_HOST");
  if (adv && *adv) {
    advertised.sin_addr = parseAddressText(std::string("ip:") + adv).sin_addr;
  } else if (bound.sin_addr.s_addr == htonl(INADDR_ANY)) {
    advertised.sin_addr = firstNonLoopback();
  }
  return Runtime::instance().addListener(std::move(s), advertised);
}

void registerInterface(const rpc__interface_t& ifc, const rpc__server_stub_t* stubs, const void* mgrEpv) {
  Runtime::instance().registerInterface(ifc, stubs, mgrEpv);
}

}  // namespace xqr

extern "C" {

void rpc__use_family_wk(uint32_t family, const rpc__interface_t* ifc, socket__addr_t* address,
                        uint32_t* addressLength, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!ifc || !address || !addressLength) throw xqr::Fault{XQR_S_INVALID_ARG};
    if (family != SOCKET__FAMILY_IP) throw xqr::Fault{XQR_S_BAD_FAMILY};
    if (*addressLength < sizeof(sockaddr_in)) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    uint16_t port = ifc->port[family];
    if (port == 0) throw xqr::Fault{XQR_S_CANT_LISTEN};
    xqr::fromInet(xqr::listenOn("", port), address, addressLength);
  });
}

void rpc__use_family(uint32_t family, socket__addr_t* address, uint32_t* addressLength, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!address || !addressLength) throw xqr::Fault{XQR_S_INVALID_ARG};
    if (family != SOCKET__FAMILY_IP) throw xqr::Fault{XQR_S_BAD_FAMILY};
    if (*addressLength < sizeof(sockaddr_in)) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    xqr::fromInet(xqr::listenOn("", 0), address, addressLength);
  });
}

void rpc__register_mgr(const xqr_uuid_t* /*type*/, const rpc__interface_t* ifc,
                       const rpc__server_stub_t* stubEpv, const void* mgrEpv, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!ifc || !stubEpv || ifc->opcnt == 0) throw xqr::Fault{XQR_S_INVALID_ARG};
    for (uint16_t i = 0; i < ifc->opcnt; ++i)
      if (!stubEpv[i]) throw xqr::Fault{XQR_S_INVALID_ARG};
    xqr::registerInterface(*ifc, stubEpv, mgrEpv);
  });
}

void rpc__listen(uint32_t maxCalls, uint32_t* status) {
  xqr::guarded(status, [&] {
    uint32_t st = xqr::Runtime::instance().listen(maxCalls);
    if (st) throw xqr::Fault{st};
  });
}

void rpc__shutdown(uint32_t* status) {
  xqr::guarded(status, [&] { xqr::Runtime::instance().shutdown(); });
}

int rpc__inq_listening(uint32_t port, uint32_t* status) {
  int serves = 0;
  xqr::guarded(status, [&] {
    if (port == 0 || port > 65535) throw xqr::Fault{XQR_S_INVALID_ARG};
    serves = xqr::Runtime::instance().servesPort(static_cast<uint16_t>(port)) ? 1 : 0;
  });
  return serves;
}

void rpc__inq_binding(rpc__handle_t call, socket__addr_t* address, uint32_t* addressLength,
                      uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!call || call->kind != rpc__handle_s::kCall) throw xqr::Fault{XQR_S_INVALID_HANDLE};
    if (!address || !addressLength) throw xqr::Fault{XQR_S_INVALID_ARG};
    if (*addressLength < sizeof(sockaddr_in)) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    xqr::fromInet(call->peer, address, addressLength);
  });
}

void* rpc__malloc(size_t size) {
  return std::malloc(size ? size : 1);
}
void rpc__free(void* memory) {
  std::free(memory);
}

}  // extern "C"
