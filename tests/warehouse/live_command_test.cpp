// `zpaxprto ODBC Datasource=... Object=... [Histfile=...]` run as a program on a history
// test set, checked through the product's own client.
#include <set>
#include <sstream>

#include "tests/support/capture.h"
#include "tests/support/testfiles.h"
#include "tests/warehouse/support/livefixture.h"
#include "tools/histfixture/histfixture.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

class OdbcCommand : public LiveWarehouse {
 protected:
  // Runs zpaxprto with `items` after the command word; returns its exit code. Its standard
  // output goes to `output`, its standard error to `errors`.
  int run(const std::string& items, std::string* output = nullptr, std::string* errors = nullptr) {
    const std::string errorFile = wh->directory() + "/stderr";
    // The ODBC drivers keep caches for the life of the process, some in libraries they
    // unload before it ends (where the leak checker cannot name them): the program's own
    // allocations are checked by the in-process exporter tests instead.
    std::string command = "QVUKA_HIST_DIR=" + shellQuote(dir_) + " ATTRLIB=" + shellQuote(dir_) +
                          " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"" +
                          " ZPA_TRACE= " + std::string(ZPA_BIN_DIR) + "/zpaxprto ODBC " + items + " 2>" +
                          shellQuote(errorFile) + "; echo \"exit=$?\"";
    std::string out = runCommand(command);
    if (output) *output = out;
    if (errors) *errors = readFile(errorFile);
    size_t at = out.rfind("exit=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
  }
  std::string credentials() const {
    return "Datasource=" + shellQuote(wh->dataSource()) + " USERID=" + shellQuote(wh->userId()) +
           (wh->password().empty() ? std::string() : " PASSWORD=" + shellQuote(wh->password()));
  }
  void makeHistory() {
    dir_ = wh->directory() + "/hist";
    FixtureOptions o;
    o.dir = dir_;
    o.attrDir = dir_;
    std::string error;
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(dir_)), "");
    ASSERT_EQ(writeFixture(o, &fixture_, &error), 0) << error;
    // One flag byte: a bit string the warehouse keeps as a small integer.
    std::string meta = readFile(fixture_.metaPath);
    size_t at = meta.find("( byte , 90 , 8 )");
    ASSERT_NE(at, std::string::npos);
    meta.replace(at, 17, "( byte , 90 , 1 )");
    writeFile(fixture_.metaPath, meta);
  }
  std::string query(const std::string& sql) const { return wh->cli(sql); }
  std::string dir_;
  FixtureResult fixture_;
};

