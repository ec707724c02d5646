// Test source: a data source whose columns and rows a test gives, to drive the export
// client with schemas and rows a history file cannot have.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/columnschema.h"
#include "engine/datasource.h"

class ScriptedSource : public QVDataSource {
 public:
  struct Column {
    const char* name;
    int16_t dsDataType;
    int16_t length;
    uint32_t extraFlags = 0;   // e.g. QVCOL_UTF8
    int16_t sqlDType = 0;      // the warehouse type, which sets the column's display length
    bool decimalText = false;  // sent as decimal text (ColumnSchema::setConvertNumeric)
  };

  ScriptedSource(QVExporterParameters* p, std::vector<Column> columns, std::vector<std::string> rows)
      : QVDataSource(p), columns_(std::move(columns)), rows_(std::move(rows)) {
    specifyConnectionParameters("SGROUP", "SAPPL", "STABLE");
  }

  int initInstance() override { return 0; }
  int describeColumns() override { return 0; }
  int startSession(QVDataExporter*, int) override {
    colDef = new ColumnSchema(2, "SAPPL", 5, "STABLE", 6, "SGROUP", 6);
    int16_t offset = 0;
    for (const auto& c : columns_) {
      QVExporterColumn* made = nullptr;
      colDef->describeProperty(0, c.dsDataType, c.sqlDType, "SGROUP", 6, c.name, -1, "SAPPL", 5, "STABLE", 6,
                               c.name, -1, c.length, 0, 0, offset, &made);
      if (made && c.extraFlags) made->setFlags(c.extraFlags);
      if (made && c.decimalText) colDef->setConvertNumeric(made);
      offset = static_cast<int16_t>(offset + c.length);
    }
    input_.assign(static_cast<size_t>(colDef->getInRowLength()) + 1, '\0');
    return colDef->bindInputColumns(input_.data());
  }
  int open(ColumnSchema** schema) override {
    *schema = colDef;
    return 0;
  }
  int fetch() override {
    if (next_ >= rows_.size()) return QVX_EndOfData;
    const std::string& r = rows_[next_++];
    std::memcpy(input_.data(), r.data(), std::min(r.size(), input_.size()));
    return 0;
  }
  int filterRecord() override { return 0; }
  int close(int status) override {
    closedWith = status;
    return 0;
  }
  int endSession() override { return 0; }

  int closedWith = -1;

 private:
  std::vector<Column> columns_;
  std::vector<std::string> rows_;
  std::vector<char> input_;
  size_t next_ = 0;
};
