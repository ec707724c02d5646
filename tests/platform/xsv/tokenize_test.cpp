// SVC1_Tokenize: strtok-like splitting of a length-bounded text.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"

namespace {

// Runs SVC1_Tokenize over a table of texts, then checks cursor movement and refused arguments. The
// split helper copies a text into its own block and calls the tokenizer until the result is not 0,
// checking the bounds of each token and the cleared outputs at the end. Each table row is split
// twice, the second time with a NUL written after each token, which shows that the tokenizer does
// not depend on delimiters it has already passed.
struct TokenCase {
  const char* name;
  std::string text;  // may hold NULs
  int length;        // -1: the whole text
  const char* delimiters;
  std::vector<std::string> tokens;
};

// Splits a copy of the text held in an area of exactly `length` bytes (no terminator
// after it, so a read past the bound shows under AddressSanitizer). With `terminate`,
// each token is terminated in place as callers do.
std::vector<std::string> split(const TokenCase& c, bool terminate) {
  int length = c.length < 0 ? static_cast<int>(c.text.size()) : c.length;
  // A zero length still gets one byte, and the copy below then moves nothing.
  std::unique_ptr<char[]> area(new char[length > 0 ? length : 1]);
  std::memcpy(area.get(), c.text.data(), static_cast<size_t>(length));
  char* cursor = area.get();
  int remaining = length;
  char* token = nullptr;
  int tokenLength = -1;
  std::vector<std::string> tokens;
  while (SVC1_Tokenize(&cursor, &remaining, &token, &tokenLength, c.delimiters) == 0) {
    EXPECT_GT(tokenLength, 0);
    EXPECT_GE(token, area.get());
    EXPECT_LE(token + tokenLength, area.get() + length);
    tokens.emplace_back(token, static_cast<size_t>(tokenLength));
    // A token that reaches the end of the text has no byte after it inside the block, so it gets
    // no NUL. With "abc def" cut to 5, "abc" is terminated at index 3, while "d" ends at 5 and is
    // left alone.
    if (terminate && token + tokenLength < area.get() + length) token[tokenLength] = '\0';
    // No row has more than four tokens; this stops a tokenizer that fails to advance, and the
    // checks below then report it.
    if (tokens.size() > 100) break;
  }
  // This also holds when a NUL ends the text early: the count drops to 0 although bytes remain
  // behind the NUL.
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(tokenLength, 0);
  EXPECT_LE(cursor, area.get() + length);
  return tokens;
}

}  // namespace

TEST(Tokenize, Table) {
  using V = std::vector<std::string>;
  const TokenCase cases[] = {
      {"plain", "a b c", -1, " ", V{"a", "b", "c"}},
      {"leading", "   lead x", -1, " ", V{"lead", "x"}},
      {"trailing", "trail y   ", -1, " ", V{"trail", "y"}},
      {"doubled", "a,,b,,,c", -1, ",", V{"a", "b", "c"}},
      {"only delimiters", ",,, ,", -1, ", ", V{}},
      {"empty text", "", -1, " ", V{}},
      {"several delimiters", "a, b;c ;; d", -1, ", ;", V{"a", "b", "c", "d"}},
      {"length cuts a token", "abc def", 5, " ", V{"abc", "d"}},
      {"length ends at a delimiter", "abc def", 4, " ", V{"abc"}},
      {"zero length", "abc", 0, " ", V{}},
      {"NUL ends the text", std::string("ab cd\0ef gh", 11), -1, " ", V{"ab", "cd"}},
      {"single token", "word", -1, " ", V{"word"}},
      {"no delimiter given", "a\tb \r\nc", -1, nullptr, V{"a", "b", "c"}},
      {"empty delimiter set", "a b", -1, "", V{"a b"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(split(c, false), c.tokens) << c.name;
    EXPECT_EQ(split(c, true), c.tokens) << c.name << " (terminated in place)";
  }
}

TEST(Tokenize, CursorAdvancesPastTheEndingDelimiter) {
  char text[] = "key=value;next";
  char* cursor = text;
  int remaining = static_cast<int>(std::strlen(text));
  char* token = nullptr;
  int length = 0;
  ASSERT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, &length, ";"), 0);
  EXPECT_EQ(token, text);
  // "key=value" has 9 characters and the ';' at index 9 is consumed too, so the cursor stands at
  // 10 and 14 - 10 = 4 characters remain.
  EXPECT_EQ(length, 9);
  EXPECT_EQ(cursor, text + 10);
  EXPECT_EQ(remaining, 4);
  // A different delimiter set for the next token, as parsers do.
  ASSERT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, &length, "="), 0);
  EXPECT_EQ(std::string(token, length), "next");
  EXPECT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, &length, "="), 1);
  EXPECT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, &length, "="), 1);  // stays at the end
}

TEST(Tokenize, BadArguments) {
  char text[] = "a b";
  char* cursor = text;
  // The count, token and length start with values other than the expected ones, so the checks
  // prove that the refused call reset them.
  int remaining = -5;
  char* token = text;
  int length = 7;
  EXPECT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, &length, " "), 1);  // negative length
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(length, 0);
  // Restored because the first call set it to 0; otherwise the next refusal could come from an
  // empty text instead of the null pointer.
  remaining = 3;
  EXPECT_EQ(SVC1_Tokenize(nullptr, &remaining, &token, &length, " "), 1);
  EXPECT_EQ(SVC1_Tokenize(&cursor, nullptr, &token, &length, " "), 1);
  EXPECT_EQ(SVC1_Tokenize(&cursor, &remaining, nullptr, &length, " "), 1);
  EXPECT_EQ(SVC1_Tokenize(&cursor, &remaining, &token, nullptr, " "), 1);
  char* none = nullptr;
  // Here the cursor's address is valid but the text it points to is null.
  EXPECT_EQ(SVC1_Tokenize(&none, &remaining, &token, &length, " "), 1);  // no text
}
