// QVExporterAttribute: the attribute catalogue's four translations for the classes that
// derive from it (schema, columns, data sources). Constructing one makes sure the
// process-wide catalogue is loaded.
//
// Each conversion returns QVX_Success, or QVX_AttributeNotFound when the catalogue has no
// answer. Counted names (16-bit length; 0 means NUL-terminated) are copied into a zeroed
// 65-byte buffer, cut at 64 characters and of trailing blanks; a negative length gives
// QVX_InvalidParameter.
#pragma once

#include "core/qvexporterbase.h"

class QVExporterAttribute : public virtual QVExporterBase {
 public:
  QVExporterAttribute();
  ~QVExporterAttribute() override;

  // `object` (at least 65 bytes) receives the group name WITHOUT a terminating NUL.
  int convertTableToObject(const char* table, short tableLen, char* object, short* objectLen);
  // `appl` and `table` (at least 11 bytes each) receive NUL-terminated names.
  int convertObjectToTable(const char* object, short objectLen, char* appl, short* applLen, char* table,
                           short* tableLen);
  // `property` (at least 65 bytes) receives the attribute name WITHOUT a terminating NUL.
  int convertColumnToProperty(const char* table, short tableLen, const char* column, short columnLen,
                              char* property, short* propertyLen, short* scale, short* precision);
  // Both names NUL-terminated (the lengths are ignored); a null object looks up names
  // without a group. `column` (at least 11 bytes) receives a NUL-terminated name.
  int convertPropertyToColumn(const char* object, short objectLen, const char* property, short propertyLen,
                              char* column, short* columnLen);
};
