// A data source over rows held in memory, for driving the warehouse exporter in tests:
// binary rows (format 2) laid out one column after the other.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/columnschema.h"
#include "engine/datasource.h"

struct MemoryColumn {
  std::string property;  // the attribute name
  int16_t dsDataType;    // DS_CHAR, DS_LONG, ...
  int16_t length;        // bytes in the row
  int16_t scale = 0;
  std::string column = "";  // the short warehouse name ("" : none)
};

// A disk-usage table: the three columns every warehouse table indexes, UTF-8 text, plain
// and scaled integers (a long with 2 decimals, a short with 1) and a double.
inline std::vector<MemoryColumn> diskRowShape() {
  return {{"ORIGINNODE", DS_CHAR, 32, 0, "ORIGINNODE"},
          {"WRITETIME", DS_CHAR, 16, 0, "WRITETIME"},
          {"TMZDIFF", DS_LONG, 4, 0, "TMZDIFF"},
          {"Disk_Name", DS_UTF8, 32, 0, ""},
          {"Free_Space", DS_LONG, 4, 0, ""},
          {"Pct_Used", DS_LONG, 4, 2, ""},
          {"Queue", DS_SHORT, 2, 1, ""},
          {"Rate", DS_DOUBLE, 8, 0, ""}};
}

class MemorySource : public QVDataSource {
 public:
  MemorySource(std::vector<MemoryColumn> columns, std::string objectName)
      : QVDataSource(nullptr), columns_(std::move(columns)), objectName_(std::move(objectName)) {
    for (const auto& c : columns_) rowLength_ += c.length;
  }
  ~MemorySource() override = default;

  // Values in column order: text for character columns (padded with NULs), a number for
  // integer columns (written in the column's width), the value of a float or double.
  struct Value {
    std::string text;
    double number = 0;
    Value(const char* t) : text(t) {}
    Value(std::string t) : text(std::move(t)) {}
    Value(double n) : number(n) {}
    Value(int n) : number(n) {}
  };
  void addRow(const std::vector<Value>& values) {
    std::string row(static_cast<size_t>(rowLength_), '\0');
    size_t at = 0;
    for (size_t i = 0; i < columns_.size() && i < values.size(); ++i) {
      const MemoryColumn& c = columns_[i];
      char* place = row.data() + at;
      const auto code = static_cast<int16_t>(c.dsDataType & ~1);
      if (code == DS_LONG || code == DS_SHORT || code == DS_BITSTRING) {
        auto v = static_cast<int64_t>(values[i].number);
        if (c.length == 4) {
          auto x = static_cast<int32_t>(v);
          std::memcpy(place, &x, 4);
        } else if (c.length == 2) {
          auto x = static_cast<int16_t>(v);
          std::memcpy(place, &x, 2);
        } else {
          auto x = static_cast<int8_t>(v);
          std::memcpy(place, &x, 1);
        }
      } else if (code == DS_FLOAT) {
        auto x = static_cast<float>(values[i].number);
        std::memcpy(place, &x, sizeof x);
      } else if (code == DS_DOUBLE) {
        double x = values[i].number;
        std::memcpy(place, &x, sizeof x);
      } else {
        values[i].text.copy(place, std::min<size_t>(values[i].text.size(), c.length));
      }
      at += static_cast<size_t>(c.length);
    }
    rows_.push_back(std::move(row));
  }
  // Runs before the row of that index is handed out (0-based).
  void beforeRow(size_t index, std::function<void()> action) {
    before_.emplace_back(index, std::move(action));
  }
  void setTableName(std::string name) { tableName_ = std::move(name); }

  int initInstance() override { return QVX_Success; }
  int startSession(QVDataExporter*, int) override { return describeColumns(); }
  int describeColumns() override {
    if (colDef) return QVX_Success;
    colDef = new ColumnSchema(2);
    colDef->setNames(ColumnSchema::NameUpdate::Replace, nullptr, 0,
                     tableName_.empty() ? nullptr : tableName_.c_str(), 0, objectName_.c_str(), 0);
    int16_t offset = 0;
    for (const auto& c : columns_) {
      int rc = colDef->describeProperty(0, c.dsDataType, 0, objectName_.c_str(), 0, c.property.c_str(),
                                        static_cast<int16_t>(c.property.size()), nullptr, 0, nullptr, 0,
                                        c.column.empty() ? nullptr : c.column.c_str(),
                                        static_cast<int16_t>(c.column.size()), c.length, c.scale, 0, offset,
                                        nullptr);
      if (rc != QVX_Success) return rc;
      offset = static_cast<int16_t>(offset + c.length);
    }
    buffer_.assign(static_cast<size_t>(rowLength_) + 1, '\0');
    return colDef->bindInputColumns(buffer_.data());
  }
  int open(ColumnSchema** schema) override {
    if (schema) *schema = colDef;
    return colDef ? QVX_Success : QVX_NoMemory;
  }
  int fetch() override {
    for (auto& [index, action] : before_)
      if (index == next_ && action) {
        auto run = std::move(action);
        action = nullptr;
        run();
      }
    if (next_ >= rows_.size()) return QVX_EndOfData;
    std::memcpy(buffer_.data(), rows_[next_].data(), rows_[next_].size());
    ++next_;
    return QVX_Success;
  }
  int close(int) override { return QVX_Success; }
  int endSession() override { return QVX_Success; }

 private:
  std::vector<MemoryColumn> columns_;
  std::string objectName_, tableName_;
  int rowLength_ = 0;
  std::vector<std::string> rows_;
  std::vector<char> buffer_;
  size_t next_ = 0;
  std::vector<std::pair<size_t, std::function<void()>>> before_;
};
