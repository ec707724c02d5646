// Encoder of the compression coder.
#include "core/cxencoder.h"

#include <cstring>
#include <new>

namespace cx {

namespace {
constexpr int kHashBits = 13;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr int kMaxChain = 64;  // candidates examined per position
constexpr uint32_t kNone = 0xFFFFFFFFu;
}  // namespace

struct Encoder::Tables {
  uint16_t cFreq[2 * kNC - 1];
  uint16_t pFreq[2 * kNP - 1];
  uint16_t tFreq[2 * kNT - 1];
  uint8_t cLen[kNC];
  uint16_t cCode[kNC];
  uint8_t ptLen[kNPT];
  uint16_t ptCode[kNPT];
  uint16_t left[kTreeSize];
  uint16_t right[kTreeSize];
  // Hash chains of the match finder: the latest position of each 3-byte hash, and for
  // each position of the last 4096 the previous one with the same hash.
  uint32_t head[kHashSize];
  uint32_t prev[kDicSize];
};

Encoder::Encoder() : t_(std::make_unique<Tables>()) {
  for (uint32_t size = kBlockBufferSize;; size = (size / 10) * 9) {
    try {
      buf_.resize(size);
      return;
    } catch (const std::bad_alloc&) {
      if ((size / 10) * 9 < kBlockBufferFloor) throw;
    }
  }
}

Encoder::~Encoder() = default;

void Encoder::initSlide() {
  for (auto& h : t_->head) h = kNone;
  for (auto& p : t_->prev) p = kNone;
}

// The input taken into the coder's window by the time `pos_` positions are consumed: the
// dictionary plus the longest match at the start, then 4096 bytes at a time. The output
// must stay below it, so a buffer is found unpackable at the same point of the stream
// whatever its length.
uint32_t Encoder::inputReadSoFar() const {
  uint64_t read =
      static_cast<uint64_t>(kDicSize + kMaxMatch) + static_cast<uint64_t>(kDicSize) * (pos_ / kDicSize);
  return read < inLength_ ? static_cast<uint32_t>(read) : inLength_;
}

void Encoder::putByte(unsigned byte) {
  // The output must stay smaller than the input read so far.
  if (outCount_ + 1 >= inputReadSoFar()) {
    unpackable_ = true;
    return;
  }
  out_[outCount_++] = static_cast<uint8_t>(byte);
}

// Writes the rightmost n bits of x (n <= 16), most significant first.
void Encoder::putBits(int n, unsigned x) {
  if (n < bitCount_) {
    subBitBuf_ |= x << (bitCount_ -= n);
  } else {
    putByte((subBitBuf_ | (x >> (n -= bitCount_))) & 0xFF);
    if (n < 8) {
      subBitBuf_ = (x << (bitCount_ = 8 - n)) & 0xFF;
    } else {
      putByte((x >> (n - 8)) & 0xFF);
      subBitBuf_ = (x << (bitCount_ = 16 - n)) & 0xFF;
    }
  }
}

// Longest earlier match of the text at pos within the dictionary (at most 256 bytes and
// the rest of the input); inserts pos into the chains. Returns the length (0 when none).
uint32_t Encoder::hashAt(uint32_t pos) const {
  uint32_t h =
      ((static_cast<uint32_t>(in_[pos]) << 16) | (static_cast<uint32_t>(in_[pos + 1]) << 8) | in_[pos + 2]);
  return (h * 2654435761u) >> (32 - kHashBits);
}

void Encoder::insert(uint32_t pos) {
  if (pos + kThreshold > inLength_) return;
  uint32_t h = hashAt(pos);
  t_->prev[pos & (kDicSize - 1)] = t_->head[h];
  t_->head[h] = pos;
}

int Encoder::findMatch(uint32_t pos, uint32_t* matchPos) {
  if (pos + kThreshold > inLength_) return 0;
  uint32_t h = hashAt(pos);
  uint32_t limit = inLength_ - pos;
  if (limit > kMaxMatch) limit = kMaxMatch;
  int best = 0;
  uint32_t cand = t_->head[h];
  for (int chain = 0; cand != kNone && chain < kMaxChain; ++chain) {
    if (pos - cand > static_cast<uint32_t>(kDicSize)) break;
    // A candidate can only be longer when it also matches at the current best length.
    if (best > 0 && in_[cand + best] != in_[pos + best]) {
      uint32_t older = t_->prev[cand & (kDicSize - 1)];
      if (older == kNone || older >= cand) break;
      cand = older;
      continue;
    }
    uint32_t n = 0;
    while (n + 8 <= limit) {
      uint64_t a, b;
      std::memcpy(&a, in_ + cand + n, 8);
      std::memcpy(&b, in_ + pos + n, 8);
      if (a != b) break;
      n += 8;
    }
    while (n < limit && in_[cand + n] == in_[pos + n]) n++;
    if (static_cast<int>(n) > best) {
      best = static_cast<int>(n);
      *matchPos = cand;
      if (n == limit) break;
    }
    uint32_t older = t_->prev[cand & (kDicSize - 1)];
    if (older == kNone || older >= cand) break;
    cand = older;
  }
  t_->prev[pos & (kDicSize - 1)] = t_->head[h];
  t_->head[h] = pos;
  return best;
}

void Encoder::countTFreq() {
  for (int i = 0; i < kNT; i++) t_->tFreq[i] = 0;
  int n = kNC;
  while (n > 0 && t_->cLen[n - 1] == 0) n--;
  int i = 0;
  while (i < n) {
    int k = t_->cLen[i++];
    if (k == 0) {
      int count = 1;
      while (i < n && t_->cLen[i] == 0) {
        i++;
        count++;
      }
      if (count <= 2)
        t_->tFreq[0] = static_cast<uint16_t>(t_->tFreq[0] + count);
      else if (count <= 18)
        t_->tFreq[1]++;
      else if (count == 19) {
        t_->tFreq[0]++;
        t_->tFreq[1]++;
      } else
        t_->tFreq[2]++;
    } else {
      t_->tFreq[k + 2]++;
    }
  }
}

void Encoder::writePtLen(int n, int nbit, int iSpecial) {
  while (n > 0 && t_->ptLen[n - 1] == 0) n--;
  putBits(nbit, static_cast<unsigned>(n));
  int i = 0;
  while (i < n) {
    int k = t_->ptLen[i++];
    if (k <= 6)
      putBits(3, static_cast<unsigned>(k));
    else
      putBits(k - 3, (1u << (k - 3)) - 2);
    if (i == iSpecial) {
      while (i < 6 && t_->ptLen[i] == 0) i++;
      putBits(2, static_cast<unsigned>(i - 3) & 3);
    }
  }
}

void Encoder::writeCLen() {
  int n = kNC;
  while (n > 0 && t_->cLen[n - 1] == 0) n--;
  putBits(kCBit, static_cast<unsigned>(n));
  int i = 0;
  while (i < n) {
    int k = t_->cLen[i++];
    if (k == 0) {
      int count = 1;
      while (i < n && t_->cLen[i] == 0) {
        i++;
        count++;
      }
      if (count <= 2) {
        for (int r = 0; r < count; r++) putBits(t_->ptLen[0], t_->ptCode[0]);
      } else if (count <= 18) {
        putBits(t_->ptLen[1], t_->ptCode[1]);
        putBits(4, static_cast<unsigned>(count - 3));
      } else if (count == 19) {
        putBits(t_->ptLen[0], t_->ptCode[0]);
        putBits(t_->ptLen[1], t_->ptCode[1]);
        putBits(4, 15);
      } else {
        putBits(t_->ptLen[2], t_->ptCode[2]);
        putBits(kCBit, static_cast<unsigned>(count - 20));
      }
    } else {
      putBits(t_->ptLen[k + 2], t_->ptCode[k + 2]);
    }
  }
}

void Encoder::encodeP(unsigned p) {
  unsigned c = 0;
  for (unsigned q = p; q; q >>= 1) c++;
  putBits(t_->ptLen[c], t_->ptCode[c]);
  if (c > 1) putBits(static_cast<int>(c - 1), p & (0xFFFFu >> (17 - c)));
}

void Encoder::sendBlock() {
  Tables& t = *t_;
  int root = makeTree(kNC, t.cFreq, t.cLen, t.cCode, t.left, t.right);
  unsigned size = t.cFreq[root];
  putBits(16, size);
  if (root >= kNC) {
    countTFreq();
    root = makeTree(kNT, t.tFreq, t.ptLen, t.ptCode, t.left, t.right);
    if (root >= kNT) {
      writePtLen(kNT, kTBit, 3);
    } else {
      putBits(kTBit, 0);
      putBits(kTBit, static_cast<unsigned>(root));
    }
    writeCLen();
  } else {
    putBits(kTBit, 0);
    putBits(kTBit, 0);
    putBits(kCBit, 0);
    putBits(kCBit, static_cast<unsigned>(root));
  }
  root = makeTree(kNP, t.pFreq, t.ptLen, t.ptCode, t.left, t.right);
  if (root >= kNP) {
    writePtLen(kNP, kPBit, -1);
  } else {
    putBits(kPBit, 0);
    putBits(kPBit, static_cast<unsigned>(root));
  }
  uint32_t pos = 0;
  unsigned flags = 0;
  for (unsigned i = 0; i < size; i++) {
    if (i % 8 == 0)
      flags = buf_[pos++];
    else
      flags <<= 1;
    if (flags & 0x80) {
      unsigned c = buf_[pos++] + 256u;
      putBits(t.cLen[c], t.cCode[c]);
      unsigned k = static_cast<unsigned>(buf_[pos] << 8) | buf_[pos + 1];
      pos += 2;
      encodeP(k);
    } else {
      unsigned c = buf_[pos++];
      putBits(t.cLen[c], t.cCode[c]);
    }
    if (unpackable_) return;
  }
  for (int i = 0; i < kNC; i++) t.cFreq[i] = 0;
  for (int i = 0; i < kNP; i++) t.pFreq[i] = 0;
}

// Collects one symbol (a byte, or a match code with its position) in the block buffer,
// sending the block when the buffer is nearly full.
void Encoder::output(unsigned c, unsigned p) {
  outputMask_ >>= 1;
  if (outputMask_ == 0) {
    outputMask_ = 0x80;
    if (outputPos_ >= buf_.size() - kBlockFlushMargin) {
      sendBlock();
      if (unpackable_) return;
      outputPos_ = 0;
    }
    cpos_ = outputPos_++;
    buf_[cpos_] = 0;
  }
  buf_[outputPos_++] = static_cast<uint8_t>(c);
  t_->cFreq[c]++;
  if (c >= 256) {
    buf_[cpos_] = static_cast<uint8_t>(buf_[cpos_] | outputMask_);
    buf_[outputPos_++] = static_cast<uint8_t>(p >> 8);
    buf_[outputPos_++] = static_cast<uint8_t>(p);
    unsigned bits = 0;
    while (p) {
      p >>= 1;
      bits++;
    }
    t_->pFreq[bits]++;
  }
}

bool Encoder::encode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
  in_ = input;
  inLength_ = length;
  out_ = output;
  outCount_ = 0;
  pos_ = 0;
  subBitBuf_ = 0;
  bitCount_ = 8;
  unpackable_ = false;
  outputPos_ = 0;
  outputMask_ = 0;
  buf_[0] = 0;
  for (int i = 0; i < kNC; i++) t_->cFreq[i] = 0;
  for (int i = 0; i < kNP; i++) t_->pFreq[i] = 0;
  crc_ = crc32Update(0, input, length);
  initSlide();

  // Lazy parse: a match is taken only when the match at the next position is not longer.
  uint32_t matchPos = 0;
  int matchLen = findMatch(0, &matchPos);
  while (pos_ < inLength_ && !unpackable_) {
    int lastLen = matchLen;
    uint32_t lastPos = matchPos;
    uint32_t at = pos_++;
    matchLen = pos_ < inLength_ ? findMatch(pos_, &matchPos) : 0;
    if (matchLen > lastLen || lastLen < kThreshold) {
      this->output(in_[at], 0);
    } else {
      this->output(static_cast<unsigned>(lastLen + 256 - kThreshold), (at - lastPos - 1) & (kDicSize - 1));
      // Positions inside the match only join the dictionary; the last one is searched.
      while (--lastLen > 1) insert(++pos_);
      if (lastLen == 1) {
        pos_++;
        matchLen = pos_ < inLength_ ? findMatch(pos_, &matchPos) : 0;
      }
    }
  }
  if (!unpackable_) {
    sendBlock();
    putBits(7, 0);  // fills the last byte
  }
  *outLength = outCount_;
  return !unpackable_;
}

}  // namespace cx
