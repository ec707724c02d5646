// Figures for the whole road: a real agent (this program, re-started as an agent process that
// loads libzpaxcl1.so) exporting a history file through the export server (zpaxprto SERVER of
// this build, with its broker) into SQLite and PostgreSQL.
//
//   road_bench [ROWS] [sqlite|postgresql|both] [speed]
//   road_bench memory [REQUESTS ROWS] [sqlite|postgresql|both]   (the memory figure alone)
//
// For ROWS rows of the history test set's shape (default 1000000; one a minute):
//   - end-to-end rows/s, the export's call to its return (trim included), with the default
//     export limit and a large one, beside the best each product takes of the same rows:
//     a prepared INSERT stepped through the SQLite C API in one transaction, and COPY ... FROM
//     STDIN through libpq, both into a table of the same columns and index;
//   - the cost of an export of one new row: p50 and p99 from ZPA_ExportHistory to its return;
//   - scaling: rows/s with 1, 4 and 16 agent processes exporting a table each at once;
//   - the server's peak memory (VmHWM) with 100 exports of 10,000 rows each at once, every
//     row then in the warehouse exactly once.
// With "speed" only the first two (end to end and one-row exports) run.
// Needs the test cluster's state file (ZPA_TESTDB_STATE, as tools/testdb/pg-cluster.sh writes
// it). Each measurement runs against a server started for it; figures are printed, never
// checked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "client/zpaxcl1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/process/serverprocess.h"
#include "tests/warehouse/support/testdb.h"
#include "tools/histfixture/histfixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using serverprocess::Child;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "road_bench: %s\n", message.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the agent side (a process of its own: settings are read once per process) --------------

// The arguments of an agent: the server's address, the history directory, then its mode's.
struct AgentArgs {
  std::string server, histDir, mode;
  std::vector<std::string> rest;
};

FixtureOptions tableOptions(const std::string& histDir, int n, int rows) {
  FixtureOptions o;
  o.dir = histDir;
  o.attrDir = histDir + "/attr";
  o.histFile = "WTAB" + std::to_string(n);
  o.table = o.histFile;
  o.group = "WGRP" + std::to_string(n);
  o.appl = "WAPPL";
  o.hoursBack = (rows + 59) / 60 - 1;
  o.hoursAhead = 0;
  o.stepMinutes = 1;
  o.corrupt = 0;
  o.partial = false;
  o.flagsLength = 1;
  return o;
}

int exportTable(const FixtureOptions& o, const std::string& server, const std::string& notify) {
  const std::string route = server + ";";
  const char* dsn = std::getenv("ROAD_BENCH_DSN");
  return ZPA_ExportHistory(0, o.histFile.c_str(), nullptr, nullptr, o.appl.c_str(), o.table.c_str(),
                           dsn ? dsn : "ZEV Warehouse", o.group.c_str(), "bench-agent", nullptr, "zpa",
                           route.c_str(), notify.c_str(), nullptr);
}

