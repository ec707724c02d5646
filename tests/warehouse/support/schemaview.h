// A column schema's input row as text, for comparing what a source hands out with what a
// test expects.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/columnschema.h"
#include "engine/rowformat.h"

// The value of one input column: character data up to its first NUL without trailing
// blanks, numbers in decimal.
inline std::string columnValueOf(const QVExporterColumn* c) {
  const char* p = c->getInData();
  switch (c->getDsDataType()) {
    case DS_LONG: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return std::to_string(v);
    }
    case DS_SHORT: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return std::to_string(v);
    }
    case DS_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      char text[32];
      std::snprintf(text, sizeof text, "%g", v);
      return text;
    }
    case DS_DOUBLE: {
      double v;
      std::memcpy(&v, p, 8);
      char text[32];
      std::snprintf(text, sizeof text, "%g", v);
      return text;
    }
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
