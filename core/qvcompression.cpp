// Buffer compression.
#include "core/qvcompression.h"

#include <cstring>
#include <new>

#include "core/cxdecoder.h"
#include "core/cxencoder.h"
#include "platform/xsv/xsv.h"

// Compresses and expands memory buffers by driving an encoder and a decoder that exist only
// between cxBuf2BufInit and cxBuf2BufClose. The buffer-to-buffer calls need that initialisation
// first and write to a separate output. compressBuffer and decompressBuffer wrap the whole cycle:
// they work into a temporary buffer, copy the result over the caller's data only on success, and
// then close the coder.
TRC_UNIT("qvcompression", "1.1");

namespace {
// Frees a QVMalloc buffer on scope exit.
struct TrackedBuffer {
  uint8_t* p;
  explicit TrackedBuffer(void* q) : p(static_cast<uint8_t*>(q)) {}
  ~TrackedBuffer() { QVFree(p); }
  // A copy would free the same buffer a second time.
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;
};
}  // namespace

QVCompression::QVCompression() = default;
QVCompression::~QVCompression() = default;

int QVCompression::cxInit() {
  return CX_Success;
}

int QVCompression::cxBuf2BufInit() {
  TRC_ENTRY("cxBuf2BufInit");
  try {
    // Existing objects are kept, so repeated calls are harmless. If the decoder fails afterwards,
    // the encoder stays until cxBuf2BufClose.
    if (!encoder_) encoder_ = std::make_unique<cx::Encoder>();
  } catch (const std::bad_alloc&) {
    TRC_ERR("Compression work arrays could not be allocated");
    return CX_NoMemory;
  }
  try {
    if (!decoder_) decoder_ = std::make_unique<cx::Decoder>();
  } catch (const std::bad_alloc&) {
    TRC_ERR("Expansion work arrays could not be allocated");
    return CX_NoMemory;
  }
  return CX_Success;
}

int QVCompression::cxBuf2BufClose() {
  // One object alone still counts as open, so a half-finished initialisation is released too.
  if (!encoder_ && !decoder_) return CX_NotOpen;
  encoder_.reset();
  decoder_.reset();
  return CX_Success;
}

void QVCompression::cxCleanup() {
  cxBuf2BufClose();
}

uint32_t QVCompression::blockBufferSize() const {
  return encoder_ ? encoder_->blockBufferSize() : 0;
}

int QVCompression::cxBuf2BufCompress(const uint8_t* input, uint8_t* output, uint32_t length,
                                     uint32_t* compressedLength) {
  TRC_ENTRY("cxBuf2BufCompress");
  *compressedLength = 0;
  if (!input || length < 1) return CX_Success;
  if (!encoder_) return CX_NoMemory;
  uint32_t outLength = 0;
  bool packed = encoder_->encode(input, length, output, &outLength);
  // The encoder computes the CRC before packing, so it is valid for unpackable input as well; the
  // copy outlives the encoder.
  crc_ = encoder_->crc();
  if (!packed) {
    // The output then holds the plain input, so it needs room for the full length. A 1-byte input
    // ends here, since the encoder must stay below the input size.
    std::memcpy(output, input, length);
    *compressedLength = length;
    TRC(TRC_DETAIL, "Buffer of %u bytes is unpackable", length);
    return CX_Unpackable;
  }
  *compressedLength = outLength;
  TRC(TRC_DETAIL, "Buffer of %u bytes compressed to %u bytes, CRC 0x%08X", length, outLength, crc_);
  return CX_Success;
}

int QVCompression::cxBuf2BufExpand(const uint8_t* input, uint8_t* output, uint32_t expandedLength,
                                   uint32_t compressedLength) {
  TRC_ENTRY("cxBuf2BufExpand");
  if (!decoder_) return CX_NoMemory;
  if (!decoder_->decode(input, compressedLength, output, expandedLength)) {
    TRC_ERR("Compressed data of %u bytes do not expand to %u bytes", compressedLength, expandedLength);
    return CX_Corrupt;
  }
  return CX_Success;
}

int QVCompression::compressBuffer(char* buffer, uint32_t length, uint32_t* compressedLength) {
  TRC_ENTRY("compressBuffer");
  *compressedLength = 0;
  if (!buffer || length == 0) return CX_Success;
  TrackedBuffer out(QVMalloc(length, this, __FILE__, __LINE__, "outputBuffer"));
  if (!out.p) return CX_NoMemory;
  int rc = cxInit();
  if (rc == CX_Success) rc = cxBuf2BufInit();
  uint32_t clen = 0;
  if (rc == CX_Success)
    rc = cxBuf2BufCompress(reinterpret_cast<const uint8_t*>(buffer), out.p, length, &clen);
  // CX_Unpackable also skips this: the buffer keeps its original bytes and the reported length
  // stays 0.
  if (rc == CX_Success) {
    std::memset(buffer, 0, length);
    std::memcpy(buffer, out.p, clen);
    *compressedLength = clen;
  }
  // Runs after failures too, and also discards a coder the caller had opened earlier.
  cxBuf2BufClose();
  return rc;
}

int QVCompression::decompressBuffer(char* buffer, uint32_t expandedLength, uint32_t compressedLength) {
  TRC_ENTRY("decompressBuffer");
  if (!buffer) return CX_Corrupt;
  TrackedBuffer out(QVMalloc(expandedLength, this, __FILE__, __LINE__, "outputBuffer"));
  if (!out.p) return CX_NoMemory;
  int rc = cxInit();
  if (rc == CX_Success) rc = cxBuf2BufInit();
  if (rc == CX_Success)
    rc = cxBuf2BufExpand(reinterpret_cast<const uint8_t*>(buffer), out.p, expandedLength, compressedLength);
  if (rc == CX_Success) {
    // The buffer held the compressed input until now and must have room for expandedLength bytes;
    // a failed expansion leaves it untouched.
    std::memset(buffer, 0, expandedLength);
    std::memcpy(buffer, out.p, expandedLength);
  }
  cxBuf2BufClose();
  return rc;
}
