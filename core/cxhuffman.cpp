// Huffman tables of the compression coder: code lengths and canonical codes for the
// encoder, lookup tables for the decoder, and the CRC-32 table.
#include <array>

#include "core/cxcodec.h"

namespace cx {

namespace {

// Working state of one makeTree call.
struct TreeBuilder {
  int n = 0;
  uint16_t* freq = nullptr;
  uint8_t* len = nullptr;
  uint16_t* left = nullptr;
  uint16_t* right = nullptr;
  int heapSize = 0;
  int heap[kNC + 1] = {};
  uint16_t lenCount[kMaxCodeBits + 1] = {};
  uint16_t sorted[kNC] = {};  // symbols in the order they left the heap
  int sortedCount = 0;

  // Priority queue of least frequency, rooted at heap[1].
  void downHeap(int i) {
    int k = heap[i];
    int j;
    while ((j = 2 * i) <= heapSize) {
      if (j < heapSize && freq[heap[j]] > freq[heap[j + 1]]) j++;
      if (freq[k] <= freq[heap[j]]) break;
      heap[i] = heap[j];
      i = j;
    }
    heap[i] = k;
  }

  // Counts the leaves at each depth, depths beyond 16 counted as 16.
  void countLengths(int root) {
    struct Item {
      int node;
      int depth;
    };
    Item stack[kTreeSize];
    int top = 0;
    stack[top++] = {root, 0};
    while (top > 0) {
      Item it = stack[--top];
      if (it.node < n) {
        lenCount[it.depth < kMaxCodeBits ? it.depth : kMaxCodeBits]++;
      } else {
        // Right pushed first so that the left subtree is counted first.
        stack[top++] = {right[it.node], it.depth + 1};
        stack[top++] = {left[it.node], it.depth + 1};
      }
    }
  }

  // Code lengths from the tree, limited to 16 bits: overlong leaves were counted at 16;
  // while the lengths over-fill the code space, one 16-bit leaf moves up beside a shorter
  // leaf that moves down. The longest lengths go to the least frequent symbols.
  void makeLengths(int root) {
    for (auto& c : lenCount) c = 0;
    countLengths(root);
    uint32_t cum = 0;
    for (int i = kMaxCodeBits; i > 0; i--) cum += static_cast<uint32_t>(lenCount[i]) << (kMaxCodeBits - i);
    while (cum != (1u << kMaxCodeBits)) {
      lenCount[kMaxCodeBits]--;
      for (int i = kMaxCodeBits - 1; i > 0; i--) {
        if (lenCount[i] != 0) {
          lenCount[i]--;
          lenCount[i + 1] += 2;
          break;
        }
      }
      cum--;
    }
    int s = 0;
    for (int i = kMaxCodeBits; i > 0; i--) {
      for (int k = lenCount[i]; k > 0; k--) len[sorted[s++]] = static_cast<uint8_t>(i);
    }
  }
};

void makeCodes(int n, const uint8_t* len, uint16_t* code) {
  uint16_t count[kMaxCodeBits + 1] = {};
  for (int i = 0; i < n; i++) count[len[i]]++;
  uint16_t start[kMaxCodeBits + 2] = {};
  start[1] = 0;
  for (int i = 1; i <= kMaxCodeBits; i++) start[i + 1] = static_cast<uint16_t>((start[i] + count[i]) << 1);
  for (int i = 0; i < n; i++) code[i] = len[i] ? start[len[i]]++ : 0;
}

}  // namespace

int makeTree(int n, uint16_t* freq, uint8_t* len, uint16_t* code, uint16_t* left, uint16_t* right) {
  TreeBuilder b;
  b.n = n;
  b.freq = freq;
  b.len = len;
  b.left = left;
  b.right = right;
  int avail = n;
  b.heap[1] = 0;
  for (int i = 0; i < n; i++) {
    len[i] = 0;
    if (freq[i]) b.heap[++b.heapSize] = i;
  }
  if (b.heapSize < 2) {
    code[b.heap[1]] = 0;
    return b.heap[1];
  }
  for (int i = b.heapSize / 2; i >= 1; i--) b.downHeap(i);
  int k = 0;
  do {
    int i = b.heap[1];
    if (i < n) b.sorted[b.sortedCount++] = static_cast<uint16_t>(i);
    b.heap[1] = b.heap[b.heapSize--];
    b.downHeap(1);
    int j = b.heap[1];
    if (j < n) b.sorted[b.sortedCount++] = static_cast<uint16_t>(j);
    k = avail++;
    freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
    b.heap[1] = k;
    b.downHeap(1);
    left[k] = static_cast<uint16_t>(i);
    right[k] = static_cast<uint16_t>(j);
  } while (b.heapSize > 1);
  b.makeLengths(k);
  makeCodes(n, len, code);
  return k;
}

bool makeTable(int n, const uint8_t* bitLen, int tableBits, uint16_t* table, uint16_t* left,
               uint16_t* right) {
  uint32_t count[kMaxCodeBits + 1] = {};
  for (int i = 0; i < n; i++) {
    if (bitLen[i] > kMaxCodeBits) return false;
    count[bitLen[i]]++;
  }
  uint32_t start[kMaxCodeBits + 2] = {};
  uint32_t weight[kMaxCodeBits + 1] = {};
  for (int i = 1; i <= kMaxCodeBits; i++) start[i + 1] = start[i] + (count[i] << (kMaxCodeBits - i));
  if (start[kMaxCodeBits + 1] != (1u << kMaxCodeBits)) return false;

  const int jutBits = kMaxCodeBits - tableBits;
  int i = 1;
  for (; i <= tableBits; i++) {
    start[i] >>= jutBits;
    weight[i] = 1u << (tableBits - i);
  }
  for (; i <= kMaxCodeBits; i++) weight[i] = 1u << (kMaxCodeBits - i);

  const uint32_t tableSize = 1u << tableBits;
  // Entries not filled by short codes start empty (0 is never an inner node).
  for (uint32_t e = start[tableBits + 1] >> jutBits; e < tableSize; e++) table[e] = 0;

  int avail = n;
  const uint32_t mask = 1u << (kMaxCodeBits - 1 - tableBits);
  for (int ch = 0; ch < n; ch++) {
    int len = bitLen[ch];
    if (len == 0) continue;
    uint32_t nextCode = start[len] + weight[len];
    if (len <= tableBits) {
      for (uint32_t e = start[len]; e < nextCode; e++) table[e] = static_cast<uint16_t>(ch);
    } else {
      uint32_t k = start[len];
      uint16_t* p = &table[k >> jutBits];
      for (int bits = len - tableBits; bits != 0; bits--) {
        if (*p == 0) {
          if (avail >= kTreeSize) return false;
          right[avail] = left[avail] = 0;
          *p = static_cast<uint16_t>(avail++);
        }
        p = (k & mask) ? &right[*p] : &left[*p];
        k <<= 1;
      }
      *p = static_cast<uint16_t>(ch);
    }
    start[len] = nextCode;
  }
  return true;
}

namespace {
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
// Built at compile time: no first-use race between instances.
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();
}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, uint32_t length) {
  crc = ~crc;
  for (uint32_t i = 0; i < length; i++) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace cx
