// The server half of the runtime: listening sockets, the process-wide interface registry,
// the listener's loop and the call threads.
//
// One loop (epoll) watches every listening socket, every connection whose request is still
// arriving or that waits for its next request, and an eventfd that wakes it when a socket
// is added or a shutdown is asked for, so sockets opened after rpc__listen started are
// served too. The loop reads the requests itself; only a whole request waits in the
// bounded queue for one of at most five call threads, so a peer that connects and says
// nothing occupies no call thread.
//
// A connection carries one request and its reply, unless its client asked to keep it (the
// runtime's keep question, answered by the loop itself): then the call thread that sent a
// reply re-arms the connection in the loop's epoll set directly, with no wake of the loop,
// and the connection waits there for its next request.
//
// Limits against peers that hold connections:
//   - a connection must deliver the 48-byte header of its request within
//     XQR_HEADER_TIMEOUT seconds (default 5, never more than the read time) and its whole
//     request within XQR_READ_TIMEOUT seconds (default 30), both counted from its accept,
//     or from the end of its last reply when kept, whatever else the listener is doing, or
//     it is closed: a peer that connects and says nothing holds its place a few seconds;
//   - one host (peer IPv4 address) holds at most XQR_MAX_CONN_PER_HOST connections at once
//     (default 16), and all hosts together at most 512: a connection beyond is closed at
//     once;
//   - a whole request that finds the queue full is answered with the busy status
//     (XQR_S_BUSY), so its caller knows it was not run (the client sends it again later),
//     and its connection closed.
// rpc__shutdown closes the listening sockets, so late clients are refused at once, and the
// connections waiting for a request.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrserver", "1.3");

