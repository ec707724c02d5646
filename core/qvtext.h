// Small text helpers shared by every layer: ASCII case-insensitive comparison and the
// stand-in text for a null string in traces and messages.
#pragma once

#include <string_view>

// ASCII upper case of one character; other characters are returned unchanged.
constexpr char asciiUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when both texts have the same length and equal characters, ignoring ASCII case.
// Characters outside ASCII compare as they are, whatever the locale.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

// The text, or "NULL" for a null pointer: for %s arguments of traces and messages.
constexpr const char* textOrNull(const char* text) noexcept {
  return text ? text : "NULL";
}