// Waits (at most 10 minutes) for the start file, so that agents begin together.
void awaitStart(const std::string& startFile) {
  const auto until = Clock::now() + std::chrono::minutes(10);
  while (!std::filesystem::exists(startFile))
    if (Clock::now() > until)
      die("no start signal");
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// export N START: exports table N once when START exists; prints "seconds status".
// latency N COUNT: COUNT times, appends one row to table N and exports it; prints the
// sorted latencies in microseconds.
// many FIRST COUNT START: COUNT threads export tables FIRST... at once; prints "seconds
// failures", then "status S: N" for each failing status.
int runAgent(const AgentArgs& a) {
  LoopbackListener listener;
  const std::string notify = listener.text() + ";";
  if (a.mode == "export") {
    const FixtureOptions o = tableOptions(a.histDir, std::stoi(a.rest.at(0)), 0);
    awaitStart(a.rest.at(1));
    const auto start = Clock::now();
    const int status = exportTable(o, a.server, notify);
    std::printf("%.6f %d\n", secondsSince(start), status);
  } else if (a.mode == "latency") {
    const FixtureOptions o = tableOptions(a.histDir, std::stoi(a.rest.at(0)), 0);
    const int count = std::stoi(a.rest.at(1));
    if (exportTable(o, a.server, notify) != 0) die("the first export failed");
    std::vector<long> micros;
    for (int i = 0; i < count; ++i) {
      std::string error;
      const FixtureRow row = fixtureRow(o, std::time(nullptr) + 3600 + i * 60, static_cast<uint32_t>(i + 1));
      if (appendFixtureRows(o.dir + "/" + o.histFile, o.histFile, {row}, ZPA_LockHistoryFile,
                            ZPA_UnlockHistoryFile, &error) != 0)
        die(error);
      const auto start = Clock::now();
      const int status = exportTable(o, a.server, notify);
      micros.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      if (status != 0) die("a one-row export ended with " + std::to_string(status));
    }
    std::sort(micros.begin(), micros.end());
    for (long m : micros) std::printf("%ld\n", m);
  } else if (a.mode == "many") {
    const int first = std::stoi(a.rest.at(0)), count = std::stoi(a.rest.at(1));
    awaitStart(a.rest.at(2));
    std::vector<int> statuses(static_cast<size_t>(count));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int n = first; n < first + count; ++n)
      threads.emplace_back([&, n] {
        statuses[static_cast<size_t>(n - first)] =
            exportTable(tableOptions(a.histDir, n, 0), a.server, notify);
      });
    for (auto& t : threads) t.join();
    const double seconds = secondsSince(start);
    std::map<int, int> failed;  // status -> exports that ended with it
    for (int st : statuses)
      if (st != 0) ++failed[st];
    int failures = 0;
    for (const auto& [st, n] : failed) failures += n;
    std::printf("%.6f %d", seconds, failures);
    for (const auto& [st, n] : failed) std::printf(" status %d: %d", st, n);
    std::printf("\n");
  } else {
    die("unknown agent mode " + a.mode);
  }
  std::fflush(stdout);
  listener.stop();
  std::_Exit(0);  // the library's threads run for the life of the process
}

// ---- the bench side -------------------------------------------------------------------------

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A warehouse, a broker and a server started for one measurement.
class Road {
 public:
  Road(Backend backend, const EnvChanges& serverExtra = {}) : warehouse_(backend) {
    if (!warehouse_.ready()) die("the test warehouse is not ready (is ZPA_TESTDB_STATE set?)");
    dir_ = warehouse_.directory();
    broker_ = std::make_unique<Child>(binaryDir() + "/bin/xqrlbd",
                                      std::vector<std::string>{"ip:127.0.0.1[0]"}, EnvChanges{});
    auto at = broker_->awaitOutput("xqrlbd listening at ", 20);
    if (!at) die("the broker did not start");
    writeFile(
        dir_ + "/registry.conf",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n\"ODBCUSERID\"=sz:\"" +
            warehouse_.userId() + "\"\n");
    writeFile(dir_ + "/zpa.conf", "DEFAULT_PASSWORD=\n");
    // Files that hold credentials are used only when no one else may read them.
    for (const char* file : {"/registry.conf", "/zpa.conf"})
      std::filesystem::permissions(dir_ + file,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EnvChanges env = {{"ODBCSYSINI", std::string(std::getenv("ODBCSYSINI"))},
                      {"ODBCINI", std::string(std::getenv("ODBCINI"))},
                      {"ZPA_ODBCDATASOURCE", warehouse_.dataSource()},
                      {"ZPA_REGISTRY_FILE", dir_ + "/registry.conf"},
                      {"ZPA_SETTINGS_FILE", dir_ + "/zpa.conf"},
                      {"ZPA_EVENTLOG_SYSLOG", "0"},
                      {"ZPA_EVENTLOG_FILE", dir_ + "/server-events.log"},
                      // Its own well-known port on 127.0.0.2, not the one tests' servers take.
                      {"XQR_LISTEN_HOST", "127.0.0.2"},
                      {"XQR_HOST", "127.0.0.2"},
                      {"XQR_GLB_ADDR", *at},
                      {"TEMP", dir_},
                      {"ZPA_TRACE", std::nullopt}};
    for (const auto& [k, v] : serverExtra) env[k] = v;
    server_ = std::make_unique<Child>(binaryDir() + "/bin/zpaxprto", std::vector<std::string>{"SERVER"}, env);
    auto ready = server_->awaitOutput("Brenic Export Server Ready for Operations at ", 120);
    if (!ready) die("the server did not start: " + server_->out() + server_->err());
    address_ = *ready;
  }
  ~Road() {
    server_->stop(SIGINT);
    broker_->stop(SIGTERM);
  }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  TestWarehouse& warehouse() { return warehouse_; }
  // The server's peak resident memory so far, in MiB.
  double peakMiB() const {
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
  }
  std::string events() const { return readFile(dir_ + "/server-events.log"); }

  // An agent process of this program on the history directory; `limit` its export limit.
  std::unique_ptr<Child> agent(const std::string& histDir, int limit, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--agent", address_, histDir};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(selfPath(), all,
                                   EnvChanges{{"QVUKA_HIST_DIR", histDir},
                                              {"ROAD_BENCH_DSN", warehouse_.dataSource()},
                                              {"ATTRLIB", histDir + "/attr"},
                                              {"ZPA_EXPORTLIMIT", std::to_string(limit)},
                                              {"ZPA_STATUSTIMEOUT", "3600"},
                                              {"XQR_LISTEN_HOST", "127.0.0.1"},
                                              {"ZPA_REGISTRY_FILE", dir_ + "/agent-registry.conf"},
                                              {"ZPA_SETTINGS_FILE", dir_ + "/agent.conf"},
                                              {"ZPA_EVENTLOG_SYSLOG", "0"},
                                              {"ZPA_EVENTLOG_FILE", dir_ + "/agent-events.log"},
                                              {"ZPA_TRACE", std::nullopt}});
  }

