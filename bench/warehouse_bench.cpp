// Figures for the warehouse writer: rows per second through QVODBCExporter into SQLite and
// PostgreSQL, side by side with what each product takes at best from the same rows into
// the same table (with the index every warehouse table gets): a prepared INSERT stepped
// through the SQLite C API, and COPY ... FROM STDIN through libpq; each in one
// transaction, and in transactions of 1000 rows (the default export limit, so what one
// real export commits at most). For PostgreSQL also the exporter's own multi-row INSERTs
// sent through libpq (what INSERT statements cost the server, however they are sent).
// Prints the ratios, and where the time goes: the benchmark's CPU per row and, for
// PostgreSQL, the server's.
//
//   warehouse_bench [ROWS] [sqlite|postgresql|both] [REPEATS] [SAMPLE_ROWS]
//
// ROWS defaults to 200000; with REPEATS the products take turns that many times and each
// figure is the median, with the lowest and highest (the machine may be shared).
// SAMPLE_ROWS (default 1000) is the size of the samples of the sampled runs. It needs the test cluster's
// state file (ZPA_TESTDB_STATE, as tools/testdb/pg-cluster.sh writes it). The data sources carry the settings
// of the shipped templates etc/odbc-sqlite.ini and etc/odbc-postgresql.ini (their location: ZPA_SOURCE_DIR);
// ZPA_BENCH_DSN="Key=Value;..." replaces or adds settings for a trial.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "tests/warehouse/support/memorysource.h"
#include "tests/warehouse/support/testdb.h"
#include "warehouse/dbmsdialect.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcexporter.h"

namespace {

using Clock = std::chrono::steady_clock;
// Rows of one sample in the sampled runs (the default export limit unless given).
int sampleRows = 1000;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "warehouse_bench: %s\n", message.c_str());
  std::exit(1);
}

