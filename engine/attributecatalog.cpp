// Attribute catalogue: name splitting, the indexes and the four look-ups.
#include "engine/attributecatalog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/xsv/xsv.h"

TRC_UNIT("attributecatalog", "1.1");

namespace {

// Copies at most `max` characters of `text` and a NUL.
void copyBounded(char* out, const char* text, size_t max) {
  size_t n = strnlen(text, max);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

bool isScanSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The first of the equal keys, or null.
const AttributeRecord* findFirst(const std::multimap<std::string, const AttributeRecord*>& index,
                                 const std::string& key) {
  auto it = index.lower_bound(key);
  if (it == index.end() || it->first != key) return nullptr;
  return it->second;
}

}  // namespace

std::string attrFoldCase(const char* text, size_t maxLength) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < maxLength && text[i]; ++i)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  return out;
}

AttributeCatalog::~AttributeCatalog() {
  freeAttrList();
}

void AttributeCatalog::freeAttrList() {
  attrArray_.clear();
  byFullName_.clear();
  byGroup_.clear();
  byTableColumn_.clear();
  byTable_.clear();
  AttributeRecord* r = first_;
  while (r) {
    AttributeRecord* next = r->next;
    delete r;
    r = next;
  }
  first_ = last_ = nullptr;
  chainCount_ = 0;
}

const AttributeRecord* AttributeCatalog::entry(int i) const {
  if (i < 0 || i >= entryCount()) return nullptr;
  return attrArray_[static_cast<size_t>(i)];
}

// A name with a point is read like "%[^ .] . %s" (group: up to the first blank or point;
// attribute: the next run of non-blank characters). When both parts are found the full
// name is "group.attribute"; otherwise the name stands as it is, split at its first point.
// A name without a point has no group and the full name " ." + name. Every part is cut to
// its field.
void AttributeCatalog::splitName(const char* name, AttributeRecord* r) {
  r->fullName[0] = r->group[0] = r->attribute[0] = '\0';
  const char* point = std::strchr(name, '.');
  if (!point) {
    std::string full = std::string(" .") + name;
    copyBounded(r->fullName, full.c_str(), sizeof r->fullName - 1);
    copyBounded(r->attribute, name, sizeof r->attribute - 1);
    return;
  }
  size_t groupLen = std::strcspn(name, " .");
  const char* p = name + groupLen;
  while (isScanSpace(*p)) ++p;
  bool matched = false;
  if (groupLen > 0 && *p == '.') {
    ++p;
    while (isScanSpace(*p)) ++p;
    const char* attr = p;
    while (*p && !isScanSpace(*p)) ++p;
    auto attrLen = static_cast<size_t>(p - attr);
    if (attrLen > 0) {
      matched = true;
      std::string group(name, std::min(groupLen, sizeof r->group - 1));
      std::string attribute(attr, std::min(attrLen, sizeof r->attribute - 1));
      copyBounded(r->group, group.c_str(), sizeof r->group - 1);
      copyBounded(r->attribute, attribute.c_str(), sizeof r->attribute - 1);
      std::string full = group + "." + attribute;
      copyBounded(r->fullName, full.c_str(), sizeof r->fullName - 1);
    }
  }
  if (!matched) {
    copyBounded(r->fullName, name, sizeof r->fullName - 1);
    std::string group(name, static_cast<size_t>(point - name));
    copyBounded(r->group, group.c_str(), sizeof r->group - 1);
    copyBounded(r->attribute, point + 1, sizeof r->attribute - 1);
  }
}

// Builds the attribute array (sorted by full name) and the four look-up indexes.
int AttributeCatalog::buildArrays() {
  TRC_ENTRY("buildArrays");
  attrArray_.clear();
  attrArray_.reserve(static_cast<size_t>(chainCount_));
  for (const AttributeRecord* r = first_; r; r = r->next) attrArray_.push_back(r);
  std::stable_sort(attrArray_.begin(), attrArray_.end(),
                   [](const AttributeRecord* a, const AttributeRecord* b) {
                     return attrFoldCase(a->fullName) < attrFoldCase(b->fullName);
                   });
  for (const AttributeRecord* r : attrArray_) {
    byFullName_.emplace(attrFoldCase(r->fullName), r);
    byGroup_.emplace(attrFoldCase(r->group), r);
    std::string table = attrFoldCase(r->table, kMaxShortName);
    byTableColumn_.emplace(table + "." + attrFoldCase(r->column, kMaxShortName), r);
    byTable_.emplace(table, r);
  }
  TRC(TRC_STATE, "Built the attribute indexes for %d entries", entryCount());
  return 0;
}

int AttributeCatalog::getTableColumn(const char* name, char* table, char* column) const {
  if (!name || !table || !column) return 0;
  std::string key = std::strchr(name, '.') ? attrFoldCase(name) : " ." + attrFoldCase(name);
  const AttributeRecord* r = findFirst(byFullName_, key);
  if (!r) return 0;
  copyBounded(table, r->table, kMaxShortName);
  copyBounded(column, r->column, kMaxShortName);
  return 1;
}

int AttributeCatalog::getApplTable(const char* group, char* appl, char* table) const {
  if (!group || !appl || !table) return 0;
  const AttributeRecord* r = findFirst(byGroup_, attrFoldCase(group, sizeof r->group - 1));
  if (!r) return 0;
  copyBounded(appl, r->appl, kMaxShortName);
  copyBounded(table, r->table, kMaxShortName);
  return 1;
}

int AttributeCatalog::getAttributeName(const char* tableColumn, char* attribute, short* scale,
                                       short* precision) const {
  if (!tableColumn || !attribute) return 0;
  // The whole key is compared: a longer one never matches a stored key by its prefix.
  const AttributeRecord* r = findFirst(byTableColumn_, attrFoldCase(tableColumn));
  if (!r) return 0;
  copyBounded(attribute, r->attribute, sizeof r->attribute - 1);
  if (scale) *scale = r->scale;
  if (precision) *precision = r->precision;
  return 1;
}

int AttributeCatalog::getAttributeTableName(const char* table, char* group, char* affinity) const {
  if (!table || !group) return 0;
  auto range = byTable_.equal_range(attrFoldCase(table));
  for (auto it = range.first; it != range.second; ++it) {
    const AttributeRecord* r = it->second;
    if (r->group[0] == '\0') continue;
    copyBounded(group, r->group, sizeof r->group - 1);
    if (affinity) std::memcpy(affinity, r->affinity, kMaxAffinity);
    return 1;
  }
  return 0;
}
