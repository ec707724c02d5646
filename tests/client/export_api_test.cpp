// The client's exports in this process (the agent) against the stand-in server: the export
// sequence over the export limit, status tracking, the queued exports of the status manager
// (roll-off and event timer), the start-up's first caller, abnormal ends, concurrent exports
// of one table, and stopAgent.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "client/clientapi.h"
#include "client/qvexporterstatus.h"
#include "core/timer.h"
#include "engine/historylock.h"
#include "tests/client/client_fixture.h"
#include "tests/client/scripted_source.h"
#include "tests/client/test_clock.h"

using namespace std::chrono_literals;

namespace {

using State = QVExporterStatus::ExportState;

class ClientExports : public ClientRoad {
 protected:
  void SetUp() override {
    ClientRoad::SetUp();
    useShortTestSet();
  }

  // ZPA_ExportHistory of the test set to the stand-in server (or `route`).
  int exportHistory(uint32_t flags, const char* parmsText = nullptr,
                    const std::optional<std::string>& route = {}) {
    const std::string r = route.value_or(serverAddress + ";");
    return zpaExportHistory(flags, options.histFile.c_str(), nullptr, nullptr, options.appl.c_str(),
                            options.table.c_str(), "WH", options.group.c_str(), "agent-node", parmsText,
                            "whuser", r.empty() ? nullptr : r.c_str(), notify.c_str(), nullptr);
  }
  int threadExport(uint32_t trigger, uint32_t flags, const char* parmsText = nullptr, int* out = nullptr,
                   const char* route = "") {
    int o = -1;
    const std::string r = *route ? route : serverAddress + ";";
    const int st = zpaExportHistoryThread(trigger, flags, options.histFile.c_str(), nullptr, nullptr,
                                          options.appl.c_str(), options.table.c_str(), "WH",
                                          options.group.c_str(), "agent-node", parmsText, "whuser",
                                          r == "-" ? nullptr : r.c_str(), notify.c_str(), &o);
    if (out) *out = o;
    return st;
  }
  std::optional<QVExporterStatus::StatusRecord> statusRecord() const {
    auto manager = holdStatusMgr();
    return manager ? manager->findRecord(options.table) : std::nullopt;
  }
  bool awaitState(int16_t state) const {
    return eventually([&] {
      auto r = statusRecord();
      return r && r->exportState == state;
    });
  }
  std::string progressFile() const { return readFile(dir + "/zpaexp.cfg"); }
  // The progress record names the row's stamp, and its counter when that is 10 or more.
  bool progressAt(const FixtureRow& row) const {
    std::string why;
    const bool ok = verifyConfigImage(progressFile(), options.group, row.samples >= 10 ? row.samples : 0,
                                      row.stamp, &why);
    if (!ok) ADD_FAILURE() << why;
    return ok;
  }
  // Replaces the history rows of the test set.
  void writeRows(const std::vector<FixtureRow>& rows) {
    std::string bytes;
    for (const auto& r : rows) bytes += r.bytes;
    writeFile(fixture.histPath, bytes);
    fixture.rows = rows;
  }
};

// 2.5 times the export limit: three requests in one call, each started and finished at the
// status manager, the progress saved after each.
TEST_F(ClientExports, AnExportOverTheLimitGoesAsOneRequestPerLimitEachTracked) {
  setenv("ZPA_EXPORTLIMIT", "4", 1);
  writeHistory();
  ASSERT_EQ(fixture.rows.size(), 11u);
  startServer();
  startAgentListener();
  int out = -1;
  // The table is announced without reaching its trigger.
  ASSERT_EQ(threadExport(1000, 0, nullptr, &out), 0);
  EXPECT_EQ(statusRecord()->exportState, State::StateNew);
  ASSERT_EQ(exportHistory(ZPA_EXPORT_TRACKING), 0);
  EXPECT_EQ(records("create").size(), 3u);
  EXPECT_EQ(sentData(), soundRows(fixture));
  auto sends = records("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].number("rows"), 4u);
  EXPECT_EQ(sends[1].number("rows"), 4u);
  EXPECT_EQ(sends[2].number("rows"), 3u);
  auto record = statusRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->starts, 3u) << "each request started and finished";
  EXPECT_EQ(record->exportState, State::StateDone);
  EXPECT_EQ(record->exportStatus, 0);
  EXPECT_TRUE(progressAt(fixture.rows.back()));
  ASSERT_EQ(threadExport(1000, 0, nullptr, &out), 0);
  EXPECT_EQ(out, 0);

  // A tracked export of a table no thread export announced sends nothing.
  options.table = "WOTHER";
  EXPECT_EQ(exportHistory(ZPA_EXPORT_TRACKING), QVX_AttributeNotFound);
  EXPECT_EQ(records("create").size(), 3u) << "no request was created";
}

TEST_F(ClientExports, EachRequestOfALimitedExportRecordsItsProgress) {
  setenv("ZPA_EXPORTLIMIT", "4", 1);
  writeHistory();
  startServer({"--refuse-send", "3=56"});
  startAgentListener();
  EXPECT_EQ(exportHistory(0), QVX_RPCRequestHandleError) << "the third request is refused";
  EXPECT_EQ(records("create").size(), 3u);
  EXPECT_TRUE(progressAt(fixture.rows[7])) << "the two requests before it are recorded";
  server.reset();
  std::filesystem::remove(recordPath());
  startServer();
  ASSERT_EQ(exportHistory(0), 0);
  EXPECT_EQ(sentData(), soundRows(fixture, 8)) << "only the rows after the recorded point";
  EXPECT_TRUE(progressAt(fixture.rows.back()));
}

// A sample whose rows share WRITETIME and SAMPLES is never split by the limit: the request
// that reaches the limit inside it takes all of its rows.
TEST_F(ClientExports, ALimitInsideAGroupOfOneSampleDeliversTheWholeGroup) {
  setenv("ZPA_EXPORTLIMIT", "3", 1);
  writeHistory();
  const time_t now = std::time(nullptr);
  std::vector<FixtureRow> rows = {fixtureRow(options, now - 7200, 20)};
  for (int i = 0; i < 5; ++i) {
    FixtureRow r = fixtureRow(options, now - 3600, 21);
    r.bytes[51] = static_cast<char>('a' + i);  // the rows differ, their key does not
    rows.push_back(r);
  }
  rows.push_back(fixtureRow(options, now - 1800, 22));
  rows.push_back(fixtureRow(options, now - 600, 23));
  writeRows(rows);
  startServer();
  startAgentListener();
  ASSERT_EQ(exportHistory(0), 0);
  std::string expected;
  for (const auto& r : rows) expected += sentRow(r);
  EXPECT_EQ(sentData(), expected) << "every row once, in order";
  auto sends = records("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].number("rows"), 6u) << "the limit of 3 fell inside the sample of 5";
  EXPECT_EQ(sends[1].number("rows"), 2u);
  EXPECT_TRUE(progressAt(rows.back()));
}

TEST_F(ClientExports, AnExportLimitBelowOneIsTheDefault) {
  setenv("ZPA_EXPORTLIMIT", "-5", 1);
  writeHistory();
  startServer();
  startAgentListener();
  auto done = std::async(std::launch::async, [&] { return exportHistory(0); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the export never ended";
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(records("create").size(), 1u);
  EXPECT_EQ(sentData(), soundRows(fixture));
}

// The queued export keeps the options its parameter text sets (here P3, the Global
// Timestamp filter) beside the TZK and status-tracking bits.
TEST_F(ClientExports, AQueuedExportKeepsItsParsedOptions) {
  writeHistory();
  startServer();
  startAgentListener();
  int out = -1;
  ASSERT_EQ(threadExport(1, ZPA_EXPORT_TZK, "TRIGGER(1),P3(Y)", &out), 0);
  ASSERT_TRUE(awaitState(State::StateDone)) << progressFile();
  auto creates = records("create");
  ASSERT_EQ(creates.size(), 1u);
  const auto expected = static_cast<int32_t>(QVOPT_GlobalTimestamp | QVOPT_TZKExport | QVOPT_StatusTracking);
  EXPECT_EQ(fromHex(creates[0]["r6"]), std::to_string(expected));
}

// A TZK export without an address finds the server through the location broker, also when
// it is queued with status tracking.
TEST_F(ClientExports, AQueuedTZKExportFindsTheServerThroughTheBroker) {
  writeHistory();
  startServer();
  startAgentListener();
  SpawnedProcess broker(XQRLBD_PATH, {"ip:127.0.0.1[0]"});
  ASSERT_FALSE(broker.address().empty());
  setenv("XQR_GLB_ADDR", broker.address().c_str(), 1);
  xqr_uuid_t object{}, none{};
  uint32_t st = 0;
  uuid__decode(QVDataExporterClient::kExporterObjectUuid, &object, &st);
  socket__addr_t a{};
  uint32_t len = sizeof a;
  socket__from_name(0, serverAddress.c_str(), static_cast<uint32_t>(serverAddress.size()), 0, &a, &len, &st);
  lb__register(&object, &none, &none, 0, "Brenic_Vantrel", &a, len, nullptr, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(threadExport(1, ZPA_EXPORT_TZK, nullptr, nullptr, "-"), 0);
  ASSERT_TRUE(awaitState(State::StateDone));
  EXPECT_EQ(statusRecord()->exportStatus, 0);
  EXPECT_EQ(sentData(), soundRows(fixture));
}

// The event path end to end: the report arms the table's timer; when it fires the worker
// exports the table.
TEST_F(ClientExports, AnEventExportRunsWhenItsTimerFires) {
  writeHistory();
  startServer();
  startAgentListener();
  TestClock clock;
  int out = -1;
  ASSERT_EQ(zpaExportHistoryThreadEVT(7, 0xDEADBEEF, 0, options.histFile.c_str(), nullptr, nullptr,
                                      options.appl.c_str(), options.table.c_str(), "WH",
                                      options.group.c_str(), "agent-node", nullptr, "whuser",
                                      (serverAddress + ";").c_str(), notify.c_str(), &out),
            0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(statusRecord()->rolloffTrigger, 0u) << "the second argument is not a trigger";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(records("create").empty()) << "a report exports nothing";
  clock.advance(1800);
  ASSERT_TRUE(awaitState(State::StateDone));
  EXPECT_EQ(sentData(), soundRows(fixture));
  EXPECT_EQ(statusRecord()->timer_running, 0) << "suspended until the next report";
}

// Invalid input to the thread exports: 1, the out-parameter untouched, nothing recorded.
TEST_F(ClientExports, ThreadExportInputIsCheckedBeforeAnythingIsKept) {
  writeHistory();
  struct Case {
    const char* what;
    bool evt;
    uint32_t count;
    const char* histfile;
    const char* table;
    bool outParameter;
  };
  const Case cases[] = {
      {"trigger 0", false, 0, "WTABLE", "WTABLE", true},
      {"row count 0", true, 0, "WTABLE", "WTABLE", true},
      {"no table", false, 1, "WTABLE", nullptr, true},
      {"empty table", true, 1, "WTABLE", "", true},
      {"no history file", false, 1, nullptr, "WTABLE", true},
      {"empty history file", true, 1, "", "WTABLE", true},
      {"no out-parameter", false, 1, "WTABLE", "WTABLE", false},
      {"no out-parameter (event)", true, 1, "WTABLE", "WTABLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int out = -7;
    int* outp = c.outParameter ? &out : nullptr;
    const int st = c.evt ? zpaExportHistoryThreadEVT(c.count, 0, 0, c.histfile, nullptr, nullptr, "WAPPL",
                                                     c.table, "WH", "WGROUP", "node", nullptr, nullptr,
                                                     "ip:127.0.0.1[1];", "ip:127.0.0.1[2]", outp)
                         : zpaExportHistoryThread(c.count, 0, c.histfile, nullptr, nullptr, "WAPPL", c.table,
                                                  "WH", "WGROUP", "node", nullptr, nullptr,
                                                  "ip:127.0.0.1[1];", "ip:127.0.0.1[2]", outp);
    EXPECT_EQ(st, QVX_InvalidParameter);
    EXPECT_EQ(out, -7);
    EXPECT_FALSE(statusRecord().has_value()) << "no record is left behind";
  }
}

// Only the first caller's start flags count; the thread exports derive theirs as
// ZPA_ExportHistory does.
TEST_F(ClientExports, TheFirstCallersStartFlagsCount) {
  writeHistory();
  startServer();
  startAgentListener();
  ASSERT_EQ(threadExport(100, 0), 0);
  QVGlobalParmsRef settings = TheGlobalParms.get();
  ASSERT_TRUE(settings) << "the start-up made no global parameters";
  EXPECT_FALSE(settings->isWellKnownAddress());
  EXPECT_FALSE(settings->isListenRequested());
  // A later Talvex export without an address gets no well-known route.
  EXPECT_EQ(exportHistory(ZPA_EXPORT_TALVEX, nullptr, ""), QVX_VantrelNotRegistered);
  EXPECT_FALSE(settings->isWellKnownAddress());
  EXPECT_TRUE(records().empty());
}

TEST_F(ClientExports, AThreadExportAsFirstCallSetsTheWellKnownRoute) {
  writeHistory();
  startAgentListener();
  int out = -1;
  EXPECT_EQ(zpaExportHistoryThread(100, ZPA_EXPORT_TALVEX, options.histFile.c_str(), nullptr, nullptr,
                                   "WAPPL", options.table.c_str(), "WH", "WGROUP", "node", nullptr, nullptr,
                                   nullptr, nullptr, &out),
            0);
  QVGlobalParmsRef settings = TheGlobalParms.get();
  ASSERT_TRUE(settings) << "the start-up made no global parameters";
  EXPECT_TRUE(settings->isWellKnownAddress());
  EXPECT_TRUE(settings->isListenRequested()) << "it gave no notify socket";
}

// An exception inside a tracked request ends that request at the status manager with 4,
// ends the source's session, and the export returns 4.
TEST_F(ClientExports, AnAbendEndsTheTrackedRequestAndTheExportReturns4) {
  startServer();
  startAgentListener();
  ASSERT_EQ(startAgent(0, 0, 0), 0);
  class ThrowingSource : public ScriptedSource {
   public:
    using ScriptedSource::ScriptedSource;
    int fetch() override { throw std::runtime_error("read fault"); }
    int endSession() override {
      ++ended;
      return 0;
    }
    int ended = 0;
  };
  QVExporterParameters parms;
  parms.setOptions(QVOPT_StatusTracking);
  QVODBCExporterClient exporter(&parms);
  exporter.specifyTarget("WH", "whuser", nullptr, nullptr, nullptr, nullptr);
  exporter.specifyRouteParameters((serverAddress + ";").c_str(), notify.c_str(), nullptr, "node");
  ThrowingSource source(&parms, {{"KEY", 452, 4}}, {"AAAA"});
  auto manager = holdStatusMgr();
  ASSERT_TRUE(manager);
  int out = -1;
  ASSERT_EQ(manager->exportHistoryStatus(
                1000,
                ZPA_ExportParms::fromCall(0, "h", nullptr, nullptr, "SAPPL", "STABLE", nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr),
                &out),
            0);
  const int status = runExport("test export", [&] { return driveExport(&source, &exporter, 2); });
  EXPECT_EQ(status, QVX_InternalError);
  auto record = manager->findRecord("STABLE");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->exportState, State::StateFailed) << "not left running";
  EXPECT_EQ(record->exportStatus, QVX_InternalError);
  EXPECT_EQ(source.ended, 1) << "the session was ended";
  EXPECT_EQ(manager->exportHistoryStart("STABLE"), 0) << "the next export of the table may start";
}

// Two exports of one table in this process: the second, and a trim or sync of the same
// file, are refused while the first one runs (it waits for the server's status here).
TEST_F(ClientExports, WorkOnAFileWhoseExportRunsIsRefused) {
  writeHistory();
  startServer({"--post-delay-ms", "1500"});
  startAgentListener();
  auto first = std::async(std::launch::async, [&] { return exportHistory(0); });
  ASSERT_TRUE(eventually([&] { return !records("send").empty(); }));
  EXPECT_EQ(exportHistory(0), QVX_ExportInProgress);
  EXPECT_EQ(zpaTrimHistoryData(0, options.histFile.c_str(), "WAPPL", options.table.c_str(), "RETAIN(1)"),
            QVX_ExportInProgress);
  ZPA_ColumnList none{0, nullptr, nullptr};
  EXPECT_EQ(zpaSyncHistoryData(0, options.histFile.c_str(), nullptr, nullptr, "WAPPL", options.table.c_str(),
                               "WH", options.group.c_str(), "node", nullptr, nullptr,
                               (serverAddress + ";").c_str(), notify.c_str(), &none),
            QVX_ExportInProgress);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(records("create").size(), 1u);
  EXPECT_EQ(zpaTrimHistoryData(0, options.histFile.c_str(), "WAPPL", options.table.c_str(), "RETAIN(1)"), 0);
}

// Another agent process exporting the same history file holds the flock of
// "<history file>.lock": an export, a trim or a sync of the file here answers 100 and
// touches nothing until it lets go.
TEST_F(ClientExports, WorkOnAFileAnotherProcessExportsIsRefused) {
  writeHistory();
  startServer();
  startAgentListener();
  const std::string history = readFile(fixture.histPath);
  const int held = ::open((fixture.histPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // a descriptor of its own stands for the other process
  EXPECT_EQ(exportHistory(0), QVX_ExportInProgress);
  EXPECT_EQ(zpaTrimHistoryData(0, options.histFile.c_str(), "WAPPL", options.table.c_str(), "RETAIN(1)"),
            QVX_ExportInProgress);
  ZPA_ColumnList none{0, nullptr, nullptr};
  EXPECT_EQ(zpaSyncHistoryData(0, options.histFile.c_str(), nullptr, nullptr, "WAPPL", options.table.c_str(),
                               "WH", options.group.c_str(), "node", nullptr, nullptr,
                               (serverAddress + ";").c_str(), notify.c_str(), &none),
            QVX_ExportInProgress);
  EXPECT_TRUE(records().empty()) << "the server heard nothing";
  EXPECT_TRUE(readFile(fixture.histPath) == history) << "the history file was touched";
  ::close(held);
  ASSERT_EQ(exportHistory(0), 0);
  EXPECT_EQ(sentData(), soundRows(fixture));
  // The export let go of the lock again.
  const int again = ::open((fixture.histPath + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the export kept the lock";
  ::close(again);
}

// An agent thread that holds the history-file lock (it is appending) holds up another
// thread's export of the file until it lets go; then the export sends every row.
TEST_F(ClientExports, AnExportWaitsForTheLockAnotherThreadHolds) {
  writeHistory();
  startServer();
  startAgentListener();
  int out = -1;
  ASSERT_EQ(zpaLockHistoryFile(0, options.histFile.c_str(), &out), 0);
  auto exporting = std::async(std::launch::async, [&] { return exportHistory(0); });
  EXPECT_EQ(exporting.wait_for(800ms), std::future_status::timeout) << "the export did not wait";
  EXPECT_TRUE(records("send").empty()) << "rows were read under another thread's lock";
  ASSERT_EQ(zpaUnlockHistoryFile(0, options.histFile.c_str(), &out), 0);
  ASSERT_EQ(exporting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(exporting.get(), 0);
  EXPECT_EQ(sentData(), soundRows(fixture));
}

// Hundreds of requests in one export (a limit of one row) leave no socket or file open.
TEST_F(ClientExports, ManyRequestsLeaveNoDescriptorOpen) {
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  setenv("ZPA_EXPORTLIMIT", "1", 1);
  // Connections kept open between calls (to the server, and the server's to the agent's
  // listener) close after 0.2 s idle; the server process reads it at its start.
  setenv("XQR_IDLE_TIMEOUT", "0.2", 1);
  options.hoursBack = 4;
  options.stepMinutes = 1;
  writeHistory();
  ASSERT_GE(fixture.rows.size(), 200u);
  startServer();
  startAgentListener();
  // A first export of a single row opens what the process keeps (the runtime, the trace).
  std::vector<FixtureRow> all = fixture.rows;
  writeRows({all.front()});
  ASSERT_EQ(exportHistory(0), 0);
  std::this_thread::sleep_for(600ms);  // its kept connections close
  const size_t before = openDescriptors();
  writeRows(all);
  ASSERT_EQ(exportHistory(0), 0);
  EXPECT_EQ(records("create").size(), all.size());
  EXPECT_EQ(sentData(), soundRows(fixture));
  // Kept connections close within their idle time; anything left open after that leaked.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(openDescriptors(), before) << "descriptors still open 10 s after the export";
}

// stopAgent while the worker exports and an event timer is armed: it returns once that
// export has ended, and nothing of the status manager runs afterwards.
TEST_F(ClientExports, StopAgentEndsTheWorkerAndTheTimersCleanly) {
  writeHistory();
  startServer({"--post-delay-ms", "800"});
  startAgentListener();
  ASSERT_EQ(threadExport(1, 0), 0);
  ASSERT_TRUE(eventually([&] { return !records("send").empty(); })) << "the worker is exporting";
  int out = -1;
  ASSERT_EQ(zpaExportHistoryThreadEVT(1, 0, 0, "EVHIST", nullptr, nullptr, "WAPPL", "EVTABLE", "WH",
                                      "EVGROUP", "node", nullptr, nullptr, (serverAddress + ";").c_str(),
                                      notify.c_str(), &out),
            0);
  auto manager = holdStatusMgr();
  ASSERT_TRUE(manager);
  const uint32_t timer = manager->findRecord("EVTABLE")->timer_handle;
  const auto start = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [] { return stopAgent(); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), 0);
  EXPECT_EQ(manager->findRecord(options.table)->exportState, State::StateDone)
      << "the running export was finished, not abandoned";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(holdStatusMgr()) << "the manager is gone";
  EXPECT_EQ(deleteTimer(timer), TIMER_Success) << "no timer manager: nothing left to delete";
  EXPECT_EQ(threadExport(1, 0), QVX_NoMemory) << "no status manager after stopAgent";
  EXPECT_EQ(records("create").size(), 1u);
}

}  // namespace
