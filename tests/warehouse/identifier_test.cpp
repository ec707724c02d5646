// The one way a name enters SQL text, and catalogue pattern escaping.
#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "warehouse/sqlidentifier.h"

namespace {

TEST(AppendIdentifier, QuotesValidNames) {
  std::string out = "CREATE TABLE ";
  EXPECT_EQ(appendIdentifier(out, "NT_Disk", 64, "\""), 0);
  EXPECT_EQ(out, "CREATE TABLE \"NT_Disk\"");
  std::string bare;
  EXPECT_EQ(appendIdentifier(bare, "Disk_1$#", 64, " "), 0);
  EXPECT_EQ(bare, "Disk_1$#");
  std::string spaced;
  EXPECT_EQ(appendIdentifier(spaced, "Read Rate", 64, "\""), 0);  // inner blanks are fine quoted
  EXPECT_EQ(spaced, "\"Read Rate\"");
}

TEST(AppendIdentifier, RefusesNamesThatCouldChangeTheStatement) {
  struct Case {
    std::string name;
    size_t max;
    const char* quote;
  } cases[] = {
      {"", 64, "\""},
      {std::string(65, 'a'), 64, "\""},
      {"x\"int);DROP TABLE WAREHOUSELOG;--", 64, "\""},
      {"a\nb", 64, "\""},
      {std::string("a\0b", 3), 64, "\""},
      {"a\x7f", 64, "\""},
      {" lead", 64, "\""},
      {"trail ", 64, "\""},
      {"Read Rate", 64, " "},  // unquoted names must be plain
      {"1abc", 64, " "},
      {"a;b", 64, " "},
      {"x`y", 64, "`"},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(appendIdentifier(out, c.name, c.max, c.quote), QVX_NameTranslationError)
        << printableName(c.name);
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  EXPECT_EQ(appendIdentifier(out, std::string(64, 'a'), 64, "\""), 0);
  EXPECT_EQ(appendIdentifier(out, std::string(500, 'a'), 0, "\""), 0);  // no limit
}

TEST(PrintableName, ShowsControlBytesAsHex) {
  EXPECT_EQ(printableName(std::string("a\nb\x01\xff", 5)), "a\\x0Ab\\x01\\xFF");
}

TEST(SearchPattern, EscapesWildcardsAndTheEscapeItself) {
  EXPECT_EQ(escapeSearchPattern("NT_Disk", "\\"), "NT\\_Disk");
  EXPECT_EQ(escapeSearchPattern("100%", "\\"), "100\\%");
  EXPECT_EQ(escapeSearchPattern("a\\b", "\\"), "a\\\\b");
  EXPECT_EQ(escapeSearchPattern("ZEV_USER", ""), "ZEV_USER");
  EXPECT_EQ(escapeSearchPattern("plain", "\\"), "plain");
}

}  // namespace
