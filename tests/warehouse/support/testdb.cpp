// Test databases for the warehouse tests.
#include "tests/warehouse/support/testdb.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "warehouse/qvodbc.h"

namespace {

// Guards the credential values below, which installCredentials writes and testCredentialSource
// reads. There is one set per process, so the warehouse that installed last supplies the answers.
std::mutex credentialMutex;
std::string credDsn, credUser, credPassword;
bool credHasPassword = false;

// The password counts as absent unless credHasPassword is set, so a SQLite warehouse reports no
// password at all rather than an empty one.
int testCredentialSource(const char* name, QVSecret& value) {
  std::lock_guard<std::mutex> g(credentialMutex);
  std::string n = name;
  if (n == "ODBCDATASOURCE")
    value.assign(credDsn);
  else if (n == "ODBCUSERID")
    value.assign(credUser);
  else if (n == "ODBCPASSWORD" && credHasPassword)
    value.assign(credPassword);
  else
    return kCredentialAbsent;
  return kCredentialFound;
}

// Numbers the warehouses of this process. The number ends data source and schema names, which
// keeps several warehouses in one process apart.
std::atomic<int> counter{0};

}  // namespace

const char* backendName(Backend b) {
  return b == Backend::PostgreSQL ? "PostgreSQL" : "SQLite";
}

// Within single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and reopens it. For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Returns standard output and standard error together, with the trailing newline kept. A non-zero
// exit puts "ERROR: " in front, and callers detect failure by that prefix alone.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "ERROR: popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int rc = pclose(p);
  if (rc != 0) out = "ERROR: " + out;
  return out;
}

bool loadTestDbState(std::map<std::string, std::string>& state) {
  const char* path = getenv("ZPA_TESTDB_STATE");
#ifdef ZPA_TESTDB_STATE_DEFAULT
  // An empty variable counts as unset, so the built-in default applies in both cases.
  if (!path || !*path) path = ZPA_TESTDB_STATE_DEFAULT;
#endif
  if (!path || !*path) {
    ADD_FAILURE() << "ZPA_TESTDB_STATE is not set: run the warehouse tests through ctest, which "
                     "starts the PostgreSQL test cluster (tools/testdb/pg-cluster.sh)";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "The test database state file " << path
                  << " is missing: the PostgreSQL test cluster did not start";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may itself contain one: "A=b=c" gives key A with value
    // "b=c". Lines without '=' are ignored, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key :
       {"PGPORT", "PGPASSFILE", "PG_PASSWORD_FILE", "ODBC_PG_DRIVER", "ODBC_SQLITE_DRIVER"}) {
    // Indexing inserts an empty entry for an unknown key, so a missing key and an empty value fail
    // alike.
    if (state[key].empty()) {
      ADD_FAILURE() << "The test database state file " << path << " lacks " << key;
      return false;
    }
  }
  return true;
}

namespace {

// The ODBC configuration of the test process: one directory for the whole process. The
// driver manager keeps the configuration files' path from its first look-up on, and what
// it found for a data source name for half a minute, so every warehouse adds its data
// sources, under names of their own, to this one configuration.
class OdbcConfiguration {
 public:
  // Only the first call's state builds the configuration; later calls get the same object and
  // their argument has no effect.
  static OdbcConfiguration& instance(std::map<std::string, std::string>& state) {
    static OdbcConfiguration configuration(state);
    return configuration;
  }
  bool ready() const { return !dir_.path().empty(); }
  // Adds the data source `name`, or replaces its entries (which the driver reads afresh
  // at each connect; only its Driver must stay, which the driver manager keeps).
  void set(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Held until the file is written, so that warehouses made in parallel cannot interleave their
    // output and the file matches the list.
    std::lock_guard<std::mutex> guard(mutex_);
    bool replaced = false;
    for (auto& [source, keys] : sources_)
      if (source == name) {
        keys = entries;
        replaced = true;
      }
    if (!replaced) sources_.emplace_back(name, entries);
    // Opening truncates the file, so the complete list is written again each time. Entries with an
    // empty value are left out, which lets an override of "" remove a key such as Timeout from the
    // file.
    std::ofstream ini(dir_.file("odbc.ini"));
    for (const auto& [source, keys] : sources_) {
      ini << "[" << source << "]\n";
      for (const auto& [key, value] : keys)
        if (!value.empty()) ini << key << "=" << value << "\n";
      ini << "\n";
    }
  }

