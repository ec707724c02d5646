// LNG2_TranslateString: UTF-8 to little-endian UCS-2 units, surrogate pairs, refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xlang/xlang.h"

namespace {

// Runs byte strings through LNG2_TranslateString and compares the units, counts and error codes
// with expected values. translate() makes the call and gathers its outputs in one Out, which the
// tests check field by field. Encoding cases are table rows; the last argument checks call the
// function directly, since translate() cannot pass a null source or a negative length.
struct Out {
  int result;
  int error;
  int length;
  std::vector<unsigned> units;
};

Out translate(const std::string& in, int targetSize = 64, int targetCode = LNG2_CP_UCS2,
              int sourceCode = LNG2_CP_UTF8) {
  // The extra last byte lies beyond the size the function is told; if it no longer holds 0x7F
  // after the call, the function wrote too far.
  std::vector<char> target(static_cast<size_t>(targetSize) + 1, '\x7F');
  Out o{};
  o.result = LNG2_TranslateString(targetCode, target.data(), targetSize, sourceCode, in.data(),
                                  static_cast<int>(in.size()), &o.length, 0, &o.error);
  // result counts 16-bit units, not bytes, so unit i sits at bytes 2i and 2i + 1, low byte first:
  // AC 20 becomes 0x20AC. The casts prevent sign extension of bytes from 0x80 up where char is
  // signed.
  for (int i = 0; i < o.result; ++i)
    o.units.push_back(static_cast<unsigned char>(target[2 * i]) |
                      (static_cast<unsigned char>(target[2 * i + 1]) << 8));
  EXPECT_EQ(target[static_cast<size_t>(targetSize)], '\x7F') << "wrote past the target";
  return o;
}

}  // namespace

TEST(Utf8Translate, ValidSequences) {
  // "a\0b" needs its explicit length 3, or the string would end after the a. Code points above
  // U+FFFF take two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give 0xD83D and
  // lower ten bits 0x200 give 0xDE00.
  struct Case {
    std::string in;
    std::vector<unsigned> units;
  } cases[] = {
      {"A", {0x41}},
      {std::string("a\0b", 3), {0x61, 0, 0x62}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"x\xF0\x90\x80\x80y", {0x78, 0xD800, 0xDC00, 0x79}},
  };
  for (const auto& c : cases) {
    Out o = translate(c.in);
    EXPECT_EQ(o.error, 0) << c.in;
    EXPECT_EQ(o.result, static_cast<int>(c.units.size())) << c.in;
    EXPECT_EQ(o.length, 2 * o.result);
    EXPECT_EQ(o.units, c.units) << c.in;
  }
}

TEST(Utf8Translate, EmptyValueIsNoError) {
  // An empty string still has a non-null data pointer, so this is a valid call of length 0, unlike
  // a null source.
  Out o = translate("");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, 0);
}

TEST(Utf8Translate, InvalidInputIsRefused) {
  struct Case {
    std::string in;
    int error;
  } cases[] = {
      {"\x80", LNG2_ERR_INVALID_SEQUENCE},              // lone continuation byte
      {"\xC0\x80", LNG2_ERR_INVALID_SEQUENCE},          // overlong NUL
      {"\xE0\x80\xAF", LNG2_ERR_INVALID_SEQUENCE},      // overlong '/'
      {"\xED\xA0\x80", LNG2_ERR_INVALID_SEQUENCE},      // an encoded surrogate
      {"\xF4\x90\x80\x80", LNG2_ERR_INVALID_SEQUENCE},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", LNG2_ERR_INVALID_SEQUENCE},
      {"\xC3\x28", LNG2_ERR_INVALID_SEQUENCE},
      {"ab\xE2\x82", LNG2_ERR_TRUNCATED_SEQUENCE},
  };
  for (const auto& c : cases) {
    Out o = translate(c.in);
    // A refusal yields no units even when valid characters come first: "ab" before the cut-off
    // sequence still gives 0, not 2.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, c.error) << testing::PrintToString(c.in);
    EXPECT_EQ(o.length, 0);
  }
}

