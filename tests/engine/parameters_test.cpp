// QVExporterParameters: the command-line and warehouse grammars, their errors, and the
// look-ups after partial failures.
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/zpamem.h"
#include "engine/zpaxparm.h"
#include "tests/support/capture.h"
#include "tests/support/coredump.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// A writable argv: parseCommandLineParms splits the strings in place.
class Argv {
 public:
  // Each string is copied with its terminating NUL into memory that may be written to, which a
  // string literal may not. The pointers lead into storage_, so the object has to outlive their
  // use, and a copy of it would still point into the original.
  Argv(std::initializer_list<const char*> args) {
    for (const char* a : args) storage_.emplace_back(a, a + std::strlen(a) + 1);
    for (auto& s : storage_) pointers_.push_back(s.data());
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }
  // Reads up to the first NUL, so after a parse it shows just the keyword half of an argument that
  // was split.
  std::string at(int i) const { return pointers_[i]; }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

// Relies on getKeyword and getValue being non-null for indexes below getCount, since a std::string
// cannot be built from a null pointer.
Items itemsOf(const QVExporterParameters& p) {
  Items items;
  for (int i = 0; i < p.getCount(); ++i) items.emplace_back(p.getKeyword(i), p.getValue(i));
  return items;
}

// One command line with the status, both kinds and the items expected afterwards. After a failure
// the items are those stored before the bad argument.
struct CommandCase {
  std::vector<const char*> args;
  int status;
  int exporterKind;
  int sourceKind;
  Items items;
};

}  // namespace

// The second argument picks the exporter and source kinds in any letter case; an unknown one gives
// 24 and the arguments behind it are not read. An argument that yields no keyword or no value
// gives 23 and ends the parse, so A=1, B, C=2 keeps A alone. Leading "=" characters are skipped:
// "==to=x" gives TO and x, while "=x" leaves a keyword without a value. A later "=" belongs to the
// value, as in "Subject=a=b".
TEST(ParseCommandLine, GrammarTable) {
  const std::vector<CommandCase> cases = {
      {{"prog", "ODBC", "Datasource=WH", "Object=T1"}, 0, 2, 1, {{"DATASOURCE", "WH"}, {"OBJECT", "T1"}}},
      {{"prog", "odbc"}, 0, 2, 1, {}},
      {{"prog", "Odbc", "datasource=x"}, 0, 2, 1, {{"DATASOURCE", "x"}}},
      {{"prog", "EXCEL"}, 0, 3, 1, {}},
      {{"prog", "mail"}, 0, 1, 1, {}},
      {{"prog", "EMail"}, 0, 1, 1, {}},
      {{"prog", "server"}, 0, 5, 6, {}},
      {{"prog", "Pop3"}, 0, 2, 5, {}},
      {{"prog", "bogus", "A=1"}, 24, 0, 1, {}},
      {{"prog", "ODBCX"}, 24, 0, 1, {}},
      {{"prog", ""}, 24, 0, 1, {}},
      {{"prog"}, 0, 0, 1, {}},
      {{"prog", "MAIL", "Subject=a=b"}, 0, 1, 1, {{"SUBJECT", "a=b"}}},
      {{"prog", "MAIL", "==to=x"}, 0, 1, 1, {{"TO", "x"}}},
      {{"prog", "MAIL", "Message=hello world"}, 0, 1, 1, {{"MESSAGE", "hello world"}}},
      {{"prog", "ODBC", "A=1", "B", "C=2"}, 23, 2, 1, {{"A", "1"}}},
      {{"prog", "ODBC", "X"}, 23, 2, 1, {}},
      {{"prog", "ODBC", "A="}, 23, 2, 1, {}},
      {{"prog", "ODBC", "="}, 23, 2, 1, {}},
      {{"prog", "ODBC", "==="}, 23, 2, 1, {}},
      {{"prog", "ODBC", "=x"}, 23, 2, 1, {}},
      {{"prog", "ODBC", ""}, 23, 2, 1, {}},
  };
  for (const CommandCase& c : cases) {
    std::string label;
    for (const char* a : c.args) label += std::string("[") + a + "]";
    SCOPED_TRACE(label);
    // Fresh writable copies for each case, because the parse changes the strings it is given. The
    // table holds pointers to literals.
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const char* a : c.args) storage.emplace_back(a, a + std::strlen(a) + 1);
    for (auto& s : storage) argv.push_back(s.data());
    QVExporterParameters p;
    // Neither -1 is an expected result, so the checks below prove that both outputs are set, also
    // when the parse fails.
    int ek = -1, sk = -1;
    EXPECT_EQ(p.parseCommandLineParms(static_cast<int>(argv.size()), argv.data(), &ek, &sk), c.status);
    EXPECT_EQ(ek, c.exporterKind);
    EXPECT_EQ(sk, c.sourceKind);
    EXPECT_EQ(itemsOf(p), c.items);
    EXPECT_STREQ(p.getProgramName(), "prog");
  }
}

