// libFuzzer target over the server's receive path: every stub of both interfaces reads
// the input as a request body, in the local and in a foreign representation. Build with
// -DZPA_BUILD_FUZZ=ON and clang (-fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>

#include "server/rpc/zpaxmts.h"
#include "tests/server/rpc/rpc_fuzz_entry.h"

namespace {
// Request handle 1 resolves to a row of every conversion kind, so foreign SendData bodies
// addressed to it run the column conversion.
bool fuzzLayout(uint32_t handle, ZPA_RowLayout* layout) {
  if (handle != 1) return false;
  layout->objectName = "Obj";
  layout->columns = {{452, 8, "A", ""}, {496, 4, "B", ""}, {500, 2, "C", ""},
                     {480, 4, "D", ""}, {460, 3, "E", ""}, {1000, 8, "F", ""}};
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ZPA_SetRowLayoutLookup(fuzzLayout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpcFuzzOne(data, size);
  return 0;
}
