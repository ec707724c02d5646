// Test helper: a runtime listener on loopback (a free port, or a given one to play a server
// restarted at its address) running on its own thread for the life of the object; the
// constructor returns once it serves.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/xqr/xqr.h"

class LoopbackListener {
 public:
  explicit LoopbackListener(uint16_t atPort = 0) {
    setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
    addressLength = SOCKET__ADDR_MAX;
    uint32_t st = 0;
    if (atPort == 0) {
      rpc__use_family(SOCKET__FAMILY_IP, &address, &addressLength, &st);
    } else {
      rpc__interface_t at{};
      at.port[SOCKET__FAMILY_IP] = atPort;
      rpc__use_family_wk(SOCKET__FAMILY_IP, &at, &address, &addressLength, &st);
    }
    if (st != 0) throw std::runtime_error("no listening socket");
    thread_ = std::thread([this] { rpc__listen(5, &listenStatus); });
    // Serving once rpc__listen runs (bounded wait).
    const uint32_t port = socket__inq_port(&address, addressLength, &st);
    for (int i = 0; i < 4000 && !rpc__inq_listening(port, &st); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!rpc__inq_listening(port, &st)) throw std::runtime_error("the listener did not start");
  }
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    uint32_t st = 0;
    rpc__shutdown(&st);
    thread_.join();
  }

  uint16_t port() const {
    uint32_t st = 0;
    return static_cast<uint16_t>(socket__inq_port(&address, addressLength, &st));
  }

  // "ip:127.0.0.1[port]"
  std::string text() const {
    char host[SOCKET__NAME_MAX];
    uint32_t len = sizeof host, port = 0, st = 0;
    socket__to_numeric_name(&address, addressLength, host, &len, &port, &st);
    return std::string(host) + "[" + std::to_string(port) + "]";
  }

  // A binding to this listener; free with rpc__free_handle.
  rpc__handle_t bind() const {
    uint32_t st = 0;
    rpc__handle_t h = rpc__bind(&uuid__nil, &address, addressLength, &st);
    if (st != 0) throw std::runtime_error("rpc__bind failed");
    return h;
  }

  socket__addr_t address{};
  uint32_t addressLength = 0;
  uint32_t listenStatus = 0;

 private:
  std::thread thread_;
};

// Frees a binding at the end of a scope.
struct BindingGuard {
  rpc__handle_t handle;
  ~BindingGuard() {
    uint32_t st = 0;
    if (handle) rpc__free_handle(handle, &st);
  }
};
