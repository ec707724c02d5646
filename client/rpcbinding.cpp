// Bindings to the export server.
#include "client/rpcbinding.h"

// Gives one runtime handle one owner: a move nulls the source's handle, and bind stores handle,
// address and length only once both runtime calls have succeeded, so a failed bind leaves the
// object unbound.
RpcBinding& RpcBinding::operator=(RpcBinding&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    address_ = other.address_;
    length_ = other.length_;
    other.handle_ = nullptr;
  }
  return *this;
}

uint32_t RpcBinding::bind(const socket__addr_t* address, uint32_t length) {
  reset();
  uint32_t status = 0;
  rpc__handle_t h = rpc__bind(&uuid__nil, address, length, &status);
  if (status != 0) return status;
  rpc__connect(h, &status);
  if (status != 0) {
    uint32_t ignored = 0;
    // handle_ does not hold h yet, so reset() could not free it later.
    rpc__free_handle(h, &ignored);
    return status;
  }
  handle_ = h;
  address_ = *address;
  length_ = length;
  return 0;
}

void RpcBinding::reset() {
  if (!handle_) return;
  uint32_t ignored = 0;
  rpc__free_handle(handle_, &ignored);
  handle_ = nullptr;
  length_ = 0;
}
