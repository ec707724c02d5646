// Fuzz harness: the metafile text of a history file.
//
// Checks: the parse gives 0 or 25; every column it returns is sound (a non-empty name
// free of control characters, an upper-case column, a known type, a place inside the
// 32767-byte row); a successful parse has one column per TAB-separated entry; the
// columns written back as a metafile parse to the same columns. The columns then go into
// a schema bound to a row of exactly the input row length: when the time-column check
// accepts the schema, the 16 bytes the row filter reads lie inside the row.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/columnschema.h"
#include "engine/metafile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* typeWord(int16_t code) {
  switch (code) {
    case 452:
      return "char";
    case 1022:
      return "utf8";
    case 496:
      return "long";
    case 500:
      return "short";
    case 1008:
      return "byte";
    default:
      return nullptr;
  }
}

std::string writeBack(const std::vector<MetafileColumn>& columns) {
  std::string text;
  for (const auto& c : columns) {
    if (!text.empty()) text += '\t';
    text += (c.table.empty() ? "" : c.table + ".") + c.column + " ( " + typeWord(c.dsDataType) + " , " +
            std::to_string(c.offset) + " , " + std::to_string(c.length) + " )";
  }
  return text;
}

bool sameColumns(const std::vector<MetafileColumn>& a, const std::vector<MetafileColumn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].table != b[i].table || a[i].column != b[i].column || a[i].dsDataType != b[i].dsDataType ||
        a[i].offset != b[i].offset || a[i].length != b[i].length)
      return false;
  return true;
}

void checkColumn(const MetafileColumn& c, const std::string& text) {
  FUZZ_CHECK(!c.column.empty(), "empty column from %s", fuzzShow(text).c_str());
  FUZZ_CHECK(typeWord(c.dsDataType) != nullptr, "type %d", c.dsDataType);
  FUZZ_CHECK(c.offset >= 0 && c.length >= 1 && c.offset + c.length <= kMetafileMaxRow, "place %d,%d",
             c.offset, c.length);
  FUZZ_CHECK(c.column.size() <= static_cast<size_t>(kMetafileMaxColumnName) &&
                 c.table.size() <= static_cast<size_t>(kMetafileMaxTableName),
             "name lengths %zu, %zu", c.table.size(), c.column.size());
  for (const std::string* part : {&c.table, &c.column})
    for (char ch : *part) {
      auto u = static_cast<unsigned char>(ch);
      FUZZ_CHECK(u >= 0x20 && u != 0x7F && !std::isspace(u), "control or blank in name %s",
                 fuzzShow(*part).c_str());
    }
  for (char ch : c.column)
    FUZZ_CHECK(!std::islower(static_cast<unsigned char>(ch)), "lower case in column %s", c.column.c_str());
}

// The row filter's read of the time column, as the history source does it.
void readTimeColumns(const std::vector<MetafileColumn>& columns, bool globalTimestamp) {
  auto schema = std::make_unique<ColumnSchema>(2);
  for (const auto& c : columns)
    FUZZ_CHECK(schema->describeProperty(0, c.dsDataType, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        c.table.c_str(), static_cast<int16_t>(c.table.size()),
                                        c.column.c_str(), static_cast<int16_t>(c.column.size()), c.length, 0,
                                        0, c.offset, nullptr) == 0,
               "describeProperty refused %s", c.column.c_str());
  FUZZ_CHECK(schema->getInRowLength() == metafileRowLength(columns), "row length %d vs %d",
             schema->getInRowLength(), metafileRowLength(columns));
  MetafileError error;
  if (checkMetafileTimeColumns(*schema, globalTimestamp, &error) != 0) {
    FUZZ_CHECK(!error.detail.empty(), "time column refused without a reason");
    return;
  }
  std::vector<char> row(static_cast<size_t>(schema->getInRowLength()));
  FUZZ_CHECK(schema->bindInputColumns(row.data()) == 0, "bind");
  QVExporterColumn* time =
      globalTimestamp ? schema->getGlobalTimestampColumn() : schema->getWritetimeColumn();
  if (!time) return;
  char stamp[kMetafileTimeLength];
  // Out of the row unless the column holds all 16 bytes.
  std::memcpy(stamp, time->getInData(), sizeof stamp);
  (void)stamp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTraceEverything();
  // A catalogue in which STAMP is WRITETIME and GBLTS is Global_Timestamp, as an agent's
  // attribute files may say.
  fuzzScratchDirectory();
  std::string dir = fuzzScratchDirectory() + "/attr";
  ::mkdir(dir.c_str(), 0700);
  fuzzWriteFile("attr/fuzz.atr",
                "entr\nname WGROUP.WRITETIME\ntabl WTABLE\ncolu STAMP\n"
                "entr\nname WGROUP.Global_Timestamp\ntabl WTABLE\ncolu GBLTS\n"
                "entr\nname WGROUP.Value\ntabl WTABLE\ncolu VALUE\n");
  ::setenv("ATTRLIB", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<MetafileColumn> columns;
  MetafileError error;
  int rc = parseMetafile(text, &columns, &error);
  FUZZ_CHECK(rc == 0 || rc == 25, "status %d", rc);
  for (const auto& c : columns) checkColumn(c, text);

  if (rc == 0) {
    size_t entries = 1;
    for (char ch : text) entries += ch == '\t';
    FUZZ_CHECK(columns.size() == entries, "%zu columns from %zu entries", columns.size(), entries);
  } else {
    FUZZ_CHECK(error.entry == static_cast<int>(columns.size()), "error at entry %d after %zu columns",
               error.entry, columns.size());
    FUZZ_CHECK(!error.detail.empty(), "error without a reason");
  }

  // Written back, the columns read the same.
  if (!columns.empty()) {
    std::string again = writeBack(columns);
    std::vector<MetafileColumn> reparsed;
    MetafileError error2;
    FUZZ_CHECK(parseMetafile(again, &reparsed, &error2) == 0, "written back %s: %s", fuzzShow(again).c_str(),
               error2.detail.c_str());
    FUZZ_CHECK(sameColumns(columns, reparsed), "written back %s parses differently", fuzzShow(again).c_str());
    readTimeColumns(columns, false);
    readTimeColumns(columns, true);
  }
  return 0;
}
