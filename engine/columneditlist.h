// ColumnEditList: object/property pairs read from a search list file. Applied to a schema
// whose object is listed, it marks every property column the list does not name as not
// exported ("OBJ.*" keeps every column of OBJ).
//
// Search list file: one "OBJECT.PROPERTY" per line; a line starting with a blank, "*" or
// a newline is a comment; text after ";" or a blank is ignored; lines over 511 characters
// are cut.
#pragma once

#include <string>
#include <vector>

#include "core/qvlock.h"

class ColumnSchema;

class ColumnListElement {
 public:
  int initInstance(const char* object, const char* column);
  const char* getObjectName() const { return object_.c_str(); }
  const char* getColumnName() const { return column_.c_str(); }

 private:
  std::string object_;
  std::string column_;
};

class ColumnEditList {
 public:
  static constexpr int kMaxLine = 511;

  ColumnEditList();
  virtual ~ColumnEditList();
  ColumnEditList(const ColumnEditList&) = delete;
  ColumnEditList& operator=(const ColumnEditList&) = delete;

  // Reads the file, replacing any earlier list. QVX_Success (also when the file cannot be
  // opened: the list is then unchanged), QVX_NoMemory.
  int buildList(const char* path);
  const ColumnListElement* findColumn(const char* object, const char* column) const;
  const ColumnListElement* findTable(const char* object) const;
  int editColumnList(ColumnSchema* schema) const;

  int getLineCount() const { return lineCount_; }
  int getEntryCount() const { return static_cast<int>(elements_.size()); }
  const ColumnListElement* getEntry(int i) const {
    return i >= 0 && i < getEntryCount() ? &elements_[static_cast<size_t>(i)] : nullptr;
  }

  // Parses one line; true with the two names for a valid entry. Comments give false
  // without a trace; invalid lines give false with the trace.
  static bool parseLine(const std::string& line, std::string* object, std::string* column);

 private:
  int lineCount_ = 0;
  std::vector<ColumnListElement> elements_;
  QVLock listLock_;
};