// The values of row i.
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

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the PostgreSQL backends serving this warehouse (its sessions name the
// schema as application); 0 for SQLite, which runs inside the benchmark.
double serverCpuSeconds(const TestWarehouse& wh) {
  if (wh.backend() != Backend::PostgreSQL) return 0;
  std::istringstream pids(wh.cli("SELECT pid FROM pg_stat_activity WHERE application_name = '" + wh.schema() +
                                 "' AND pid <> pg_backend_pid()"));
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (std::string pid; pids >> pid;) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// One measured run: rows, wall time, the benchmark's CPU and the server's CPU.
struct Run {
  int rows = 0;
  double wall = 0, client = 0, server = 0;
  double rate() const { return wall > 0 ? rows / wall : 0; }
};

class Meter {
 public:
  explicit Meter(const TestWarehouse& wh) : wh_(wh), server_(serverCpuSeconds(wh)) {}
  Run stop(int rows) const {
    Run r;
    r.rows = rows;
    r.wall = std::chrono::duration<double>(Clock::now() - start_).count();
    r.client = cpuSeconds() - client_;
    // The server's figure is read after the clock stopped: asking costs time itself.
    r.server = serverCpuSeconds(wh_) - server_;
    return r;
  }

 private:
  const TestWarehouse& wh_;
  double server_;
  double client_ = cpuSeconds();
  Clock::time_point start_ = Clock::now();
};

// Rows through the exporter, in samples of `sampleRows` rows (one export each).
Run exporterRun(const TestWarehouse& wh, int rows, int sampleRows, int batch, const char* object) {
  std::vector<std::unique_ptr<MemorySource>> samples;
  for (int from = 0; from < rows; from += sampleRows) {
    samples.push_back(std::make_unique<MemorySource>(diskRowShape(), object));
    fill(*samples.back(), from, std::min(sampleRows, rows - from));
  }
  Meter meter(wh);
  int stored = 0;
  for (auto& source : samples) {
    QVExporterParameters parameters;
    QVODBCExporter exporter(&parameters);
    exporter.initInstance();
    exporter.setBatchRows(batch);
    int n = 0;
    int status = exporter.driveExport(source.get(), 2, &n);
    if (status != 0) die("export failed: status " + std::to_string(status) + ": " + exporter.getMessage());
    stored += n;
  }
  Run run = meter.stop(rows);
  if (stored != rows) die("exported " + std::to_string(stored) + " rows of " + std::to_string(rows));
  return run;
}

// The settings of a shipped data source template, without those naming the database.
std::map<std::string, std::string> templateSettings(const char* file) {
  const char* dir = std::getenv("ZPA_SOURCE_DIR");
  std::string path = std::string(dir && *dir ? dir : ZPA_SOURCE_DIR_DEFAULT) + "/etc/" + file;
  std::ifstream in(path);
  if (!in) die("cannot read the data source template " + path);
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "Driver" || key == "Database" || key == "Servername" || key == "Port" || key == "ConnSettings")
      continue;
    settings[key] = line.substr(eq + 1);
  }
  if (const char* trial = std::getenv("ZPA_BENCH_DSN")) {
    std::istringstream items(trial);
    for (std::string item; std::getline(items, item, ';');)
      if (size_t eq = item.find('='); eq != std::string::npos)
        settings[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return settings;
}

std::string settingOr(const std::map<std::string, std::string>& settings, const char* key,
                      const char* fallback) {
  auto it = settings.find(key);
  return it == settings.end() || it->second.empty() ? fallback : it->second;
}

// The exporter's table for these rows, with its index.
std::vector<std::string> referenceTable(Backend backend, const std::string& name, bool index) {
  std::vector<std::string> ddl = {
      backend == Backend::SQLite
          ? "CREATE TABLE " + name +
                " (ORIGINNODE char (32), WRITETIME char (16), TMZDIFF integer, Disk_Name char (32), "
                "Free_Space "
                "integer, Pct_Used NUMERIC (38,2), Queue NUMERIC (10,1), Rate numeric)"
          : "CREATE TABLE " + name +
                " (ORIGINNODE char (32), WRITETIME char (16), TMZDIFF int4, Disk_Name char (32), Free_Space "
                "int4, Pct_Used numeric (28,2), Queue numeric (10,1), Rate float8)"};
  if (index) ddl.push_back("CREATE INDEX " + name + "_IDX ON " + name + " (ORIGINNODE, WRITETIME, TMZDIFF)");
  return ddl;
}

// A prepared INSERT stepped through the SQLite C API, committing every `perCommit` rows,
// with the journal and synchronous modes of the data source and the exporter's connection
// settings.
Run sqliteRun(const TestWarehouse& wh, const std::map<std::string, std::string>& settings,
              const std::string& file, int rows, int perCommit, bool index) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite3_open " + file);
  auto exec = [db](const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) die(sql + ": " + error);
  };
  exec("PRAGMA journal_mode = " + settingOr(settings, "JournalMode", "DELETE"));
  exec("PRAGMA synchronous = " + settingOr(settings, "SyncPragma", "FULL"));
  // What every connection of the exporter runs (its page cache).
  if (const char* setup = dialectFor(DbmsKind::SQLite).sessionSetup) exec(setup);
  const std::string table = "RAW" + std::to_string(perCommit) + (index ? "I" : "");
  for (const auto& sql : referenceTable(Backend::SQLite, table, index)) exec(sql);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?,?,?,?,?,?,?,?)").c_str(), -1, &insert,
                     nullptr);
  Meter meter(wh);
  char pct[32], queue[32];
  for (int i = 0; i < rows; ++i) {
    if (i % perCommit == 0) exec("BEGIN");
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
    if (sqlite3_step(insert) != SQLITE_DONE) die(std::string("sqlite3_step: ") + sqlite3_errmsg(db));
    sqlite3_reset(insert);
    if ((i + 1) % perCommit == 0 || i + 1 == rows) exec("COMMIT");
  }
  Run run = meter.stop(rows);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return run;
}

