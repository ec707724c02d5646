// Fuzz harness: the command line of a one-shot export and the warehouse parameter string
// an agent passes.
//
// The input, split at its NUL bytes, is an argument vector (program name, command word,
// KEYWORD=value items); its first piece is also read as a warehouse parameter string.
//
// Checks, command line: the status and the exporter and source kinds follow the command
// word; the items are the arguments before the first malformed one, each split at its
// first "=" after leading "=" characters with the keyword upper-cased, exactly as the
// non-destructive split sees them; the items written back as arguments parse to the same
// items; the look-ups find the first item of a keyword and stack all of them in order.
// Warehouse string: nothing without "TRIGGER("; otherwise at most one item per "(",
// keywords and values within their 63 characters and free of the characters that end them,
// and option bits P1 to P8 set exactly by the first such item whose value starts with Y.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/zpaxparm.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool equalsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Item {
  std::string keyword, value;
};

std::vector<Item> itemsOf(const QVExporterParameters& p) {
  std::vector<Item> out;
  for (int i = 0; i < p.getCount(); ++i) {
    FUZZ_CHECK(p.getKeyword(i) && p.getValue(i), "item %d without text", i);
    out.push_back({p.getKeyword(i), p.getValue(i)});
  }
  return out;
}

int parseArguments(std::vector<std::string> args, QVExporterParameters* p, int* exporterKind,
                   int* sourceKind) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return p->parseCommandLineParms(static_cast<int>(args.size()), argv.data(), exporterKind, sourceKind);
}

void checkCommandLine(const std::vector<std::string>& args) {
  QVExporterParameters p;
  int exporterKind = -1, sourceKind = -1;
  int rc = parseArguments(args, &p, &exporterKind, &sourceKind);

  if (!args.empty()) {
    const char* name = p.getProgramName();
    FUZZ_CHECK(name && std::strchr(name, '/') == nullptr &&
                   std::strlen(name) <= static_cast<size_t>(QVExporterParameters::kMaxProgramName),
               "program name %s", name ? fuzzShow(name).c_str() : "null");
  }
  struct Word {
    const char* word;
    int exporter, source;
  } const words[] = {{"ODBC", QVEK_ODBC, QVSK_Null},       {"EXCEL", QVEK_Excel, QVSK_Null},
                     {"MAIL", QVEK_EMail, QVSK_Null},      {"EMAIL", QVEK_EMail, QVSK_Null},
                     {"SERVER", QVEK_Server, QVSK_Server}, {"POP3", QVEK_ODBC, QVSK_POP3}};
  const Word* known = nullptr;
  if (args.size() > 1)
    for (const auto& w : words)
      if (equalsNoCase(args[1], w.word)) known = &w;
  if (args.size() <= 1) {
    FUZZ_CHECK(rc == 0 && p.getCount() == 0, "no command word: %d", rc);
    return;
  }
  if (!known) {
    FUZZ_CHECK(rc == QVX_InvalidExportType && p.getCount() == 0 && exporterKind == QVEK_None &&
                   sourceKind == QVSK_Null,
               "unknown word %s: %d", fuzzShow(args[1]).c_str(), rc);
    return;
  }
  FUZZ_CHECK(exporterKind == known->exporter && sourceKind == known->source, "kinds %d %d for %s",
             exporterKind, sourceKind, known->word);

  // The expected items: each argument split as the non-destructive split sees it.
  std::vector<Item> expected;
  int expectedStatus = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    size_t keywordLength = 0;
    const char* value = nullptr;
    if (QVExporterParameters::splitToken(args[i].c_str(), &keywordLength, &value) != 0) {
      expectedStatus = QVX_InvalidParameterFormat;
      break;
    }
    size_t skip = args[i].find_first_not_of('=');
    expected.push_back({upper(args[i].substr(skip, keywordLength - skip)), value});
  }
  FUZZ_CHECK(rc == expectedStatus, "status %d, expected %d", rc, expectedStatus);
  std::vector<Item> items = itemsOf(p);
  FUZZ_CHECK(items.size() == expected.size(), "%zu items, expected %zu", items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i)
    FUZZ_CHECK(items[i].keyword == expected[i].keyword && items[i].value == expected[i].value,
               "item %zu: %s=%s, expected %s=%s", i, fuzzShow(items[i].keyword).c_str(),
               fuzzShow(items[i].value).c_str(), fuzzShow(expected[i].keyword).c_str(),
               fuzzShow(expected[i].value).c_str());

  // Written back as arguments, the items parse to themselves.
  std::vector<std::string> again = {"prog", args[1]};
  for (const auto& it : items) again.push_back(it.keyword + "=" + it.value);
  QVExporterParameters q;
  int e2 = 0, s2 = 0;
  FUZZ_CHECK(parseArguments(again, &q, &e2, &s2) == 0, "written-back items refused");
  std::vector<Item> items2 = itemsOf(q);
  FUZZ_CHECK(items2.size() == items.size(), "written back: %zu items, %zu before", items2.size(),
             items.size());
  for (size_t i = 0; i < items.size(); ++i)
    FUZZ_CHECK(items2[i].keyword == items[i].keyword && items2[i].value == items[i].value,
               "written back item %zu differs", i);

  // Look-ups: the first item of a keyword; the stack of all of them in order.
  for (const auto& it : items) {
    std::vector<std::string> all;
    for (const auto& o : items)
      if (o.keyword == it.keyword) all.push_back(o.value);
    const char* first = p.locateParameter(it.keyword.c_str());
    FUZZ_CHECK(first && all.front() == first, "locate %s", fuzzShow(it.keyword).c_str());
    FUZZ_CHECK(p.countParameter(it.keyword.c_str()) == static_cast<int>(all.size()), "count %s",
               fuzzShow(it.keyword).c_str());
    int n = 0;
    const char** stack = p.stackParameters(it.keyword.c_str(), &n);
    FUZZ_CHECK(stack && n == static_cast<int>(all.size()), "stack %s: %d", fuzzShow(it.keyword).c_str(), n);
    for (int k = 0; k < n; ++k) FUZZ_CHECK(all[static_cast<size_t>(k)] == stack[k], "stack order");
    QVFree(stack);
  }
}

