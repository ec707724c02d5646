// String translation between code pages. Only the translation the export engine needs is
// provided: UTF-8 (code 1208) to UCS-2 (code 57359), written as little-endian 16-bit units
// (the SQLWCHAR layout of the ODBC driver manager). Characters above U+FFFF become
// surrogate pairs, so no character is lost.
#pragma once

#include <cstdint>

enum : int {
  LNG2_CP_UTF8 = 1208,
  LNG2_CP_UCS2 = 57359,
};

// Error words stored through `error` (0 when the translation succeeded).
enum : int {
  LNG2_OK = 0,
  LNG2_ERR_INVALID_ARGUMENT = 1,    // null pointer, negative length
  LNG2_ERR_UNSUPPORTED = 2,         // a pair of code pages other than UTF-8 to UCS-2
  LNG2_ERR_INVALID_SEQUENCE = 3,    // malformed, overlong or surrogate UTF-8, or > U+10FFFF
  LNG2_ERR_TRUNCATED_SEQUENCE = 4,  // the source ends inside a multi-byte character
  LNG2_ERR_TARGET_TOO_SMALL = 5,    // the translation does not fit the target
};

// Translates `sourceLength` bytes of `source` (code page `sourceCode`) into `target`
// (`targetSize` bytes, code page `targetCode`). Returns the number of 16-bit units written
// and stores their byte count in *targetLength (may be null). On any error the result is
// 0 and *error holds the error word (the target may hold the characters before the fault;
// for LNG2_ERR_TARGET_TOO_SMALL, *targetLength counts the bytes of the whole characters
// that fit).
// `flags` is reserved and must be 0. An empty source translates to 0 units without error.
int LNG2_TranslateString(int targetCode, char* target, int targetSize, int sourceCode, const char* source,
                         int sourceLength, int* targetLength, int flags, int* error);
