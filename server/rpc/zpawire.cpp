// Body writer and bounds-checked reader with conversion on receipt.
#include "server/rpc/zpawire.h"

#include <algorithm>
#include <cstring>

namespace zparpc {

// Builds and reads packet bodies whose representation may differ from the local one. WireWriter
// appends to one vector that it grows itself, while WireReader moves a position over a buffer it
// does not own. Both settle swapping and translation at construction. Nothing in a body names its
// fields, so reads must follow the order of the writes.
void raiseFault(uint32_t status) {
  throw FRM1_Raised{status};
}

bool swapsIntegers(uint32_t drep) {
  return XQRR1_DREP_INT(drep) != XQRR1_DREP_INT(XQRR1_LocalDrep());
}

bool translatesCharacters(uint32_t drep) {
  // Non-zero values count as one class: only zero against non-zero asks for translation.
  return (XQRR1_DREP_CHAR(drep) != 0) != (XQRR1_DREP_CHAR(XQRR1_LocalDrep()) != 0);
}

namespace {
// Table that turns the other side's characters into ours (reading) or ours into theirs
// (writing): both directions depend only on whether we are the ASCII side.
const unsigned char* readTable() {
  const XQRR1_StaticBlock* b = XQRR1_StaticData();
  return XQRR1_DREP_CHAR(b->localDrep) == 0 ? b->ebcdicToAscii : b->asciiToEbcdic;
}
const unsigned char* writeTable() {
  const XQRR1_StaticBlock* b = XQRR1_StaticData();
  return XQRR1_DREP_CHAR(b->localDrep) == 0 ? b->asciiToEbcdic : b->ebcdicToAscii;
}
}  // namespace

WireWriter::WireWriter(uint32_t drep)
    : drep_(drep), swap_(swapsIntegers(drep)), translate_(translatesCharacters(drep)) {
  body_.reserve(256);
}

WireWriter::~WireWriter() {
  qvWipe(body_.data(), body_.capacity());
}

// Growing by hand keeps the old buffer reachable for wiping, which a reallocation inside the
// vector would not. Every append therefore has to reserve here first. A full 256-byte body that
// needs 4 more bytes asks for 512; one that needs 1000 more asks for 1256.
void WireWriter::roomFor(size_t n) {
  if (body_.capacity() - body_.size() >= n) return;
  std::vector<unsigned char> bigger;
  bigger.reserve(std::max(body_.capacity() * 2, body_.size() + n));
  bigger.assign(body_.begin(), body_.end());
  qvWipe(body_.data(), body_.capacity());
  body_.swap(bigger);
}

void WireWriter::align(size_t n) {
  // Padding takes at most n - 1 bytes, so the pushes below cannot reallocate.
  roomFor(n);
  while (body_.size() % n) body_.push_back(0);
}

void WireWriter::u16(uint16_t v) {
  align(2);
  unsigned char b[2];
  std::memcpy(b, &v, 2);
  if (swap_) std::swap(b[0], b[1]);
  roomFor(2);
  body_.insert(body_.end(), b, b + 2);
}

void WireWriter::u32(uint32_t v) {
  align(4);
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  if (swap_) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
  }
  roomFor(4);
  body_.insert(body_.end(), b, b + 4);
}

void WireWriter::chars(const char* text, size_t n) {
  const unsigned char* table = translate_ ? writeTable() : nullptr;
  roomFor(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    body_.push_back(table ? table[c] : c);
  }
}

void WireWriter::bytes(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  roomFor(n);
  body_.insert(body_.end(), p, p + n);
}

WireReader::WireReader(const unsigned char* body, size_t length, uint32_t senderDrep)
    : body_(body),
      length_(body ? length : 0),
      drep_(senderDrep),
      swap_(swapsIntegers(senderDrep)),
      translate_(translatesCharacters(senderDrep)) {}

const unsigned char* WireReader::need(size_t n) {
  // Comparing with what is left avoids a sum that could wrap. The position never passes length_,
  // so the subtraction cannot go below zero.
  if (n > length_ - pos_) raiseFault(kFaultBounds);
  const unsigned char* p = body_ + pos_;
  pos_ += n;
  return p;
}

void WireReader::align(size_t n) {
  // At offset 5, align(4) skips 3 bytes; at offset 8 the outer remainder turns 4 into 0. The gap
  // goes through need, so a body that ends inside its padding faults.
  size_t gap = (n - pos_ % n) % n;
  need(gap);
}

uint16_t WireReader::u16() {
  align(2);
  unsigned char b[2];
  std::memcpy(b, need(2), 2);
  if (swap_) std::swap(b[0], b[1]);
  uint16_t v;
  std::memcpy(&v, b, 2);
  return v;
}

uint32_t WireReader::u32() {
  align(4);
  unsigned char b[4];
  std::memcpy(b, need(4), 4);
  if (swap_) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
  }
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

std::string WireReader::chars(size_t n) {
  const unsigned char* p = need(n);
  std::string s(reinterpret_cast<const char*>(p), n);
  if (translate_) {
    const unsigned char* t = readTable();
    for (auto& c : s) c = static_cast<char>(t[static_cast<unsigned char>(c)]);
  }
  return s;
}

void WireReader::charsInto(char* field, size_t n) {
  // The whole field is checked before its first byte is written, so a fault leaves the field as it
  // was.
  const unsigned char* p = need(n);
  const unsigned char* t = translate_ ? readTable() : nullptr;
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char>(t ? t[p[i]] : p[i]);
}

const unsigned char* WireReader::bytes(size_t n) {
  return need(n);
}

}  // namespace zparpc