TEST(ParseCommandLine, SplitsArgvInPlaceAndUpperCasesKeywords) {
  Argv a{"prog", "ODBC", "Datasource=WH=2"};
  QVExporterParameters p;
  int ek, sk;
  ASSERT_EQ(p.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 0);
  EXPECT_EQ(a.at(2), "DATASOURCE");
  // The "=" at index 10 became the NUL that ends the keyword, so the value starts at index 11 and
  // still contains its own "=".
  EXPECT_STREQ(a.argv()[2] + std::strlen("DATASOURCE") + 1, "WH=2");
  // The items are copies, not pointers into argv.
  std::memset(a.argv()[2], 'z', 5);
  EXPECT_STREQ(p.locateParameter("DATASOURCE"), "WH=2");
}

TEST(ParseCommandLine, NoArgumentsLeavesKindsAndNoProgramName) {
  QVExporterParameters p;
  int ek = -1, sk = -1;
  // With a count of 0 the null argv must not be read, yet both kinds still get their defaults.
  EXPECT_EQ(p.parseCommandLineParms(0, nullptr, &ek, &sk), 0);
  EXPECT_EQ(ek, 0);
  EXPECT_EQ(sk, 1);
  EXPECT_EQ(p.getProgramName(), nullptr);
}

// The name starts after the last "/" and ends before the last "." behind it. A dot in a directory
// name does not count, and a leading dot is no extension, so .hidden stays whole. For 300 letters
// plus .exe, 255 letters remain.
TEST(ProgramName, BasenameWithoutExtensionAtMost255) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zpaxprto", "zpaxprto"},
      {"/opt/zpa/bin/zpaxprto", "zpaxprto"},
      {"./bin/ZPAXPRTP.exe", "ZPAXPRTP"},
      {"a.b.c", "a.b"},
      {"/x/.hidden", ".hidden"},
      {"/dir.d/prog", "prog"},
      {"/trailing/", ""},
      {"", ""},
      {std::string(300, 'p') + ".exe", std::string(255, 'p')},
  };
  for (const auto& [path, name] : cases) {
    // One byte more than the longest name, for the terminating NUL. The "#" filling makes a
    // missing terminator show up as extra characters in the comparison.
    char out[QVExporterParameters::kMaxProgramName + 1];
    std::memset(out, '#', sizeof out);
    QVExporterParameters::extractProgramName(path.c_str(), out);
    EXPECT_EQ(std::string(out), name) << path;
  }
  // The same rule applied through a full parse: directory and .sh are gone from the stored name.
  Argv a{"/usr/local/bin/zpaxprtj.sh", "SERVER"};
  QVExporterParameters p;
  int ek, sk;
  ASSERT_EQ(p.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 0);
  EXPECT_STREQ(p.getProgramName(), "zpaxprtj");
}

namespace {
// The options are compared after failures too, as bits set by items before the bad one stay set.
struct WarehouseCase {
  const char* text;
  int status;
  uint32_t options;
  Items items;
};
}  // namespace

