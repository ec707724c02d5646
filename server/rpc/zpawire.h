// Packet bodies of the two export interfaces: one writer and one bounds-checked reader.
//
// Alignment is measured from the start of the body: a u16 starts at an even offset, a u32
// at a multiple of 4; gap bytes are written as 0 and skipped on receipt. The writer writes
// in the representation it was built with (the local one in production; a foreign one in
// tests, to produce genuine big-endian or EBCDIC bodies). The reader converts from the
// sender's representation while it reads: u16/u32 byte-reversed when the integer
// representations differ, characters translated when the character representations
// differ. Every read is checked against the body length; any failure raises the marshalling
// fault 0x1C000007 (as FRM1_Raised), so no manager ever sees a partial body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/qvsecret.h"
#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"

namespace zparpc {

constexpr uint32_t kFaultBounds = 0x1C000007;   // XQR_S_BOUNDS
constexpr uint32_t kFaultOpRange = 0x1C010002;  // XQR_S_OP_RANGE

// Raises a fault the callers' cleanup points catch (FRM1_Raised).
[[noreturn]] void raiseFault(uint32_t status);

// True when a body labelled `drep` needs integer swapping / character translation here.
bool swapsIntegers(uint32_t drep);
bool translatesCharacters(uint32_t drep);

class WireWriter {
 public:
  explicit WireWriter(uint32_t drep = XQRR1_LocalDrep());
  ~WireWriter();
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void align(size_t n);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  // Characters in the local representation, translated into the writer's.
  void chars(const char* text, size_t n);
  // Bytes written as they are.
  void bytes(const void* data, size_t n);

  size_t size() const { return body_.size(); }
  uint32_t drep() const { return drep_; }
  const std::vector<unsigned char>& body() const { return body_; }
  std::vector<unsigned char>& body() { return body_; }

 private:
  uint32_t drep_;
  bool swap_;
  bool translate_;
  // Makes room for n more bytes. A body may carry a password (a create request's route),
  // so the buffer it outgrows is wiped before it is released, as is the last one.
  void roomFor(size_t n);

  std::vector<unsigned char> body_;
};

class WireReader {
 public:
  WireReader(const unsigned char* body, size_t length, uint32_t senderDrep);

  void align(size_t n);
  uint16_t u16();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // n characters converted into the local representation.
  std::string chars(size_t n);
  // n characters into a fixed field (n <= capacity checked by the caller).
  void charsInto(char* field, size_t n);
  // n raw bytes, unconverted; the pointer stays valid as long as the body.
  const unsigned char* bytes(size_t n);

  size_t offset() const { return pos_; }
  size_t remaining() const { return length_ - pos_; }
  uint32_t senderDrep() const { return drep_; }

 private:
  const unsigned char* need(size_t n);
  const unsigned char* body_;
  size_t length_;
  size_t pos_ = 0;
  uint32_t drep_;
  bool swap_;
  bool translate_;
};

}  // namespace zparpc