// Every boundary of the encoding, on both sides: the first and last code point of each
// sequence length, the overlong forms just below them, the surrogates and the top of the
// code space, and continuation bytes just outside their range.
TEST(Utf8Translate, BoundaryTable) {
  constexpr int kInvalid = LNG2_ERR_INVALID_SEQUENCE;
  // An overlong row carries the bits of a smaller code point: C1 BF is 1 << 6 | 0x3F = 0x7F, which
  // must be written as one byte.
  struct Case {
    const char* what;
    std::string in;
    std::vector<unsigned> units;  // empty: refused
    int error;
  } cases[] = {
      {"U+007F, last of one byte", "\x7F", {0x7F}, 0},
      {"U+0080, first of two bytes", "\xC2\x80", {0x80}, 0},
      {"U+007F as two bytes (overlong)", "\xC1\xBF", {}, kInvalid},
      {"U+07FF, last of two bytes", "\xDF\xBF", {0x7FF}, 0},
      {"U+0800, first of three bytes", "\xE0\xA0\x80", {0x800}, 0},
      {"U+07FF as three bytes (overlong)", "\xE0\x9F\xBF", {}, kInvalid},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", {0xD7FF}, 0},
      {"U+D800, first surrogate", "\xED\xA0\x80", {}, kInvalid},
      {"U+DBFF, last high surrogate", "\xED\xAF\xBF", {}, kInvalid},
      {"U+DC00, first low surrogate", "\xED\xB0\x80", {}, kInvalid},
      {"U+DFFF, last surrogate", "\xED\xBF\xBF", {}, kInvalid},
      {"U+E000, above the surrogates", "\xEE\x80\x80", {0xE000}, 0},
      {"U+FFFF, last of three bytes", "\xEF\xBF\xBF", {0xFFFF}, 0},
      {"U+10000, first of four bytes", "\xF0\x90\x80\x80", {0xD800, 0xDC00}, 0},
      {"U+FFFF as four bytes (overlong)", "\xF0\x8F\xBF\xBF", {}, kInvalid},
      {"U+10FFFF, last code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, 0},
      {"U+110000, above the code space", "\xF4\x90\x80\x80", {}, kInvalid},
      {"lead byte F5", "\xF5\x80\x80\x80", {}, kInvalid},
      {"lead byte FF", "\xFF", {}, kInvalid},
      {"continuation below 80", "\xC2\x7F", {}, kInvalid},
      {"continuation above BF", "\xC2\xC0", {}, kInvalid},
      {"continuation BF, last one", "\xC2\xBF", {0xBF}, 0},
      {"third byte outside", "\xE1\x80\xC0", {}, kInvalid},
      {"fourth byte outside", "\xF1\x80\x80\x7F", {}, kInvalid},
  };
  for (const auto& c : cases) {
    Out o = translate(c.in);
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_EQ(o.units, c.units) << c.what;
    EXPECT_EQ(o.result, static_cast<int>(c.units.size())) << c.what;
  }
}

TEST(Utf8Translate, TargetBoundsAndArguments) {
  // Three units fill the 6 bytes exactly, so no room for a terminator is needed; four units would
  // take 8.
  Out o = translate("abc", 6);
  EXPECT_EQ(o.result, 3);
  o = translate("abcd", 6);
  EXPECT_EQ(o.error, LNG2_ERR_TARGET_TOO_SMALL);
  o = translate("a\xF0\x9F\x98\x80", 5);  // the pair would not fit whole
  EXPECT_EQ(o.error, LNG2_ERR_TARGET_TOO_SMALL);
  // The target code comes before the source code, so this asks for the reverse direction, UCS-2 to
  // UTF-8.
  o = translate("abc", 64, LNG2_CP_UTF8, LNG2_CP_UCS2);
  EXPECT_EQ(o.error, LNG2_ERR_UNSUPPORTED);
  int error = 0;
  char target[4];
  EXPECT_EQ(LNG2_TranslateString(LNG2_CP_UCS2, target, 4, LNG2_CP_UTF8, nullptr, 3, nullptr, 0, &error), 0);
  EXPECT_EQ(error, LNG2_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(LNG2_TranslateString(LNG2_CP_UCS2, target, 4, LNG2_CP_UTF8, "a", -1, nullptr, 0, &error), 0);
  EXPECT_EQ(error, LNG2_ERR_INVALID_ARGUMENT);
}
