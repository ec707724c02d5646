// QVExporterAttribute: catalogue translations with bounded, trimmed inputs.
#include "engine/qvexporterattribute.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/attributecatalogapi.h"
#include "platform/xsv/xsv.h"

// Translates table and column names into object and property names and back by asking the
// attribute catalogue, which the constructor initializes before a conversion can run. Three
// conversions pass their counted input through takeCountedName, so the catalogue sees bounded,
// terminated text; the property-to-column one builds its key straight from terminated strings.
// Answers land in local buffers first and are copied to the caller only on a hit. A miss sets the
// returned lengths to zero, while a refused parameter leaves the outputs untouched.
TRC_UNIT("qvexporterattribute", "1.1");

namespace {

constexpr int kNameBuffer = 65;

// Copies a counted name into a zeroed 65-byte buffer (at most 64 characters) and cuts its
// trailing blanks. False for a negative length.
bool takeCountedName(const char* name, short length, char out[kNameBuffer]) {
  // Zeroing all 65 bytes supplies the terminator: at most 64 are copied below, so the last one
  // stays NUL.
  std::memset(out, 0, kNameBuffer);
  if (length < 0) return false;
  // A null name counts as an empty one and is still looked up.
  if (!name) return true;
  // The scan stops at a NUL even when the stated length runs past it, and a length of 80 is held
  // to 64. For "SALES   " with length 8, n is 8 and the trim leaves "SALES".
  size_t n = length == 0 ? strnlen(name, kNameBuffer - 1)
                         : strnlen(name, std::min<size_t>(static_cast<size_t>(length), kNameBuffer - 1));
  std::memcpy(out, name, n);
  QVExporterBase::trimTrailingBlanks(out, static_cast<short>(n));
  return true;
}

}  // namespace

QVExporterAttribute::QVExporterAttribute() {
  InitializeAttributes();
}

QVExporterAttribute::~QVExporterAttribute() = default;

int QVExporterAttribute::convertTableToObject(const char* table, short tableLen, char* object,
                                              short* objectLen) {
  TRC_ENTRY("convertTableToObject");
  char name[kNameBuffer];
  if (!object || !objectLen || !takeCountedName(table, tableLen, name)) return QVX_InvalidParameter;
  char group[kNameBuffer] = {};
  if (ATTR1_GetAttributeTableName(name, group, nullptr) == 1) {
    size_t n = std::strlen(group);
    // A counted name: no terminator is written.
    std::memcpy(object, group, n);  // NOLINT(bugprone-not-null-terminated-result)
    *objectLen = static_cast<short>(n);
    TRC(TRC_DETAIL, "Table name converted from <%s> to <%s>", name, group);
    return QVX_Success;
  }
  *objectLen = 0;
  TRC(TRC_DETAIL, "Object name not found for table <%s>!", name);
  return QVX_AttributeNotFound;
}

int QVExporterAttribute::convertObjectToTable(const char* object, short objectLen, char* appl, short* applLen,
                                              char* table, short* tableLen) {
  TRC_ENTRY("convertObjectToTable");
  char name[kNameBuffer];
  if (!appl || !applLen || !table || !tableLen || !takeCountedName(object, objectLen, name))
    return QVX_InvalidParameter;
  char a[11] = {};
  char t[11] = {};
  if (ATTR1_GetApplTable(name, a, t) == 1) {
    // Copying all 11 bytes carries the terminator and the zero padding along, so both targets need
    // that much room however short the name is.
    std::memcpy(appl, a, sizeof a);
    std::memcpy(table, t, sizeof t);
    *applLen = static_cast<short>(std::strlen(a));
    *tableLen = static_cast<short>(std::strlen(t));
    TRC(TRC_DETAIL, "Object name converted from <%s> to <%s.%s>", name, a, t);
    return QVX_Success;
  }
  appl[0] = table[0] = '\0';
  *applLen = *tableLen = 0;
  TRC(TRC_DETAIL, "Appl/Table name not found for object <%s>!", name);
  return QVX_AttributeNotFound;
}

int QVExporterAttribute::convertColumnToProperty(const char* table, short tableLen, const char* column,
                                                 short columnLen, char* property, short* propertyLen,
                                                 short* scale, short* precision) {
  TRC_ENTRY("convertColumnToProperty");
  char t[kNameBuffer];
  char c[kNameBuffer];
  if (!property || !propertyLen || !scale || !precision || !takeCountedName(table, tableLen, t) ||
      !takeCountedName(column, columnLen, c))
    return QVX_InvalidParameter;
  // The key is table, point, column: "SALES" and "QTY" give "SALES.QTY". Both parts are trimmed
  // before joining, since blanks left before the point would become part of the key.
  std::string key = std::string(t) + "." + c;
  char attribute[kNameBuffer] = {};
  short s = 0;
  short p = 0;
  if (ATTR1_GetAttributeName(key.c_str(), attribute, &s, &p) == 1) {
    size_t n = std::strlen(attribute);
    std::memcpy(property, attribute, n);
    *propertyLen = static_cast<short>(n);
    *scale = s;
    *precision = p;
    TRC(TRC_DETAIL, "Column name converted from <%s/%s> to <%s>", t, c, attribute);
    return QVX_Success;
  }
  // Only a miss terminates property; after a hit the caller must go by propertyLen.
  property[0] = '\0';
  *propertyLen = 0;
  *scale = 0;
  *precision = 0;
  TRC(TRC_DETAIL, "Column name <%s> not converted.", c);
  return QVX_AttributeNotFound;
}

int QVExporterAttribute::convertPropertyToColumn(const char* object, short /*objectLen*/,
                                                 const char* property, short /*propertyLen*/, char* column,
                                                 short* columnLen) {
  TRC_ENTRY("convertPropertyToColumn");
  if (!property) {
    TRC_ERR("Input property name is NULL. Exiting with error.");
    return QVX_InvalidParameter;
  }
  // Names go into the key with their trailing blanks, unlike in the other conversions. A null
  // object becomes a single blank before the point, so "Qty" is looked up as " .Qty".
  if (!column || !columnLen) return QVX_InvalidParameter;
  // The catalogue's full names hold at most 64 characters on either side of the point.
  std::string key = object ? std::string(object, strnlen(object, kNameBuffer - 1)) + "." +
                                 std::string(property, strnlen(property, kNameBuffer - 1))
                           : " ." + std::string(property, strnlen(property, kNameBuffer - 1));
  char t[11] = {};
  char c[11] = {};
  // The table name comes back as well but is dropped; the caller gets only the column.
  if (ATTR1_GetTableColumn(key.c_str(), t, c) == 1) {
    std::memcpy(column, c, sizeof c);
    *columnLen = static_cast<short>(std::strlen(c));
    TRC(TRC_DETAIL, "Property name converted from <%s> to column <%s>", key.c_str(), c);
    return QVX_Success;
  }
  column[0] = '\0';
  *columnLen = 0;
  TRC(TRC_DETAIL, "Column name not found for property <%s>!", key.c_str());
  return QVX_AttributeNotFound;
}
