// The registry store's text: names with a NUL are refused, a value written again keeps
// its first spelling, and a store written back parses to the same store.
#include <string>

#include <gtest/gtest.h>

#include "platform/registry/xregistry.h"
#include "platform/registry/xregstore.h"

using namespace xreg;

namespace {

const char* const kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n";

}  // namespace

TEST(RegistryStore, NamesAreComparedWholeWithoutRegardToCase) {
  const std::string a = std::string("ODBC") + '\0' + "X";
  const std::string b = std::string("odbc") + '\0' + "Y";
  const struct {
    std::string left, right;
    bool equal;
  } cases[] = {
      {"ODBCPASSWORD", "odbcpassword", true},      {"ODBCPASSWORD", "ODBCPASSWORDX", false}, {a, b, false},
      {a, std::string("odbc") + '\0' + "x", true}, {std::string("A") + '\0', "A", false},    {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.left) + " vs " + testing::PrintToString(c.right));
    EXPECT_EQ(equalNoCase(c.left, c.right), c.equal);
  }
}

// Two names that differed only after a NUL were once taken as one, and the later value
// silently replaced the earlier one. A NUL in a value name or a key path makes the store
// malformed, at that line.
TEST(RegistryStore, NulInANameMakesTheStoreMalformed) {
  const struct {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"escaped NUL in a value name", std::string(kSection) + "\"A\\x00B\"=sz:\"one\"\n", 2},
      {"two names differing after a NUL",
       std::string(kSection) + "\"PWD\\x00one\"=sz:\"1\"\n\"PWD\\x00two\"=sz:\"2\"\n", 2},
      {"NUL in a key path", std::string("[HKEY_LOCAL_MACHINE\\A") + '\0' + "B]\n\"V\"=dword:00000001\n", 1},
      {"key path that is a NUL", std::string("[x]\n[") + '\0' + "]\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    int badLine = 0;
    EXPECT_EQ(parseStore(c.text, &store, &badLine), kBadStore);
    EXPECT_EQ(badLine, c.line);
  }
  // A NUL inside a text value is data, not a name.
  Store store;
  int badLine = 0;
  EXPECT_EQ(parseStore(std::string(kSection) + "\"V\"=sz:\"a\\x00b\"\n", &store, &badLine), kOk);
  ASSERT_EQ(store.sections.size(), 1u);
  EXPECT_EQ(store.sections[0].values.at(0).text, std::string("a") + '\0' + "b");
}

TEST(RegistryStore, ValueWrittenAgainKeepsItsFirstSpelling) {
  const std::string text = std::string(kSection) +
                           "\"SmtpServer\"=sz:\"old.example.org\"\n"
                           "\"Other\"=dword:00000001\n"
                           "[hkey_local_machine\\software\\a]\n"
                           "\"SMTPSERVER\"=dword:0000000a\n";
  Store store;
  int badLine = 0;
  ASSERT_EQ(parseStore(text, &store, &badLine), kOk);
  ASSERT_EQ(store.sections.size(), 1u);
  EXPECT_EQ(store.sections[0].path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\A") << "the key keeps its first spelling";
  ASSERT_EQ(store.sections[0].values.size(), 2u);
  const StoredValue& v = store.sections[0].values[0];
  EXPECT_EQ(v.name, "SmtpServer") << "the value keeps its first spelling";
  EXPECT_EQ(v.type, XREG_DWORD) << "and takes the later value and type";
  EXPECT_EQ(v.number, 10u);

  const std::string written = writeStore(store);
  EXPECT_NE(written.find("\"SmtpServer\"=dword:0000000a\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("SMTPSERVER"), std::string::npos) << written;
}

TEST(RegistryStore, StoreWrittenBackParsesTheSame) {
  const std::string texts[] = {
      std::string(kSection) +
          "\"T\"=sz:\"quote \\\" backslash \\\\ tab \\t cr \\r nl \\n \\x01\\x7F\\xFF\"\n",
      "# comment\n\n[ROOT]\n  \"A\"=dword:FFFFFFFF  \r\n; more\n[ROOT\\x]\n\"a\"=sz:\"\"\n",
      "[ a ] b ]\n\"[x]\"=sz:\"]\"\n[a\rb]\n",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Store first;
    int badLine = 0;
    ASSERT_EQ(parseStore(text, &first, &badLine), kOk) << "line " << badLine;
    Store second;
    ASSERT_EQ(parseStore(writeStore(first), &second, &badLine), kOk) << "line " << badLine;
    EXPECT_TRUE(first == second) << writeStore(first);
  }
}