namespace xqr {
namespace {

constexpr size_t kMaxQueued = 64;
constexpr uint32_t kMaxCallThreads = 5;
constexpr int kMaxConnections = 512;
constexpr int kDefaultPerHost = 16;

int64_t readTimeoutMs() {
  return static_cast<int64_t>(settingSeconds("XQR_READ_TIMEOUT", 30) * 1000);
}

// The time a connection has for its request's header: XQR_HEADER_TIMEOUT, at most the read
// time of `readMs`.
int64_t headerTimeoutMs(int64_t readMs) {
  return std::min(readMs, static_cast<int64_t>(settingSeconds("XQR_HEADER_TIMEOUT", 5) * 1000));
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
  Connection(Socket s, const sockaddr_in& from, HostPlaces& places, int64_t readTimeMs, int64_t headerTimeMs)
      : socket(std::move(s)),
        peer(from),
        readMs(readTimeMs),
        headerMs(headerTimeMs),
        deadline(nowMs() + readMs),
        headerDeadline(nowMs() + headerMs),
        places_(places) {}
  ~Connection() { places_.give(peer.sin_addr.s_addr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ready for the next request on a kept connection, which must arrive within its header
  // and read times.
  void awaitNext() {
    const int64_t now = nowMs();
    deadline = now + readMs;
    headerDeadline = now + headerMs;
    headRead = 0;
    bodyRead = 0;
    body.clear();
  }
  // When the connection is closed unless more of its request arrives.
  int64_t due() const { return headRead < kHeaderSize ? std::min(headerDeadline, deadline) : deadline; }

  Socket socket;
  sockaddr_in peer;
  int64_t readMs;          // XQR_READ_TIMEOUT as it was at the accept
  int64_t headerMs;        // XQR_HEADER_TIMEOUT as it was at the accept (at most readMs)
  int64_t deadline;        // the whole request must have arrived by then
  int64_t headerDeadline;  // and its header by then
  bool kept = false;       // its client asked to keep it for further calls
  unsigned char head[kHeaderSize] = {};
  size_t headRead = 0;
  Header header;
  std::vector<unsigned char> body;
  size_t bodyRead = 0;

 private:
  HostPlaces& places_;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The answer to a request, labelled with this side's representation.
Header answerHeader(const Header& request, uint8_t ptype, uint32_t faultStatus, uint32_t bodyLength) {
  Header h = request;
  h.ptype = ptype;
  h.flags = 0;
  h.drep = XQRR1_LocalDrep();
  h.faultStatus = faultStatus;
  h.bodyLength = bodyLength;
  return h;
}

// A small packet that fits any socket buffer, sent without waiting: the peer that does not
// take it loses nothing it could have used. True when it went out whole.
bool sendNow(int fd, const Header& request, uint8_t ptype, uint32_t faultStatus,
             const unsigned char* body = nullptr, uint32_t bodyLength = 0) {
  unsigned char head[kHeaderSize];
  encodeHeader(answerHeader(request, ptype, faultStatus, bodyLength), head);
  try {
    return sendPacket(fd, head, body, bodyLength, nowMs());
  } catch (const Fault&) {
    return false;
  }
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
        sendNow(c.socket.get(), c.header, kReject, XQR_S_TOO_LONG);
        return Progress::kClose;
      }
      try {
        c.body.resize(c.header.bodyLength);
      } catch (const std::bad_alloc&) {
        sendNow(c.socket.get(), c.header, kReject, XQR_S_NO_MEMORY);
        return Progress::kClose;
      }
    } else {
      c.bodyRead += static_cast<size_t>(r);
    }
  }
}

// Runs the request of a connection and sends the answer: every failure ends in a fault
// packet or, when even that cannot be sent, in closing the connection. True when the
// answer went out whole.
bool serveRequest(Connection& c, const std::shared_ptr<const Interface>& iface) {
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
  if (fault != XQR_S_OK) {
    TRC(TRC_STATE, "Call of operation %u from %s ends with fault %x", h.opnum, addressText(c.peer).c_str(),
        fault);
    replyLength = 0;
  } else if (replyLength && !reply) {
    replyLength = 0;
  }
  unsigned char head[kHeaderSize];
  encodeHeader(answerHeader(h, fault != XQR_S_OK ? kFault : kReply, fault, replyLength), head);
  // The answer gets a time of its own: a manager that ran longer than the request's read
  // time must still reach a client that is waiting for it.
  try {
    return sendPacket(c.socket.get(), head, reply, replyLength, nowMs() + c.readMs);
  } catch (const Fault& f) {
    TRC(TRC_STATE, "Answer to %s abandoned, status %x", addressText(c.peer).c_str(), f.status);
    return false;
  }
}

// The keep question, answered on the loop's thread: the magic and the milliseconds the
// connection may wait for its next request (its header time: an idle kept connection is
// closed after it). Any other operation of the interface is refused. True when the
// connection is kept.
bool answerKeep(Connection& c) {
  TRC_ENTRY("answerKeep");
  if (c.header.opnum != 0) {
    sendNow(c.socket.get(), c.header, kFault, XQR_S_OP_RANGE);
    return false;
  }
  const int64_t keepMs = std::min<int64_t>(c.headerMs, UINT32_MAX);
  unsigned char body[kKeepReplyLength];
  put32(body, kKeepMagic);
  put32(body + 4, static_cast<uint32_t>(keepMs));
  if (!sendNow(c.socket.get(), c.header, kReply, 0, body, kKeepReplyLength)) return false;
  TRC(TRC_FLOW, "Connection from %s kept", addressText(c.peer).c_str());
  c.kept = true;
  return true;
}

bool isKeepQuestion(const Header& h) {
  return h.ifVersion == keepInterface().vers && uuid__equal(&h.ifId, &keepInterface().id);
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
  // True while the listener runs with a listening socket that takes connections to `to`:
  // bound to its port and to its address or to every address.
  bool servesAddress(const sockaddr_in& to) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!listening_ || stopRequested_) return false;
    for (const auto& l : listeners_) {
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      if (::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) continue;
      if (bound.sin_port == to.sin_port &&
          (bound.sin_addr.s_addr == to.sin_addr.s_addr || bound.sin_addr.s_addr == htonl(INADDR_ANY)))
        return true;
    }
    return false;
  }

 private:
  // What an epoll event is about: the kind in the high word, the descriptor in the low one.
  enum Tag : uint64_t { kWakeTag = 1ull << 32, kListenerTag = 2ull << 32, kConnectionTag = 3ull << 32 };
  using Reading = std::unordered_map<int, ConnectionPtr>;
  // The loop's own state, used by the thread that holds the loop.
  struct Loop {
    Reading reading;  // connections whose next request is awaited
    // The read and header times (XQR_READ_TIMEOUT, XQR_HEADER_TIMEOUT) as they were at the
    // start or at the latest accept: the settings are read there, not at each turn.
    int64_t readMs = 0;
    int64_t headerMs = 0;
    size_t watchedListeners = 0;
    bool woken = true;  // the wake descriptor fired: listening sockets or a shutdown to look at
  };

