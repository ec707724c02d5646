// RpcBinding: owns one binding of the RPC runtime to a server address.
#pragma once

#include <cstdint>

#include "platform/xqr/xqr.h"

class RpcBinding {
 public:
  RpcBinding() = default;
  ~RpcBinding() { reset(); }
  RpcBinding(RpcBinding&& other) noexcept
      : handle_(other.handle_), address_(other.address_), length_(other.length_) {
    other.handle_ = nullptr;
  }
  RpcBinding& operator=(RpcBinding&& other) noexcept;
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;

  // Binds to the address and opens a connection to it within the runtime's connect time
  // (the probe that tells a dead address at once). 0, or the runtime's status; the binding
  // held before is freed either way.
  uint32_t bind(const socket__addr_t* address, uint32_t length);
  // Frees the binding (nothing when none is held).
  void reset();

  rpc__handle_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // The bound address (valid while bound).
  const socket__addr_t& address() const { return address_; }
  uint32_t addressLength() const { return length_; }

 private:
  rpc__handle_t handle_ = nullptr;
  socket__addr_t address_{};
  uint32_t length_ = 0;
};
