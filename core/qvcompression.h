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

class QVCompression : public virtual QVMemoryObject {
 public:
  QVCompression();
  virtual ~QVCompression();
  QVCompression(const QVCompression&) = delete;
  QVCompression& operator=(const QVCompression&) = delete;

  // Compresses `length` bytes of buffer in place. Returns 0 with the compressed length
  // (always smaller than `length`); 3 when the data would not get smaller (buffer
  // unchanged); 1 when memory is short. A length of 0 gives 0 and a compressed length 0.
  int compressBuffer(char* buffer, uint32_t length, uint32_t* compressedLength);

  // Expands `compressedLength` bytes of buffer in place; the buffer must hold
  // `expandedLength` bytes. Returns 0; 4 when the data are corrupt or do not expand to
  // exactly `expandedLength` bytes (buffer unchanged); 1 when memory is short.
  int decompressBuffer(char* buffer, uint32_t expandedLength, uint32_t compressedLength);

  // The steps of the operations above, for callers that drive them separately.
  int cxInit();
  // Allocates the work arrays: 0, or 1 when they cannot be allocated.
  int cxBuf2BufInit();
  // 0 with the compressed length; 3 when unpackable (input copied to output); 0 and
  // length 0 for a null buffer or a length below 1; 1 without work arrays.
  int cxBuf2BufCompress(const uint8_t* input, uint8_t* output, uint32_t length, uint32_t* compressedLength);
  // 0; 4 for corrupt data or a size that differs; 1 without work arrays.
  int cxBuf2BufExpand(const uint8_t* input, uint8_t* output, uint32_t expandedLength,
                      uint32_t compressedLength);
  // Frees the work arrays: 0, or 2 when they were not allocated.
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
