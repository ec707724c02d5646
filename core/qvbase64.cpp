// Base64 coder of the mail classes.
#include "core/qvbase64.h"

#include <cstdio>
#include <limits>

#include "platform/xsv/xsv.h"

// Converts between bytes and Base64 text, returning a newly allocated buffer in each direction.
// Encoding computes its exact output size beforehand, while decoding allocates an upper bound and
// reports the length really used. Both clear the caller's output fields first and fill them in
// last, so a failed allocation leaves no stale result. One alphabet serves both directions, the
// reverse table being derived from it at compile time.
TRC_UNIT("qvbase64", "1.1");

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 the value of an alphabet byte, kPad for "=", kSkip otherwise.
constexpr uint8_t kPad = 64;
constexpr uint8_t kSkip = 65;

struct DecodeTable {
  uint8_t value[256]{};
  constexpr DecodeTable() {
    // Everything starts as kSkip, then the alphabet and "=" overwrite their entries; the other
    // order would wipe them.
    for (uint8_t& entry : value) entry = kSkip;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    value[static_cast<uint8_t>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

constexpr int kGroupsPerLine = 19;  // 76 characters
}  // namespace

uint64_t QVBase64::encodedSize(uint64_t length) {
  if (length == 0) return 0;
  uint64_t chars = 4 * ((length + 2) / 3);
  // Characters, breaks between lines and the final break: 57 bytes give 76 + 0 + 1 = 77, 58 bytes
  // give 80 + 1 + 1 = 82.
  return chars + (chars - 1) / 76 + 1;
}

int QVBase64::encode(const void* input, uint32_t length, char** output, uint32_t* outputLength) {
  TRC_ENTRY("encode");
  *output = nullptr;
  *outputLength = 0;
  if (length == 0 || !input) return QVX_Success;
  uint64_t size = encodedSize(length);
  // Lengths are reported in 32 bits; stopping here also keeps i and pos from wrapping in the loop.
  if (size > std::numeric_limits<uint32_t>::max()) {
    TRC_ERR("Base64 output of %u bytes is too large", length);
    return QVX_NoMemory;
  }
  char* out = static_cast<char*>(QVMalloc(static_cast<unsigned>(size), this, __FILE__, __LINE__, "output"));
  if (!out) {
    TRC_ERR("Base64 output buffer of %llu bytes could not be allocated",
            static_cast<unsigned long long>(size));
    return QVX_NoMemory;
  }
  const auto* in = static_cast<const uint8_t*>(input);
  uint32_t pos = 0;
  int groups = 0;
  for (uint32_t i = 0; i < length; i += 3) {
    if (groups == kGroupsPerLine) {
      out[pos++] = '\n';
      groups = 0;
    }
    uint32_t remaining = length - i;
    uint32_t b0 = in[i];
    uint32_t b1 = remaining > 1 ? in[i + 1] : 0;
    uint32_t b2 = remaining > 2 ? in[i + 2] : 0;
    out[pos++] = kAlphabet[b0 >> 2];
    out[pos++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    // Absent bytes count as zero bits and their characters become "=": the single byte 0x4D gives
    // values 19 and 16, hence "TQ==".
    out[pos++] = remaining > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out[pos++] = remaining > 2 ? kAlphabet[b2 & 63] : '=';
    ++groups;
  }
  out[pos++] = '\n';
  *output = out;
  *outputLength = pos;
  return QVX_Success;
}

int QVBase64::decode(const char* text, uint32_t length, char** output, uint32_t* outputLength,
                     bool* faultSeen) {
  TRC_ENTRY("decode");
  *output = nullptr;
  *outputLength = 0;
  if (faultSeen) *faultSeen = false;
  if (!text) length = 0;
  // Three bytes per four characters, plus the NUL. A short tail fits too: 3 characters yield 2
  // bytes, and 3 * 3 / 4 + 1 = 3.
  uint64_t size = static_cast<uint64_t>(length) * 3 / 4 + 1;
  char* out = static_cast<char*>(QVMalloc(static_cast<unsigned>(size), this, __FILE__, __LINE__, "output"));
  if (!out) {
    TRC_ERR("Base64 output buffer of %llu bytes could not be allocated",
            static_cast<unsigned long long>(size));
    return QVX_NoMemory;
  }
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  uint32_t next = 0;
  // The next significant byte's table value, or -1 at the end of the input.
  auto significant = [&]() -> int {
    while (next < length) {
      uint8_t v = kDecode.value[in[next++]];
      if (v != kSkip) return v;
    }
    return -1;
  };
  uint32_t pos = 0;
  for (;;) {
    int a = significant();
    if (a < 0) break;
    int b = significant();
    int c = b < 0 ? -1 : significant();
    int d = c < 0 ? -1 : significant();
    if (b < 0 || c < 0 || d < 0) {
      std::printf("Premature end of base64 data\n");
      if (faultSeen) *faultSeen = true;
      // One leftover character holds only 6 bits, so it yields no byte. After two or three,
      // padding is assumed: "TWE" decodes like "TWE=".
      if (b < 0) break;
      if (c < 0) c = kPad;
      if (d < 0) d = kPad;
    }
    // A padding mark is never data: "=" as a or b ends the text, whatever follows.
    if (a == kPad || b == kPad) {
      std::printf("Premature padding of base64 data\n");
      if (faultSeen) *faultSeen = true;
      break;
    }
    out[pos++] = static_cast<char>((a << 2) | (b >> 4));
    if (c == kPad) break;
    out[pos++] = static_cast<char>(((b & 15) << 4) | (c >> 2));
    if (d == kPad) break;
    out[pos++] = static_cast<char>(((c & 3) << 6) | d);
  }
  out[pos++] = '\0';
  *output = out;
  *outputLength = pos;
  return QVX_Success;
}
