// The one way a name enters SQL text, catalogue pattern escaping, and the test that a
// statement text is one statement.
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

// A statement text from the operator's files runs read-only; a second statement after a
// separator could end the read-only transaction and write. Separators inside quoted text
// and comments, and one at the end, are no second statement; where the products may read
// the quoting differently, any ';' before the end counts.
TEST(StatementSeparator, ASecondStatementIsFoundWhereverTheProductsWouldRunIt) {
  struct Case {
    const char* sql;
    bool separated;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 1;", false},
      {"SELECT 1 ;  \n ;", false},
      {"SELECT 1; -- the end", false},
      {"SELECT 1; /* the end */", false},
      {"SELECT ';' AS s FROM WAREHOUSELOG", false},
      {"SELECT 'it''s; here' AS s", false},
      {"SELECT \"a;b\" FROM t", false},
      {"SELECT 1 -- ; DROP TABLE x\n", false},
      {"SELECT 1 /* ; DROP TABLE x */ FROM t", false},
      {"SELECT 1; COMMIT; CREATE TABLE x(a int)", true},
      {"SELECT 1;COMMIT", true},
      {"SELECT 1; 'x'", true},
      {"SELECT 1 -- note\n; DELETE FROM t", true},
      {"SELECT 1 /* note */; DELETE FROM t", true},
      {"SELECT 1; -- note\nDELETE FROM t", true},
      // A backslash may escape the quote (PostgreSQL's E'' texts, other settings).
      {"SELECT E'\\'; DELETE FROM t; --'", true},
      {"SELECT 'a\\''; DELETE FROM t; --'", true},
      {"SELECT 'a\\b' AS s;", false},
      // A dollar-quoted text, a bracketed or backquoted name hides a quote from the reader.
      {"SELECT $$'$$; DELETE FROM t; --'", true},
      {"SELECT 1 AS [a'], 2; DELETE FROM t; --']", true},
      {"SELECT 1 AS `a'`; DELETE FROM t; --'", true},
      {"SELECT $$x$$ AS s", false},
      // Comments nest on PostgreSQL, not on SQLite.
      {"SELECT 1 /* /* */ ; DELETE FROM t /* */", true},
      // Left open.
      {"SELECT 'a; DELETE FROM t", true},
      {"SELECT 1 /* ; DELETE FROM t", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsStatementSeparator(c.sql), c.separated) << c.sql;
}

}  // namespace
