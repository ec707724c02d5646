// Test helper: a hand-made server on loopback that answers each request with whatever a
// test function builds, to play a peer of another representation or a misbehaving one.
// It speaks the runtime's framing directly: a 48-byte big-endian header, then the body.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/raw_peer.h"

class RawServer {
 public:
  using Bytes = std::vector<unsigned char>;
  // Gets the request's header and body; returns the bytes to send back (header included).
  using Answer = std::function<Bytes(const Bytes& header, const Bytes& body)>;

  static constexpr size_t kHeader = 48;

  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = rawpeer::listenOnLoopback(address_);
    if (fd_ < 0) throw std::runtime_error("raw server cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // A binding to this server; free with rpc__free_handle.
  rpc__handle_t bind() const { return rawpeer::bindTo(address_); }

  // The reply header for a request header: same call, interface and operation.
  static Bytes replyHeader(const Bytes& request, uint8_t ptype, uint32_t drep, uint32_t bodyLength,
                           uint32_t fault = 0) {
    Bytes h(request.begin(), request.begin() + kHeader);
    h[5] = ptype;
    put32(h, 8, drep);
    put32(h, 40, bodyLength);
    put32(h, 44, fault);
    return h;
  }
  // A whole reply: its header, then the body.
  static Bytes packet(const Bytes& request, uint8_t ptype, uint32_t drep, const Bytes& body,
                      uint32_t fault = 0) {
    Bytes h = replyHeader(request, ptype, drep, static_cast<uint32_t>(body.size()), fault);
    Bytes out(h.size() + body.size());
    std::memcpy(out.data(), h.data(), h.size());
    if (!body.empty()) std::memcpy(out.data() + h.size(), body.data(), body.size());
    return out;
  }
  static void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  }
  static uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  }

 private:
  static bool readAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Bytes header(kHeader);
      if (readAll(c, header.data(), kHeader)) {
        Bytes body(get32(header, 40));
        if (body.empty() || readAll(c, body.data(), body.size())) {
          Bytes out = answer_(header, body);
          if (!out.empty()) (void)!::write(c, out.data(), out.size());
        }
      }
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  socket__addr_t address_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
