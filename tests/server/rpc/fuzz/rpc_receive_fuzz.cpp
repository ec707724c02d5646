// libFuzzer target over the server's receive path: every stub of both interfaces reads
// the input as a request body, in the local and in a foreign representation. Build with
// -DZPA_BUILD_FUZZ=ON and clang (-fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>

#include "rpc_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpcFuzzOne(data, size);
  return 0;
}
