// Fixture of the exporter tests: a test warehouse of the parameter's product, the
// process-wide driver and pool set up on it, and a helper that runs one export.
#pragma once

#include <memory>
#include <string>

#include "engine/zpaxparm.h"
#include "tests/warehouse/support/livefixture.h"
#include "tests/warehouse/support/memorysource.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcexporter.h"

class ExporterLive : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    initGlobalParms(nullptr);
    wh = std::make_unique<TestWarehouse>(GetParam());
    ASSERT_TRUE(wh->ready()) << "no " << backendName(GetParam()) << " test database";
    wh->installCredentials();
    ASSERT_EQ(initODBC(), 0);
    ASSERT_EQ(initCnxPool(), 0);
    // The start-up's bootstrap (status tables), so that a test sees only its export's
    // statements.
    QVODBCCnx* cnx = TheCnxPool->getCnx();
    ASSERT_NE(cnx, nullptr);
    ASSERT_EQ(TheODBCDriver->InitializeDatabase(cnx), 0);
    TheCnxPool->releaseCnx(cnx);
  }
  void TearDown() override {
    termCnxPool();
    termODBCBase();
    wh.reset();
  }
  bool isPG() const { return GetParam() == Backend::PostgreSQL; }

  struct Result {
    int status = -1;
    int rows = 0;
    int skipped = 0;
    std::string message;
  };
  // One export of `source` through a new exporter (rows per array `batch`, 0: the setting).
  Result exportOnce(MemorySource& source, int batch = 0, const char* object = nullptr) {
    QVExporterParameters parameters;
    QVODBCExporter exporter(&parameters);
    Result r;
    r.status = exporter.initInstance();
    if (r.status != 0) return r;
    if (batch > 0) exporter.setBatchRows(batch);
    exporter.specifyTarget(nullptr, nullptr, nullptr, object, nullptr, nullptr);
    r.status = exporter.driveExport(&source, 2, &r.rows);
    r.skipped = exporter.getRowsSkipped();
    r.message = exporter.getMessage();
    exporter.endSession();
    return r;
  }
  // The warehouse's answer to a query, through the product's own client.
  std::string query(const std::string& sql) const { return wh->cli(sql); }
  // Makes the database refuse each insert into `table` (as written in SQL) whose new row
  // meets `condition` (SQL over NEW."column"), as a trigger does: with an error of its
  // own that names no value of the row. "" when the trigger was made.
  std::string refuseInserts(const std::string& table, const std::string& condition,
                            const std::string& name = "zpa_refuse") const {
    if (isPG())
      return query("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF " +
                   condition + " THEN RAISE EXCEPTION 'refused by " + name +
                   "'; END IF; RETURN NEW; END$$; CREATE TRIGGER " + name + " BEFORE INSERT ON " + table +
                   " FOR EACH ROW EXECUTE FUNCTION " + name + "()");
    return query("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " FOR EACH ROW WHEN " + condition +
                 " BEGIN SELECT RAISE(ABORT, 'refused by " + name + "'); END");
  }
  // The log rows as "inserted|received|skipped" lines, oldest first.
  std::string logCounts() const {
    return query(
        "SELECT ROWSINSERTED || '|' || ROWSRECEIVED || '|' || ROWSSKIPPED FROM WAREHOUSELOG ORDER BY "
        "EXPORTTIME, ROWSRECEIVED");
  }

  std::unique_ptr<TestWarehouse> wh;
};
