// Test doubles for the export driving: a scripted data source and a recording exporter
// that write every call they receive into one shared call log.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/datasource.h"

using CallLog = std::vector<std::string>;

// One row of the scripted source: a 16-character timestamp, a sample counter and a value.
struct ScriptedRow {
  std::string stamp = "1260101000000000";
  int32_t counter = 0;
  int32_t value = 0;
  bool badUtf8 = false;  // the row's UTF-8 column holds an invalid sequence
};

class ScriptedSource : public QVDataSource {
 public:
  explicit ScriptedSource(CallLog* log) : QVDataSource(nullptr), log_(log) { setObjectName("Obj"); }

  // The schema: a 32-bit property "VAL" and a UTF-8 property "TXT" of 4 bytes, unless
  // emptySchema. Rows are fetched from `rows`; timeFilter points at each row's stamp when
  // useTimeFilter, numFilter at its counter when useCounter.
  std::vector<ScriptedRow> rows;
  bool emptySchema = false;
  bool useTimeFilter = false;
  bool useCounter = false;
  int32_t counterLength = 4;
  std::map<std::string, int> results;  // "open", "openSource", "closeSource", "close", ...

  int initInstance() override { return 0; }
  int startSession(QVDataExporter* e, int fmt) override {
    log_->push_back("src.startSession");
    exporter = e;
    format = fmt;
    int rc = result("startSession");
    return rc ? rc : describeColumns();
  }
  int describeColumns() override {
    if (colDef) return 0;
    colDef = new ColumnSchema(static_cast<uint32_t>(format));
    colDef->setOutputTableName("OUTTBL");
    if (emptySchema) return 0;
    colDef->describeProperty(0, 496, 0, "Obj", 0, "VAL", 0, nullptr, 0, "TAB", 0, "VAL", 0, 4, 0, 0, 0,
                             nullptr);
    colDef->describeProperty(QVCOL_UTF8, 1022, 0, "Obj", 0, "TXT", 0, nullptr, 0, "TAB", 0, "TXT", 0, 4, 0, 0,
                             4, nullptr);
    return colDef->bindInputColumns(row_);
  }
  int open(ColumnSchema** schema) override {
    log_->push_back("src.open");
    *schema = colDef;
    return result("open");
  }
  int openSource() override {
    log_->push_back("src.openSource");
    return result("openSource");
  }
  int fetch() override {
    log_->push_back("src.fetch");
    if (int rc = result("fetch")) return rc;
    if (next_ >= rows.size()) return QVX_EndOfData;
    const ScriptedRow& r = rows[next_++];
    ++rowsFetched;
    std::memcpy(stamp_, r.stamp.data(), 16);
    std::memcpy(counter_, &r.counter, 4);
    std::memcpy(row_, &r.value, 4);
    std::memcpy(row_ + 4, r.badUtf8 ? "\xC3\x28zz" : "abcd", 4);
    timeFilter = useTimeFilter ? stamp_ : nullptr;
    numFilter = useCounter ? counter_ : nullptr;
    numFilterLength = counterLength;
    return 0;
  }
  int closeSource() override {
    log_->push_back("src.closeSource");
    return result("closeSource");
  }
  int close(int status) override {
    log_->push_back("src.close(" + std::to_string(status) + ")");
    return result("close");
  }
  int endSession() override {
    log_->push_back("src.endSession");
    return 0;
  }

  // The filter's state, for the filter tests.
  void setStart(const char* stamp, int32_t num, uint32_t count = 0) {
    std::memcpy(startTime, stamp, 16);
    startNum = num;
    startCount = count;
  }
  void setHigh(const char* stamp, int32_t num) {
    std::memcpy(highTime, stamp, 16);
    highNum = num;
  }
  void pointFilterAt(const char* stamp, const char* counter, int32_t length) {
    timeFilter = stamp;
    numFilter = counter;
    numFilterLength = length;
  }
  void setRowsFetched(int32_t n) { rowsFetched = n; }

 private:
  int result(const std::string& op) const {
    auto it = results.find(op);
    return it == results.end() ? 0 : it->second;
  }
  CallLog* log_;
  size_t next_ = 0;
  char row_[8] = {};
  char stamp_[17] = {};
  char counter_[4] = {};
};

// Records each call; every step returns its scripted result (0 unless set).
class RecordingExporter : public QVDataExporter {
 public:
  using QVDataExporter::startSession;

  RecordingExporter(CallLog* log, QVExporterParameters* parms = nullptr)
      : QVDataExporter(QVDE_ODBC, parms), log_(log) {}

  std::map<std::string, int> results;
  int failRowAt = 0;                // processRow fails on this row (1-based) with results["processRow"]
  void (*onEndSample)() = nullptr;  // e.g. moves the test clock
  std::vector<std::string> rowsSeen;

  int startSession() override { return record("exp.startSession"); }
  int extractRouteParameters(ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*,
                             ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*) override {
    return 0;
  }
  int exportRow() override { return record("exp.exportRow"); }
  int beginSample() override {
    int rc = record("exp.beginSample");
    if (rc == 0 && !colDef->isOutputBound()) {
      out_.assign(static_cast<size_t>(colDef->getOutRowLength()) + 16, '\0');
      colDef->bindOutputColumns(out_.data());
    }
    return rc;
  }
  int processRow() override {
    log_->push_back("exp.processRow");
    ++rows_;
    int32_t v = 0;
    std::memcpy(&v, out_.data(), 4);
    rowsSeen.push_back(std::to_string(v));
    if (failRowAt && rows_ == failRowAt) return results["processRow"];
    return 0;
  }
  int endSample() override {
    if (onEndSample) onEndSample();
    return record("exp.endSample");
  }
  int commitSample() override { return record("exp.commitSample"); }
  int rollbackSample() override { return record("exp.rollbackSample"); }
  int autocommitOff() override { return record("exp.autocommitOff"); }
  int autocommitOn() override { return record("exp.autocommitOn"); }
  int disconnectCnx() override {
    log_->push_back("exp.disconnectCnx");
    auto it = results.find("exp.disconnectCnx");
    return it == results.end() ? QVX_DatabaseCallFailed : it->second;
  }
  int freeStatementHandle() override { return record("exp.freeStatementHandle"); }
  int logStatus() override { return record("exp.logStatus"); }
  int logWHLOG(const char* message, const char* name) override {
    log_->push_back(std::string("exp.logWHLOG(") + textOrNull(message) + "," + textOrNull(name) + ")");
    return 0;
  }

 private:
  int record(const std::string& op) {
    log_->push_back(op);
    auto it = results.find(op);
    return it == results.end() ? 0 : it->second;
  }
  CallLog* log_;
  int rows_ = 0;
  std::vector<char> out_;
};