  Runtime() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(EPOLL_CTL_ADD, wakeFd_, kWakeTag, EPOLLIN);
  }
  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }
  void drainWake() {
    uint64_t v;
    while (::read(wakeFd_, &v, sizeof v) > 0) {
    }
  }
  bool watch(int op, int fd, uint64_t tag, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag | static_cast<uint32_t>(fd);
    return ::epoll_ctl(epollFd_, op, fd, &e) == 0;
  }
  // A connection is reported once per arming: whoever holds it next arms it again.
  bool armConnection(int op, int fd) { return watch(op, fd, kConnectionTag, EPOLLIN | EPOLLONESHOT); }

  void poolThread(Loop& loop);
  // Runs the loop until a request can run on this thread (returned, the loop passed on) or
  // the listener stops (null).
  ConnectionPtr runLoop(Loop& loop);
  // One wait of the loop and what it brought; false once the listener stops.
  bool turn(Loop& loop);
  void stopLoop(Loop& loop);
  void acceptFrom(int fd, Loop& loop);
  void readFrom(int fd, Reading& reading);
  void enqueue(ConnectionPtr c);
  void runCall(ConnectionPtr c);
  // A kept connection whose reply went out waits in the loop for its next request.
  void handBack(ConnectionPtr c);
  void takeHandedBack(Reading& reading);
  // Closes the listening sockets; only the loop's thread may, while the loop watches them.
  void closeListeners() {
    std::vector<Listener> closing;
    std::lock_guard<std::mutex> g(mutex_);
    closing.swap(listeners_);
  }

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::map<InterfaceKey, std::shared_ptr<Interface>> interfaces_;
  int wakeFd_ = -1;
  int epollFd_ = -1;
  bool listening_ = false;
  bool stopRequested_ = false;
  HostPlaces places_;

  // The listener's threads: one holds the loop, the others run calls or wait for either.
  std::mutex poolMutex_;
  std::condition_variable poolChanged_;
  std::deque<ConnectionPtr> queue_;  // whole requests waiting for a call slot
  uint32_t slots_ = 1;               // calls that may run at once
  uint32_t running_ = 0;
  bool loopHeld_ = false;
  bool stopping_ = false;

  std::mutex handedBackMutex_;
  std::vector<ConnectionPtr> handedBack_;
  std::atomic<size_t> handedBackCount_{0};  // a hint for the loop: handedBack_ is not empty
};

void Runtime::acceptFrom(int fd, Loop& loop) {
  TRC_ENTRY("acceptFrom");
  const int perHost = perHostLimit();
  loop.readMs = readTimeoutMs();
  loop.headerMs = headerTimeoutMs(loop.readMs);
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
    auto connection =
        std::make_unique<Connection>(std::move(conn), peer, places_, loop.readMs, loop.headerMs);
    if (armConnection(EPOLL_CTL_ADD, c)) loop.reading.emplace(c, std::move(connection));
  }
}

// Reads what arrived on a connection: a whole request is queued for a call slot, or is the
// keep question, answered here.
void Runtime::readFrom(int fd, Reading& reading) {
  auto it = reading.find(fd);
  if (it == reading.end()) {
    takeHandedBack(reading);  // a kept connection handed back since the loop last looked
    it = reading.find(fd);
    if (it == reading.end()) return;
  }
  Connection& c = *it->second;
  switch (readAvailable(c)) {
    case Progress::kMore:
      if (!armConnection(EPOLL_CTL_MOD, fd)) reading.erase(it);
      return;
    case Progress::kClose:
      reading.erase(it);
      return;
    case Progress::kComplete:
      break;
  }
  if (isKeepQuestion(c.header)) {
    if (answerKeep(c)) {
      c.awaitNext();
      if (armConnection(EPOLL_CTL_MOD, fd)) return;
    }
    reading.erase(it);
    return;
  }
  ConnectionPtr whole = std::move(it->second);
  reading.erase(it);
  enqueue(std::move(whole));
}

