// Test databases for the warehouse tests: the private PostgreSQL cluster started by the
// ctest fixture (tools/testdb/pg-cluster.sh, facts in the file named by ZPA_TESTDB_STATE)
// and SQLite files. Each TestWarehouse is an empty database of its own: a new schema in
// the cluster's database, or a new SQLite file, reached through a data source of its own
// in the process's generated ODBC configuration, one temporary directory for the whole
// process (ODBCSYSINI/ODBCINI). Nothing under /etc is used or changed. A missing cluster
// is a test failure, never a skip.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

enum class Backend { PostgreSQL, SQLite };
const char* backendName(Backend b);

// The fixture's facts; fails the current test (and returns false) when they are missing.
bool loadTestDbState(std::map<std::string, std::string>& state);

class TestWarehouse {
 public:
  // The warehouse's data source is named `dataSourceName` and a number no other warehouse
  // of this process has ("ZEV Warehouse 3"; see dataSource()): the driver manager keeps
  // what it found for a name for half a minute. PostgreSQL: `database` is the cluster's
  // database by default.
  explicit TestWarehouse(Backend backend, const std::string& dataSourceName = "ZEV Warehouse",
                         std::string database = "");
  ~TestWarehouse();
  TestWarehouse(const TestWarehouse&) = delete;
  TestWarehouse& operator=(const TestWarehouse&) = delete;

  bool ready() const { return ready_; }
  Backend backend() const { return backend_; }
  const std::string& dataSource() const { return dsn_; }
  const std::string& userId() const { return user_; }
  // A secret: tests check that it never shows in traces or events.
  const std::string& password() const { return password_; }
  // The PostgreSQL schema (empty for SQLite).
  const std::string& schema() const { return schema_; }
  const std::string& sqliteFile() const { return sqliteFile_; }
  // A directory of this warehouse's own (its SQLite file, files of the test).
  const std::string& directory() const { return dir_; }

  // Runs SQL through the product's own command-line client (psql as the test role in
  // this warehouse's schema, or sqlite3 on the file); returns its output (unaligned,
  // '|'-separated, no headers), or "ERROR: ..." on failure.
  std::string cli(const std::string& sql) const;

  // PostgreSQL: the number of server sessions the ODBC driver holds open on this
  // warehouse (its connections name the schema as application); -1 for SQLite.
  int serverSessions() const;
  // Waits (up to 20 s) until serverSessions() is `expected`; false when it never is.
  bool awaitServerSessions(int expected) const;

  // Makes this warehouse the answer of the driver's credential source.
  void installCredentials() const;

  // Adds a data source to the generated configuration: this warehouse's own entries with
  // `overrides` replacing or adding keys (a key with an empty value is dropped). Its name
  // is `name` and this warehouse's number, which it returns ("Silent 3").
  std::string addDataSource(const std::string& name, const std::map<std::string, std::string>& overrides);
  // Replaces or adds keys of this warehouse's own data source (an empty value drops one).
  void setDataSourceOptions(const std::map<std::string, std::string>& overrides);

 private:
  // This warehouse's data source entries, in order.
  std::vector<std::pair<std::string, std::string>> entries_;
  int n_ = 0;
  Backend backend_;
  bool ready_ = false;
  std::string dir_, dsn_, user_, password_, schema_, sqliteFile_, database_;
  std::map<std::string, std::string> state_;
};

// Runs a shell command; returns its standard output (and standard error).
std::string runCommand(const std::string& command);
// The value quoted for a POSIX shell.
std::string shellQuote(const std::string& value);
