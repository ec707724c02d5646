// Schemas and rows the export client refuses: rows longer than a buffer, a row the schema
// cannot transfer, a table without property columns. The request fails with a clear
// status and the source is closed with it, so nothing is recorded as exported.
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

TEST_F(ClientTransferLimits, ARowTheSchemaCannotTransferFailsTheWholeRequest) {
  startServer();
  startAgentListener();
  // The second row's UTF-8 column does not translate: the source has already counted it,
  // so sending the rest would record progress past a row the server never got.
  std::vector<std::string> rows = {"AAAA" + std::string("ok\0\0", 4), "BBBB" + std::string("\xC3\x28zz", 4),
                                   "CCCC" + std::string("ok\0\0", 4)};
  RunResult r = run({{"KEY", 452, 4}, {"TEXT", 1022, 4, QVCOL_UTF8}}, rows);
  EXPECT_EQ(r.status, QVX_UTF8TranslationError);
  EXPECT_EQ(r.closedWith, r.status);
  EXPECT_EQ(r.rows, 0);
  EXPECT_TRUE(records("send").empty()) << "no buffer, and no last buffer, was sent";
  EXPECT_EQ(records("destroy").size(), 1u);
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