// A libpq connection to the warehouse's schema, and a statement that must succeed on it.
class PgSession {
 public:
  explicit PgSession(const TestWarehouse& wh) {
    std::map<std::string, std::string> state;
    if (!loadTestDbState(state)) die("no test database state");
    std::string password;
    std::ifstream(state.at("PG_PASSWORD_FILE")) >> password;
    std::string conninfo = "host=127.0.0.1 port=" + state.at("PGPORT") + " dbname=" + state.at("PGDATABASE") +
                           " user=" + wh.userId() + " password=" + password +
                           " application_name=" + wh.schema();
    pg_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(pg_));
    run("SET search_path TO " + wh.schema());
  }
  ~PgSession() { PQfinish(pg_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  PGconn* get() const { return pg_; }
  void run(const std::string& sql) const { check(PQexec(pg_, sql.c_str()), sql); }
  void check(PGresult* r, const std::string& what) const {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(what + ": " + PQerrorMessage(pg_));
    PQclear(r);
  }

 private:
  PGconn* pg_ = nullptr;
};

// Row i as the text COPY and the text parameters carry.
std::vector<std::string> rowText(int i) {
  Row r = rowAt(i);
  char pct[32], queue[32], rate[32];
  std::snprintf(pct, sizeof pct, "%.2f", r.pct / 100.0);
  std::snprintf(queue, sizeof queue, "%.1f", r.queue / 10.0);
  std::snprintf(rate, sizeof rate, "%.17g", r.rate);
  return {r.node, r.time, std::to_string(r.tmz), r.name, std::to_string(r.free), pct, queue, rate};
}

// COPY ... FROM STDIN through libpq, one COPY and transaction per `perCommit` rows.
Run copyRun(const TestWarehouse& wh, int rows, int perCommit, bool index) {
  PgSession session(wh);
  PGconn* pg = session.get();
  const std::string table = "RAW" + std::to_string(perCommit) + (index ? "I" : "");
  for (const auto& sql : referenceTable(Backend::PostgreSQL, table, index)) session.run(sql);
  Meter meter(wh);
  std::string buffer;
  for (int from = 0; from < rows; from += perCommit) {
    session.run("BEGIN");
    PGresult* copy = PQexec(pg, ("COPY " + table + " FROM STDIN").c_str());
    if (PQresultStatus(copy) != PGRES_COPY_IN) die(std::string("COPY: ") + PQerrorMessage(pg));
    PQclear(copy);
    for (int i = from; i < std::min(rows, from + perCommit); ++i) {
      for (const std::string& value : rowText(i)) buffer += value + '\t';
      buffer.back() = '\n';
      if (buffer.size() > 65536) {
        PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
        buffer.clear();
      }
    }
    PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
    buffer.clear();
    PQputCopyEnd(pg, nullptr);
    session.check(PQgetResult(pg), "COPY end");
    session.run("COMMIT");
  }
  return meter.stop(rows);
}

// What an INSERT costs the server whoever sends it: the exporter's multi-row INSERTs of
// `perInsert` rows, prepared once and executed through libpq with text parameters in one
// transaction, without the driver's savepoint around each.
Run insertRun(const TestWarehouse& wh, int rows, int perInsert) {
  PgSession session(wh);
  PGconn* pg = session.get();
  const std::string table = "RAWINSERT" + std::to_string(perInsert);
  for (const auto& sql : referenceTable(Backend::PostgreSQL, table, true)) session.run(sql);
  auto prepare = [&](const std::string& name, int count) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (int r = 0; r < count; ++r) {
      sql += r ? ",(" : "(";
      for (int c = 0; c < 8; ++c) sql += (c ? ",$" : "$") + std::to_string(r * 8 + c + 1);
      sql += ")";
    }
    session.check(PQprepare(pg, name.c_str(), sql.c_str(), 0, nullptr), "PREPARE " + name);
  };
  prepare("full", perInsert);
  prepare("one", 1);
  Meter meter(wh);
  session.run("BEGIN");
  std::vector<std::string> values;
  std::vector<const char*> parameters;
  for (int from = 0; from < rows;) {
    const int count = rows - from >= perInsert ? perInsert : 1;
    values.clear();
    for (int i = from; i < from + count; ++i)
      for (std::string& value : rowText(i)) values.push_back(std::move(value));
    parameters.clear();
    for (const std::string& value : values) parameters.push_back(value.c_str());
    session.check(PQexecPrepared(pg, count == perInsert ? "full" : "one", static_cast<int>(parameters.size()),
                                 parameters.data(), nullptr, nullptr, 0),
                  "INSERT");
    from += count;
  }
  session.run("COMMIT");
  return meter.stop(rows);
}

struct Figures {
  bool measured = false;
  Run whole, samples, rowByRow, reference, referenceSamples, referenceNoIndex, insertReference;
};
static_assert(std::is_trivially_copyable_v<Figures>, "the figures pass through a pipe as bytes");