 private:
  TestWarehouse warehouse_;
  std::string dir_, address_;
  std::unique_ptr<Child> broker_, server_;
};

FixtureResult writeTable(const std::string& histDir, int n, int rows) {
  FixtureResult r;
  std::string error;
  if (writeFixture(tableOptions(histDir, n, rows), &r, &error) != 0) die(error);
  return r;
}

// Runs agents together (a start file) and returns their output lines.
std::vector<std::string> runTogether(std::vector<std::unique_ptr<Child>>& agents,
                                     const std::string& startFile) {
  writeFile(startFile, "go");
  std::vector<std::string> out;
  for (auto& a : agents) {
    const int code = a->await(3600);
    if (code != 0) die("an agent ended with " + std::to_string(code) + ": " + a->out() + a->err());
    out.push_back(a->out());
  }
  return out;
}

// Seconds an agent reported, failing on a bad status.
double reportedSeconds(const std::string& line, const Road& road) {
  double seconds = 0;
  int status = -1;
  if (std::sscanf(line.c_str(), "%lf %d", &seconds, &status) != 2 || status != 0)
    die("an export failed: " + line + "\n" + road.events());
  return seconds;
}

// End to end: one agent exports `rows` rows with export limit `limit`; rows/s.
double endToEnd(Backend backend, int rows, int limit) {
  Road road(backend);
  const std::string hist = road.dir() + "/hist";
  const size_t written = writeTable(hist, 1, rows).rows.size();
  std::vector<std::unique_ptr<Child>> agents;
  agents.push_back(road.agent(hist, limit, {"export", "1", road.dir() + "/start"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double seconds = reportedSeconds(runTogether(agents, road.dir() + "/start").at(0), road);
  const std::string count = road.warehouse().cli("SELECT COUNT(*) FROM \"WGRP1\"");
  if (std::stoul(count) != written)
    die("the warehouse holds " + count + " rows of " + std::to_string(written));
  return static_cast<double>(written) / seconds;
}

// The same rows as the warehouse keeps them: stamp (to the minute), node, note, CPU, bytes, flag.
struct Values {
  std::string stamp, node, note;
  int cpu, bytes, flag;
};
std::vector<Values> rowValues(int rows) {
  std::vector<Values> out;
  for (const FixtureRow& r : fixtureRows(tableOptions("/nonexistent", 1, rows))) {
    int16_t cpu;
    int32_t bytes;
    std::memcpy(&cpu, r.bytes.data() + 84, 2);
    std::memcpy(&bytes, r.bytes.data() + 86, 4);
    out.push_back({r.stamp.substr(0, 11) + "00000", r.bytes.substr(20, 32), r.bytes.substr(52, 32), cpu,
                   bytes, static_cast<unsigned char>(r.bytes[90])});
  }
  return out;
}

const char* const kReferenceTable =
    "CREATE TABLE REFROWS (\"WRITETIME\" char (16), \"Node\" char (32), \"Note\" char (32), \"CPU_Busy\" "
    "smallint, \"Bytes_Sent\" integer, \"Flags\" smallint)";
const char* const kReferenceIndex = "CREATE INDEX REFROWS_IDX ON REFROWS(\"WRITETIME\")";

// A prepared INSERT stepped through the SQLite C API, one transaction; rows/s.
double sqliteReference(const std::vector<Values>& rows) {
  TestWarehouse w(Backend::SQLite);
  sqlite3* db = nullptr;
  if (sqlite3_open(w.sqliteFile().c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  sqlite3_exec(db, kReferenceTable, nullptr, nullptr, nullptr);
  sqlite3_exec(db, kReferenceIndex, nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO REFROWS VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  for (const Values& v : rows) {
    sqlite3_bind_text(st, 1, v.stamp.data(), static_cast<int>(v.stamp.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, v.node.data(), static_cast<int>(v.node.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, v.note.data(), static_cast<int>(v.note.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, v.cpu);
    sqlite3_bind_int(st, 5, v.bytes);
    sqlite3_bind_int(st, 6, v.flag);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = secondsSince(start);
  sqlite3_close(db);
  return static_cast<double>(rows.size()) / seconds;
}

// COPY ... FROM STDIN through libpq, one transaction; rows/s.
double copyReference(const std::vector<Values>& rows) {
  TestWarehouse w(Backend::PostgreSQL);
  std::map<std::string, std::string> state;
  if (!loadTestDbState(state)) die("no test cluster");
  PGconn* pg = PQconnectdb(("host=127.0.0.1 port=" + state["PGPORT"] + " user=" + w.userId() +
                            " password=" + w.password() + " dbname=" + state["PGDATABASE"] +
                            " options='-c search_path=" + w.schema() + "'")
                               .c_str());
  if (PQstatus(pg) != CONNECTION_OK) die(PQerrorMessage(pg));
  PQclear(PQexec(pg, kReferenceTable));
  PQclear(PQexec(pg, kReferenceIndex));
  const auto start = Clock::now();
  PQclear(PQexec(pg, "BEGIN"));
  PQclear(PQexec(pg, "COPY REFROWS FROM STDIN"));
  std::string chunk;
  for (const Values& v : rows) {
    chunk += v.stamp + '\t' + v.node + '\t' + v.note + '\t' + std::to_string(v.cpu) + '\t' +
             std::to_string(v.bytes) + '\t' + std::to_string(v.flag) + '\n';
    if (chunk.size() > 65536) {
      PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size()));
      chunk.clear();
    }
  }
  PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size()));
  PQputCopyEnd(pg, nullptr);
  PGresult* r = PQgetResult(pg);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(pg));
  PQclear(r);
  PQclear(PQexec(pg, "COMMIT"));
  const double seconds = secondsSince(start);
  PQfinish(pg);
  return static_cast<double>(rows.size()) / seconds;
}

// p50 and p99 of `count` one-row exports, in milliseconds.
std::pair<double, double> oneRowLatency(Backend backend, int count) {
  Road road(backend);
  const std::string hist = road.dir() + "/hist";
  writeTable(hist, 1, 60);
  auto agent = road.agent(hist, 1000, {"latency", "1", std::to_string(count)});
  if (agent->await(3600) != 0) die("the latency agent failed: " + agent->out() + agent->err());
  std::vector<double> ms;
  std::istringstream in(agent->out());
  for (long us; in >> us;) ms.push_back(static_cast<double>(us) / 1000.0);
  if (ms.empty()) die("no latencies");
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// `agents` agent processes export a table of `rows` rows each at once; total rows/s.
double scaling(Backend backend, int agents, int rows) {
  Road road(backend);
  std::vector<std::unique_ptr<Child>> procs;
  size_t written = 0;
  for (int n = 1; n <= agents; ++n) {
    const std::string hist = road.dir() + "/hist" + std::to_string(n);
    written += writeTable(hist, n, rows).rows.size();
    procs.push_back(road.agent(hist, 1000, {"export", std::to_string(n), road.dir() + "/start"}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double slowest = 0;
  for (const std::string& line : runTogether(procs, road.dir() + "/start"))
    slowest = std::max(slowest, reportedSeconds(line, road));
  return static_cast<double>(written) / slowest;
}

// The server's peak memory with `requests` exports of `rows` rows each at once, in MiB.
// With `tempFiles` the server keeps each request's rows in a temporary file instead of memory.
// A failure is thrown, so that the server and broker of the measurement are stopped.
void peakMemory(Backend backend, int requests, int rows, bool tempFiles) {
  // All of them in flight from one agent host: beyond the default of 16 connections a host
  // may hold, the server would refuse the rest.
  Road road(backend, {{"XQR_MAX_CONN_PER_HOST", std::to_string(requests + 16)},
                      {"ZPA_USETEMPFILE", tempFiles ? "Y" : "N"}});
  const std::string hist = road.dir() + "/hist";
  std::vector<size_t> written;
  for (int n = 1; n <= requests; ++n) written.push_back(writeTable(hist, n, rows).rows.size());
  const double before = road.peakMiB();
  std::vector<std::unique_ptr<Child>> procs;
  procs.push_back(
      road.agent(hist, rows + 60, {"many", "1", std::to_string(requests), road.dir() + "/start"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string line = runTogether(procs, road.dir() + "/start").at(0);
  double seconds = 0;
  int failures = -1;
  if (std::sscanf(line.c_str(), "%lf %d", &seconds, &failures) != 2 || failures != 0)
    throw std::runtime_error("exports failed: " + line + road.events());
  const double peak = road.peakMiB();
  // Every row in the warehouse exactly once: as many rows as stamps (one a minute), as written.
  std::string counts;
  std::vector<std::string> want, got;
  for (int n = 1; n <= requests; ++n) {
    if (n > 1) counts += " UNION ALL ";
    counts += "SELECT '" + std::to_string(n) + " ' || COUNT(*) || ' ' || COUNT(DISTINCT \"WRITETIME\") FROM ";
    counts += "\"WGRP" + std::to_string(n) + "\"";
    const std::string w = std::to_string(written[static_cast<size_t>(n - 1)]);
    want.push_back(std::to_string(n));
    want.back().append(" ").append(w).append(" ").append(w);
  }
  const std::string answer = road.warehouse().cli(counts);
  std::istringstream lines(answer);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) got.push_back(l);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (got != want)
    throw std::runtime_error("the warehouse does not hold every row exactly once (table, rows, stamps):\n" +
                             answer);
  const std::string label = std::string(backendName(backend)) + (tempFiles ? ", rows in temp files" : "");
  std::printf("  %-42s %10.1f MiB   (%.1f MiB at start; %d x %d rows in %.2f s)\n", label.c_str(), peak,
              before, requests, rows, seconds);
}

// road_bench memory [REQUESTS ROWS] [sqlite|postgresql|both]: the peak memory figure alone
// (default 100 exports of 10,000 rows), for looking at the server under that load.
int memoryOnly(int argc, char** argv) {
  const int requests = argc > 3 ? std::atoi(argv[2]) : 100, rows = argc > 3 ? std::atoi(argv[3]) : 10000;
  const std::string only = argc > 4 ? argv[4] : argc == 3 ? argv[2] : "both";
  if (requests < 1 || rows < 60 || (only != "both" && only != "sqlite" && only != "postgresql")) {
    std::fprintf(stderr, "usage: road_bench memory [REQUESTS ROWS (60 or more)] [sqlite|postgresql|both]\n");
    return 1;
  }
  std::printf("server peak memory, %d exports of %d rows at once\n", requests, rows);
  for (bool tempFiles : {false, true}) {
    if (only != "postgresql") peakMemory(Backend::SQLite, requests, rows, tempFiles);
    if (only != "sqlite") peakMemory(Backend::PostgreSQL, requests, rows, tempFiles);
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent") == 0) {
    if (argc < 5) die("usage: road_bench --agent SERVER HISTDIR MODE ARGS...");
    AgentArgs a{argv[2], argv[3], argv[4], {}};
    for (int i = 5; i < argc; ++i) a.rest.emplace_back(argv[i]);
    return runAgent(a);
  }
  if (argc > 1 && std::strcmp(argv[1], "memory") == 0) return memoryOnly(argc, argv);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "both";
  const bool speedOnly = argc > 3 && std::strcmp(argv[3], "speed") == 0;
  if (rows < 60 || (only != "both" && only != "sqlite" && only != "postgresql") || (argc > 3 && !speedOnly)) {
    std::fprintf(stderr, "usage: road_bench [ROWS (60 or more)] [sqlite|postgresql|both] [speed]\n");
    return 1;
  }
  std::vector<Backend> backends;
  if (only != "postgresql") backends.push_back(Backend::SQLite);
  if (only != "sqlite") backends.push_back(Backend::PostgreSQL);
  const bool full = rows >= 1000000;  // the full size: the other figures at their full sizes too
  const std::vector<Values> values = rowValues(rows);

  std::printf("road_bench: %d rows of 6 columns (2 char, 1 UTF-8, 3 integer), index on WRITETIME\n\n", rows);
  std::printf("%-44s %14s %14s\n", "end to end, rows/s", "SQLite", "PostgreSQL");
  std::map<Backend, std::vector<double>> e2e;
  for (Backend b : backends) {
    e2e[b].push_back(endToEnd(b, rows, 1000));
    e2e[b].push_back(endToEnd(b, rows, 100000));
    e2e[b].push_back(b == Backend::SQLite ? sqliteReference(values) : copyReference(values));
  }
  auto cell = [&](Backend b, size_t i) {
    return e2e.count(b) ? std::to_string(static_cast<long>(e2e[b][i])) : std::string("-");
  };
  const char* labels[] = {"agent to warehouse, export limit 1000", "agent to warehouse, export limit 100000",
                          "reference (SQLite prepared loop / COPY)"};
  for (size_t i = 0; i < 3; ++i)
    std::printf("%-44s %14s %14s\n", labels[i], cell(Backend::SQLite, i).c_str(),
                cell(Backend::PostgreSQL, i).c_str());
  for (size_t i = 0; i < 2; ++i) {
    std::printf("%-44s", (std::string("ratio to the reference, limit ") + (i ? "100000" : "1000")).c_str());
    for (Backend b : {Backend::SQLite, Backend::PostgreSQL})
      std::printf(" %14s", e2e.count(b) ? std::to_string(e2e[b][i] / e2e[b][2]).substr(0, 5).c_str() : "-");
    std::printf("   (target 0.5)\n");
  }

  const int exports = full ? 1000 : 50;
  std::printf("\none-row exports (%d each), ms        %14s %14s\n", exports, "p50", "p99");
  for (Backend b : backends) {
    auto [p50, p99] = oneRowLatency(b, exports);
    std::printf("  %-42s %14.2f %14.2f   (target p50 under 5)\n", backendName(b), p50, p99);
  }

  if (speedOnly) return 0;

  const int perAgent = std::max(60, rows / 16);
  std::printf("\nscaling, rows/s (%d rows per agent)   %14s %14s\n", perAgent, "SQLite", "PostgreSQL");
  for (int agents : {1, 4, 16}) {
    std::printf("  %2d agents %33s", agents, "");
    for (Backend b : {Backend::SQLite, Backend::PostgreSQL}) {
      if (std::find(backends.begin(), backends.end(), b) == backends.end()) {
        std::printf(" %14s", "-");
        continue;
      }
      std::printf(" %14ld", static_cast<long>(scaling(b, agents, perAgent)));
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  const int requests = full ? 100 : 10, requestRows = full ? 10000 : 600;
  std::printf("\nserver peak memory, %d exports of %d rows at once\n", requests, requestRows);
  for (bool tempFiles : {false, true})
    for (Backend b : backends) peakMemory(b, requests, requestRows, tempFiles);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    die(e.what());
  }
}
