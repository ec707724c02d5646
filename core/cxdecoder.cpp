// Decoder of the compression coder.
#include "core/cxdecoder.h"

#include <memory>

namespace cx {

// Turns a compressed stream back into exactly outLength bytes, refusing input that is damaged,
// short or too long. decode asks decodeC for each symbol, which reads a new block header when the
// last block is used up; a match symbol then makes decodeP supply the distance. All reads go
// through one bit position. The tables are scratch space shared between steps: ptLen and ptTable
// first hold the T code, then the P code, so the header's reading order is fixed.
struct Decoder::Tables {
  uint8_t cLen[kNC];
  uint8_t ptLen[kNPT];
  uint16_t cTable[1u << kCTableBits];
  uint16_t ptTable[1u << kPTTableBits];
  uint16_t left[kTreeSize];
  uint16_t right[kTreeSize];
  unsigned blockSize;
};

Decoder::Decoder() : t_(std::make_unique<Tables>()) {}
Decoder::~Decoder() = default;

// The next 16 bits of the stream; bits past its end read as 0.
unsigned Decoder::peek16() const {
  uint64_t byte = bitPos_ >> 3;
  auto shift = static_cast<unsigned>(bitPos_ & 7);
  uint32_t window = 0;
  // Three bytes always cover 16 bits at any bit offset. At bit 11, bytes 1 to 3 are loaded and
  // shifted right by 5.
  for (int i = 0; i < 3; i++) {
    window <<= 8;
    if (byte + i < inLength_) window |= in_[byte + i];
  }
  return (window >> (8 - shift)) & 0xFFFF;
}

void Decoder::consume(int n) {
  bitPos_ += static_cast<uint64_t>(n);
}

unsigned Decoder::getBits(int n) {
  if (n == 0) return 0;
  unsigned x = peek16() >> (16 - n);
  consume(n);
  return x;
}

bool Decoder::readPtLen(int nn, int nbit, int iSpecial) {
  Tables& t = *t_;
  int n = static_cast<int>(getBits(nbit));
  if (n == 0) {
    unsigned c = getBits(nbit);
    if (c >= static_cast<unsigned>(nn)) return false;
    for (int i = 0; i < nn; i++) t.ptLen[i] = 0;
    // A lone symbol needs no bits: every table entry yields it, and its zero length makes consume
    // stand still.
    for (auto& e : t.ptTable) e = static_cast<uint16_t>(c);
    return true;
  }
  if (n > nn) return false;
  int i = 0;
  while (i < n) {
    unsigned bits = peek16();
    int c = static_cast<int>(bits >> 13);
    if (c == 7) {
      unsigned mask = 1u << 12;
      while (mask & bits) {
        mask >>= 1;
        c++;
      }
      if (c > kMaxCodeBits) return false;
    }
    // Length 8 is sent as 111, 1, 0: c ends at 8 and 8 - 3 = 5 bits are consumed.
    consume(c < 7 ? 3 : c - 3);
    t.ptLen[i++] = static_cast<uint8_t>(c);
    // With iSpecial -1 this never matches, since i is at least 1 here.
    if (i == iSpecial) {
      int zeros = static_cast<int>(getBits(2));
      if (i + zeros > nn) return false;
      while (--zeros >= 0) t.ptLen[i++] = 0;
    }
  }
  while (i < nn) t.ptLen[i++] = 0;
  return makeTable(nn, t.ptLen, kPTTableBits, t.ptTable, t.left, t.right);
}

bool Decoder::readCLen() {
  Tables& t = *t_;
  int n = static_cast<int>(getBits(kCBit));
  if (n == 0) {
    unsigned c = getBits(kCBit);
    if (c >= static_cast<unsigned>(kNC)) return false;
    for (uint8_t& length : t.cLen) length = 0;
    for (auto& e : t.cTable) e = static_cast<uint16_t>(c);
    return true;
  }
  if (n > kNC) return false;
  int i = 0;
  while (i < n) {
    unsigned bits = peek16();
    unsigned c = t.ptTable[bits >> 8];
    unsigned mask = 1u << 7;
    // Values from kNT up are tree nodes for codes longer than 8 bits. The step limit stops a walk
    // at 16 bits, and the range check keeps c inside left and right.
    for (int steps = 0; c >= static_cast<unsigned>(kNT); steps++) {
      if (steps >= 8 || c >= static_cast<unsigned>(kTreeSize)) return false;
      c = (bits & mask) ? t.right[c] : t.left[c];
      mask >>= 1;
    }
    consume(t.ptLen[c]);
    if (c <= 2) {
      int zeros;
      if (c == 0)
        zeros = 1;
      else if (c == 1)
        zeros = static_cast<int>(getBits(4)) + 3;
      else
        zeros = static_cast<int>(getBits(kCBit)) + 20;
      // Checked against the array size, not n: a run may pass n but not the end of cLen.
      if (i + zeros > kNC) return false;
      while (--zeros >= 0) t.cLen[i++] = 0;
    } else {
      t.cLen[i++] = static_cast<uint8_t>(c - 2);
    }
  }
  while (i < kNC) t.cLen[i++] = 0;
  return makeTable(kNC, t.cLen, kCTableBits, t.cTable, t.left, t.right);
}

bool Decoder::readBlockHeader() {
  t_->blockSize = getBits(16);
  if (t_->blockSize == 0) return false;  // the encoder never sends an empty block
  // readCLen decodes with the T code, so it must run before the second readPtLen overwrites that
  // code with P.
  return readPtLen(kNT, kTBit, 3) && readCLen() && readPtLen(kNP, kPBit, -1);
}

bool Decoder::decodeC(unsigned* c) {
  Tables& t = *t_;
  if (t.blockSize == 0 && !readBlockHeader()) return false;
  t.blockSize--;
  unsigned bits = peek16();
  unsigned j = t.cTable[bits >> (16 - kCTableBits)];
  unsigned mask = 1u << (15 - kCTableBits);
  for (int steps = 0; j >= static_cast<unsigned>(kNC); steps++) {
    // 12 table bits plus at most 4 steps make the 16-bit limit.
    if (steps >= 16 - kCTableBits || j >= static_cast<unsigned>(kTreeSize)) return false;
    j = (bits & mask) ? t.right[j] : t.left[j];
    mask >>= 1;
  }
  consume(t.cLen[j]);
  *c = j;
  return true;
}

bool Decoder::decodeP(unsigned* p) {
  Tables& t = *t_;
  unsigned bits = peek16();
  unsigned j = t.ptTable[bits >> (16 - kPTTableBits)];
  unsigned mask = 1u << (15 - kPTTableBits);
  for (int steps = 0; j >= static_cast<unsigned>(kNP); steps++) {
    if (steps >= 16 - kPTTableBits || j >= static_cast<unsigned>(kTreeSize)) return false;
    j = (bits & mask) ? t.right[j] : t.left[j];
    mask >>= 1;
  }
  consume(t.ptLen[j]);
  // Slot 5 means 16 plus 4 further bits, so 16 to 31; slot 0 is distance 1 and slot 1 distance 2,
  // with no further bits.
  if (j != 0) j = (1u << (j - 1)) + getBits(static_cast<int>(j - 1));
  *p = j;
  return true;
}

bool Decoder::decode(const uint8_t* input, uint32_t inLength, uint8_t* output, uint32_t outLength) {
  if (!t_) return false;
  in_ = input;
  inLength_ = input ? inLength : 0;
  bitPos_ = 0;
  t_->blockSize = 0;
  const uint64_t inBits = static_cast<uint64_t>(inLength_) * 8;
  uint32_t r = 0;
  while (r < outLength) {
    unsigned c = 0;
    if (!decodeC(&c)) return false;
    if (c < 256) {
      output[r++] = static_cast<uint8_t>(c);
    } else {
      // Symbol 256 gives 256 - 253 = 3, the shortest match; 509 gives 256, the longest.
      uint32_t length = c - (256 - kThreshold);
      unsigned p = 0;
      if (!decodeP(&p)) return false;
      uint32_t distance = p + 1;
      if (distance > r) return false;            // before the start of the output
      if (length > outLength - r) return false;  // the data go on past the expected end
      // Goes byte by byte because source and target may overlap: distance 1 with length 5 repeats
      // the last byte five times.
      for (uint32_t k = 0; k < length; k++, r++) output[r] = output[r - distance];
    }
    // peek16 pads with zeros past the end, so a truncated stream shows up only through this
    // position check.
    if (bitPos_ > inBits) return false;  // ran past the end of the input
  }
  // The stream must end here: its block used up and only the last byte's fill left.
  if (t_->blockSize != 0) return false;
  // Rounds up to whole bytes: 17 bits used need an input of 3 bytes. With outLength 0, only empty
  // input passes.
  return (bitPos_ + 7) / 8 == inLength_;
}

}  // namespace cx