// A text that does not start with TRIGGER in capitals is accepted with 0 and yields nothing.
// Otherwise P1 to P8 set the top eight bits from the highest down when their value is Y or Yes in
// any case: P1 gives 0x80000000 and P3 0x20000000, together 0xA0000000. P1, P5 and P8 give
// 0x89000000. Keywords are stored upper-cased, values as written.
TEST(ParseWarehouseParms, GrammarTable) {
  // The lengths lie on both sides of the limit: 63 characters are accepted for a keyword or a
  // value, 64 are refused with 23.
  const std::string key63(63, 'K'), key64(64, 'K'), key100(100, 'K');
  const std::string val63(63, 'v'), val64(64, 'v'), val100(100, 'v');
  // These strings are named variables because the table keeps just their c_str() pointers;
  // temporaries would be gone before the loop reads them.
  const std::string longKey63 = "TRIGGER(1)," + key63 + "(x)";
  const std::string longKey64 = "TRIGGER(1)," + key64 + "(x)";
  const std::string longKey100 = "TRIGGER(1)," + key100 + "(x)";
  const std::string longVal63 = "TRIGGER(1),P1(" + val63 + ")";
  const std::string longVal64 = "TRIGGER(1),P1(" + val64 + ")";
  const std::string longVal100 = "TRIGGER(" + val100 + "),P1(Y)";
  // A blank before a keyword gives 23, as in ", P1(Y)", and so does an empty keyword or value. A
  // missing ")" at the end of the text is accepted. "TRIGGER(60),P1" holds a single "(", so one
  // item is read and P1 is passed over without an error.
  const std::vector<WarehouseCase> cases = {
      {"TRIGGER(60),P1(Y),P3(yes)", 0, 0xA0000000u, {{"TRIGGER", "60"}, {"P1", "Y"}, {"P3", "yes"}}},
      {"TRIGGER(60), P1(Y)", 23, 0, {{"TRIGGER", "60"}}},
      {"P1(Y)", 0, 0, {}},
      {"trigger(1),P1(Y)", 0, 0, {}},
      {"", 0, 0, {}},
      // Only as many items as "(" are read: a trailing word without one is never looked at.
      {"TRIGGER(60),P1(Y),bad", 0, 0x80000000u, {{"TRIGGER", "60"}, {"P1", "Y"}}},
      {"TRIGGER(60),P1(Y),bad(),P3(Y)", 23, 0x80000000u, {{"TRIGGER", "60"}, {"P1", "Y"}}},
      {"TRIGGER(60),p1(y),P2(N),p5(Yes),P8(y)",
       0,
       0x89000000u,
       {{"TRIGGER", "60"}, {"P1", "y"}, {"P2", "N"}, {"P5", "Yes"}, {"P8", "y"}}},
      {"TRIGGER(1),P1(Y),P2(Y),P3(Y),P4(Y),P5(Y),P6(Y),P7(Y),P8(Y)",
       0,
       0xFF000000u,
       {{"TRIGGER", "1"},
        {"P1", "Y"},
        {"P2", "Y"},
        {"P3", "Y"},
        {"P4", "Y"},
        {"P5", "Y"},
        {"P6", "Y"},
        {"P7", "Y"},
        {"P8", "Y"}}},
      // Blanks after "(" are skipped; the value stops at a blank.
      {"TRIGGER(  60 ),P4(Y)", 0, 0x10000000u, {{"TRIGGER", "60"}, {"P4", "Y"}}},
      // Every "(" counts as an item: the last item, without a further ",", is read twice.
      {"TRIGGER(60),P1(Y(x))", 0, 0x80000000u, {{"TRIGGER", "60"}, {"P1", "Y(x"}, {"P1", "Y(x"}}},
      {"TRIGGER()", 23, 0, {}},
      {"TRIGGER(60),(Y)", 23, 0, {{"TRIGGER", "60"}}},
      {"TRIGGER(60),P1", 0, 0, {{"TRIGGER", "60"}}},
      {"TRIGGER(60),P1(Y", 0, 0x80000000u, {{"TRIGGER", "60"}, {"P1", "Y"}}},
      {longKey63.c_str(), 0, 0, {{"TRIGGER", "1"}, {key63, "x"}}},
      {longKey64.c_str(), 23, 0, {{"TRIGGER", "1"}}},
      {longKey100.c_str(), 23, 0, {{"TRIGGER", "1"}}},
      {longVal63.c_str(), 0, 0, {{"TRIGGER", "1"}, {"P1", val63}}},
      {longVal64.c_str(), 23, 0, {{"TRIGGER", "1"}}},
      {longVal100.c_str(), 23, 0, {}},
  };
  for (const WarehouseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object for each case, since a second parse would add to the items of the first.
    QVExporterParameters p;
    EXPECT_EQ(p.parseWarehouseParms(c.text), c.status);
    EXPECT_EQ(p.getOptions(), c.options);
    EXPECT_EQ(itemsOf(p), c.items);
  }
}

TEST(ParseWarehouseParms, NullTextAndTrace) {
  QVExporterParameters p;
  EXPECT_EQ(p.parseWarehouseParms(nullptr), 0);
  // Created after the null call and before the real one, so the text looked for comes from the
  // second parse.
  TraceCapture trace("zpaxparm:0x10");
  EXPECT_EQ(p.parseWarehouseParms("TRIGGER(5),P2(Y)"), 0);
  EXPECT_TRUE(trace.contains("Warehouse Parms\n\"TRIGGER(5),P2(Y)\""));
  // P2 alone sets the bit that isQALOption tests, and leaves the one of isReplaceOption, set by
  // P1, clear.
  EXPECT_TRUE(p.isQALOption());
  EXPECT_FALSE(p.isReplaceOption());
}