void Runtime::enqueue(ConnectionPtr c) {
  TRC_ENTRY("enqueue");
  {
    std::lock_guard<std::mutex> g(poolMutex_);
    if (queue_.size() < kMaxQueued) {
      queue_.push_back(std::move(c));
      return;
    }
  }
  TRC(TRC_STATE, "Call from %s refused: every call thread and queue place is taken",
      addressText(c->peer).c_str());
  sendNow(c->socket.get(), c->header, kReject, XQR_S_BUSY);
}

void Runtime::handBack(ConnectionPtr c) {
  const int fd = c->socket.get();
  // Listed before it is armed, and armed under the lock: the loop finds every connection it
  // is told about, and closes none before it is armed.
  std::lock_guard<std::mutex> g(handedBackMutex_);
  handedBack_.push_back(std::move(c));
  if (armConnection(EPOLL_CTL_MOD, fd))
    handedBackCount_.fetch_add(1, std::memory_order_relaxed);
  else
    handedBack_.pop_back();
}

void Runtime::takeHandedBack(Reading& reading) {
  std::lock_guard<std::mutex> g(handedBackMutex_);
  for (auto& c : handedBack_) {
    const int fd = c->socket.get();
    reading.emplace(fd, std::move(c));
  }
  handedBack_.clear();
  handedBackCount_.store(0, std::memory_order_relaxed);
}

void Runtime::runCall(ConnectionPtr conn) {
  try {
    const bool answered = serveRequest(*conn, findInterface(conn->header.ifId, conn->header.ifVersion));
    if (answered && conn->kept) {
      conn->awaitNext();
      handBack(std::move(conn));
    }
  } catch (...) {
    // A call thread never ends early: the connection is closed and the next one served.
  }
}

// A thread of the listener: it holds the loop when nobody does (the loop comes first, so a
// listener always watches its sockets), else runs a queued request when a slot is free,
// else waits.
void Runtime::poolThread(Loop& loop) {
  for (;;) {
    ConnectionPtr call;
    {
      std::unique_lock<std::mutex> g(poolMutex_);
      for (;;) {
        if (stopping_) return;
        if (!loopHeld_) {
          loopHeld_ = true;
          break;
        }
        if (!queue_.empty() && running_ < slots_) {
          call = std::move(queue_.front());
          queue_.pop_front();
          ++running_;
          break;
        }
        poolChanged_.wait(g);
      }
    }
    if (!call) call = runLoop(loop);
    if (!call) continue;  // stopping
    runCall(std::move(call));
    std::lock_guard<std::mutex> g(poolMutex_);
    --running_;
  }
}

ConnectionPtr Runtime::runLoop(Loop& loop) {
  for (;;) {
    if (!turn(loop)) return nullptr;
    if (loop.woken) continue;  // listening sockets or a shutdown to look at first
    ConnectionPtr call;
    uint32_t wakes = 0;
    {
      std::lock_guard<std::mutex> g(poolMutex_);
      if (queue_.empty() || running_ >= slots_) continue;
      if (running_ == 0) {
        // A quiet listener: the first request runs on this thread, which saw it arrive, and
        // an idle thread takes the loop. No other thread stands between a request and its
        // call.
        call = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        loopHeld_ = false;
        wakes = 1;
      }
      // Idle threads run the requests still queued that have a free slot. (A busy listener
      // keeps its loop on this thread, so the loop does not wait for threads to wake.)
      wakes += static_cast<uint32_t>(std::min<size_t>(queue_.size(), slots_ - running_));
    }
    for (uint32_t i = 0; i < wakes; ++i) poolChanged_.notify_one();
    if (call) return call;
  }
}

