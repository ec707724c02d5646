// The local data representation and the element conversions the stubs use on receipt.
#include <cstring>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

// Describes this machine's data representation and converts received arrays to it. One static
// block, built on first use, holds the local label and the two character tables; the C functions
// hand it out, copy it or read it. XQRR1_ConvertArray compares the sender's label with the local
// one and changes bytes only where they differ.
TRC_UNIT("xqrconvert", "1.1");

namespace {

uint32_t computeLocalDrep() {
  // A little-endian machine stores 1 as the bytes 01 00, so the first byte in memory tells the
  // order.
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  // Little-endian integers (1) or big-endian (0); ASCII characters; IEEE floating point.
  return first == 1 ? 0x00000001u : 0x00000000u;
}

XQRR1_StaticBlock makeBlock() {
  XQRR1_StaticBlock b{};
  b.size = sizeof(XQRR1_StaticBlock);
  b.localDrep = computeLocalDrep();
  b.asciiToEbcdic = xqr::kAsciiToEbcdic;
  b.ebcdicToAscii = xqr::kEbcdicToAscii;
  return b;
}

const XQRR1_StaticBlock& block() {
  static const XQRR1_StaticBlock b = makeBlock();
  return b;
}

static_assert(sizeof(XQRR1_StaticBlock) == 80, "the static block is 80 bytes");

}  // namespace

extern "C" {

void XQRR1_InitData(void* target) {
  if (!target) return;
  // The target must have room for the full 80 bytes. The copied table pointers still refer to the
  // shared tables.
  std::memcpy(target, &block(), sizeof(XQRR1_StaticBlock));
}

const XQRR1_StaticBlock* XQRR1_StaticData(void) {
  return &block();
}

uint32_t XQRR1_LocalDrep(void) {
  return block().localDrep;
}

// Here count is in elements, not bytes, and the result points just past the last byte written:
// three INT32 elements advance dst by 12.
unsigned char* XQRR1_ConvertArray(uint32_t kind, uint32_t drep, const unsigned char* src, unsigned char* dst,
                                  uint32_t count) {
  TRC_ENTRY("XQRR1_ConvertArray");
  const uint32_t local = block().localDrep;
  const bool swap = XQRR1_DREP_INT(drep) != XQRR1_DREP_INT(local);
  const bool translate = (XQRR1_DREP_CHAR(drep) != 0) != (XQRR1_DREP_CHAR(local) != 0);
  const unsigned char* table = XQRR1_DREP_CHAR(local) == 0 ? xqr::kEbcdicToAscii : xqr::kAsciiToEbcdic;
  switch (kind) {
    case XQRR1_KIND_BYTE:
      std::memmove(dst, src, count);
      return dst + count;
    case XQRR1_KIND_CHAR:
    case XQRR1_KIND_STRING:
      for (uint32_t i = 0; i < count; ++i) dst[i] = translate ? table[src[i]] : src[i];
      return dst + count;
    case XQRR1_KIND_INT16:
      for (uint32_t i = 0; i < count; ++i) {
        // Both bytes are read before either is written, so dst may equal src. With swap, 01 02
        // becomes 02 01.
        unsigned char a = src[2 * i], b = src[2 * i + 1];
        dst[2 * i] = swap ? b : a;
        dst[2 * i + 1] = swap ? a : b;
      }
      return dst + 2 * static_cast<size_t>(count);
    case XQRR1_KIND_INT32:
    case XQRR1_KIND_FLOAT32:
      for (uint32_t i = 0; i < count; ++i) {
        unsigned char v[4];
        std::memcpy(v, src + 4 * i, 4);
        for (int k = 0; k < 4; ++k) dst[4 * i + k] = swap ? v[3 - k] : v[k];
      }
      return dst + 4 * static_cast<size_t>(count);
    default:
      TRC(TRC_STATE, "Unknown conversion kind %u", kind);
      // An unknown kind writes nothing, and the unmoved pointer shows it.
      return dst;
  }
}

}  // extern "C"
