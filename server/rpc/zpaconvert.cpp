// EBCDIC/ASCII byte-array conversions.
#include "server/rpc/zpaconvert.h"

#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"

// Maps byte arrays through the two translation tables in the runtime's static block.
// ZPA_ConvertArray compares the local character representation with the peer's, then either copies
// the bytes or passes them to one of the two directional functions, which share a single table
// loop.
TRC_UNIT("zpaconvert", "1.1");

namespace {
uint8_t* translate(const unsigned char* table, const uint8_t* src, uint8_t* dst, uint32_t n) {
  // Each byte is read before its own slot is written, so converting an array onto itself works.
  for (uint32_t i = 0; i < n; ++i) dst[i] = table[src[i]];
  return dst + n;
}
}  // namespace

uint8_t* ZPA_ConvertEBCDICToASCII(const uint8_t* src, uint8_t* dst, uint32_t n) {
  return translate(XQRR1_StaticData()->ebcdicToAscii, src, dst, n);
}

uint8_t* ZPA_ConvertASCIIToEBCDIC(const uint8_t* src, uint8_t* dst, uint32_t n) {
  return translate(XQRR1_StaticData()->asciiToEbcdic, src, dst, n);
}

uint8_t* ZPA_ConvertArray(uint32_t peerDrep, uint32_t elemType, const uint8_t* src, uint8_t* dst,
                          uint32_t n) {
  TRC_ENTRY("ZPA_ConvertArray");
  const uint32_t localChar = XQRR1_DREP_CHAR(XQRR1_LocalDrep());
  const uint32_t remoteChar = XQRR1_DREP_CHAR(peerDrep);
  TRC(TRC_STATE, "local char_rep  = %d", static_cast<int>(localChar));
  TRC(TRC_STATE, "remote char_rep = %d", static_cast<int>(remoteChar));
  TRC(TRC_STATE, localChar == 0 ? "Converting ebcdic to ascii" : "Converting ascii to ebcdic");
  if (elemType != 2) return dst;
  if (localChar == remoteChar) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    return dst + n;
  }
  // Local 0 is the ASCII side, so a differing peer's bytes are taken as EBCDIC.
  return localChar == 0 ? ZPA_ConvertEBCDICToASCII(src, dst, n) : ZPA_ConvertASCIIToEBCDIC(src, dst, n);
}
