// libFuzzer target: arbitrary bytes as compressed data and as base64 text. Expanding must
// give 0 or 4 and never touch memory outside its buffers; a successful compression must
// round-trip.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/qvbase64.h"
#include "core/qvcompression.h"

// The decoder reports faults on standard output; the fuzzer does not need them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the expanded length.
  uint32_t expanded = (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 20000;
  std::vector<char> buf(std::max<size_t>(size - 2, expanded) + 1);
  if (size > 2) std::memcpy(buf.data(), data + 2, size - 2);
  QVCompression cx;
  int rc = cx.decompressBuffer(buf.data(), expanded, static_cast<uint32_t>(size - 2));
  if (rc != 0 && rc != 4) std::abort();

  std::vector<char> plain(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  std::vector<char> copy = plain;
  uint32_t clen = 0;
  if (cx.compressBuffer(copy.data(), static_cast<uint32_t>(copy.size()), &clen) == 0) {
    if (cx.decompressBuffer(copy.data(), static_cast<uint32_t>(plain.size()), clen) != 0 || copy != plain)
      std::abort();
  }

  QVBase64 coder;
  char* out = nullptr;
  uint32_t len = 0;
  if (coder.decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &out, &len) == 0) {
    if (len == 0 || out[len - 1] != '\0') std::abort();
    QVFree(out);
  }
  return 0;
}
