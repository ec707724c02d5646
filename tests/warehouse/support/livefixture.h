// Fixture of the live warehouse tests: one empty test warehouse of the parameter's
// product, a fresh driver object and slot, and a recorder of the statements the driver
// runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "tests/warehouse/support/testdb.h"
#include "warehouse/qvodbc.h"

class StatementRecorder {
 public:
  StatementRecorder() { setStatementHook(&StatementRecorder::record, this); }
  ~StatementRecorder() { setStatementHook(nullptr, nullptr); }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> g(mutex_);
    return texts_;
  }
  // Statements that change the schema.
  std::vector<std::string> ddl() const {
    std::vector<std::string> out;
    for (const auto& t : texts())
      for (const char* verb : {"CREATE ", "ALTER ", "GRANT ", "DROP "})
        if (t.rfind(verb, 0) == 0) out.push_back(t);
    return out;
  }
  // The INSERTs into tables whose name (in double quotes) starts with `name`, from
  // "INSERT INTO" on (without the text a dialect puts before its INSERTs).
  std::vector<std::string> insertsInto(const std::string& name) const {
    const std::string head = "INSERT INTO \"" + name;
    std::vector<std::string> out;
    for (const auto& t : texts()) {
      const size_t at = t.rfind("WITH ", 0) == 0 ? t.find(" INSERT INTO ") : std::string::npos;
      const std::string insert = at == std::string::npos ? t : t.substr(at + 1);
      if (insert.rfind(head, 0) == 0) out.push_back(insert);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    texts_.clear();
  }

 private:
  static void record(void* self, const char* text) {
    auto* r = static_cast<StatementRecorder*>(self);
    std::lock_guard<std::mutex> g(r->mutex_);
    r->texts_.emplace_back(text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class LiveWarehouse : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    initGlobalParms(nullptr);
    wh = std::make_unique<TestWarehouse>(GetParam());
    ASSERT_TRUE(wh->ready()) << "no " << backendName(GetParam()) << " test database";
    wh->installCredentials();
    driver = std::make_unique<QVODBC>();
  }
  void TearDown() override {
    if (driver && cnx.getConnectionHandle()) driver->disconnectDatasource(&cnx);
    driver.reset();
    wh.reset();
  }
  // Connects the slot with the warehouse's credentials and describes the database.
  void connect() {
    ASSERT_EQ(driver->initInstance(), 0);
    ASSERT_EQ(driver->connectDatasource(&cnx), 0);
    ASSERT_EQ(driver->getDatabaseInfo(&cnx), 0);
  }
  bool isPG() const { return GetParam() == Backend::PostgreSQL; }
  // The stored name of a name written without quotes.
  std::string stored(const char* name) const {
    std::string s = name;
    if (isPG())
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::string lastErrorMessage() const {
    const char* message = nullptr;
    driver->getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
    return message ? message : "";
  }

  std::unique_ptr<TestWarehouse> wh;
  std::unique_ptr<QVODBC> driver;
  QVODBCCnx cnx;
};

inline std::string backendParamName(const ::testing::TestParamInfo<Backend>& info) {
  return backendName(info.param);
}

#define INSTANTIATE_LIVE(suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Live, suite, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), \
                           backendParamName)
