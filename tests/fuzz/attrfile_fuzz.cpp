// Fuzz harness: the attribute files of the attribute catalogue.
//
// The input is up to three attribute files, separated by the line "#~next file~#" (names,
// affinities and applications carry over from one file to the next; the table name does
// not). They are loaded twice, with and without hidden entries.
//
// Checks: the load succeeds exactly when it stored an entry; every stored entry has a name
// and a column, and its short names fit their fields; hiding entries never adds any; and
// every entry is found again by each of the four look-ups, which answer with an entry of
// the same (case-folded) key.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "engine/attributecatalog.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Writes the pieces of one fuzz input to a scratch directory, loads that directory into two
// catalogues and tests each against itself. The expected answers come from plain scans over the
// catalogue's own entries, so no second parser is needed. Several entries may share a key, and the
// answer of any one of them is accepted. The directory outlives a run, so it must be emptied
// before the next input is written.
constexpr std::string_view kSeparator = "#~next file~#\n";

// The directory is made once per process, on first use; mkdir's result is ignored, so one that
// already exists is fine. Callers append file names directly and rely on the closing slash.
std::string attrDirectory() {
  static const std::string dir = [] {
    std::string d = fuzzScratchDirectory() + "/atr";
    ::mkdir(d.c_str(), 0700);
    return d + "/";
  }();
  return dir;
}

// Without this, an input of one piece would be loaded together with the b.atr and c.atr of an
// earlier run. The names must match those written in LLVMFuzzerTestOneInput.
void clearDirectory() {
  for (const char* name : {"a.atr", "b.atr", "c.atr"}) ::unlink((attrDirectory() + name).c_str());
}

std::string folded(const char* text, size_t max = std::string::npos) {
  return attrFoldCase(text, max);
}

std::string tableColumnKey(const AttributeRecord& r) {
  return folded(r.table, AttributeCatalog::kMaxShortName) + "." +
         folded(r.column, AttributeCatalog::kMaxShortName);
}

void checkFields(const AttributeRecord& r) {
  // strnlen stops at the field's size, so a result below it proves a terminator inside the field.
  // This has to precede the strchr below, which needs a terminated name.
  FUZZ_CHECK(strnlen(r.fullName, sizeof r.fullName) < sizeof r.fullName, "full name not terminated");
  FUZZ_CHECK(strnlen(r.group, sizeof r.group) < sizeof r.group, "group not terminated");
  FUZZ_CHECK(strnlen(r.attribute, sizeof r.attribute) < sizeof r.attribute, "attribute not terminated");
  FUZZ_CHECK(std::strlen(r.table) <= 10 && std::strlen(r.column) <= 10 && std::strlen(r.appl) <= 10,
             "short names %s %s %s", r.table, r.column, r.appl);
  FUZZ_CHECK(strnlen(r.affinity, sizeof r.affinity) <= 44, "affinity too long");
  FUZZ_CHECK(r.fullName[0] != '\0' && r.column[0] != '\0', "entry without a name or column");
  FUZZ_CHECK(std::strchr(r.fullName, '.') != nullptr, "full name %s without a point", r.fullName);
}

void checkLookups(const AttributeCatalog& catalog) {
  const int n = catalog.entryCount();
  for (int i = 0; i < n; ++i) {
    const AttributeRecord& r = *catalog.entry(i);
    checkFields(r);

    char table[11] = {}, column[11] = {};
    FUZZ_CHECK(catalog.getTableColumn(r.fullName, table, column) == 1, "full name %s not found",
               fuzzShow(r.fullName).c_str());
    // The answer may come from another entry with the same folded name. Table and column must both
    // match one single entry, so a table from one and a column from another fail.
    bool same = false;
    for (int k = 0; k < n && !same; ++k) {
      const AttributeRecord& o = *catalog.entry(k);
      same = folded(o.fullName) == folded(r.fullName) && std::strcmp(o.table, table) == 0 &&
             std::strcmp(o.column, column) == 0;
    }
    FUZZ_CHECK(same, "full name %s answered by another name", fuzzShow(r.fullName).c_str());

    char appl[11] = {}, table2[11] = {};
    FUZZ_CHECK(catalog.getApplTable(r.group, appl, table2) == 1, "group %s not found",
               fuzzShow(r.group).c_str());
    same = false;
    for (int k = 0; k < n && !same; ++k) {
      const AttributeRecord& o = *catalog.entry(k);
      same = folded(o.group) == folded(r.group) && std::strcmp(o.appl, appl) == 0 &&
             std::strcmp(o.table, table2) == 0;
    }
    FUZZ_CHECK(same, "group %s answered by another group", fuzzShow(r.group).c_str());

    std::string key = std::string(r.table) + "." + r.column;
    char attribute[65] = {};
    // Starting at -1 exposes values the look-up leaves unset, unless an entry of this key really
    // stores -1.
    short scale = -1, precision = -1;
    FUZZ_CHECK(catalog.getAttributeName(key.c_str(), attribute, &scale, &precision) == 1,
               "table/column %s not found", fuzzShow(key).c_str());
    same = false;
    for (int k = 0; k < n && !same; ++k) {
      const AttributeRecord& o = *catalog.entry(k);
      same = tableColumnKey(o) == tableColumnKey(r) && std::strcmp(o.attribute, attribute) == 0 &&
             o.scale == scale && o.precision == precision;
    }
    FUZZ_CHECK(same, "table/column %s answered by another key", fuzzShow(key).c_str());

    // The look-up works per table, not per entry: if one entry of a table has a group and another
    // has none, it must return 1 for both; if none has a group, it must return 0.
    bool tableHasGroup = false;
    for (int k = 0; k < n; ++k) {
      const AttributeRecord& o = *catalog.entry(k);
      if (folded(o.table) == folded(r.table) && o.group[0] != '\0') tableHasGroup = true;
    }
    char group[65] = {};
    int found = catalog.getAttributeTableName(r.table, group, nullptr);
    FUZZ_CHECK(found == (tableHasGroup ? 1 : 0), "table %s: %d", fuzzShow(r.table).c_str(), found);
    if (found) {
      same = false;
      for (int k = 0; k < n && !same; ++k) {
        const AttributeRecord& o = *catalog.entry(k);
        same = folded(o.table) == folded(r.table) && std::strcmp(o.group, group) == 0;
      }
      FUZZ_CHECK(same, "table %s answered by another table", fuzzShow(r.table).c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTraceEverything();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  clearDirectory();
  const char* names[] = {"a.atr", "b.atr", "c.atr"};
  for (int i = 0; i < 3; ++i) {
    // The third file takes all that is left, further separators included. For "A", separator, "B",
    // cut is 1: "A" goes to a.atr, 1 + 14 bytes are dropped, "B" goes to b.atr, and c.atr is not
    // created.
    size_t cut = i < 2 ? input.find(kSeparator) : std::string_view::npos;
    fuzzWriteFile("atr/" + std::string(names[i]), input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + kSeparator.size());
  }

  AttributeCatalog all;
  int rc = all.load(attrDirectory().c_str(), true);
  FUZZ_CHECK(rc == (all.entryCount() > 0 ? 0 : 1), "load %d with %d entries", rc, all.entryCount());
  checkLookups(all);

  AttributeCatalog visible;
  visible.load(attrDirectory().c_str(), false);
  FUZZ_CHECK(visible.entryCount() <= all.entryCount(), "hiding added entries: %d > %d", visible.entryCount(),
             all.entryCount());
  // The scans see only this catalogue's entries, so an answer taken from a hidden entry fails
  // unless a visible one holds the same values. With no visible entries there is nothing to check.
  checkLookups(visible);
  return 0;
}
