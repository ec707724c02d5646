// Test helpers: images of the export-status file "zpaexp.cfg", built by byte offset and
// not by the production encoder, so that a test checks the file format itself.
//   header: 156 bytes; version 101 at offset 4, the record count at offset 8
//   record: 112 bytes; its length at 0, the type at 12, the key at 16, the data length
//           at 84 and the data at 88 (the reserved words at 4 and 8 are left 0)
//   data of type 1: the 16-digit time and a NUL; of type 2: the row number, then the time
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/bytes.h"

inline std::string statusFileHeader(uint32_t count) {
  std::string h(156, '\0');
  put32(h, 4, 101);
  put32(h, 8, count);
  return h;
}

inline std::string statusFileRecord(uint32_t type, const std::string& key, const std::string& data,
                                    uint32_t length = 112) {
  std::string r(112, '\0');
  put32(r, 0, length);
  put32(r, 12, type);
  r.replace(16, key.size(), key);
  put32(r, 84, static_cast<uint32_t>(data.size()));
  r.replace(88, data.size(), data);
  return r;
}

inline std::string statusType1Data(const std::string& time) {
  return time + std::string(1, '\0');
}

inline std::string statusType2Data(uint32_t num, const std::string& time) {
  std::string d(24, '\0');
  put32(d, 0, num);
  d.replace(4, time.size(), time);
  return d;
}
