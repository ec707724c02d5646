// The process's idle client connections by peer, the question that makes a connection
// kept, and the thread that closes idle connections when their time is up.
#include "platform/xqr/xqrkept.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/xsv/xsv.h"

TRC_UNIT("xqrkept", "1.0");

namespace xqr {
namespace {

constexpr int64_t kDefaultIdleMs = 15000;
constexpr size_t kMaxIdlePerPeer = 4;
constexpr size_t kMaxIdle = 64;
constexpr int64_t kRefusalMemoryMs = 60000;
constexpr int64_t kNever = INT64_MAX;

uint64_t peerKey(const sockaddr_in& peer) {
  return uint64_t{peer.sin_addr.s_addr} << 16 | peer.sin_port;
}

// True while the peer has neither closed the connection nor sent anything on it: an idle
// connection whose server went away shows its end here, before a call is written to it.
bool quiet(int fd) {
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class Pool {
 public:
  static Pool& instance() {
    static Pool* p = new Pool;  // lives as long as the process: its thread uses it
    return *p;
  }

  ClientConnection take(const sockaddr_in& peer) {
    for (;;) {
      Idle got;
      {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = peers_.find(peerKey(peer));
        if (it == peers_.end() || it->second.idle.empty()) return {};
        got = std::move(it->second.idle.back());
        it->second.idle.pop_back();
        --idleCount_;
      }
      // A connection past its time or ended by the peer is closed here, and the next one tried.
      if (got.until > nowMs() && quiet(got.socket.get()))
        return {std::move(got.socket), got.serverKeepMs, true};
    }
  }

  void give(const sockaddr_in& peer, ClientConnection c, int64_t idleMs) {
    const int64_t keepMs = std::min(idleMs, c.serverKeepMs * 3 / 4);
    if (keepMs <= 0) return;
    const int64_t until = nowMs() + keepMs;
    std::lock_guard<std::mutex> g(mutex_);
    Peer& p = peers_[peerKey(peer)];
    if (p.idle.size() >= kMaxIdlePerPeer || idleCount_ >= kMaxIdle || !startReaper()) return;
    p.idle.push_back({std::move(c.socket), c.serverKeepMs, until});
    ++idleCount_;
    if (until < reaperWakesAt_) changed_.notify_one();
  }

  bool refused(const sockaddr_in& peer) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = peers_.find(peerKey(peer));
    return it != peers_.end() && it->second.refusedUntil > nowMs();
  }

  void noteRefusal(const sockaddr_in& peer) {
    std::lock_guard<std::mutex> g(mutex_);
    peers_[peerKey(peer)].refusedUntil = nowMs() + kRefusalMemoryMs;
  }

 private:
  struct Idle {
    Socket socket;
    int64_t serverKeepMs = 0;
    int64_t until = 0;
  };
  struct Peer {
    std::vector<Idle> idle;  // the most recently used last
    int64_t refusedUntil = 0;
  };

  Pool() = default;

  // Starts the closing thread once; false when no thread can be had (then nothing is kept).
  bool startReaper() {
    TRC_ENTRY("startReaper");
    if (reaperStarted_) return true;
    try {
      std::thread([this] { reap(); }).detach();
      reaperStarted_ = true;
    } catch (...) {
      TRC_ERR("No thread to close idle connections: connections are not kept");
    }
    return reaperStarted_;
  }

  // Closes idle connections when their time is up; sleeps until the next one is due.
  void reap() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      const int64_t now = nowMs();
      std::vector<Socket> closing;
      int64_t next = kNever;
      for (auto it = peers_.begin(); it != peers_.end();) {
        auto& idle = it->second.idle;
        for (auto c = idle.begin(); c != idle.end();) {
          if (c->until <= now) {
            closing.push_back(std::move(c->socket));
            c = idle.erase(c);
            --idleCount_;
          } else {
            next = std::min(next, c->until);
            ++c;
          }
        }
        if (idle.empty() && it->second.refusedUntil <= now)
          it = peers_.erase(it);
        else
          ++it;
      }
      reaperWakesAt_ = next;
      if (!closing.empty()) {
        l.unlock();
        closing.clear();
        l.lock();
        continue;
      }
      if (next == kNever)
        changed_.wait(l);
      else
        changed_.wait_for(l, std::chrono::milliseconds(next - now));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<uint64_t, Peer> peers_;
  size_t idleCount_ = 0;
  bool reaperStarted_ = false;
  int64_t reaperWakesAt_ = kNever;
};

enum class KeepAnswer { kKept, kRefused, kClosed, kFailed };

// True when the peer closed or reset the connection before the first byte of its answer came
// (waiting at most until the deadline).
bool closedBeforeAnswer(int fd, int64_t deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int64_t left = std::max<int64_t>(0, deadline - nowMs());
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the answer's own read reports the time-out
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
}

// Asks the server on a new connection to keep it; on kKept, keepMs is the time it keeps an
// idle connection.
KeepAnswer askToKeep(int fd, int64_t& keepMs) {
  TRC_ENTRY("askToKeep");
  const Header h = requestHeader(keepInterface(), 0, XQRR1_LocalDrep(), 0);
  unsigned char head[kHeaderSize];
  encodeHeader(h, head);
  const int64_t deadline = callDeadline();
  try {
    if (!sendPacket(fd, head, nullptr, 0, deadline) || closedBeforeAnswer(fd, deadline))
      return KeepAnswer::kClosed;
    Answer a = receiveAnswer(fd, h, deadline);
    if (a.ptype == kReply && a.body.size() == kKeepReplyLength && get32(a.body.data()) == kKeepMagic) {
      keepMs = get32(a.body.data() + 4);
      if (keepMs > 0) return KeepAnswer::kKept;
    }
    return KeepAnswer::kRefused;
  } catch (const Fault& f) {
    if (f.status == XQR_S_TIMEOUT) throw;  // a server that does not answer would not answer the call
    return KeepAnswer::kFailed;
  }
}

}  // namespace

int64_t idleKeepMs() {
  const char* v = std::getenv("XQR_IDLE_TIMEOUT");
  if (!v || !*v) return kDefaultIdleMs;
  char* end = nullptr;
  const double seconds = std::strtod(v, &end);
  if (end == v || seconds < 0 || seconds > 86400) return kDefaultIdleMs;
  return static_cast<int64_t>(seconds * 1000);
}

bool refusesKept(const sockaddr_in& peer) {
  return Pool::instance().refused(peer);
}

ClientConnection openKept(const sockaddr_in& peer, bool* closedUnanswered) {
  TRC_ENTRY("openKept");
  if (closedUnanswered) *closedUnanswered = false;
  ClientConnection c;
  c.socket = connectPeer(peer);
  switch (askToKeep(c.socket.get(), c.serverKeepMs)) {
    case KeepAnswer::kKept:
      return c;
    case KeepAnswer::kRefused:
      TRC(TRC_STATE, "%s keeps no connections: one call per connection", addressText(peer).c_str());
      Pool::instance().noteRefusal(peer);
      break;
    case KeepAnswer::kClosed:
      if (closedUnanswered) *closedUnanswered = true;
      break;
    case KeepAnswer::kFailed:
      break;
  }
  return {};
}

ClientConnection takeKept(const sockaddr_in& peer) {
  return Pool::instance().take(peer);
}

void giveKept(const sockaddr_in& peer, ClientConnection connection, int64_t idleMs) {
  if (connection.serverKeepMs > 0 && idleMs > 0) Pool::instance().give(peer, std::move(connection), idleMs);
}

}  // namespace xqr
