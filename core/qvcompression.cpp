// Buffer compression.
#include "core/qvcompression.h"

#include <cstring>
#include <new>

#include "core/cxdecoder.h"
#include "core/cxencoder.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qvcompression", "1.1");

namespace {
// Frees a QVMalloc buffer on scope exit.
struct TrackedBuffer {
  uint8_t* p;
  explicit TrackedBuffer(void* q) : p(static_cast<uint8_t*>(q)) {}
  ~TrackedBuffer() { QVFree(p); }
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;
};
}  // namespace

QVCompression::QVCompression() = default;
QVCompression::~QVCompression() = default;

int QVCompression::cxInit() {
  return 0;
}

int QVCompression::cxBuf2BufInit() {
  TRC_ENTRY("cxBuf2BufInit");
  if (!encoder_) {
    std::unique_ptr<cx::Encoder> e(new (std::nothrow) cx::Encoder());
    if (!e || !e->ok()) {
      TRC_ERR("Compression work arrays could not be allocated");
      return 1;
    }
    encoder_ = std::move(e);
  }
  if (!decoder_) {
    std::unique_ptr<cx::Decoder> d(new (std::nothrow) cx::Decoder());
    if (!d || !d->ok()) {
      TRC_ERR("Expansion work arrays could not be allocated");
      return 1;
    }
    decoder_ = std::move(d);
  }
  return 0;
}

int QVCompression::cxBuf2BufClose() {
  if (!encoder_ && !decoder_) return 2;
  encoder_.reset();
  decoder_.reset();
  return 0;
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
  if (!input || length < 1) return 0;
  if (!encoder_) return 1;
  uint32_t outLength = 0;
  bool packed = encoder_->encode(input, length, output, &outLength);
  crc_ = encoder_->crc();
  if (!packed) {
    std::memcpy(output, input, length);
    *compressedLength = length;
    TRC(TRC_DETAIL, "Buffer of %u bytes is unpackable", length);
    return 3;
  }
  *compressedLength = outLength;
  TRC(TRC_DETAIL, "Buffer of %u bytes compressed to %u bytes, CRC 0x%08X", length, outLength, crc_);
  return 0;
}

int QVCompression::cxBuf2BufExpand(const uint8_t* input, uint8_t* output, uint32_t expandedLength,
                                   uint32_t compressedLength) {
  TRC_ENTRY("cxBuf2BufExpand");
  if (!decoder_) return 1;
  if (!decoder_->decode(input, compressedLength, output, expandedLength)) {
    TRC_ERR("Compressed data of %u bytes do not expand to %u bytes", compressedLength, expandedLength);
    return 4;
  }
  return 0;
}

int QVCompression::compressBuffer(char* buffer, uint32_t length, uint32_t* compressedLength) {
  TRC_ENTRY("compressBuffer");
  *compressedLength = 0;
  if (!buffer || length == 0) return 0;
  TrackedBuffer out(QVMalloc(length, this, __FILE__, __LINE__, "outputBuffer"));
  if (!out.p) return 1;
  int rc = cxInit();
  if (rc == 0) rc = cxBuf2BufInit();
  uint32_t clen = 0;
  if (rc == 0) rc = cxBuf2BufCompress(reinterpret_cast<const uint8_t*>(buffer), out.p, length, &clen);
  if (rc == 0) {
    std::memset(buffer, 0, length);
    std::memcpy(buffer, out.p, clen);
    *compressedLength = clen;
  }
  cxBuf2BufClose();
  return rc;
}

int QVCompression::decompressBuffer(char* buffer, uint32_t expandedLength, uint32_t compressedLength) {
  TRC_ENTRY("decompressBuffer");
  if (!buffer) return 4;
  TrackedBuffer out(QVMalloc(expandedLength, this, __FILE__, __LINE__, "outputBuffer"));
  if (!out.p) return 1;
  int rc = cxInit();
  if (rc == 0) rc = cxBuf2BufInit();
  if (rc == 0)
    rc = cxBuf2BufExpand(reinterpret_cast<const uint8_t*>(buffer), out.p, expandedLength, compressedLength);
  if (rc == 0) {
    std::memset(buffer, 0, expandedLength);
    std::memcpy(buffer, out.p, expandedLength);
  }
  cxBuf2BufClose();
  return rc;
}
