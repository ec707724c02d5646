// Encoder of the compression coder: LZSS parsing of an in-memory buffer into blocks of
// Huffman-coded symbols (the bit stream is described in cxcodec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cxcodec.h"

namespace cx {

class Encoder {
 public:
  // Allocates the work arrays; the block buffer starts at 16384 bytes and shrinks by a
  // tenth while it cannot be allocated. std::bad_alloc when even 4096 bytes fail.
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  uint32_t blockBufferSize() const { return static_cast<uint32_t>(buf_.size()); }

  // Compresses input into output (room for `length` bytes). Returns true with the
  // compressed length, or false when the output would not be smaller than the input
  // read so far ("unpackable"). crc() is the CRC-32 of the input.
  bool encode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength);
  uint32_t crc() const { return crc_; }

 private:
  struct Tables;
  void initSlide();
  uint32_t hashAt(uint32_t pos) const;
  void insert(uint32_t pos);
  int findMatch(uint32_t pos, uint32_t* matchPos);
  void output(unsigned c, unsigned p);
  void sendBlock();
  void countTFreq();
  void writePtLen(int n, int nbit, int iSpecial);
  void writeCLen();
  void encodeP(unsigned p);
  void putBits(int n, unsigned x);
  void putByte(unsigned byte);
  uint32_t inputReadSoFar() const;

  std::unique_ptr<Tables> t_;
  std::vector<uint8_t> buf_;  // block buffer: flag bytes and symbols
  uint32_t outputPos_ = 0;
  unsigned outputMask_ = 0;
  uint32_t cpos_ = 0;

  const uint8_t* in_ = nullptr;
  uint32_t inLength_ = 0;
  uint32_t pos_ = 0;  // positions consumed so far
  uint8_t* out_ = nullptr;
  uint32_t outCount_ = 0;
  unsigned subBitBuf_ = 0;
  int bitCount_ = 8;
  bool unpackable_ = false;
  uint32_t crc_ = 0;
};

}  // namespace cx
