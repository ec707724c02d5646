// A column schema's input row as text, for comparing what a source hands out with what a
// test expects.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/columnschema.h"
#include "engine/rowformat.h"

template <typename T>
T storedValue(const char* place) {
  T v;
  std::memcpy(&v, place, sizeof v);
  return v;
}

inline std::string floatText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The value of one input column: character data up to its first NUL without trailing
// blanks, numbers in decimal.
inline std::string columnValueOf(const QVExporterColumn* c) {
  const char* p = c->getInData();
  switch (c->getDsDataType()) {
    case DS_LONG:
      return std::to_string(storedValue<int32_t>(p));
    case DS_SHORT:
      return std::to_string(storedValue<int16_t>(p));
    case DS_FLOAT:
      return floatText(storedValue<float>(p));
    case DS_DOUBLE:
      return floatText(storedValue<double>(p));
    default: {
      std::string s(p, strnlen(p, static_cast<size_t>(c->getColLen())));
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    }
  }
}

// The input row's values joined by '|'.
inline std::string inputRowOf(ColumnSchema* schema) {
  std::string row;
  for (QVExporterColumn* c = schema->getFirstColumn(); c; c = c->getNext())
    row += (row.empty() ? "" : "|") + columnValueOf(c);
  return row;
}

// "name:type:length" for each column of the schema.
inline std::string schemaShapeOf(ColumnSchema* schema) {
  std::string shape;
  for (QVExporterColumn* c = schema->getFirstColumn(); c; c = c->getNext())
    shape += std::string(shape.empty() ? "" : " ") + c->getPropertyName() + ":" +
             std::to_string(c->getDsDataType()) + ":" + std::to_string(c->getColLen());
  return shape;
}