 private:
  explicit OdbcConfiguration(std::map<std::string, std::string>& state) : dir_("zpa-odbc.") {
    if (!ready()) return;
    // DontDLClose keeps the drivers loaded, so the leak checker of sanitizer builds can
    // name (and skip) what they keep for the life of the process.
    std::ofstream(dir_.file("odbcinst.ini"))
        << "[ZPA PostgreSQL]\nDriver=" << state["ODBC_PG_DRIVER"] << "\nDontDLClose=1\n\n"
        << "[ZPA SQLite]\nDriver=" << state["ODBC_SQLITE_DRIVER"] << "\nDontDLClose=1\n";
    std::ofstream(dir_.file("odbc.ini")).flush();
    // Both variables must be set before the first connect, because the driver manager keeps the
    // path it finds then.
    setenv("ODBCSYSINI", dir_.path().c_str(), 1);
    setenv("ODBCINI", dir_.file("odbc.ini").c_str(), 1);
  }

  TempDir dir_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sources_;
};

}  // namespace

// Each early return follows a recorded test failure, and ready_ is set only as the last step. The
// fixtures therefore check ready() before they use the warehouse.
TestWarehouse::TestWarehouse(Backend backend, const std::string& dataSourceName, std::string database)
    : backend_(backend), database_(std::move(database)) {
  if (!loadTestDbState(state_)) return;
  if (!OdbcConfiguration::instance(state_).ready()) {
    ADD_FAILURE() << "no directory for the ODBC configuration";
    return;
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zpa-wh-test.XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  n_ = counter.fetch_add(1);
  dsn_ = dataSourceName + " " + std::to_string(n_);
  if (backend_ == Backend::PostgreSQL) {
    if (database_.empty()) database_ = state_["PGDATABASE"];
    // The process id separates test processes that share one cluster: process 1234 with warehouse
    // 0 gives t_1234_0. The same text serves as application_name, by which serverSessions finds
    // this warehouse's connections.
    schema_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(n_);
    user_ = state_["PGUSER"];
    std::ifstream pw(state_["PG_PASSWORD_FILE"]);
    std::getline(pw, password_);
    entries_ = {{"Driver", "ZPA PostgreSQL"},
                {"Servername", "127.0.0.1"},
                {"Port", state_["PGPORT"]},
                {"Database", database_},
                {"Protocol", "7.4-2"},
                {"ConnSettings", "set search_path to " + schema_ + ";set client_encoding to 'UTF8'" +
                                     ";set application_name to '" + schema_ + "'"}};
    OdbcConfiguration::instance(state_).set(dsn_, entries_);
    // The psql commands carry no password; the child process inherits this variable and looks the
    // password up in that file.
    setenv("PGPASSFILE", state_["PGPASSFILE"].c_str(), 1);
    std::string out =
        runCommand("psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + state_["PGPORT"] + " -U " + user_ +
                   " -d " + database_ + " -c " + shellQuote("CREATE SCHEMA " + schema_));
    if (out.rfind("ERROR", 0) == 0) {
      ADD_FAILURE() << "Could not create the test schema: " << out;
      return;
    }
  } else {
    // Only the path is chosen here; this constructor does not create the database file.
    sqliteFile_ = dir_ + "/warehouse.db";
    user_ = "zpa";
    password_ = "";
    // As the shipped data source sets it: write-ahead logging, every commit on disk.
    entries_ = {{"Driver", "ZPA SQLite"}, {"Database", sqliteFile_}, {"Timeout", "10000"},
                {"JournalMode", "WAL"},   {"SyncPragma", "FULL"},    {"NoTXN", "0"}};
    OdbcConfiguration::instance(state_).set(dsn_, entries_);
  }
  ready_ = true;
}

TestWarehouse::~TestWarehouse() {
  setCredentialSource(nullptr);
  // The schema is dropped only if construction finished, since ready_ is set after CREATE SCHEMA
  // succeeded. CASCADE takes along whatever the test created in it.
  if (backend_ == Backend::PostgreSQL && !schema_.empty() && ready_)
    cli("DROP SCHEMA " + schema_ + " CASCADE");
  removeTree(dir_);
}

// Both clients print bare rows with '|' between columns, so tests can compare answers across
// products. psql does not read the data source, so the schema's search_path is passed through
// PGOPTIONS.
std::string TestWarehouse::cli(const std::string& sql) const {
  if (backend_ == Backend::PostgreSQL) {
    return runCommand("PGOPTIONS=" + shellQuote("-c search_path=" + schema_) +
                      " psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + state_.at("PGPORT") + " -U " +
                      user_ + " -d " + database_ + " -c " + shellQuote(sql));
  }
  return runCommand("sqlite3 -batch " + shellQuote(sqliteFile_) + " " + shellQuote(sql));
}

// Returns -1 for SQLite and when the query fails. The psql session that counts runs under its own
// application name and is not included.
int TestWarehouse::serverSessions() const {
  if (backend_ != Backend::PostgreSQL) return -1;
  std::string out = cli("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + schema_ + "'");
  return out.rfind("ERROR", 0) == 0 ? -1 : std::atoi(out.c_str());
}

// Polls every 20 ms for up to 20 seconds. On SQLite the count stays -1, so any other expected
// value waits out the full time and gives false.
bool TestWarehouse::awaitServerSessions(int expected) const {
  // A backend leaves the activity view shortly after its client disconnected.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int seen = serverSessions();
  while (seen != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = serverSessions();
  }
  return seen == expected;
}

// Copies the values, so later changes to the data source's options need no new call: its name
// stays the same.
void TestWarehouse::installCredentials() const {
  {
    std::lock_guard<std::mutex> g(credentialMutex);
    credDsn = dsn_;
    credUser = user_;
    credPassword = password_;
    credHasPassword = backend_ == Backend::PostgreSQL;
  }
  setCredentialSource(&testCredentialSource);
}

namespace {
// Keys are compared exactly, including case. A match keeps its position and takes the new value;
// an unmatched key is appended.
void applyOverrides(std::vector<std::pair<std::string, std::string>>& entries,
                    const std::map<std::string, std::string>& overrides) {
  for (const auto& [key, value] : overrides) {
    bool replaced = false;
    for (auto& entry : entries)
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
      }
    if (!replaced) entries.emplace_back(key, value);
  }
}
}  // namespace

std::string TestWarehouse::addDataSource(const std::string& name,
                                         const std::map<std::string, std::string>& overrides) {
  // Works on a copy, so the warehouse's own data source keeps its options. Overrides made earlier
  // through setDataSourceOptions are included.
  auto entries = entries_;
  applyOverrides(entries, overrides);
  // The warehouse number is appended here too, so callers must connect with the returned name, not
  // the one they passed: "Other" in warehouse 3 becomes "Other 3".
  std::string unique = name + " " + std::to_string(n_);
  OdbcConfiguration::instance(state_).set(unique, entries);
  return unique;
}

// Changes accumulate in entries_ across calls and also become the base for data sources added
// later.
void TestWarehouse::setDataSourceOptions(const std::map<std::string, std::string>& overrides) {
  applyOverrides(entries_, overrides);
  OdbcConfiguration::instance(state_).set(dsn_, entries_);
}
