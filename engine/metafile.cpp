// Strict metafile parsing (see metafile.h).
#include "engine/metafile.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "core/qvtext.h"
#include "engine/columnschema.h"

namespace {
// Turns metafile text into column descriptions and later checks the time columns of the schema
// built from them. The parser cuts the text at TABs and runs a fresh cursor over each entry, which
// takes name, type word, offset and length in that fixed order and stops at the first mismatch. An
// entry is stored only after its last check, so the output holds complete columns even after an
// error. Nothing is shared between calls; errors travel back through the optional error record.
bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Moves forward only: a failed step does not put `at` back, so the caller gives the entry up
// instead of trying another reading. `s` and the tokens cut from it are views into the caller's
// text, which must outlive them.
struct Cursor {
  std::string_view s;
  size_t at = 0;
  void skipBlanks() {
    while (at < s.size() && isBlank(s[at])) ++at;
  }
  bool take(char c) {
    skipBlanks();
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // A token up to a blank or one of `stops`; empty when none.
  std::string_view token(const char* stops) {
    // The stop character stays unread for the following take(). A blank ends the token too, so "A
    // B(" yields "A" and the missing "(" is then noticed.
    skipBlanks();
    size_t from = at;
    while (at < s.size() && !isBlank(s[at]) && std::string_view(stops).find(s[at]) == std::string_view::npos)
      ++at;
    return s.substr(from, at - from);
  }
  // An optionally signed decimal number that fits an int; false otherwise.
  bool number(long* out) {
    skipBlanks();
    size_t from = at;
    if (at < s.size() && (s[at] == '-' || s[at] == '+')) ++at;
    size_t digits = at;
    long v = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // Tested before the multiplication, so v cannot overflow: 1000000 may still grow to
      // 10000009, and a further digit then fails.
      if (v > 1000000) return false;
      v = v * 10 + (s[at] - '0');
      ++at;
    }
    // A lone sign or no digit at all ends here, with *out unchanged.
    if (at == digits) return false;
    *out = s[from] == '-' ? -v : v;
    return true;
  }
};

bool hasControlCharacter(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return true;
  return false;
}

// `error` may be null. Its length and column are left as they were, since they belong to the
// invalid type case.
int fail(MetafileError* error, int entry, std::string detail) {
  if (error) {
    error->invalidType = false;
    error->entry = entry;
    error->detail = std::move(detail);
  }
  return 25;
}
}  // namespace

// The length decides only for "int"; the other words give their code whatever the length, so
// "long" with length 2 is still 496.
int16_t metafileTypeCode(std::string_view word, int length) {
  if (equalsNoCase(word, "char")) return 452;
  if (equalsNoCase(word, "utf8")) return 1022;
  if (equalsNoCase(word, "long")) return 496;
  if (equalsNoCase(word, "short")) return 500;
  if (equalsNoCase(word, "byte") || equalsNoCase(word, "bitstring")) return 1008;
  if (equalsNoCase(word, "int")) {
    switch (length) {
      case 4:
        return 496;
      case 2:
        return 500;
      case 1:
        return 1008;
      default:
        return 0;
    }
  }
  return 0;
}

int parseMetafile(std::string_view text, std::vector<MetafileColumn>* columns, MetafileError* error) {
  columns->clear();
  // The text with a TAB appended, split at every TAB: the last entry ends at the end.
  size_t from = 0;
  int index = 0;
  for (;;) {
    size_t tab = text.find('\t', from);
    std::string_view entry =
        text.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
    Cursor c{entry};
    c.skipBlanks();
    // An empty text also has one entry, which fails here.
    if (c.at == entry.size()) return fail(error, index, "empty entry");
    std::string_view name = c.token("(");
    if (name.empty()) return fail(error, index, "no name");
    if (hasControlCharacter(name)) return fail(error, index, "control character in the name");
    if (!c.take('(')) return fail(error, index, "no \"(\" after the name");
    std::string_view type = c.token(",)");
    if (type.empty()) return fail(error, index, "no type word");
    long offset = 0, length = 0;
    if (!c.take(',') || !c.number(&offset)) return fail(error, index, "no offset");
    if (!c.take(',') || !c.number(&length)) return fail(error, index, "no length");
    if (!c.take(')')) return fail(error, index, "no \")\" after the length");
    c.skipBlanks();
    if (c.at != entry.size()) return fail(error, index, "text after \")\"");
    // Both numbers are at most 10000009, so the sum cannot overflow, and the limit makes the casts
    // to int16_t below lossless: 32766 + 1 passes, 32767 + 1 does not.
    if (offset < 0 || length < 1 || offset + length > kMetafileMaxRow)
      return fail(
          error, index,
          "offset " + std::to_string(offset) + " or length " + std::to_string(length) + " out of range");

    MetafileColumn col;
    // The first dot divides the name: "A.B.C" becomes table "A" and column "B.C". The table part
    // keeps its case.
    size_t dot = name.find('.');
    std::string_view columnPart = name;
    if (dot != std::string_view::npos) {
      if (dot == 0) return fail(error, index, "empty table name");
      col.table = std::string(name.substr(0, dot));
      columnPart = name.substr(dot + 1);
      if (columnPart.empty()) return fail(error, index, "empty column name");
    }
    if (columnPart.size() > static_cast<size_t>(kMetafileMaxColumnName) ||
        col.table.size() > static_cast<size_t>(kMetafileMaxTableName))
      return fail(error, index, "name too long");
    col.column = std::string(columnPart);
    for (auto& ch : col.column) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    col.offset = static_cast<int16_t>(offset);
    col.length = static_cast<int16_t>(length);
    col.dsDataType = metafileTypeCode(type, static_cast<int>(length));
    // The entry has passed every pattern check by now, so its length and column can be reported
    // with the bad type.
    if (col.dsDataType == 0) {
      if (error) {
        error->invalidType = true;
        error->entry = index;
        error->length = static_cast<int>(length);
        error->column = col.column;
        error->detail = "invalid type word \"" + std::string(type) + "\"";
      }
      return 25;
    }
    columns->push_back(std::move(col));
    if (tab == std::string_view::npos) break;
    from = tab + 1;
    ++index;
  }
  return 0;
}

// A maximum, not a sum, so gaps, overlaps and any column order are allowed: offset 0 length 16
// with offset 20 length 4 gives 24. No columns give 0.
int metafileRowLength(const std::vector<MetafileColumn>& columns) {
  int len = 0;
  for (const auto& c : columns)
    if (c.offset + c.length > len) len = c.offset + c.length;
  return len;
}

// Walks the schema's chain and stops at the first time column of the wrong length; `entry` is then
// its position in that chain, from 0. Property names are compared with exact case.
int checkMetafileTimeColumns(const ColumnSchema& schema, bool globalTimestampFilter, MetafileError* error) {
  int index = 0;
  for (const QVExporterColumn* c = schema.getFirstColumn(); c; c = c->getNext(), ++index) {
    const char* property = c->getPropertyName();
    bool timeColumn = std::strcmp(property, "WRITETIME") == 0 ||
                      (globalTimestampFilter && std::strcmp(property, "Global_Timestamp") == 0);
    if (!timeColumn || c->getColLen() == kMetafileTimeLength) continue;
    if (error) {
      error->invalidType = false;
      error->entry = index;
      error->length = c->getColLen();
      error->column = c->getColumnName();
      error->detail = std::string("time column ") + property + " is " + std::to_string(c->getColLen()) +
                      " bytes long, not " + std::to_string(kMetafileTimeLength);
    }
    return 25;
  }
  return 0;
}
