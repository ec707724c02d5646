// Cutting text to a byte limit without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the longest prefix of `text` that holds at most `limit` bytes and does not
// end inside a multi-byte UTF-8 sequence (bytes that are not UTF-8 count as characters).
inline size_t utf8PrefixLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // The byte at the limit starts the first character left out, unless it continues one:
  // then back over continuation bytes to that character's lead byte.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80 && limit - n < 3) --n;
  return n;
}

// `text` cut to at most `limit` bytes on a character boundary.
inline std::string utf8Prefix(std::string_view text, size_t limit) {
  return std::string(text.substr(0, utf8PrefixLength(text, limit)));
}

// The length of `text` without an incomplete multi-byte UTF-8 character at its end: a lead
// byte followed by fewer continuation bytes than it announces. Other bytes that are not
// UTF-8 are left as they are.
inline size_t utf8CompleteLength(std::string_view text) {
  size_t i = text.size();
  size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const size_t need = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
  return need > continuation ? i - 1 : text.size();
}