Figures measure(Backend backend, int rows) {
  Figures f;
  f.measured = true;
  TestWarehouse wh(backend);
  if (!wh.ready())
    die(std::string("no ") + backendName(backend) + " test database (is ZPA_TESTDB_STATE set?)");
  const auto settings =
      templateSettings(backend == Backend::SQLite ? "odbc-sqlite.ini" : "odbc-postgresql.ini");
  wh.setDataSourceOptions(settings);
  wh.installCredentials();
  if (initODBCBaseOnce() != 0 || initCnxPoolOnce() != 0) die("no driver or pool");
  QVODBCCnx* cnx = TheCnxPool->getCnx();
  if (TheODBCDriver->InitializeDatabase(cnx) != 0) die("the warehouse could not be initialised");
  TheCnxPool->releaseCnx(cnx);
  const int batch =
      odbcBatchRows() > 0
          ? odbcBatchRows()
          : dialectFor(backend == Backend::PostgreSQL ? DbmsKind::PostgreSQL : DbmsKind::SQLite).batchRows;
  f.whole = exporterRun(wh, rows, rows, batch, "WholeSample");
  f.samples = exporterRun(wh, rows, sampleRows, batch, "Samples");
  f.rowByRow = exporterRun(wh, std::min(rows, 20000), rows, 1, "RowByRow");
  termCnxPool();
  termODBCBase();
  if (backend == Backend::SQLite) {
    const std::string& file = wh.sqliteFile();
    f.reference = sqliteRun(wh, settings, file, rows, rows, true);
    f.referenceSamples = sqliteRun(wh, settings, file, rows, sampleRows, true);
    f.referenceNoIndex = sqliteRun(wh, settings, file, rows, rows, false);
  } else {
    f.reference = copyRun(wh, rows, rows, true);
    f.referenceSamples = copyRun(wh, rows, sampleRows, true);
    f.referenceNoIndex = copyRun(wh, rows, rows, false);
    f.insertReference =
        insertRun(wh, rows, std::min(batch, dialectFor(DbmsKind::PostgreSQL).maxParameters / 8));
  }
  return f;
}

// Measures in a process of its own: the driver manager keeps what it read of one data
// source configuration for the life of the process, so a second product's data source of
// the same name would still reach the first product's driver.
Figures measureApart(Backend backend, int rows) {
  int channel[2];
  if (pipe(channel) != 0) die("pipe");
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    close(channel[0]);
    initGlobalParms(nullptr);
    Figures f = measure(backend, rows);
    ssize_t written = write(channel[1], &f, sizeof f);
    _exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(channel[1]);
  Figures f;
  ssize_t got = read(channel[0], &f, sizeof f);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(std::string("the ") + backendName(backend) + " measurement failed");
  return f;
}

// The median of a set of figures and their spread ("-" when there are none).
std::string summary(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const double median = values.size() % 2 ? values[values.size() / 2]
                                          : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof text, format, median);
  std::string out = text;
  if (values.size() > 1) {
    char spread[64];
    std::snprintf(spread, sizeof spread, (std::string(" (") + format + "-" + format + ")").c_str(),
                  values.front(), values.back());
    out += spread;
  }
  return out;
}

using Runs = std::vector<Figures>;

std::string sampledLabel(const char* text) {
  return std::string(text) + " " + std::to_string(sampleRows) + " rows";
}

// One figure of every run that measured it.
std::vector<double> figures(const Runs& runs, const std::function<double(const Figures&)>& figure) {
  std::vector<double> out;
  for (const Figures& f : runs) {
    const double v = figure(f);
    if (v > 0) out.push_back(v);
  }
  return out;
}

void printRate(const char* label, const Runs& a, const Runs& b, Run Figures::*run) {
  auto rate = [run](const Figures& f) { return (f.*run).rate(); };
  std::printf("%-46s %24s %24s\n", label, summary(figures(a, rate), "%.0f").c_str(),
              summary(figures(b, rate), "%.0f").c_str());
}

