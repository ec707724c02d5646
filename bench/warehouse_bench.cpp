// Figures for the warehouse writer: rows per second through QVODBCExporter into SQLite and
// PostgreSQL, side by side with what each product takes at best from the same rows: a
// prepared INSERT stepped in one transaction through the SQLite C API, and COPY ... FROM
// STDIN through libpq. Prints the ratios.
//
//   warehouse_bench [ROWS]      (default 200000; needs the test cluster's state file,
//                                ZPA_TESTDB_STATE, as tools/testdb/pg-cluster.sh writes it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sqlite3.h>
#include <string>

#include <libpq-fe.h>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "tests/warehouse/support/memorysource.h"
#include "tests/warehouse/support/testdb.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcexporter.h"

namespace {

using Clock = std::chrono::steady_clock;

// The values of row i, as text and numbers.
struct Row {
  std::string node, time, name;
  int tmz, free, pct, queue;
  double rate;
};
Row rowAt(int i) {
  char time[24];
  std::snprintf(time, sizeof time, "1250101%02d%02d00000", (i / 60) % 24, i % 60);
  return {"node" + std::to_string(i % 50) + ".example",
          time,
          "disk" + std::to_string(i % 7),
          -3600,
          i,
          i % 10000,
          -(i % 100),
          i * 0.5};
}

void fill(MemorySource& source, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    Row r = rowAt(i);
    source.addRow({r.node, r.time, r.tmz, r.name, r.free, r.pct, r.queue, r.rate});
  }
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows per second through the exporter, in samples of `sampleRows` rows.
double exporterRate(int rows, int sampleRows, int batch, const char* object) {
  std::vector<std::unique_ptr<MemorySource>> samples;
  for (int from = 0; from < rows; from += sampleRows) {
    samples.push_back(std::make_unique<MemorySource>(diskRowShape(), object));
    fill(*samples.back(), from, std::min(sampleRows, rows - from));
  }
  auto start = Clock::now();
  int stored = 0;
  for (auto& source : samples) {
    QVExporterParameters parameters;
    QVODBCExporter exporter(&parameters);
    exporter.initInstance();
    exporter.setBatchRows(batch);
    int n = 0;
    int status = exporter.driveExport(source.get(), 2, &n);
    if (status != 0) {
      std::fprintf(stderr, "export failed: status %d: %s\n", status, exporter.getMessage());
      std::exit(1);
    }
    stored += n;
  }
  double elapsed = seconds(start);
  if (stored != rows) {
    std::fprintf(stderr, "exported %d rows of %d\n", stored, rows);
    std::exit(1);
  }
  return rows / elapsed;
}

double sqliteRate(const std::string& file, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(
      db,
      "CREATE TABLE RAW (ORIGINNODE char (32), WRITETIME char (16), TMZDIFF integer, Disk_Name varchar "
      "(32), Free_Space integer, Pct_Used NUMERIC (38,2), Queue NUMERIC (10,1), Rate double)",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO RAW VALUES (?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  char pct[32], queue[32];
  for (int i = 0; i < rows; ++i) {
    Row r = rowAt(i);
    std::snprintf(pct, sizeof pct, "%.2f", r.pct / 100.0);
    std::snprintf(queue, sizeof queue, "%.1f", r.queue / 10.0);
    sqlite3_bind_text(insert, 1, r.node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, r.time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, r.tmz);
    sqlite3_bind_text(insert, 4, r.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, r.free);
    sqlite3_bind_text(insert, 6, pct, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, queue, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 8, r.rate);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite3_step: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double elapsed = seconds(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rows / elapsed;
}

double copyRate(const TestWarehouse& wh, const std::map<std::string, std::string>& state, int rows) {
  std::string password;
  std::ifstream(state.at("PG_PASSWORD_FILE")) >> password;
  std::string conninfo = "host=127.0.0.1 port=" + state.at("PGPORT") + " dbname=" + state.at("PGDATABASE") +
                         " user=" + wh.userId() + " password=" + password;
  PGconn* pg = PQconnectdb(conninfo.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  auto run = [pg](const std::string& sql) { PQclear(PQexec(pg, sql.c_str())); };
  run("SET search_path TO " + wh.schema());
  run("CREATE TABLE RAW (ORIGINNODE char (32), WRITETIME char (16), TMZDIFF int4, Disk_Name char (32), "
      "Free_Space int4, Pct_Used numeric (28,2), Queue numeric (10,1), Rate float8)");
  auto start = Clock::now();
  run("BEGIN");
  PGresult* copy = PQexec(pg, "COPY RAW FROM STDIN");
  if (PQresultStatus(copy) != PGRES_COPY_IN) {
    std::fprintf(stderr, "COPY: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  PQclear(copy);
  std::string buffer;
  char line[256];
  for (int i = 0; i < rows; ++i) {
    Row r = rowAt(i);
    int n =
        std::snprintf(line, sizeof line, "%s\t%s\t%d\t%s\t%d\t%.2f\t%.1f\t%.17g\n", r.node.c_str(),
                      r.time.c_str(), r.tmz, r.name.c_str(), r.free, r.pct / 100.0, r.queue / 10.0, r.rate);
    buffer.append(line, static_cast<size_t>(n));
    if (buffer.size() > 65536) {
      PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
      buffer.clear();
    }
  }
  PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
  PQputCopyEnd(pg, nullptr);
  PGresult* done = PQgetResult(pg);
  if (PQresultStatus(done) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "COPY end: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  PQclear(done);
  run("COMMIT");
  double elapsed = seconds(start);
  PQfinish(pg);
  return rows / elapsed;
}

struct Figures {
  double whole = 0, samples = 0, rowByRow = 0, reference = 0;
};

Figures measure(Backend backend, int rows) {
  Figures f;
  TestWarehouse wh(backend);
  if (!wh.ready()) {
    std::fprintf(stderr, "no %s test database (is ZPA_TESTDB_STATE set?)\n", backendName(backend));
    std::exit(1);
  }
  wh.installCredentials();
  if (initODBCBaseOnce() != 0 || initCnxPoolOnce() != 0) std::exit(1);
  QVODBCCnx* cnx = TheCnxPool->getCnx();
  if (TheODBCDriver->InitializeDatabase(cnx) != 0) {
    std::fprintf(stderr, "the warehouse could not be initialised\n");
    std::exit(1);
  }
  TheCnxPool->releaseCnx(cnx);
  const int batch = odbcBatchRows();
  f.whole = exporterRate(rows, rows, batch, "WholeSample");
  f.samples = exporterRate(rows, 1000, batch, "Samples");
  f.rowByRow = backend == Backend::PostgreSQL ? exporterRate(rows, rows, 1, "RowByRow") : f.whole;
  termCnxPool();
  termODBCBase();
  if (backend == Backend::SQLite) {
    f.reference = sqliteRate(wh.directory() + "/raw.db", rows);
  } else {
    std::map<std::string, std::string> state;
    loadTestDbState(state);
    f.reference = copyRate(wh, state, rows);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (rows < 1) {
    std::fprintf(stderr, "usage: warehouse_bench [ROWS]\n");
    return 1;
  }
  initGlobalParms(nullptr);
  Figures sqlite = measure(Backend::SQLite, rows);
  Figures pg = measure(Backend::PostgreSQL, rows);
  std::printf("%d rows of 8 columns (2 char, 1 UTF-8, 2 integer, 2 scaled, 1 double)\n", rows);
  std::printf("%-44s %12s %12s\n", "rows/s", "SQLite", "PostgreSQL");
  std::printf("%-44s %12.0f %12.0f\n", "exporter, one sample", sqlite.whole, pg.whole);
  std::printf("%-44s %12.0f %12.0f\n", "exporter, samples of 1000 rows", sqlite.samples, pg.samples);
  std::printf("%-44s %12s %12.0f\n", "exporter, one row per INSERT", "-", pg.rowByRow);
  std::printf("%-44s %12.0f %12.0f\n", "reference (sqlite3 prepared loop / COPY)", sqlite.reference,
              pg.reference);
  std::printf("ratio exporter / raw SQLite loop: %.2f\n", sqlite.whole / sqlite.reference);
  std::printf("ratio exporter / COPY:            %.2f\n", pg.whole / pg.reference);
  return 0;
}