// Neither the items nor the option bits are reset between texts: P1 from the first and P3 from the
// second add up to 0xA0000000. A look-up by name returns the earliest item, so TRIGGER stays 1
// although the second text says 2.
TEST(ParseWarehouseParms, SecondTextAppendsToTheItems) {
  QVExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),P1(Y),TO(a)"), 0);
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(2),TO(b),P3(Y)"), 0);
  EXPECT_EQ(itemsOf(p),
            (Items{{"TRIGGER", "1"}, {"P1", "Y"}, {"TO", "a"}, {"TRIGGER", "2"}, {"TO", "b"}, {"P3", "Y"}}));
  EXPECT_EQ(p.getOptions(), 0xA0000000u);
  EXPECT_STREQ(p.locateParameter("TRIGGER"), "1");
  EXPECT_EQ(p.countParameter("TO"), 2);
}

// Both grammars fill the same list, in the order of the calls. The command line's TO therefore
// comes before the warehouse's.
TEST(ParseWarehouseParms, CommandLineItemsStayWhenWarehouseItemsFollow) {
  Argv a{"prog", "MAIL", "TO=x"};
  QVExporterParameters p;
  int ek, sk;
  ASSERT_EQ(p.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 0);
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),TO(y)"), 0);
  int n = 0;
  // The count goes in as 0, which asks for all matches, and comes back as 2. The returned array is
  // the caller's and is released with QVFree; the strings in it are not released here.
  const char** to = p.stackParameters("TO", &n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(to[0], "x");
  EXPECT_STREQ(to[1], "y");
  QVFree(to);
}

// In "A(1),B(2)" the comma is at index 4, so the cursor moves to index 5, the start of B. Keyword
// and value come back as two separate allocations that the caller frees.
TEST(ParseParm, CursorMovesPastTheNextComma) {
  const char* text = "A(1),B(2)";
  const char* cursor = text;
  char* k = nullptr;
  char* v = nullptr;
  ASSERT_EQ(QVExporterParameters::parseParm(&cursor, &k, &v), 0);
  EXPECT_STREQ(k, "A");
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(cursor, text + 5);
  QVFree(k);
  QVFree(v);
  ASSERT_EQ(QVExporterParameters::parseParm(&cursor, &k, &v), 0);
  EXPECT_STREQ(k, "B");
  EXPECT_EQ(cursor, text + 5);  // no further ",": the cursor stays
  QVFree(k);
  QVFree(v);
  const char* bad = " C(3)";
  cursor = bad;
  // The failing call sets both outputs to null. They still held the pointers freed above, and a
  // caller that frees its outputs after a failure would otherwise free them twice.
  EXPECT_EQ(QVExporterParameters::parseParm(&cursor, &k, &v), 23);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(cursor, bad);
}

