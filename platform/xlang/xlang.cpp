// UTF-8 decoder writing UCS-2 units (surrogate pairs above the basic plane).
#include "platform/xlang/xlang.h"

namespace {

// Decodes one character at s[0..n); returns its byte count, or 0 with *err set.
int decodeOne(const unsigned char* s, int n, uint32_t* cp, int* err) {
  // The first byte is read before n is looked at, so n must be at least 1; the loop in
  // LNG2_TranslateString guarantees that by running only while i < sourceLength.
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
    *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
    *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
    *cp = b0 & 0x07;
  } else {
    *err = LNG2_ERR_INVALID_SEQUENCE;  // continuation byte or 0xF8..0xFF as a lead byte
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // The bound is tested before each byte is read, so truncation is reported only when the
    // continuation bytes that are present were well formed.
    if (i >= n) {
      *err = LNG2_ERR_TRUNCATED_SEQUENCE;
      return 0;
    }
    if ((s[i] & 0xC0) != 0x80) {
      *err = LNG2_ERR_INVALID_SEQUENCE;
      return 0;
    }
    *cp = (*cp << 6) | (s[i] & 0x3F);
  }
  // The minimum for the length catches overlong forms: C0 80 yields 0, below 0x80. E2 82 AC yields
  // 0x20AC, above 0x800, and passes.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
    *err = LNG2_ERR_INVALID_SEQUENCE;
    return 0;
  }
  return len;
}

void putUnit(char* target, int unitIndex, uint16_t unit) {
  target[2 * unitIndex] = static_cast<char>(unit & 0xFF);
  target[2 * unitIndex + 1] = static_cast<char>(unit >> 8);
}

}  // namespace

int LNG2_TranslateString(int targetCode, char* target, int targetSize, int sourceCode, const char* source,
                         int sourceLength, int* targetLength, int flags, int* error) {
  int localError = 0;
  int* err = error ? error : &localError;
  *err = LNG2_OK;
  if (targetLength) *targetLength = 0;
  if (!target || targetSize < 0 || sourceLength < 0 || (!source && sourceLength > 0) || flags != 0) {
    *err = LNG2_ERR_INVALID_ARGUMENT;
    return 0;
  }
  if (targetCode != LNG2_CP_UCS2 || sourceCode != LNG2_CP_UTF8) {
    *err = LNG2_ERR_UNSUPPORTED;
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  // An odd last byte of the target stays unused: 5 bytes hold 2 units.
  const int capacity = targetSize / 2;
  int units = 0;
  int i = 0;
  while (i < sourceLength) {
    uint32_t cp = 0;
    int used = decodeOne(s + i, sourceLength - i, &cp, err);
    if (used == 0) return 0;
    int need = cp > 0xFFFF ? 2 : 1;
    // Room for the whole character is checked before anything is written, so a surrogate pair is
    // never split.
    if (units + need > capacity) {
      *err = LNG2_ERR_TARGET_TOO_SMALL;
      if (targetLength) *targetLength = units * 2;  // the whole characters that fit
      return 0;
    }
    if (need == 2) {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
      // give 0xDE00.
      cp -= 0x10000;
      putUnit(target, units++, static_cast<uint16_t>(0xD800 | (cp >> 10)));
      putUnit(target, units++, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      putUnit(target, units++, static_cast<uint16_t>(cp));
    }
    i += used;
  }
  if (targetLength) *targetLength = units * 2;
  return units;
}
