// Small text helpers: case-insensitive comparison and the stand-in for null texts.
#include <string_view>

#include <gtest/gtest.h>

#include "core/qvtext.h"

using namespace std::literals;

TEST(EqualsNoCase, Table) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"ODBC", "odbc", true},
      {"Pop3", "POP3", true},
      {"", "", true},
      {"odbc", "odbcx", false},  // a prefix is not equal
      {"odbcx", "odbc", false},
      {"a\0b"sv, "A\0B"sv, true},  // lengths count, not terminators
      {"a\0b"sv, "a"sv, false},
      {"@[`{", "@[`{", true},  // the neighbours of the letters are not folded
      {"@", "`", false},
      {"[", "{", false},
      {"\xC9t\xE9", "\xE9T\xC9", false},  // only ASCII letters are folded
      {"\xE9t\xE9", "\xE9T\xE9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << "symmetric";
  }
  static_assert(equalsNoCase("Int", "INT"), "usable in constant expressions");
}

TEST(TextOrNull, NullBecomesTheWordNull) {
  EXPECT_STREQ(textOrNull(nullptr), "NULL");
  const char* text = "T1";
  EXPECT_EQ(textOrNull(text), text);
  EXPECT_STREQ(textOrNull(""), "");
}