// The empty value of bad() stops the parse after two items. P2 and P3 stand behind it and are
// never stored, so look-ups must treat them like unknown keywords and return null or 0.
TEST(LookUps, SafeAfterPartialFailures) {
  QVExporterParameters w;
  EXPECT_EQ(w.parseWarehouseParms("TRIGGER(60),P1(Y),bad(),P2(Y), P3(Y)"), 23);
  EXPECT_EQ(w.getCount(), 2);
  EXPECT_EQ(w.locateParameter("BAD"), nullptr);
  EXPECT_EQ(w.locateParameter(""), nullptr);
  EXPECT_EQ(w.locateParameter("P2"), nullptr);
  EXPECT_EQ(w.countParameter("P1"), 1);
  EXPECT_EQ(w.countParameter("P3"), 0);
  int n = 0;
  EXPECT_EQ(w.stackParameters("P3", &n), nullptr);
  EXPECT_EQ(n, 0);
  // A limit above the number of matches is lowered to what was found, here from 4 to 1.
  n = 4;
  const char** s = w.stackParameters("P1", &n);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(s[0], "Y");
  QVFree(s);

  // B has no "=", which ends the command line parse with A stored. C is well formed but comes too
  // late.
  Argv a{"prog", "ODBC", "A=1", "B", "C=2"};
  QVExporterParameters c;
  int ek, sk;
  EXPECT_EQ(c.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 23);
  EXPECT_EQ(c.getCount(), 1);
  EXPECT_EQ(c.locateParameter("C"), nullptr);
  EXPECT_EQ(c.locateParameter("B"), nullptr);
  EXPECT_EQ(c.countParameter("C"), 0);
  n = 0;
  EXPECT_EQ(c.stackParameters("C", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(c.locateParameter("A"), "1");
  EXPECT_EQ(c.getKeyword(1), nullptr);  // beyond the stored items
  EXPECT_EQ(c.getValue(-1), nullptr);
}

// ab and AB become two items with the same keyword, at indexes 1 and 2 behind TRIGGER. The look-up
// compares exactly, so the name must be given in capitals, and it sets the top flag bit on the
// item it returns and not on the duplicate.
TEST(LookUps, LocateIsCaseSensitiveAndMarksTheItem) {
  QVExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),ab(1),AB(2)"), 0);
  EXPECT_STREQ(p.locateParameter("AB"), "1");  // keywords are stored upper-cased
  EXPECT_EQ(p.locateParameter("ab"), nullptr);
  EXPECT_EQ(p.locateParameter(nullptr), nullptr);
  EXPECT_EQ(p.getKeywordFlags(1) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(p.getKeywordFlags(2), 0u);
}

TEST(LookUps, MarkAcceptedMarksTheFirstItemOfEachKeyword) {
  QVExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),ROUTE(a),ROUTE(b),OTHER(c)"), 0);
  // The names may come in any order, and one that matches no item is ignored. ROUTE stands at
  // indexes 1 and 2 but just index 1 is marked; OTHER at index 3 was not named.
  p.markAccepted({"ROUTE", "ABSENT", "TRIGGER"});
  const uint32_t expected[] = {0x80000000u, 0x80000000u, 0u, 0u};
  ASSERT_EQ(p.getCount(), 4);
  for (int i = 0; i < p.getCount(); ++i) EXPECT_EQ(p.getKeywordFlags(i), expected[i]) << i;
}

// The three spellings of TO become one keyword, and SUBJECT between them is skipped. A count of
// zero or below asks for every match; a positive one is an upper limit, so 2 gives the first two
// in command line order.
TEST(StackParameters, CountsAndOrder) {
  Argv a{"prog", "MAIL", "TO=first", "SUBJECT=s", "to=second", "To=third"};
  QVExporterParameters p;
  int ek, sk;
  ASSERT_EQ(p.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 0);
  const struct {
    int nIn;
    int nOut;
    std::vector<std::string> values;
  } cases[] = {
      {0, 3, {"first", "second", "third"}}, {-2, 3, {"first", "second", "third"}},
      {5, 3, {"first", "second", "third"}},  // the number filled comes back
      {2, 2, {"first", "second"}},          {1, 1, {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nIn);
    // The call overwrites the count, so it works on a copy and leaves the table's value alone.
    int n = c.nIn;
    const char** stack = p.stackParameters("TO", &n);
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(n, c.nOut);
    // Copies the strings out before the array is freed.
    std::vector<std::string> got(stack, stack + n);
    EXPECT_EQ(got, c.values);
    QVFree(stack);
  }
  // Stacking does not mark the items as looked up.
  for (int i = 0; i < p.getCount(); ++i) EXPECT_EQ(p.getKeywordFlags(i), 0u) << i;
  // Without a match the result is null and the count is set to 0, whatever went in, so a loop over
  // the count stays away from the null pointer.
  int n = 5;
  EXPECT_EQ(p.stackParameters("CC", &n), nullptr);
  EXPECT_EQ(n, 0);
  n = 2;
  EXPECT_EQ(p.stackParameters(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(Accessors, OptionsAndServerInformation) {
  QVExporterParameters p;
  EXPECT_EQ(p.getOptions(), 0u);
  p.setOptions(0x80000000u | 0x20000000u | QVOPT_StatusTracking);
  EXPECT_TRUE(p.isReplaceOption());
  EXPECT_FALSE(p.isQALOption());
  EXPECT_TRUE(p.isGlobalTimestampOption());
  EXPECT_FALSE(p.isTZKExport());
  // The new word replaces the old one instead of adding to it, so the replace bit set before is
  // gone.
  p.setOptions(QVOPT_TZKExport);
  EXPECT_TRUE(p.isTZKExport());
  EXPECT_FALSE(p.isReplaceOption());
  // The option word travels as a signed decimal route string.
  p.setOptions(0xA0000000u);
  // 0xA0000000 is 2684354560; its top bit is set, so as a signed 32-bit number it reads 2684354560
  // - 4294967296 = -1610612736.
  EXPECT_EQ(std::to_string(static_cast<int32_t>(p.getOptions())), "-1610612736");

  EXPECT_EQ(p.getServerLevel(), 0);
  p.setServerLevel(610);
  EXPECT_EQ(p.getServerLevel(), 610);
  std::string name = "server-one";
  p.setServerName(name.c_str());
  // Changing the caller's string afterwards shows that the name was copied. A later call replaces
  // the copy, and null clears it.
  name[0] = 'X';
  EXPECT_STREQ(p.getServerName(), "server-one");
  p.setServerName("two");
  EXPECT_STREQ(p.getServerName(), "two");
  p.setServerName(nullptr);
  EXPECT_EQ(p.getServerName(), nullptr);
}

TEST(ParseCommandLine, ParallelParsersDoNotInterfere) {
  // The split keeps no state between calls, so threads parse independently.
  std::vector<std::thread> threads;
  // One counter per thread, created before the threads start: no two threads write the same
  // element and the vector does not grow, so no lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 500; ++round) {
        std::string a = "KEY" + std::to_string(t) + "=v" + std::to_string(round) + "=x";
        // The leading "=" is skipped, so this argument yields OTHER with the thread's number as
        // its value.
        std::string b = "=Other=" + std::to_string(t);
        Argv argv{"prog", "ODBC", a.c_str(), b.c_str()};
        QVExporterParameters p;
        int ek, sk;
        // Status and count are tested first. If either is wrong the rest is not evaluated, so no
        // std::string is built from a null keyword or value.
        if (p.parseCommandLineParms(argv.argc(), argv.argv(), &ek, &sk) != 0 || p.getCount() != 2 ||
            std::string(p.getKeyword(0)) != "KEY" + std::to_string(t) ||
            std::string(p.getValue(0)) != "v" + std::to_string(round) + "=x" ||
            std::string(p.getValue(1)) != std::to_string(t))
          ++failures[t];
        // Both grammars run in the same loop, so the threads overlap in either parser. A value
        // from another thread would show as a wrong TRIGGER number.
        QVExporterParameters w;
        std::string text = "TRIGGER(" + std::to_string(t) + "),P1(Y)";
        if (w.parseWarehouseParms(text.c_str()) != 0 || w.getOptions() != 0x80000000u ||
            std::string(w.getValue(0)) != std::to_string(t))
          ++failures[t];
      }
    });
  }
  // Joining before the counters are read makes the threads' last writes visible here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// The value of a password item is kept as a secret (memory left out of core dumps); the
// keyword may be written with blanks around it. Other values are kept as they are.
TEST(PasswordItems, ValuesAreKeptAsSecrets) {
  // Five spellings of password keywords, in mixed case and one with a blank before the "=",
  // followed by an ordinary item that serves as the comparison.
  Argv a{"prog",
         "ODBC",
         "PASSWORD=Wn2-a",
         "pwd=Wn2-b",
         "POP3PWD=Wn2-c",
         "Pop3Password=Wn2-d",
         "PASSWORD =Wn2-e",
         "DATASOURCE=WH"};
  QVExporterParameters p;
  int ek, sk;
  ASSERT_EQ(p.parseCommandLineParms(a.argc(), a.argv(), &ek, &sk), 0);
  ASSERT_EQ(p.getCount(), 6);
  const char* expected[] = {"Wn2-a", "Wn2-b", "Wn2-c", "Wn2-d", "Wn2-e"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(p.getValue(i), expected[i]) << p.getKeyword(i);
    // Tests the memory the parser hands out, so the stored copy itself has to be kept apart, not
    // just the argument.
    EXPECT_TRUE(leftOutOfCoreDumps(p.getValue(i))) << p.getKeyword(i);
  }
  EXPECT_STREQ(p.locateParameter("PWD"), "Wn2-b");
  EXPECT_TRUE(leftOutOfCoreDumps(p.locateParameter("PASSWORD")));
  EXPECT_STREQ(p.getValue(5), "WH");
  // Shows that the check can also say no; without this, a helper that agreed to everything would
  // pass the lines above.
  EXPECT_FALSE(leftOutOfCoreDumps(p.getValue(5)));
}