bool Runtime::turn(Loop& loop) {
  TRC_ENTRY("rpc__listen");
  if (loop.woken) {
    std::unique_lock<std::mutex> g(mutex_);
    if (stopRequested_) {
      g.unlock();
      stopLoop(loop);
      return false;
    }
    for (; loop.watchedListeners < listeners_.size(); ++loop.watchedListeners)
      watch(EPOLL_CTL_ADD, listeners_[loop.watchedListeners].socket.get(), kListenerTag, EPOLLIN);
    loop.woken = false;
  }
  if (handedBackCount_.load(std::memory_order_relaxed) != 0) takeHandedBack(loop.reading);
  // Sleep until the nearest deadline, and never longer than one header time (of the latest
  // accept): a connection handed back meanwhile is due no earlier than that.
  const int64_t now = nowMs();
  int64_t nearest = now + loop.headerMs;
  for (const auto& [fd, c] : loop.reading) nearest = std::min(nearest, c->due());
  const int timeout = static_cast<int>(std::clamp<int64_t>(nearest - now + 1, 0, 1000000));
  epoll_event events[64];
  const int n = ::epoll_wait(epollFd_, events, 64, timeout);
  if (n < 0 && errno != EINTR) ::poll(nullptr, 0, 10);

  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].data.u64 & ~0xFFFFFFFFull;
    const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
    if (tag == kWakeTag) {
      drainWake();
      loop.woken = true;
    } else if (tag == kListenerTag) {
      acceptFrom(fd, loop);
    } else {
      readFrom(fd, loop.reading);
    }
  }
  // Connections out of time.
  if (n <= 0 || nearest <= nowMs()) {
    if (handedBackCount_.load(std::memory_order_relaxed) != 0) takeHandedBack(loop.reading);
    const int64_t later = nowMs();
    for (auto it = loop.reading.begin(); it != loop.reading.end();) {
      const Connection& c = *it->second;
      if (later >= c.due()) {
        if (c.headRead < kHeaderSize)
          TRC(TRC_STATE, "No whole request header from %s in time: connection closed",
              addressText(c.peer).c_str());
        else
          TRC(TRC_STATE, "No whole request from %s in time: connection closed", addressText(c.peer).c_str());
        it = loop.reading.erase(it);
      } else {
        ++it;
      }
    }
  }
  return true;
}

// Late clients are refused from now on; requests not yet running are told "busy"; the
// running calls end on their threads, which then leave.
void Runtime::stopLoop(Loop& loop) {
  closeListeners();
  loop.reading.clear();
  std::deque<ConnectionPtr> dropped;
  {
    std::lock_guard<std::mutex> g(poolMutex_);
    stopping_ = true;
    loopHeld_ = false;
    dropped.swap(queue_);
  }
  poolChanged_.notify_all();
  for (auto& c : dropped) sendNow(c->socket.get(), c->header, kReject, XQR_S_BUSY);
}

uint32_t Runtime::listen(uint32_t maxCalls) {
  TRC_ENTRY("rpc__listen");
  Loop loop;
  loop.readMs = readTimeoutMs();  // read before the listener shows it listens
  loop.headerMs = headerTimeoutMs(loop.readMs);
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (listening_) return XQR_S_ALREADY_LISTENING;
    if (stopRequested_) {  // a shutdown that came before the listener started
      stopRequested_ = false;
      return XQR_S_OK;
    }
    if (epollFd_ < 0 || wakeFd_ < 0) return XQR_S_CANT_LISTEN;
    listening_ = true;
  }
  const uint32_t slots = std::clamp<uint32_t>(maxCalls, 1, kMaxCallThreads);
  {
    std::lock_guard<std::mutex> g(poolMutex_);
    slots_ = slots;
    running_ = 0;
    loopHeld_ = false;
    stopping_ = false;
  }
  // One thread more than calls may run: the loop is held even while every slot runs a call.
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i <= slots; ++i) threads.emplace_back([this, &loop] { poolThread(loop); });
  TRC(TRC_STATE, "Listening with %u call slots", slots);
  for (auto& t : threads) t.join();

  // Kept connections handed back by the last calls.
  takeHandedBack(loop.reading);
  loop.reading.clear();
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

int rpc__inq_listening_on(const socket__addr_t* address, uint32_t addressLength, uint32_t* status) {
  int serves = 0;
  xqr::guarded(status, [&] {
    if (!address) throw xqr::Fault{XQR_S_INVALID_ARG};
    serves = xqr::Runtime::instance().servesAddress(xqr::toInet(address, addressLength)) ? 1 : 0;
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
