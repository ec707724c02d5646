// Test helpers: byte images built by offset (little-endian fields), hex text in and out.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Writes the low `size` bytes of `value` at `at`, least significant first. The image must
// already hold them.
template <typename Image>
void putLE(Image& image, size_t at, uint32_t value, int size) {
  for (int i = 0; i < size; ++i)
    image[at + i] = static_cast<typename Image::value_type>((value >> (8 * i)) & 0xFF);
}
template <typename Image>
void put16(Image& image, size_t at, uint16_t value) {
  putLE(image, at, value, 2);
}
template <typename Image>
void put32(Image& image, size_t at, uint32_t value) {
  putLE(image, at, value, 4);
}

// The bytes of hex pairs; anything that is not a hex digit separates them.
inline Bytes fromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) continue;
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return out;
}

// Lower-case hex pairs, 16 a line, so that a failed comparison shows the offset of the
// difference.
template <typename Image>
std::string hexDump(const Image& image) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < image.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i % 16 ? " " : (i ? "\n" : ""),
                  static_cast<unsigned>(static_cast<unsigned char>(image[i])));
    s += buf;
  }
  return s;
}
