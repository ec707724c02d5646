// Internals of the buffer compression: the LZSS + static Huffman block coder with a
// 4096-byte dictionary. The bit stream is the published one of this method:
//
//   block   := 16-bit symbol count, T table, C table, P table, symbols
//   T table := 5-bit count n (0: one 5-bit symbol follows), then n code lengths of 3 bits
//              (7 continues in unary: 1-bits then a 0), with a 2-bit zero run after the
//              third length
//   C table := 9-bit count n (0: one 9-bit symbol follows), then n lengths coded with the
//              T code: 0 = one zero, 1 = 4-bit run of 3..18 zeros, 2 = 9-bit run of
//              20..531 zeros, k+2 = length k
//   P table := like T with a 4-bit count and no zero run
//   symbol  := C code; 0..255 a byte, 256+k a match of k+3 bytes followed by its P code
//              (bit count c of the distance-1) and c-1 further low bits
//
// Canonical codes: shorter lengths first, equal lengths by symbol number. Lengths are
// capped at 16 bits. Bits are written most significant first; the stream ends with up to
// 7 zero bits to fill its last byte.
#pragma once

#include <cstdint>

namespace cx {

constexpr int kDicBit = 12;
constexpr int kDicSize = 1 << kDicBit;  // 4096
constexpr int kMaxMatch = 256;
constexpr int kThreshold = 3;
constexpr int kNC = 255 + kMaxMatch + 2 - kThreshold;  // 510 literal/length codes
constexpr int kNP = kDicBit + 1;                       // 13 position codes
constexpr int kNT = 16 + 3;                            // 19 code-length codes
constexpr int kNPT = kNT;
constexpr int kCBit = 9;
constexpr int kPBit = 4;
constexpr int kTBit = 5;
constexpr int kMaxCodeBits = 16;
constexpr int kCTableBits = 12;
constexpr int kPTTableBits = 8;
constexpr uint32_t kBlockBufferSize = 16384;
constexpr uint32_t kBlockBufferFloor = 4096;
constexpr uint32_t kBlockFlushMargin = 24;  // three symbols' worth of bytes

// Tree nodes of the largest alphabet (symbols plus inner nodes).
constexpr int kTreeSize = 2 * kNC - 1;

// Builds length-limited Huffman code lengths and canonical codes for n symbols from their
// frequencies. freq must hold 2n-1 entries (inner nodes use the upper part). Returns the
// root: a symbol number (< n) when at most one symbol occurs (its length is then 0), else
// an inner node whose frequency is the total.
int makeTree(int n, uint16_t* freq, uint8_t* len, uint16_t* code, uint16_t* left, uint16_t* right);

// Builds the decoding table of tableBits bits for n symbols with code lengths `bitLen`
// (each 0..16), with tree nodes in left/right (kTreeSize entries) for longer codes.
// Returns false when the lengths do not form a complete prefix code.
bool makeTable(int n, const uint8_t* bitLen, int tableBits, uint16_t* table, uint16_t* left, uint16_t* right);

// Standard CRC-32 (polynomial 0xEDB88320) of data, continuing from crc.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, uint32_t length);

}  // namespace cx
