// Warehouse catalogue cache: columns, tables and their lists.
#include "warehouse/qvwhcache.h"

#include <cstring>

#include "platform/xsv/xsv.h"

// Keeps the warehouse catalogue in memory as tables, each owning at most one list of columns.
// Storage, order and ownership come from the QVWhList template; the code here adds look-up by
// name, copying into caller buffers and trace output. Printing the table list goes down through
// each table into its columns, and destroying it takes the same path.
TRC_UNIT("qvwhcache", "1.1");

namespace {
int copyOut(const std::string& value, char* out, size_t size) {
  if (!out || size == 0) return 0;
  // One byte is kept for the terminator, so "ABCDE" with a size of 4 gives "ABC". The result is 0
  // then too, so it does not tell a cut copy from a whole one.
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return 0;
}
}  // namespace

// Null texts become empty strings, because a std::string must not be built from a null pointer.
QVWhColumn::QVWhColumn(const char* name, const char* typeName, int32_t sqlType, int32_t length)
    : name_(name ? name : ""), length_(length), sqlType_(sqlType), typeName_(typeName ? typeName : "") {}

int QVWhColumn::getWhColumnName(char* out, size_t size) const {
  return copyOut(name_, out, size);
}
int QVWhColumn::getWhColumnType(char* out, size_t size) const {
  return copyOut(typeName_, out, size);
}

void QVWhColumn::PrintSelf() const {
  TRC_ENTRY("QVWhColumn::PrintSelf");
  TRC(TRC_DETAIL, "\t\t\t %-14s %-14s %14d %14d ", name_.c_str(), typeName_.c_str(), sqlType_, length_);
}

QVWhColumn_List::~QVWhColumn_List() {
  TRC_ENTRY("QVWhColumn_List::~QVWhColumn_List");
  // This body runs before the base class destroys its elements, so the names can still be read
  // here.
  forEach([&](const QVWhColumn& c) { TRC(TRC_DETAIL, "Deleting column %s", c.getName().c_str()); });
}

QVWhColumn* QVWhColumn_List::queryColumn(const char* name) const {
  TRC_ENTRY("QVWhColumn_List::queryColumn");
  if (!name) return nullptr;
  // insert() accepts duplicates, so the walk order decides: of equal names inserted as 1, 2, 3,
  // number 1 is returned. The list still owns the result, which dies with remove() or the list.
  QVWhColumn* found = find([name](const QVWhColumn& c) { return c.getName() == name; });
  if (found)
    TRC_ERR("\"%s\" - Column Found in Cache", name);
  else
    TRC_ERR("\"%s\" - Column NOT Found in Cache", name);
  return found;
}

void QVWhColumn_List::print() const {
  TRC_ENTRY("QVWhColumn_List::print");
  if (empty()) {
    TRC(TRC_DETAIL, "No column");
    return;
  }
  TRC(TRC_DETAIL, "         COLUMN NAME    COLUMN TYPE    COLUMN SQLTYPE  COLUMN LENGTH    ");
  TRC(TRC_DETAIL, "         -------------- -------------- --------------  --------------   ");
  forEach([](const QVWhColumn& c) { c.PrintSelf(); });
}

QVWhTable::QVWhTable(const char* schema, const char* name)
    : name_(name ? name : ""), schema_(schema ? schema : "") {}

QVWhTable::~QVWhTable() = default;

int QVWhTable::getWhTableName(char* out, size_t size) const {
  return copyOut(name_, out, size);
}
int QVWhTable::getWhTableSchema(char* out, size_t size) const {
  return copyOut(schema_, out, size);
}

void QVWhTable::PrintSelf() const {
  TRC_ENTRY("QVWhTable::PrintSelf");
  TRC(TRC_DETAIL, "    %-14s %-14s ", schema_.c_str(), name_.c_str());
}

QVWhTable_List::~QVWhTable_List() {
  TRC_ENTRY("QVWhTable_List::~QVWhTable_List");
  forEach([&](const QVWhTable& t) { TRC(TRC_DETAIL, "Deleting table %s", t.getName().c_str()); });
}

QVWhTable* QVWhTable_List::queryTable(const char* name) const {
  TRC_ENTRY("QVWhTable_List::queryTable");
  if (!name) return nullptr;
  // The schema takes no part in the match; of two tables with equal names, the one met first is
  // returned.
  QVWhTable* found = find([name](const QVWhTable& t) { return t.getName() == name; });
  if (found)
    TRC(TRC_STATE, "\"%s\" - Table Found in Cache", name);
  else
    TRC(TRC_STATE, "\"%s\" - Table NOT Found in Cache", name);
  return found;
}

void QVWhTable_List::print() const {
  TRC_ENTRY("QVWhTable_List::print");
  if (empty()) {
    TRC(TRC_DETAIL, "The list is empty");
    return;
  }
  TRC(TRC_DETAIL, "    TABLE SCHEMA   TABLE_NAME    ");
  TRC(TRC_DETAIL, "    -------------- --------------");
  forEach([](const QVWhTable& t) {
    t.PrintSelf();
    // The pointer is null until a list is set; such a table prints no column lines, while an empty
    // list prints "No column".
    if (t.getWhColumnList()) t.getWhColumnList()->print();
  });
}