TEST_P(OdbcCommand, AHistoryFileGoesIntoItsTableOnceWithALogRowPerRun) {
  makeHistory();
  std::string out;
  ASSERT_EQ(run(credentials() + " Object=WTABLE Histfile=WTABLE", &out), 0) << out;

  // Every stored row is a sound row of the file, with WRITETIME's seconds zeroed.
  std::set<std::string> sound;
  for (const auto& row : fixture_.rows)
    if (!row.corrupt) sound.insert(row.stamp.substr(0, 11) + "00000");
  std::istringstream stored(query("SELECT \"WRITETIME\" FROM \"WTABLE\" ORDER BY 1"));
  std::string line;
  int count = 0;
  while (std::getline(stored, line)) {
    ++count;
    EXPECT_TRUE(sound.count(line)) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_EQ(query("SELECT ROWSINSERTED FROM WAREHOUSELOG"), std::to_string(count) + "\n");
  // Values and types as the metafile and the attribute catalogue give them.
  std::string last;
  for (const auto& row : fixture_.rows)
    if (!row.corrupt && query("SELECT count(*) FROM \"WTABLE\" WHERE \"WRITETIME\" = '" +
                              row.stamp.substr(0, 11) + "00000'") == "1\n")
      last = row.stamp.substr(0, 11) + "00000|" + trimmed(row.bytes.substr(20, 32));
  EXPECT_EQ(query("SELECT \"WRITETIME\" || '|' || trim(\"Node\") FROM \"WTABLE\" ORDER BY 1 DESC LIMIT 1"),
            last + "\n");
  if (isPG()) {
    EXPECT_EQ(
        query("SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) FROM "
              "information_schema.columns WHERE table_name = 'WTABLE' AND table_schema = current_schema()"),
        "WRITETIME:character,Node:character,Note:character,CPU_Busy:smallint,"
        "Bytes_Sent:integer,Flags:smallint\n");
  }
  EXPECT_FALSE(readFile(dir_ + "/zpaexp.cfg").empty());

  // Again: nothing new, one more log row with nothing inserted.
  ASSERT_EQ(run(credentials() + " Object=WTABLE Histfile=WTABLE", &out), 0) << out;
  EXPECT_EQ(query("SELECT count(*) FROM \"WTABLE\""), std::to_string(count) + "\n");
  EXPECT_EQ(query("SELECT ROWSINSERTED FROM WAREHOUSELOG ORDER BY ROWSINSERTED"),
            "0\n" + std::to_string(count) + "\n");
}

// Without Histfile= the null source is exported: its empty schema is refused, and the
// command ends with that status.
TEST_P(OdbcCommand, WithoutAHistoryFileTheNullSourceIsExported) {
  dir_ = wh->directory();
  std::string out;
  EXPECT_EQ(run(credentials() + " Object=WTABLE", &out), QVX_NoProperties) << out;
  EXPECT_NE(out.find("No Valid Property Names Found."), std::string::npos) << out;
}

TEST_P(OdbcCommand, AHostileTableNameIsRefusedWithoutAnyStatement) {
  makeHistory();
  std::string out;
  EXPECT_EQ(run(credentials() + " 'Object=W\"T; DROP TABLE x' Histfile=WTABLE", &out),
            QVX_NameTranslationError)
      << out;
  EXPECT_EQ(query("SELECT count(*) FROM WAREHOUSELOG"), "0\n");
}

// A failed export says why on standard error, in one line with its status and the error
// it recorded (never a password), and ends with that status.
TEST_P(OdbcCommand, AFailedExportSaysWhyOnStandardErrorInOneLine) {
  makeHistory();
  struct Case {
    const char* what;
    std::string items;
    int status;
    const char* says;
  };
  std::vector<Case> cases = {
      {"a refused name", credentials() + " 'Object=W\"T' Histfile=WTABLE", QVX_NameTranslationError,
       "The table name \"W\"T\" is refused"},
      {"the null source", credentials() + " Object=WTABLE", QVX_NoProperties, "No Valid Property Names"},
      {"a table refusing its rows", credentials() + " Object=WREFUSE Histfile=WTABLE", QVX_ODBCError,
       "refused by zpa_refuse"},
  };
  if (isPG())
    cases.push_back({"a wrong password",
                     "Datasource=" + shellQuote(wh->dataSource()) + " USERID=" + shellQuote(wh->userId()) +
                         " PASSWORD=Wr0ng-Pa55 Object=WTABLE Histfile=WTABLE",
                     QVX_DatabaseCallFailed, "password authentication failed"});
  ASSERT_EQ(query("CREATE TABLE \"WREFUSE\" (\"WRITETIME\" CHAR(16))"), "");
  ASSERT_EQ(
      query(isPG() ? "CREATE FUNCTION zpa_refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE "
                     "EXCEPTION 'refused by zpa_refuse'; END$$; CREATE TRIGGER zpa_refuse BEFORE INSERT "
                     "ON \"WREFUSE\" FOR EACH ROW EXECUTE FUNCTION zpa_refuse()"
                   : "CREATE TRIGGER zpa_refuse BEFORE INSERT ON \"WREFUSE\" BEGIN SELECT RAISE(ABORT, "
                     "'refused by zpa_refuse'); END"),
      "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out, errors;
    EXPECT_EQ(run(c.items, &out, &errors), c.status) << out << errors;
    const std::string head = "ODBC export into \"";
    EXPECT_EQ(errors.rfind(head, 0), 0u) << errors;
    EXPECT_NE(errors.find(" failed with status " + std::to_string(c.status)), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
    EXPECT_EQ(errors.find("Wr0ng-Pa55"), std::string::npos) << errors;
    if (!wh->password().empty()) {
      EXPECT_EQ(errors.find(wh->password()), std::string::npos) << errors;
    }
  }
  // A successful export says nothing on standard error.
  std::string errors;
  EXPECT_EQ(run(credentials() + " Object=WTABLE Histfile=WTABLE", nullptr, &errors), 0);
  EXPECT_EQ(errors, "");
}

INSTANTIATE_LIVE(OdbcCommand);

}  // namespace
