// QVCompression: in-place compression of a memory buffer with the LZSS + static Huffman
// block coder (4096-byte dictionary, 12-bit positions; see cxcodec.h for the bit stream).
// The compressed form is the bare bit stream: no header, length or check value, so the
// caller keeps the expanded length.
#pragma once

#include <cstdint>
#include <memory>

#include "core/zpamem.h"

namespace cx {
class Encoder;
class Decoder;
}  // namespace cx

// Results of the compression coder: its own numbers, not QVXStatus codes.
enum QVCompressionResult : int {
  CX_Success = 0,
  CX_NoMemory = 1,    // the work arrays or the output buffer could not be allocated
  CX_NotOpen = 2,     // cxBuf2BufClose without work arrays
  CX_Unpackable = 3,  // the data would not get smaller
  CX_Corrupt = 4,     // compressed data that do not expand to the expected length
};

class QVCompression : public virtual QVMemoryObject {
 public:
  QVCompression();
  virtual ~QVCompression();
  QVCompression(const QVCompression&) = delete;
  QVCompression& operator=(const QVCompression&) = delete;

  // Compresses `length` bytes of buffer in place. Returns CX_Success with the compressed
  // length (always smaller than `length`); CX_Unpackable (buffer unchanged); CX_NoMemory.
  // A length of 0 gives CX_Success and a compressed length 0.
  int compressBuffer(char* buffer, uint32_t length, uint32_t* compressedLength);

  // Expands `compressedLength` bytes of buffer in place; the buffer must hold
  // `expandedLength` bytes. Returns CX_Success; CX_Corrupt when the data are corrupt or do
  // not expand to exactly `expandedLength` bytes (buffer unchanged); CX_NoMemory.
  int decompressBuffer(char* buffer, uint32_t expandedLength, uint32_t compressedLength);

  // The steps of the operations above, for callers that drive them separately.
  int cxInit();
  // Allocates the work arrays: CX_Success, or CX_NoMemory.
  int cxBuf2BufInit();
  // CX_Success with the compressed length; CX_Unpackable (input copied to output);
  // CX_Success and length 0 for a null buffer or a length below 1; CX_NoMemory without
  // work arrays.
  int cxBuf2BufCompress(const uint8_t* input, uint8_t* output, uint32_t length, uint32_t* compressedLength);
  // CX_Success; CX_Corrupt for corrupt data or a size that differs; CX_NoMemory without
  // work arrays.
  int cxBuf2BufExpand(const uint8_t* input, uint8_t* output, uint32_t expandedLength,
                      uint32_t compressedLength);
  // Frees the work arrays: CX_Success, or CX_NotOpen when they were not allocated.
  int cxBuf2BufClose();
  void cxCleanup();

  // CRC-32 of the last compressed input (computed for diagnostics, stored nowhere).
  uint32_t lastCrc() const { return crc_; }
  // Size of the encoder's block buffer once allocated (16384 unless memory was short).
  uint32_t blockBufferSize() const;

 private:
  std::unique_ptr<cx::Encoder> encoder_;
  std::unique_ptr<cx::Decoder> decoder_;
  uint32_t crc_ = 0;
};
