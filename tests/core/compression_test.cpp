// Buffer compression: known-answer streams worked out bit by bit from the format, round
// trips, size errors and corrupt input.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvcompression.h"

namespace {

// Bytes from a string of '0' and '1' (other characters ignored), zero-filled to a byte.
std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (ch == '1') out.back() = static_cast<uint8_t>(out.back() | (0x80 >> (n % 8)));
    n++;
  }
  return out;
}

std::vector<uint8_t> expand(const std::vector<uint8_t>& packed, uint32_t expandedLength, int* rc) {
  std::vector<uint8_t> buf(std::max<size_t>(packed.size(), expandedLength) + 1, 0xEE);
  std::copy(packed.begin(), packed.end(), buf.begin());
  QVCompression cx;
  *rc = cx.decompressBuffer(reinterpret_cast<char*>(buf.data()), expandedLength,
                            static_cast<uint32_t>(packed.size()));
  buf.resize(expandedLength);
  return buf;
}

// Compresses a copy; returns the buffer cut to the compressed length on 0.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int* rc) {
  std::vector<uint8_t> buf = data;
  QVCompression cx;
  uint32_t clen = 12345;
  *rc = cx.compressBuffer(reinterpret_cast<char*>(buf.data()), static_cast<uint32_t>(buf.size()), &clen);
  if (*rc == 0) buf.resize(clen);
  return buf;
}

