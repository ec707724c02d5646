// Schemas and rows the export client refuses: rows longer than a buffer and a table without
// property columns fail the request with a clear status, and the source is closed with it,
// so nothing is recorded as exported; a row the schema cannot transfer is dropped alone.
#include <algorithm>

#include "client/clientapi.h"
#include "client/qvdataexporterclient.h"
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

TEST_F(ClientTransferLimits, ATableWithoutPropertyColumnsIsNotRequested) {
  startServer();
  startAgentListener();
  RunResult r = run({}, {"x"});
  EXPECT_EQ(r.status, QVX_NoProperties);
  EXPECT_EQ(r.closedWith, QVX_NoProperties);
  EXPECT_TRUE(records().empty());
}

}  // namespace
