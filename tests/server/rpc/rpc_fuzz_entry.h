// One fuzz input through the server stubs: the first byte picks the interface, operation
// and sender label, the rest is the body. Returns the stub's status.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t rpcFuzzOne(const uint8_t* data, size_t size);
