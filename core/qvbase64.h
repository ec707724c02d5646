// QVBase64: the MIME base64 coding (RFC 2045) of the mail classes. Encoding breaks lines
// after 76 characters; decoding skips every byte outside the alphabet.
//
// Output buffers come from QVMalloc under the tag "output", zero-filled; the caller frees
// them with QVFree.
#pragma once

#include <cstdint>

#include "core/qvstatus.h"
#include "core/zpamem.h"

class QVBase64 : public virtual QVMemoryObject {
 public:
  virtual ~QVBase64() = default;

  // Encodes `length` bytes: four characters per three bytes, "=" padding, a "\n" before
  // the 20th group of each line and one after the last group; not terminated. Length 0
  // gives an empty output of length 0 (a null buffer). Returns QVX_Success, or QVX_NoMemory
  // with a null buffer and length 0 when the output cannot be allocated.
  int encode(const void* input, uint32_t length, char** output, uint32_t* outputLength);

  // Decodes `length` characters, skipping bytes outside the alphabet and "=", stopping at
  // the first group that ends in padding. The output ends in a NUL that the length counts.
  // Faults (premature end or padding) print a line on standard output and still return
  // QVX_Success; `faultSeen`, when given, tells whether one occurred. Returns QVX_NoMemory
  // with a null buffer and length 0 when the output cannot be allocated.
  int decode(const char* text, uint32_t length, char** output, uint32_t* outputLength,
             bool* faultSeen = nullptr);

  // Output size of encode for `length` input bytes (0 for 0).
  static uint64_t encodedSize(uint64_t length);
};
