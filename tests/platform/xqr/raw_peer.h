// Test helper: plain TCP peers of a runtime listener, from a chosen loopback source address
// (all of 127/8 is loopback on Linux), to play idle, slow or many clients of one host.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/xqr/xqr.h"

namespace rawpeer {

// A connected socket from sourceIp (port chosen by the kernel) to the address, or -1.
inline int connectFrom(const char* sourceIp, const socket__addr_t& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIp, &from.sin_addr);
  sockaddr_in peer{};
  std::memcpy(&peer, &to, sizeof peer);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection within ms milliseconds (a read then returns
// 0 or fails); false while it stays open.
inline bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Owns a set of sockets.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Big-endian 16- and 32-bit values appended to a byte string.
inline void be16(std::vector<unsigned char>& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void be32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (24 - 8 * i)));
}

// The runtime's request framing (48 big-endian header bytes, then the body), for callers
// that must speak from a chosen source address.
inline std::vector<unsigned char> requestPacket(const xqr_uuid_t& ifId, uint32_t ifVersion, uint16_t opnum,
                                                uint32_t callId, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> p;
  be32(p, 0x58515231);
  p.push_back(1);  // version
  p.push_back(0);  // request
  be16(p, 0);
  be32(p, XQRR1_LocalDrep());
  be32(p, callId);
  be32(p, ifId.time_high);
  be16(p, ifId.time_low);
  be16(p, ifId.reserved);
  p.push_back(ifId.family);
  p.insert(p.end(), ifId.host, ifId.host + 7);
  be32(p, ifVersion);
  be16(p, opnum);
  be16(p, 0);
  be32(p, static_cast<uint32_t>(body.size()));
  be32(p, 0);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Exactly n bytes from fd within ms milliseconds, or what arrived before the peer closed or
// the time ran out (shorter).
inline std::vector<unsigned char> readExactly(int fd, size_t n, int ms) {
  std::vector<unsigned char> got;
  unsigned char buf[4096];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// A listening socket on a free loopback port, its address in `address`, or -1.
inline int listenOnLoopback(socket__addr_t& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address, &in, sizeof in);
  return fd;
}

// A binding to a loopback address; free with rpc__free_handle.
inline rpc__handle_t bindTo(const socket__addr_t& address) {
  uint32_t st = 0;
  rpc__handle_t h = rpc__bind(&uuid__nil, &address, sizeof(sockaddr_in), &st);
  if (st != 0) throw std::runtime_error("rpc__bind failed");
  return h;
}

// A loopback address whose port nothing listens on (a closed listening socket's port).
inline socket__addr_t closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // Without a port of its own the address names port 0, which no connect reaches either.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0)
    in.sin_port = 0;
  ::close(fd);
  socket__addr_t a{};
  std::memcpy(&a, &in, sizeof in);
  return a;
}

// Sends one request from sourceIp and reads the whole answer (header and body) until the
// server closes the connection; empty when nothing came back.
inline std::vector<unsigned char> callFrom(const char* sourceIp, const socket__addr_t& to,
                                           const std::vector<unsigned char>& packet) {
  std::vector<unsigned char> got;
  int fd = connectFrom(sourceIp, to);
  if (fd < 0) return got;
  if (::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
    unsigned char buf[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace rawpeer
