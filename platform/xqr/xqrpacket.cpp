// Packets on the wire: the 48-byte big-endian header, socket I/O with deadlines, settings,
// reading the answer to a request, and the one-call exchange on a fresh connection.
//
// Header (all fields big-endian): 0 magic "XQR1", 4 version, 5 packet type, 6 flags,
// 8 data-representation label of this packet's sender, 12 call id, 16 interface uuid
// (u32, u16, u16, then 8 bytes), 32 interface version, 36 operation number, 38 reserved,
// 40 body length, 44 fault status. The body follows verbatim.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/xqr/xqr_internal.h"

namespace xqr {

// A value that is unset, empty, not a number, zero, negative or above 86400 gives the default, so
// a zero cannot switch a time limit off. strtod stops at the first character it cannot use, so
// "5x" counts as 5.
double settingSeconds(const char* name, double defaultSeconds) {
  const char* v = std::getenv(name);
  if (!v || !*v) return defaultSeconds;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || d <= 0 || d > 86400) return defaultSeconds;
  return d;
}

uint32_t settingMaxBody() {
  const char* v = std::getenv("XQR_MAX_BODY");
  if (v && *v) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // Limits run from 64 bytes to 64 MiB, which fits uint32_t. A suffix is ignored: "2M" reads as
    // 2, falls below 64 and gives the 1 MiB default.
    if (end != v && n >= 64 && n <= (64ul << 20)) return static_cast<uint32_t>(n);
  }
  return 1u << 20;
}

int64_t nowMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set. Deadlines are points on this
  // clock, so they mean nothing outside this host.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

int remainingMs(int64_t deadlineMs) {
  int64_t left = deadlineMs - nowMs();
  if (left <= 0) return 0;
  // The cap keeps the cast within the int that poll takes.
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
void waitFor(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    // The time left is worked out again on each pass, so repeated signals cannot stretch the wait
    // beyond the deadline.
    int wait = remainingMs(deadlineMs);
    if (wait == 0) throw Fault{XQR_S_TIMEOUT};
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait);
    // An error or hang-up also makes poll return above zero; the caller's next socket call then
    // reports it.
    if (r > 0) return;
    if (r == 0) throw Fault{XQR_S_TIMEOUT};
    if (errno != EINTR) throw Fault{XQR_S_PROTOCOL};
  }
}

uint32_t nextCallId() {
  // The random start runs once per process and makes equal ids from different processes unlikely.
  // Relaxed order is enough because only the number itself matters, and it wraps to 0 after the
  // largest value.
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void encodeHeader(const Header& h, unsigned char out[kHeaderSize]) {
  // Clearing first sends the reserved bytes 38 and 39 as zero instead of leftover stack contents.
  std::memset(out, 0, kHeaderSize);
  put32(out, kMagic);
  out[4] = kVersion;
  out[5] = h.ptype;
  put16(out + 6, h.flags);
  put32(out + 8, h.drep);
  put32(out + 12, h.callId);
  put32(out + 16, h.ifId.time_high);
  put16(out + 20, h.ifId.time_low);
  put16(out + 22, h.ifId.reserved);
  out[24] = h.ifId.family;
  std::memcpy(out + 25, h.ifId.host, 7);
  put32(out + 32, h.ifVersion);
  put16(out + 36, h.opnum);
  put32(out + 40, h.bodyLength);
  put32(out + 44, h.faultStatus);
}

bool decodeHeader(const unsigned char in[kHeaderSize], Header& h) {
  // Only magic and version are checked here, and h stays untouched on false. Type and body length
  // are for the caller to judge.
  if (get32(in) != kMagic || in[4] != kVersion) return false;
  h.ptype = in[5];
  h.flags = get16(in + 6);
  h.drep = get32(in + 8);
  h.callId = get32(in + 12);
  h.ifId.time_high = get32(in + 16);
  h.ifId.time_low = get16(in + 20);
  h.ifId.reserved = get16(in + 22);
  h.ifId.family = in[24];
  std::memcpy(h.ifId.host, in + 25, 7);
  h.ifVersion = get32(in + 32);
  h.opnum = get16(in + 36);
  h.bodyLength = get32(in + 40);
  h.faultStatus = get32(in + 44);
  return true;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// False means the connection was gone before the socket took a single byte. Once some bytes are
// accepted the same errors throw, because part of the request may have reached the peer.
bool sendPacket(int fd, const unsigned char head[kHeaderSize], const void* body, size_t bodyLength,
                int64_t deadlineMs) {
  iovec parts[2] = {{const_cast<unsigned char*>(head), kHeaderSize}, {const_cast<void*>(body), bodyLength}};
  iovec* at = parts;
  size_t left = body && bodyLength ? 2 : 1;
  size_t written = 0;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = left;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process;
    // MSG_DONTWAIT leaves all waiting to waitFor and its deadline.
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLOUT, deadlineMs);
        continue;
      }
      if (written == 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) return false;
      throw Fault{XQR_S_PROTOCOL};
    }
    auto n = static_cast<size_t>(w);
    written += n;
    // Skip the parts written whole, then step into the part written in part.
    while (left > 0 && n >= at->iov_len) {
      n -= at->iov_len;
      ++at;
      --left;
    }
    // With a 100-byte body and a first write of 60, the 48-byte header is skipped, n is 12, and
    // the next pass sends the remaining 88 bytes.
    if (left > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + n;
      at->iov_len -= n;
    }
  }
  return true;
}