void checkWarehouseString(const std::string& text) {
  QVExporterParameters p;
  int rc = p.parseWarehouseParms(text.c_str());
  FUZZ_CHECK(rc == 0 || rc == QVX_InvalidParameterFormat, "status %d", rc);
  if (text.find("TRIGGER(") == std::string::npos) {
    FUZZ_CHECK(rc == 0 && p.getCount() == 0 && p.getOptions() == 0, "text without TRIGGER( parsed");
    return;
  }
  size_t opens = 0;
  for (char c : text) opens += c == '(';
  std::vector<Item> items = itemsOf(p);
  FUZZ_CHECK(items.size() <= opens, "%zu items for %zu parentheses", items.size(), opens);
  if (rc == 0) FUZZ_CHECK(items.size() == opens, "%zu items for %zu parentheses", items.size(), opens);
  for (const auto& it : items) {
    FUZZ_CHECK(!it.keyword.empty() && it.keyword.size() <= 63 && !it.value.empty() && it.value.size() <= 63,
               "item %s(%s)", fuzzShow(it.keyword).c_str(), fuzzShow(it.value).c_str());
    FUZZ_CHECK(it.keyword.find_first_of(" (") == std::string::npos && it.keyword == upper(it.keyword),
               "keyword %s", fuzzShow(it.keyword).c_str());
    FUZZ_CHECK(it.value.find_first_of(" )") == std::string::npos, "value %s", fuzzShow(it.value).c_str());
  }
  uint32_t options = 0;
  for (int i = 0; i < 8; ++i) {
    std::string name = "P" + std::to_string(i + 1);
    for (const auto& it : items) {
      if (it.keyword != name) continue;
      if (it.value[0] == 'Y' || it.value[0] == 'y') options |= 0x80000000u >> i;
      break;
    }
  }
  FUZZ_CHECK(p.getOptions() == options, "options 0x%08X, expected 0x%08X", p.getOptions(), options);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTraceEverything();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t from = 0;
  while (from <= input.size() && args.size() < 64) {
    size_t nul = input.find('\0', from);
    if (nul == std::string::npos) nul = input.size();
    args.push_back(input.substr(from, nul - from));
    from = nul + 1;
  }
  checkCommandLine(args);
  checkWarehouseString(args.front());
  return 0;
}
