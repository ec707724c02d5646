// The server half of the runtime: listening sockets, the process-wide interface registry,
// the poll loop and the call threads.
//
// One poll loop watches every listening socket plus an eventfd that wakes it when a socket
// is added or a shutdown is asked for, so sockets opened after rpc__listen started are
// served too. Accepted connections wait in a bounded queue for one of at most five call
// threads; each connection carries one request and one reply. A peer gets
// XQR_READ_TIMEOUT seconds to deliver its whole request, so a slow or dead peer cannot
// hold a call thread for ever.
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
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrserver", "1.1");

namespace xqr {
namespace {

constexpr size_t kMaxQueued = 64;
constexpr uint32_t kMaxCallThreads = 5;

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

class Runtime {
 public:
  static Runtime& instance() {
    static Runtime* r = new Runtime;  // lives as long as the process: call threads use it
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
  void acceptFrom(int fd);
  void callThread();

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::map<InterfaceKey, std::shared_ptr<Interface>> interfaces_;
  int wakeFd_ = -1;
  bool listening_ = false;
  bool stopRequested_ = false;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Socket> queue_;
  bool workersStop_ = false;
};

void sendControl(int fd, const Header& request, uint8_t ptype, uint32_t faultStatus,
                 const unsigned char* body, uint32_t bodyLength, int64_t deadline) {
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

int64_t readTimeoutMs() {
  return static_cast<int64_t>(settingSeconds("XQR_READ_TIMEOUT", 30) * 1000);
}

// Runs one request on an accepted connection: every failure ends in a fault packet or,
// when the packet is not ours, in closing the connection.
void serveConnection(Socket s, const sockaddr_in& peer) {
  TRC_ENTRY("serveConnection");
  const int64_t deadline = nowMs() + readTimeoutMs();
  Header h;
  try {
    unsigned char head[kHeaderSize];
    recvAll(s.get(), head, kHeaderSize, deadline);
    if (!decodeHeader(head, h) || h.ptype != kRequest) {
      TRC(TRC_STATE, "Closing connection from %s: not a request", addressText(peer).c_str());
      return;
    }
  } catch (const Fault& f) {
    TRC(TRC_STATE, "No request from %s, status %x", addressText(peer).c_str(), f.status);
    return;
  }
  try {
    if (h.bodyLength > settingMaxBody()) {
      sendControl(s.get(), h, kReject, XQR_S_TOO_LONG, nullptr, 0, deadline);
      return;
    }
    std::vector<unsigned char> body;
    try {
      body.resize(h.bodyLength);
    } catch (const std::bad_alloc&) {
      sendControl(s.get(), h, kReject, XQR_S_NO_MEMORY, nullptr, 0, deadline);
      return;
    }
    if (h.bodyLength) recvAll(s.get(), body.data(), h.bodyLength, deadline);

    uint32_t fault = XQR_S_OK;
    unsigned char* reply = nullptr;
    uint32_t replyLength = 0;
    auto iface = Runtime::instance().findInterface(h.ifId, h.ifVersion);
    if (!iface) {
      fault = XQR_S_UNKNOWN_IF;
    } else if (h.opnum >= iface->ifc.opcnt || !iface->stubs[h.opnum]) {
      fault = XQR_S_OP_RANGE;
    } else {
      rpc__handle_s call{rpc__handle_s::kCall, peer};
      try {
        fault = iface->stubs[h.opnum](&call, body.data(), h.bodyLength, h.drep, iface->mgrEpv, &reply,
                                      &replyLength);
      } catch (const Fault& f) {
        fault = f.status;
      } catch (const std::bad_alloc&) {
        fault = XQR_S_NO_MEMORY;
      } catch (...) {
        fault = XQR_S_SERVER_FAULT;
      }
      call.kind = 0;
    }
    std::unique_ptr<unsigned char, void (*)(void*)> owned(reply, rpc__free);
    // The answer gets a time of its own: a manager that ran longer than the request's read
    // time must still reach a client that is waiting for it.
    const int64_t answerDeadline = nowMs() + readTimeoutMs();
    if (fault != XQR_S_OK) {
      TRC(TRC_STATE, "Call of operation %u from %s ends with fault %x", h.opnum, addressText(peer).c_str(),
          fault);
      sendControl(s.get(), h, kFault, fault, nullptr, 0, answerDeadline);
    } else {
      if (replyLength && !reply) replyLength = 0;
      sendControl(s.get(), h, kReply, 0, reply, replyLength, answerDeadline);
    }
  } catch (const Fault& f) {
    TRC(TRC_STATE, "Call from %s abandoned, status %x", addressText(peer).c_str(), f.status);
  }
}

void Runtime::acceptFrom(int fd) {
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
    std::lock_guard<std::mutex> g(queueMutex_);
    if (queue_.size() >= kMaxQueued) continue;  // closes: every place is taken
    queue_.push_back(std::move(conn));
    queueReady_.notify_one();
  }
}

void Runtime::callThread() {
  for (;;) {
    Socket conn;
    {
      std::unique_lock<std::mutex> g(queueMutex_);
      queueReady_.wait(g, [&] { return workersStop_ || !queue_.empty(); });
      if (workersStop_) return;
      conn = std::move(queue_.front());
      queue_.pop_front();
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    try {
      serveConnection(std::move(conn), peer);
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

  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stopRequested_) break;
      fds.push_back({wakeFd_, POLLIN, 0});
      for (auto& l : listeners_) fds.push_back({l.socket.get(), POLLIN, 0});
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) continue;
    if (fds[0].revents) drainWake();
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) acceptFrom(fds[i].fd);
  }

  {
    std::lock_guard<std::mutex> g(queueMutex_);
    workersStop_ = true;
    queue_.clear();
  }
  queueReady_.notify_all();
  for (auto& t : workers) t.join();
  std::lock_guard<std::mutex> g(mutex_);
  listening_ = false;
  stopRequested_ = false;
  TRC(TRC_STATE, "Listener stopped");
  return XQR_S_OK;
}

uint32_t Runtime::shutdown() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopRequested_ = true;
  }
  wake();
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