std::vector<uint8_t> textLike(size_t n, unsigned seed) {
  static const char* words[] = {"warehouse ", "export ", "history ", "table ", "row ", "status ",
                                "agent ",     "the ",    "of ",      "and ",   "\n",   "1997 ",
                                "SAMPLE ",    "QVX_",    "Primary ", "=",      "; "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// 100 bytes "a" are a literal 'a' and a match of 99 bytes at distance 1 (position 0).
// One block of 2 symbols: literal/length codes 97 and 352 (= 256 + 99 - 3), one bit
// each (97 -> 0, 352 -> 1). Their lengths are sent as: a run of 97 zeros, length 1, a run
// of 254 zeros, length 1, with code-length codes 2 (run of 20+ zeros) and 3 (length 1),
// one bit each (2 -> 0, 3 -> 1). Only position code 0 occurs: a one-symbol table.
const char* const kHundredA =
    "0000000000000010"  // block size: 2 symbols
    "00100"             // code-length table: 4 lengths
    "000 000 001"       //   lengths of codes 0, 1, 2: 0, 0, 1
    "00"                //   zero run after the third length: 0
    "001"               //   length of code 3: 1
    "101100001"         // literal/length table: 353 lengths
    "0 001001101"       //   code 2: 20 + 77 = 97 zeros (symbols 0..96)
    "1"                 //   code 3: symbol 97 has length 1
    "0 011101010"       //   code 2: 20 + 234 = 254 zeros (98..351)
    "1"                 //   code 3: symbol 352 has length 1
    "0000 0000"         // position table: none, the only symbol is 0
    "0"                 // 'a'
    "1";                // match of 99, position code 0 (no bits, no extra bits)

// Decoder-only stream: a code-length table with lengths 2, 3, 0, 3, 1 (codes 0, 1, 3, 4;
// canonical codes 4 -> 0, 0 -> 10, 1 -> 110, 3 -> 111), a literal table whose lengths use
// a run of exactly 19 zeros (sent as code 0 then code 1 with 15) and a single zero
// (code 0): symbol 0 length 1, 20 and 22 length 2; then 4 symbols 0, 20, 22, 0.
const char* const kZeroRuns =
    "0000000000000100"  // block size 4
    "00101"             // code-length table: 5 lengths
    "010 011 000"       //   2, 3, 0
    "00"                //   no zero run
    "011 001"           //   3, 1
    "000010111"         // literal table: 23 lengths
    "111"               //   symbol 0: length 1 (code 3)
    "10 110 1111"       //   19 zeros: code 0, then code 1 with 15 (18 zeros)
    "0"                 //   symbol 20: length 2 (code 4)
    "10"                //   symbol 21: one zero (code 0)
    "0"                 //   symbol 22: length 2
    "0000 0000"         // position table: one symbol, 0
    "0 10 11 0";        // 0x00 0x14 0x16 0x00

// Single-symbol tables everywhere: 5 times 'x' at zero bits each.
const char* const kSingleSymbol =
    "0000000000000101"     // block size 5
    "00000 00000"          // code-length table: one symbol, 0
    "000000000 001111000"  // literal table: one symbol, 'x' (120)
    "0000 0000";           // position table: one symbol, 0

// Code lengths of 7 bits in the code-length table (sent as 3 ones, a one and a zero) and
// literal codes of up to 8 bits. Code-length lengths 1..7,7 for codes 3..10 (canonical:
// 3 -> 0, 4 -> 10, ..., 9 -> 1111110, 10 -> 1111111); literal lengths 1..8,8 for symbols
// 0..8 (canonical: 0 -> 0, 1 -> 10, ..., 7 -> 11111110, 8 -> 11111111).
const char* const kLongLengths =
    "0000000000000011"            // block size 3
    "01011"                       // code-length table: 11 lengths
    "000 000 000"                 //   0, 0, 0
    "00"                          //   no zero run
    "001 010 011 100 101 110"     //   1..6
    "1110 1110"                   //   7, 7
    "000001001"                   // literal table: 9 lengths
    "0 10 110 1110 11110 111110"  //   1..6 (codes 3..8)
    "1111110 1111111 1111111"     //   7, 8, 8 (codes 9, 10, 10)
    "0000 0000"                   // position table: one symbol, 0
    "11111111 0 110";             // 0x08 0x00 0x02

// A match before any output: the only literal/length symbol is 256 (3 bytes).
const char* const kMatchFirst =
    "0000000000000001"
    "00000 00000"
    "000000000 100000000"
    "0000 0000";

}  // namespace

TEST(CompressionFormat, EncoderWritesTheKnownStream) {
  int rc = -1;
  std::vector<uint8_t> packed = compress(std::vector<uint8_t>(100, 'a'), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(packed, bits(kHundredA));
  EXPECT_EQ(packed.size(), 10u);
}

TEST(CompressionFormat, DecoderReadsKnownStreams) {
  const struct {
    const char* stream;
    std::vector<uint8_t> plain;
  } cases[] = {
      {kHundredA, std::vector<uint8_t>(100, 'a')},
      {kZeroRuns, {0x00, 0x14, 0x16, 0x00}},
      {kSingleSymbol, {'x', 'x', 'x', 'x', 'x'}},
      {kLongLengths, {0x08, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    int rc = -1;
    std::vector<uint8_t> out = expand(bits(c.stream), static_cast<uint32_t>(c.plain.size()), &rc);
    EXPECT_EQ(rc, 0) << c.stream;
    EXPECT_EQ(out, c.plain) << c.stream;
  }
}

TEST(CompressionFormat, MatchBeforeTheStartIsCorrupt) {
  int rc = -1;
  expand(bits(kMatchFirst), 3, &rc);
  EXPECT_EQ(rc, 4);
}

TEST(CompressionRoundTrip, TextLikeDataAcrossManyWindowsAndBlocks) {
  for (size_t n : {size_t(4), size_t(300), size_t(4097), size_t(20000), size_t(100 * 1024)}) {
    std::vector<uint8_t> data = textLike(n, static_cast<unsigned>(n));
    int rc = -1;
    std::vector<uint8_t> packed = compress(data, &rc);
    if (n < 16) {
      EXPECT_EQ(rc, 3);
      continue;
    }
    ASSERT_EQ(rc, 0) << n;
    if (n > 4096) {
      EXPECT_LT(packed.size(), data.size() / 2) << n;
    }
    std::vector<uint8_t> out = expand(packed, static_cast<uint32_t>(n), &rc);
    ASSERT_EQ(rc, 0) << n;
    EXPECT_EQ(out, data) << n;
  }
}

TEST(CompressionRoundTrip, RepeatsAndLongMatches) {
  std::vector<std::vector<uint8_t>> inputs;
  inputs.emplace_back(5000, 'Z');
  inputs.emplace_back(70000, 0);
  std::vector<uint8_t> period;  // distances of exactly 4096 and longer
  std::mt19937 rng(5);
  std::vector<uint8_t> chunk(4096);
  for (auto& b : chunk) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 5; i++) period.insert(period.end(), chunk.begin(), chunk.end());
  inputs.push_back(period);
  std::vector<uint8_t> skewed(60000);  // many literals with a deep Huffman tree
  for (size_t i = 0; i < skewed.size(); i++) {
    unsigned r = rng();
    int k = 0;
    while ((r & 1) && k < 30) {
      r >>= 1;
      k++;
    }
    skewed[i] = static_cast<uint8_t>(k * 7 + (i % 3 == 0 ? 100 : 0));
  }
  inputs.push_back(skewed);
  for (const auto& data : inputs) {
    int rc = -1;
    std::vector<uint8_t> packed = compress(data, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<uint8_t> out = expand(packed, static_cast<uint32_t>(data.size()), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, data);
  }
}

TEST(CompressionRoundTrip, IncompressibleInputIsLeftUnchanged) {
  std::mt19937 rng(77);
  for (size_t n : {size_t(1), size_t(2), size_t(100), size_t(65536)}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> buf = data;
    QVCompression cx;
    uint32_t clen = 0;
    EXPECT_EQ(cx.compressBuffer(reinterpret_cast<char*>(buf.data()), static_cast<uint32_t>(n), &clen), 3);
    EXPECT_EQ(buf, data);
  }
  QVCompression cx;
  uint32_t clen = 9;
  char empty = 'q';
  EXPECT_EQ(cx.compressBuffer(&empty, 0, &clen), 0);
  EXPECT_EQ(clen, 0u);
}

TEST(CompressionExpand, WrongExpandedLengthIsRejected) {
  std::vector<uint8_t> data = textLike(10000, 3);
  int rc = -1;
  std::vector<uint8_t> packed = compress(data, &rc);
  ASSERT_EQ(rc, 0);
  for (uint32_t len : {9999u, 10001u, 5000u, 20000u, 0u}) {
    std::vector<uint8_t> buf(std::max<size_t>(packed.size(), len) + 1, 0);
    std::copy(packed.begin(), packed.end(), buf.begin());
    std::vector<uint8_t> before = buf;
    QVCompression cx;
    EXPECT_EQ(
        cx.decompressBuffer(reinterpret_cast<char*>(buf.data()), len, static_cast<uint32_t>(packed.size())),
        4)
        << len;
    EXPECT_EQ(buf, before) << "a failed expansion leaves the buffer unchanged";
  }
}

TEST(CompressionExpand, TruncatedAndCorruptInputNeverCrashes) {
  std::vector<uint8_t> data = textLike(30000, 11);
  int rc = -1;
  std::vector<uint8_t> packed = compress(data, &rc);
  ASSERT_EQ(rc, 0);
  // Every truncation is detected.
  for (size_t cut = 0; cut < packed.size(); cut += std::max<size_t>(1, packed.size() / 97)) {
    std::vector<uint8_t> part(packed.begin(), packed.begin() + static_cast<long>(cut));
    expand(part, static_cast<uint32_t>(data.size()), &rc);
    EXPECT_EQ(rc, 4) << cut;
  }
  // Bit flips and random garbage: 0 or 4, never a fault (run under AddressSanitizer).
  std::mt19937 rng(2024);
  int rejected = 0;
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> bad = packed;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; f++) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    expand(bad, static_cast<uint32_t>(data.size()), &rc);
    ASSERT_TRUE(rc == 0 || rc == 4);
    if (rc == 4) rejected++;
  }
  EXPECT_GT(rejected, 300);
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> junk(rng() % 200);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    expand(junk, rng() % 5000, &rc);
    ASSERT_TRUE(rc == 0 || rc == 4);
  }
}

TEST(CompressionState, WorkArraysAreFreedAndCrcIsStandard) {
  QVCompression cx;
  EXPECT_EQ(cx.cxBuf2BufClose(), 2);
  ASSERT_EQ(cx.cxBuf2BufInit(), 0);
  EXPECT_EQ(cx.blockBufferSize(), 16384u);
  EXPECT_EQ(cx.cxBuf2BufClose(), 0);
  std::string check = "123456789";
  check += std::string(200, ' ');  // compressible, so the coder runs to the end
  std::vector<uint8_t> buf(check.begin(), check.end());
  uint32_t clen = 0;
  ASSERT_EQ(cx.compressBuffer(reinterpret_cast<char*>(buf.data()), static_cast<uint32_t>(buf.size()), &clen),
            0);
  EXPECT_EQ(cx.cxBuf2BufClose(), 2) << "the operation frees its work arrays";
  QVCompression plain;
  std::vector<uint8_t> nine = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint32_t dummy = 0;
  plain.compressBuffer(reinterpret_cast<char*>(nine.data()), 9, &dummy);
  EXPECT_EQ(plain.lastCrc(), 0xCBF43926u);  // the standard CRC-32 check value
}
