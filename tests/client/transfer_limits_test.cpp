// Schemas and rows the export client refuses: rows longer than a buffer and a table without
// property columns fail the request with a clear status, and the source is closed with it,
// so nothing is recorded as exported; a row the schema cannot transfer is dropped alone.
#include <algorithm>

#include "client/clientapi.h"
#include "client/qvdataexporterclient.h"
#include "engine/exportercolumn.h"
#include "engine/zpaxparm.h"
#include "tests/client/client_fixture.h"
#include "tests/client/scripted_source.h"

namespace {

struct RunResult {
  int status;
  int rows;
  int closedWith;
};

class ClientTransferLimits : public ClientRoad {
 protected:
  RunResult run(std::vector<ScriptedSource::Column> columns, std::vector<std::string> rows) {
    QVExporterParameters parms;
    QVODBCExporterClient exporter(&parms);
    exporter.specifyTarget("WH", "whuser", nullptr, nullptr, nullptr, nullptr);
    exporter.specifyRouteParameters((serverAddress + ";").c_str(), notify.c_str(), nullptr, "node");
    ScriptedSource source(&parms, std::move(columns), std::move(rows));
    EXPECT_EQ(source.startSession(nullptr, 2), 0);
    RunResult r{};
    r.status = exporter.routeExportRequest(&source, 2, &r.rows);
    r.closedWith = source.closedWith;
    return r;
  }
};

TEST_F(ClientTransferLimits, ARowLongerThanABufferIsRefusedBeforeTheServerHearsOfIt) {
  startServer();
  startAgentListener();
  RunResult r = run({{"ONE", 452, 20000}, {"TWO", 452, 20000}}, {std::string(40000, 'x')});
  EXPECT_EQ(r.status, QVX_SchemaFormatError);
  EXPECT_EQ(r.closedWith, QVX_SchemaFormatError);
  EXPECT_TRUE(records().empty()) << "not even the level was asked";
}

// Rows whose UTF-8 column holds a broken sequence cannot be transferred: each is dropped
// (neither counted nor sent, the next row takes its place in the buffer), the rest of the
// request goes, and the export ends with one event naming the table and the count.
TEST_F(ClientTransferLimits, RowsTheSchemaCannotTransferAreDroppedAndTheRestGoes) {
  ScopedEnv eventFile{"ZPA_EVENTLOG_FILE", dir + "/agent-events.log"};
  ScopedEnv noSyslog{"ZPA_EVENTLOG_SYSLOG", "0"};
  startServer();
  startAgentListener();
  const std::string bad = "\xC3\x28zz";
  std::vector<std::string> rows = {"AAAA" + std::string("ok\0\0", 4), "BBBB" + bad,
                                   "CCCC" + std::string("ok\0\0", 4), "DDDD" + bad};
  QVExporterParameters parms;
  QVODBCExporterClient exporter(&parms);
  exporter.specifyTarget("WH", "whuser", nullptr, nullptr, nullptr, nullptr);
  exporter.specifyRouteParameters((serverAddress + ";").c_str(), notify.c_str(), nullptr, "node");
  ScriptedSource source(&parms, {{"KEY", 452, 4}, {"TEXT", 1022, 4, QVCOL_UTF8}}, rows);
  ASSERT_EQ(driveExport(&source, &exporter, 2), 0) << "the rows stall the export";
  EXPECT_EQ(source.closedWith, 0);
  EXPECT_EQ(exporter.getRowsExported(), 2);
  EXPECT_EQ(exporter.getRowsDropped(), 2);
  const std::string ok = std::string("o\0k\0", 4);
  EXPECT_EQ(sentData(), "AAAA" + ok + "CCCC" + ok) << "the two sound rows back to back";
  auto sends = records("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].number("rows"), 2u);
  const std::string events = readFile(dir + "/agent-events.log");
  EXPECT_NE(events.find("2 rows of table STABLE"), std::string::npos)
      << "no event names the table and the dropped rows:\n"
      << events;
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << "one event per export:\n" << events;
}

// The server reads each row as the property list's lengths laid end to end: a list whose
// lengths do not add up to the row length (here a column sent as 12 characters of decimal
// text while its list entry says 4 bytes) is refused before the request is created.
TEST_F(ClientTransferLimits, APropertyListThatDoesNotAddUpToTheRowIsNeverSent) {
  startServer();
  startAgentListener();
  RunResult r =
      run({{"KEY", 452, 4}, {"COUNT", 496, 4, 0, QVSQL_INTEGER, true}}, {std::string("AAAA\x01\0\0\0", 8)});
  EXPECT_EQ(r.status, QVX_SchemaFormatError);
  EXPECT_EQ(r.closedWith, QVX_SchemaFormatError);
  EXPECT_TRUE(records("create").empty()) << "the list went to the server";
  EXPECT_TRUE(records("send").empty());
}

// Names longer than their wire fields (64 bytes for a property name, 10 for a column name)
// are sent cut to the field, with the field's length; names that fit go whole.
TEST_F(ClientTransferLimits, NamesAreCutToTheirWireFieldsAndNoFurther) {
  startServer();
  startAgentListener();
  struct Case {
    std::string name;  // the column's property and column name
    size_t property;   // bytes of it sent as the property name
    size_t column;     // and as the column name
  };
  const Case cases[] = {
      {"NINELETTR", 9, 9},
      {"TENLETTERS", 10, 10},
      {"ELEVENLETTR", 11, 10},
      {std::string(63, 'P'), 63, 10},
      {std::string(64, 'Q'), 64, 10},
      {std::string(65, 'R'), 64, 10},
  };
  std::vector<ScriptedSource::Column> columns;
  std::string row;
  for (const Case& c : cases) {
    columns.push_back({c.name.c_str(), 452, 1});
    row += "x";
  }
  RunResult r = run(columns, {row});
  ASSERT_EQ(r.status, 0);
  auto creates = records("create");
  ASSERT_EQ(creates.size(), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("a name of " + std::to_string(c.name.size()) + " characters");
    const std::vector<std::string> f = fields(creates[0]["p" + std::to_string(i)]);
    ASSERT_EQ(f.size(), 6u) << creates[0]["p" + std::to_string(i)];
    EXPECT_EQ(fromHex(f[4]), c.name.substr(0, c.property)) << "the property name";
    EXPECT_EQ(fromHex(f[5]), c.name.substr(0, c.column)) << "the column name";
  }
}

TEST_F(ClientTransferLimits, ATableWithoutPropertyColumnsIsNotRequested) {
  startServer();
  startAgentListener();
  RunResult r = run({}, {"x"});
  EXPECT_EQ(r.status, QVX_NoProperties);
  EXPECT_EQ(r.closedWith, QVX_NoProperties);
  EXPECT_TRUE(records().empty());
}

}  // namespace
