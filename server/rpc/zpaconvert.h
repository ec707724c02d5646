// Byte-array conversions between EBCDIC and ASCII through the runtime's two tables (the
// only copy of them). Source and target may be the same array.
#pragma once

#include <cstdint>

// Converts count bytes for a peer's representation: only element type 2 (characters)
// is converted (copied when the character representations agree, else translated towards
// the local one); other types write nothing and return dst unchanged. Returns the position
// after the last byte written.
uint8_t* ZPA_ConvertArray(uint32_t peerDrep, uint32_t elemType, const uint8_t* src, uint8_t* dst, uint32_t n);
uint8_t* ZPA_ConvertEBCDICToASCII(const uint8_t* src, uint8_t* dst, uint32_t n);
uint8_t* ZPA_ConvertASCIIToEBCDIC(const uint8_t* src, uint8_t* dst, uint32_t n);