void recvAll(int fd, void* data, size_t n, int64_t deadlineMs) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    // The peer closed while bytes were still due, so a cut-off packet is a fault, never a short
    // result.
    if (r == 0) throw Fault{XQR_S_PROTOCOL};
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLIN, deadlineMs);
        continue;
      }
      throw Fault{XQR_S_PROTOCOL};
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

Socket connectTo(const sockaddr_in& peer, int64_t deadlineMs) {
  // Non-blocking from the start, so connect returns EINPROGRESS and the deadline bounds the wait.
  // The Socket closes the descriptor on every throw below.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) throw Fault{XQR_S_COMM_FAILURE};
  int r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (r != 0) {
    if (errno != EINPROGRESS) throw Fault{XQR_S_COMM_FAILURE};
    waitFor(s.get(), POLLOUT, deadlineMs);
    // Writable only says the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      throw Fault{XQR_S_COMM_FAILURE};
  }
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

Socket connectPeer(const sockaddr_in& peer) {
  return connectTo(peer, nowMs() + static_cast<int64_t>(settingSeconds("XQR_CONNECT_TIMEOUT", 10) * 1000));
}

// Taken once per call and passed to both sending and receiving, so the two share one time budget.
int64_t callDeadline() {
  return nowMs() + static_cast<int64_t>(settingSeconds("XQR_CALL_TIMEOUT", 60) * 1000);
}

Header requestHeader(const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep, uint32_t bodyLength) {
  Header h;
  h.ptype = kRequest;
  h.drep = drep;
  h.callId = nextCallId();
  h.ifId = ifc.id;
  h.ifVersion = ifc.vers;
  // Narrowing would turn 65536 into operation 0, so the range must be checked beforehand, as
  // exchange does.
  h.opnum = static_cast<uint16_t>(opnum);
  h.bodyLength = bodyLength;
  return h;
}

Answer receiveAnswer(int fd, const Header& request, int64_t deadlineMs) {
  // The request has just gone out: wait for the answer before the first read, which would
  // otherwise almost always find nothing yet.
  waitFor(fd, POLLIN, deadlineMs);
  unsigned char in[kHeaderSize];
  recvAll(fd, in, kHeaderSize, deadlineMs);
  Header r;
  // Only the answer to this very call counts, whatever its type.
  if (!decodeHeader(in, r) || r.callId != request.callId || r.opnum != request.opnum ||
      r.ifVersion != request.ifVersion || !uuid__equal(&r.ifId, &request.ifId))
    throw Fault{XQR_S_PROTOCOL};
  if (r.ptype != kReply && r.ptype != kFault && r.ptype != kReject) throw Fault{XQR_S_PROTOCOL};
  // Checked before the resize, because the length field could otherwise demand almost 4 GiB.
  if (r.bodyLength > settingMaxBody()) throw Fault{XQR_S_TOO_LONG};
  Answer a;
  a.ptype = r.ptype;
  a.drep = r.drep;
  a.fault = r.faultStatus;
  a.body.resize(r.bodyLength);
  if (r.bodyLength) recvAll(fd, a.body.data(), r.bodyLength, deadlineMs);
  return a;
}

Reply replyOf(Answer&& a) {
  // A fault or reject carrying status 0 becomes a protocol error, since 0 would read as success.
  if (a.ptype != kReply) throw Fault{a.fault ? a.fault : static_cast<uint32_t>(XQR_S_PROTOCOL)};
  Reply reply;
  reply.drep = a.drep;
  reply.body = std::move(a.body);
  return reply;
}

Reply exchange(const sockaddr_in& peer, const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep,
               const void* request, uint32_t requestLength) {
  // Both argument checks come before connecting, so a call that cannot be sent opens no
  // connection.
  if (requestLength > settingMaxBody()) throw Fault{XQR_S_TOO_LONG};
  if (opnum > 0xFFFF) throw Fault{XQR_S_OP_RANGE};
  Socket s = connectPeer(peer);
  const Header h = requestHeader(ifc, opnum, drep, requestLength);
  unsigned char head[kHeaderSize];
  encodeHeader(h, head);
  // The call time starts after the connection is made; connecting has its own limit.
  const int64_t deadline = callDeadline();
  if (!sendPacket(s.get(), head, request, requestLength, deadline)) throw Fault{XQR_S_PROTOCOL};
  return replyOf(receiveAnswer(s.get(), h, deadline));
}

rpc__interface_t runtimeInterface(const char* uuid, uint16_t opcnt) {
  rpc__interface_t s{};
  s.vers = 1;
  s.opcnt = opcnt;
  uint32_t st = 0;
  uuid__decode(uuid, &s.id, &st);
  return s;
}

const rpc__interface_t& keepInterface() {
  // Built on first use and then shared, so the returned reference stays valid for later callers.
  static const rpc__interface_t ifc = runtimeInterface("7a3c15e30000.02.0a.09.fe.31.00.00.7c", 1);
  return ifc;
}

}  // namespace xqr
