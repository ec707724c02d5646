// ColumnEditList: reading search list files and removing unlisted columns from a schema.
#include "engine/columneditlist.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"

// Turns a text file of object and property pairs into a filter on a schema's columns. buildList
// hands each line to parseLine and collects the valid pairs, then puts them in place of the old
// list once the whole file is read. editColumnList looks up the schema's object and marks each
// visible column without a matching entry. The list has to be built before it is applied, and the
// element pointers given out by the lookups last only until the next list is put in place.
TRC_UNIT("columneditlist", "1.1");

int ColumnListElement::initInstance(const char* object, const char* column) {
  object_ = object ? object : "";
  column_ = column ? column : "";
  return QVX_Success;
}

ColumnEditList::ColumnEditList() = default;

ColumnEditList::~ColumnEditList() = default;

// Example: "OBJ.COL;note" is cut to "OBJ.COL"; the object ends at p = 3, the column runs from q =
// 4 to e = 7. Only the first point separates, so "A.B.C" gives "A" and "B.C". The outputs are
// written only for a valid line.
bool ColumnEditList::parseLine(const std::string& raw, std::string* object, std::string* column) {
  TRC_ENTRY("parseLine");
  if (raw.empty() || raw[0] == ' ' || raw[0] == '*' || raw[0] == '\n' || raw[0] == '\r') return false;
  std::string line = raw;
  // Each cut works on what the one before left, so the earliest of the four characters ends the
  // text. A blank before the point therefore makes the line invalid.
  for (char cut : {';', ' ', '\n', '\r'}) {
    size_t at = line.find(cut);
    if (at != std::string::npos) line.erase(at);
  }
  // "%[^. ] . %s": object up to the first point, then the point, then the column.
  size_t objectLen = line.find_first_of(". ");
  size_t p = objectLen == std::string::npos ? line.size() : objectLen;
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // p is 0 when the text starts with the point or when the cuts left nothing, as for a line
  // starting with ";".
  bool valid = p > 0;
  size_t q = p;
  while (q < line.size() && isSpace(line[q])) ++q;
  valid = valid && q < line.size() && line[q] == '.';
  // q may now lie past the end when no point was found; the loops below test it against the size
  // before reading.
  ++q;
  while (q < line.size() && isSpace(line[q])) ++q;
  size_t e = q;
  while (e < line.size() && !isSpace(line[e])) ++e;
  valid = valid && e > q;
  if (!valid) {
    TRC_ERR("Invalid Column Edit Item - \"%s\"", line.c_str());
    return false;
  }
  *object = line.substr(0, p);
  *column = line.substr(q, e - q);
  return true;
}

int ColumnEditList::buildList(const char* path) {
  TRC_ENTRY("buildList");
  std::lock_guard<QVLock> guard(listLock_);
  std::unique_ptr<FILE, int (*)(FILE*)> f(path ? std::fopen(path, "r") : nullptr, &std::fclose);
  if (!f) {
    TRC_ERR("Unable to open search list file \"%s\"", path ? path : "");
    return QVX_Success;
  }
  // One pass: each line is read whole (the rest of an over-long line is discarded).
  std::vector<ColumnListElement> elements;
  int lines = 0;
  try {
    char buffer[kMaxLine + 1];
    for (;;) {
      // fgets fills the last byte only when it stopped at the buffer's end.
      buffer[kMaxLine] = 'x';
      if (!std::fgets(buffer, sizeof buffer, f.get())) break;
      // True only when 511 characters were read without reaching the newline. With 510 characters
      // and a newline, buffer[510] is the newline and nothing is skipped; otherwise the next line
      // would be lost.
      if (buffer[kMaxLine] == '\0' && buffer[kMaxLine - 1] != '\n') {
        int c;
        while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
        }
      }
      size_t n = std::strlen(buffer);
      // Comments and invalid lines count too, so the line count can exceed the entry count.
      ++lines;
      std::string object;
      std::string column;
      if (!parseLine(std::string(buffer, n), &object, &column)) continue;
      elements.emplace_back();
      elements.back().initInstance(object.c_str(), column.c_str());
    }
  } catch (const std::bad_alloc&) {
    TRC_ERR("Line # %d:Malloc failed\n", __LINE__);
    return QVX_NoMemory;
  }
  // The members change only here, so running out of memory above leaves the earlier list and count
  // intact.
  elements_ = std::move(elements);
  lineCount_ = lines;
  if (elements_.empty()) TRC_ERR("Search list file \"%s\" contains zero valid entries", path);
  return QVX_Success;
}

// Compares with case and returns the first match in file order; a "*" entry matches any column of
// its object.
const ColumnListElement* ColumnEditList::findColumn(const char* object, const char* column) const {
  if (!object || !column) return nullptr;
  for (const auto& e : elements_)
    if (std::strcmp(e.getObjectName(), object) == 0 &&
        (std::strcmp(e.getColumnName(), "*") == 0 || std::strcmp(e.getColumnName(), column) == 0))
      return &e;
  return nullptr;
}

const ColumnListElement* ColumnEditList::findTable(const char* object) const {
  if (!object) return nullptr;
  for (const auto& e : elements_)
    if (std::strcmp(e.getObjectName(), object) == 0) return &e;
  return nullptr;
}

int ColumnEditList::editColumnList(ColumnSchema* schema) const {
  TRC_ENTRY("editColumnList");
  // An object without any entry is not filtered: all its columns stay exported.
  if (!schema || !findTable(schema->getObjectName())) return QVX_Success;
  const char* object = schema->getObjectName();
  // Walks with getNext, not with the schema's cursor, so an iteration the caller has under way is
  // not disturbed.
  for (QVExporterColumn* c = schema->getFirstColumn(); c; c = c->getNext()) {
    if (c->isHidden()) continue;
    if (!findColumn(object, c->getPropertyName())) {
      TRC(TRC_DETAIL, "Column %s not in the search list: not exported", c->getPropertyName());
      schema->setNotExported(c);
    }
  }
  return QVX_Success;
}
