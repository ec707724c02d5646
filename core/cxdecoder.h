// Decoder of the compression coder (the bit stream is described in cxcodec.h). Every
// table and bound is checked: corrupt input gives an error, never a read or write outside
// the input or the output.
#pragma once

#include <cstdint>
#include <memory>

#include "core/cxcodec.h"

namespace cx {

class Decoder {
 public:
  // Allocates the decoding tables (std::bad_alloc when they cannot be had).
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Expands `inLength` bytes into exactly `outLength` bytes. Returns true when the stream
  // decodes to that many bytes and ends there; false for a corrupt or truncated stream, a
  // stream that needs more or fewer bytes, or a distance before the start of the output.
  bool decode(const uint8_t* input, uint32_t inLength, uint8_t* output, uint32_t outLength);

 private:
  struct Tables;
  unsigned peek16() const;
  void consume(int n);
  unsigned getBits(int n);
  bool readPtLen(int nn, int nbit, int iSpecial);
  bool readCLen();
  bool readBlockHeader();
  bool decodeC(unsigned* c);
  bool decodeP(unsigned* p);

  std::unique_ptr<Tables> t_;
  const uint8_t* in_ = nullptr;
  uint32_t inLength_ = 0;
  uint64_t bitPos_ = 0;
};

}  // namespace cx
