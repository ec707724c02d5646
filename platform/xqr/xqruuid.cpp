// Interface and object identifiers: the nil identifier and the text form
// "xxxxxxxxyyyy.bb.bb.bb.bb.bb.bb.bb.bb".
#include <cstdio>
#include <cstring>

#include "platform/xqr/xqr_internal.h"

namespace {

// Converts identifiers between a 36-character text and xqr_uuid_t, and compares them. Decoding
// reads hex runs at fixed offsets into a local value, which reaches the caller only once the whole
// text has parsed. Encoding prints the same layout in lower case, while decoding takes either
// case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexRun(const char* p, int digits, uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 0x1F.
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

extern "C" {

const xqr_uuid_t uuid__nil = {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}};

void uuid__decode(const char* text, xqr_uuid_t* uuid, uint32_t* status) {
  uint32_t st = XQR_S_BAD_UUID;
  // 8 + 4 digits and eight groups of 3 make 36, so the fixed offsets below stay inside the text.
  if (text && uuid && std::strlen(text) == 36) {
    // Zeroed because the text has no place for `reserved`, which uuid__equal does compare.
    xqr_uuid_t u{};
    uint32_t v = 0;
    bool ok = hexRun(text, 8, v);
    u.time_high = v;
    ok = ok && hexRun(text + 8, 4, v);
    u.time_low = static_cast<uint16_t>(v);
    for (int i = 0; ok && i < 8; ++i) {
      // Group 0 starts at offset 12 and group 7 at 33, ending on the last character, 35.
      const char* p = text + 12 + 3 * i;
      ok = p[0] == '.' && hexRun(p + 1, 2, v);
      if (i == 0)
        u.family = static_cast<uint8_t>(v);
      else
        u.host[i - 1] = static_cast<uint8_t>(v);
    }
    if (ok) {
      *uuid = u;
      st = XQR_S_OK;
    }
  }
  if (status) *status = st;
}

void uuid__encode(const xqr_uuid_t* u, char text[37]) {
  std::snprintf(text, 37, "%08x%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", u->time_high, u->time_low,
                u->family, u->host[0], u->host[1], u->host[2], u->host[3], u->host[4], u->host[5],
                u->host[6]);
}

int uuid__equal(const xqr_uuid_t* a, const xqr_uuid_t* b) {
  return a->time_high == b->time_high && a->time_low == b->time_low && a->reserved == b->reserved &&
         a->family == b->family && std::memcmp(a->host, b->host, 7) == 0;
}

}  // extern "C"
