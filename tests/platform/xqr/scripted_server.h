// Test helper: a hand-made server on loopback that speaks the runtime's framing on
// connections carrying several requests, one connection at a time. It plays a server that
// keeps connections (it answers the keep question), one of an earlier runtime that does not
// (it answers the question "unknown interface" and closes, and closes after each reply), or
// one that goes away in the middle of a call. Requests are echoed; the script says what
// happens around each one. It counts connections, keep questions and requests.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/raw_peer.h"

class ScriptedServer {
 public:
  using Bytes = std::vector<unsigned char>;
  enum class Keep { kYes, kNo };
  // What happens at a request (numbered from 0 over the server's life).
  enum class Act {
    kAnswer,              // the echo; the connection stays (kYes) or closes (kNo)
    kAnswerThenClose,     // the echo, then the connection closes
    kAnswerThenReset,     // the echo, then the connection is reset
    kCloseWithoutAnswer,  // the server goes away with the call: the connection closes
    kResetWithoutAnswer,  // likewise, with a reset
  };
  using Script = std::function<Act(int request)>;

  // keepMs: the idle time it announces when it keeps a connection (it closes none for
  // being idle).
  ScriptedServer(Keep keep, Script script, uint32_t keepMs = 60000)
      : keep_(keep), script_(std::move(script)), keepMs_(keepMs) {
    fd_ = rawpeer::listenOnLoopback(address_);
    if (fd_ < 0) throw std::runtime_error("scripted server cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // A binding to this server; free with rpc__free_handle.
  rpc__handle_t bind() const { return rawpeer::bindTo(address_); }

  int connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return connections_;
  }
  int keepQuestions() {
    std::lock_guard<std::mutex> g(mutex_);
    return keepQuestions_;
  }
  int requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  static uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  }
  static void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  }
  // The answer to a request header: same call, interface and operation.
  static Bytes answer(const Bytes& request, uint8_t ptype, const Bytes& body, uint32_t fault = 0) {
    Bytes out(request.begin(), request.begin() + 48);
    out[5] = ptype;
    out[6] = out[7] = 0;
    put32(out, 8, XQRR1_LocalDrep());
    put32(out, 40, static_cast<uint32_t>(body.size()));
    put32(out, 44, fault);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // Reads a whole packet, waiting while the server runs; false at the end of the connection.
  bool readPacket(int fd, Bytes& header, Bytes& body) {
    // Waits for the first byte while the server runs; the end of the connection ends it.
    for (;;) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) break;
    }
    header = rawpeer::readExactly(fd, 1, 0);
    if (header.empty()) return false;
    Bytes rest = rawpeer::readExactly(fd, 47, 5000);
    if (rest.size() != 47) return false;
    header.insert(header.end(), rest.begin(), rest.end());
    const uint32_t length = get32(header, 40);
    body = rawpeer::readExactly(fd, length, 5000);
    return body.size() == length;
  }

  // Serves one connection; returns when it ended.
  void serve(int fd) {
    Bytes header, body;
    while (readPacket(fd, header, body)) {
      if (get32(header, 16) == 0x7a3c15e3) {  // the runtime's connection interface
        {
          std::lock_guard<std::mutex> g(mutex_);
          ++keepQuestions_;
        }
        if (keep_ == Keep::kNo) {
          Bytes out = answer(header, 2, {}, XQR_S_UNKNOWN_IF);
          (void)!::write(fd, out.data(), out.size());
          return;
        }
        Bytes keepBody(8);
        put32(keepBody, 0, 0x4B454550);
        put32(keepBody, 4, keepMs_);
        Bytes out = answer(header, 1, keepBody);
        (void)!::write(fd, out.data(), out.size());
        continue;
      }
      int n;
      {
        std::lock_guard<std::mutex> g(mutex_);
        n = requests_++;
      }
      const Act act = script_(n);
      if (act == Act::kCloseWithoutAnswer) return;
      if (act == Act::kResetWithoutAnswer) return reset(fd);
      Bytes out = answer(header, 1, body);
      (void)!::write(fd, out.data(), out.size());
      if (act == Act::kAnswerThenClose || keep_ == Keep::kNo) return;
      if (act == Act::kAnswerThenReset) return reset(fd);
    }
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> g(mutex_);
        ++connections_;
      }
      serve(c);
      ::close(c);
    }
  }

  const Keep keep_;
  const Script script_;
  const uint32_t keepMs_;
  int fd_ = -1;
  socket__addr_t address_{};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int connections_ = 0;
  int keepQuestions_ = 0;
  int requests_ = 0;
  std::thread thread_;
};