void printCost(const char* label, const Runs& a, const Runs& b, Run Figures::*run) {
  auto client = [run](const Figures& f) { return (f.*run).rows ? (f.*run).client * 1e6 / (f.*run).rows : 0; };
  auto server = [run](const Figures& f) { return (f.*run).rows ? (f.*run).server * 1e6 / (f.*run).rows : 0; };
  std::printf("%-38s %10s %10s %10s\n", label, summary(figures(a, client), "%.1f").c_str(),
              summary(figures(b, client), "%.1f").c_str(), summary(figures(b, server), "%.1f").c_str());
}

void printRatio(const char* label, const Runs& runs, Run Figures::*exporter, Run Figures::*reference) {
  auto ratio = [&](const Figures& f) {
    return (f.*reference).rate() > 0 ? (f.*exporter).rate() / (f.*reference).rate() : 0;
  };
  std::printf("  %-44s %s\n", label, summary(figures(runs, ratio), "%.2f").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::string only = argc > 2 ? argv[2] : "";
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  if (argc > 4) sampleRows = std::atoi(argv[4]);
  if (rows < 1 || repeats < 1 || sampleRows < 1 ||
      (only != "" && only != "both" && only != "sqlite" && only != "postgresql")) {
    std::fprintf(stderr, "usage: warehouse_bench [ROWS] [sqlite|postgresql|both] [REPEATS] [SAMPLE_ROWS]\n");
    return 1;
  }
  // The products take turns, so that a change of the machine's load meets both.
  Runs sqlite, pg;
  for (int r = 0; r < repeats; ++r) {
    if (only != "postgresql") sqlite.push_back(measureApart(Backend::SQLite, rows));
    if (only != "sqlite") pg.push_back(measureApart(Backend::PostgreSQL, rows));
  }
  std::printf("%d rows of 8 columns (2 char, 1 UTF-8, 2 integer, 2 scaled, 1 double), index on 3;", rows);
  std::printf(" median of %d run%s (lowest-highest)\n", repeats, repeats > 1 ? "s" : "");
  std::printf("%-46s %24s %24s\n", "rows/s", "SQLite", "PostgreSQL");
  printRate("exporter, one sample", sqlite, pg, &Figures::whole);
  printRate(sampledLabel("exporter, samples of").c_str(), sqlite, pg, &Figures::samples);
  printRate("exporter, one row per INSERT (20000 rows)", sqlite, pg, &Figures::rowByRow);
  printRate("reference, one transaction", sqlite, pg, &Figures::reference);
  printRate(sampledLabel("reference, rows per transaction:").c_str(), sqlite, pg, &Figures::referenceSamples);
  printRate("reference, one transaction, table without index", sqlite, pg, &Figures::referenceNoIndex);
  printRate("libpq, the exporter's INSERTs, one transaction", sqlite, pg, &Figures::insertReference);
  std::printf("\nCPU microseconds per row %13s %10s %10s %10s\n", "", "SQLite", "PostgreSQL", "PG server");
  printCost("exporter, one sample", sqlite, pg, &Figures::whole);
  printCost(sampledLabel("exporter, samples of").c_str(), sqlite, pg, &Figures::samples);
  printCost("reference, one transaction", sqlite, pg, &Figures::reference);
  printCost(sampledLabel("reference, rows per transaction:").c_str(), sqlite, pg, &Figures::referenceSamples);
  printCost("libpq, the exporter's INSERTs", sqlite, pg, &Figures::insertReference);
  std::printf("\nratio exporter / raw SQLite loop:\n");
  printRatio("one sample", sqlite, &Figures::whole, &Figures::reference);
  printRatio(sampledLabel("samples of").c_str(), sqlite, &Figures::samples, &Figures::referenceSamples);
  printRatio("one sample / table without index", sqlite, &Figures::whole, &Figures::referenceNoIndex);
  std::printf("ratio exporter / COPY:\n");
  printRatio("one sample", pg, &Figures::whole, &Figures::reference);
  printRatio(sampledLabel("samples of").c_str(), pg, &Figures::samples, &Figures::referenceSamples);
  printRatio("one sample / table without index", pg, &Figures::whole, &Figures::referenceNoIndex);
  // What INSERT statements can reach at all, however they are sent.
  printRatio("libpq, the exporter's INSERTs / COPY", pg, &Figures::insertReference, &Figures::reference);
  printRatio("exporter / libpq, the exporter's INSERTs", pg, &Figures::whole, &Figures::insertReference);
  return 0;
}
