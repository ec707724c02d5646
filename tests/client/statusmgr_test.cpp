// The status manager's state machine: the roll-off and event paths, the start and finish
// reports of a tracked export, the queue and its worker, and a clean stop; with an export
// function the test scripts and a clock the test moves.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/qvexporterstatus.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "tests/client/test_clock.h"
#include "tests/support/capture.h"

namespace {

using State = QVExporterStatus::ExportState;

// Stands in for ZPA_ExportHistory: it reports the start and the finish of its request to
// the manager as driveExport does, ends with the status the test scripts, and can be held
// inside the export until the test releases it. It notes every export it ran and whether
// two exports of one table ever overlapped or one began without its table being queued.
class FakeExports {
 public:
  QVExporterStatus::ExportFunction function() {
    return [this](const ZPA_ExportParms& p) { return run(p); };
  }
  void attach(QVExporterStatus* manager) { manager_ = manager; }
  // Further exports end with `status`; with `starts` false they return it before their
  // first request (as an export whose metafile is missing).
  void script(int status, bool starts = true) {
    std::lock_guard<std::mutex> g(mutex_);
    status_ = status;
    starts_ = starts;
  }
  void hold() {
    std::lock_guard<std::mutex> g(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    held_ = false;
    cond_.notify_all();
  }
  size_t calls(const std::string& table = "") const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) n += table.empty() || c.tablename == table;
    return n;
  }
  ZPA_ExportParms lastCall() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_.back();
  }
  // Waits (bounded) until `n` exports (of `table`) have begun, or an export of `table` is
  // inside.
  bool awaitCalls(size_t n, const std::string& table = "") const {
    return eventually([&] { return calls(table) >= n; });
  }
  bool awaitInside(const std::string& table) const {
    return eventually([&] {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = inside_.find(table);
      return it != inside_.end() && it->second > 0;
    });
  }
  bool awaitIdle() const {
    return eventually([&] {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& [table, n] : inside_)
        if (n) return false;
      return true;
    });
  }
  int overlaps() const { return overlaps_.load(); }
  int unqueuedStarts() const { return unqueued_.load(); }

 private:
  int run(const ZPA_ExportParms& p) {
    int status = 0;
    bool starts = true;
    {
      std::lock_guard<std::mutex> g(mutex_);
      calls_.push_back(p);
      if (++inside_[p.tablename] > 1) ++overlaps_;
      status = status_;
      starts = starts_;
    }
    auto record = manager_.load()->findRecord(p.tablename);
    if (!record || record->exportState != State::StateQueued) ++unqueued_;
    if (starts) {
      const int started = manager_.load()->exportHistoryStart(p.tablename.c_str());
      if (started != 0) status = started;
      starts = started == 0;
    }
    {
      std::unique_lock<std::mutex> g(mutex_);
      cond_.wait(g, [&] { return !held_; });
    }
    if (starts) manager_.load()->exportHistoryFinish(p.tablename.c_str(), status);
    std::lock_guard<std::mutex> g(mutex_);
    --inside_[p.tablename];
    return status;
  }

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::atomic<QVExporterStatus*> manager_{nullptr};
  std::vector<ZPA_ExportParms> calls_;
  std::map<std::string, int> inside_;
  int status_ = 0;
  bool starts_ = true;
  bool held_ = false;
  std::atomic<int> overlaps_{0};
  std::atomic<int> unqueued_{0};
};

ZPA_ExportParms parmsFor(const std::string& table, uint32_t options = 0x10000000u) {
  return ZPA_ExportParms::fromCall(options, (table + ".hist").c_str(), nullptr, nullptr, "APPL",
                                   table.c_str(), "WH", "GROUP", "node", "TRIGGER(1),RETAIN(48)", "user",
                                   "ip:127.0.0.1[1];", "ip:127.0.0.1[2]");
}

class StatusManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are read afresh for each case (ZPA_EXPORT_DEBUG is unset unless the
    // case sets it).
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    ASSERT_EQ(initTimerMgr(), 0);
  }
  void TearDown() override {
    manager.reset();
    termTimerMgr();
    termGlobalParms();
  }
  void make(QVExporterStatus::Settings settings = {}) {
    if (!settings.exporter) settings.exporter = exports.function();
    manager = std::make_unique<QVExporterStatus>(std::move(settings));
    exports.attach(manager.get());
  }
  int report(const std::string& table, uint32_t trigger, int* out = nullptr) {
    int o = -1;
    const int st = manager->exportHistoryStatus(trigger, parmsFor(table), &o);
    if (out) *out = o;
    return st;
  }
  int reportRows(const ZPA_ExportParms& p, uint32_t rows, int* out = nullptr) {
    int o = -1;
    const int st = manager->exportHistoryStatusEVT(rows, 0, p, &o);
    if (out) *out = o;
    return st;
  }
  QVExporterStatus::StatusRecord record(const std::string& table) const {
    auto r = manager->findRecord(table);
    EXPECT_TRUE(r.has_value()) << table;
    return r.value_or(QVExporterStatus::StatusRecord{});
  }
  bool awaitState(const std::string& table, int16_t state) const {
    return eventually([&] {
      auto r = manager->findRecord(table);
      return r && r->exportState == state;
    });
  }

  ScopedEnv exportDebug{"ZPA_EXPORT_DEBUG", std::nullopt};
  FakeExports exports;
  std::unique_ptr<QVExporterStatus> manager;
};

TEST_F(StatusManager, RollOffReportsQueueTheExportAtTheTrigger) {
  make();
  int out = -1;
  EXPECT_EQ(report("RT", 3, &out), 0);
  EXPECT_EQ(out, 0) << "a new record's status";
  EXPECT_EQ(report("RT", 3, &out), 0);
  EXPECT_EQ(record("RT").rolloffCounter, 2u);
  EXPECT_EQ(exports.calls(), 0u) << "nothing queued before the trigger";

  // The worker is kept busy with another table, so RT stays queued for a while.
  exports.hold();
  ASSERT_EQ(report("BUSY", 1), 0);
  ASSERT_TRUE(exports.awaitInside("BUSY"));
  EXPECT_EQ(report("RT", 3), 0) << "the third report queues";
  EXPECT_EQ(record("RT").exportState, State::StateQueued);
  EXPECT_EQ(report("RT", 3, &out), 100) << "queued";
  EXPECT_EQ(record("RT").rolloffCounter, 4u) << "still counted";
  EXPECT_EQ(manager->queuedRequests(), 1u) << "queued once";
  exports.release();
  ASSERT_TRUE(awaitState("RT", State::StateDone));
  EXPECT_EQ(exports.calls("RT"), 1u);
  EXPECT_EQ(record("RT").rolloffCounter, 0u) << "reports counted during the run are dropped";

  // A failed export keeps the count: the next report queues again.
  exports.script(53);
  EXPECT_EQ(report("RT", 3), 0);
  EXPECT_EQ(report("RT", 3), 0);
  EXPECT_EQ(report("RT", 3), 0);
  ASSERT_TRUE(awaitState("RT", State::StateFailed));
  EXPECT_EQ(report("RT", 3, &out), 0);
  EXPECT_EQ(out, 53) << "the out-parameter carries the last final status";
  ASSERT_TRUE(exports.awaitCalls(3, "RT"));
  ASSERT_TRUE(exports.awaitIdle());
  exports.script(0);

  // A new trigger applies to the count already reached.
  const size_t before = exports.calls("RT");
  ASSERT_EQ(report("RT2", 5), 0);
  ASSERT_EQ(report("RT2", 5), 0);
  EXPECT_EQ(report("RT2", 2), 0) << "count 3 reaches the new trigger 2";
  EXPECT_EQ(record("RT2").rolloffTrigger, 2u);
  ASSERT_TRUE(awaitState("RT2", State::StateDone));
  EXPECT_EQ(exports.calls("RT"), before);
  EXPECT_EQ(exports.calls("RT2"), 1u);
}

TEST_F(StatusManager, StartAndFinishReportsOfATrackedExport) {
  make();
  EXPECT_EQ(manager->exportHistoryStart(nullptr), 1);
  EXPECT_EQ(manager->exportHistoryStart(""), 1);
  EXPECT_EQ(manager->exportHistoryStart("NOREC"), 90) << "no thread export announced the table";
  EXPECT_EQ(manager->exportHistoryFinish(nullptr, 0), 1);
  EXPECT_EQ(manager->exportHistoryFinish("NOREC", 0), 90);

  ASSERT_EQ(report("T1", 100), 0);
  EXPECT_EQ(manager->exportHistoryStart("T1"), 0);
  EXPECT_EQ(record("T1").exportState, State::StateRunning);
  EXPECT_EQ(manager->exportHistoryStart("T1"), 100) << "another export of the table runs";
  EXPECT_EQ(report("T1", 100), 100);
  // Between the requests of one export the table stays running, and its next request starts.
  EXPECT_EQ(manager->exportHistoryFinish("T1", 72), 0);
  EXPECT_EQ(record("T1").exportState, State::StateRunning);
  EXPECT_EQ(report("T1", 100), 100) << "a report between the requests finds the export running";
  EXPECT_EQ(manager->exportHistoryStart("T1"), 0);
  EXPECT_EQ(manager->exportHistoryFinish("T1", 0), 0);
  EXPECT_EQ(record("T1").exportState, State::StateDone);
  EXPECT_EQ(record("T1").rolloffCounter, 0u);
  EXPECT_EQ(manager->exportHistoryStart("T1"), 0) << "a tracked export that was not queued here";
  EXPECT_EQ(manager->exportHistoryFinish("T1", 216), 0);
  EXPECT_EQ(record("T1").exportState, State::StateFailed);
  EXPECT_EQ(record("T1").exportStatus, 216);

  // Names are whole: a longer name is another table, never a cut copy of this one.
  const std::string longName = "A_TABLE_NAME_OF_FORTY_CHARACTERS_0123456";
  ASSERT_EQ(report(longName, 100), 0);
  ASSERT_EQ(report(longName.substr(0, 10), 100), 0);
  EXPECT_EQ(manager->exportHistoryStart(longName.c_str()), 0);
  EXPECT_EQ(record(longName.substr(0, 10)).exportState, State::StateNew);
  EXPECT_EQ(report(longName, 100), 100) << "found again by its whole name";
  EXPECT_EQ(record(longName).rolloffCounter, 2u);
}

TEST_F(StatusManager, AQueuedExportThatEndsBeforeItStartsIsFailedAndQueuedAgain) {
  make();
  exports.script(26, /*starts=*/false);  // the metafile is not written yet
  ASSERT_EQ(report("NOMETA", 1), 0);
  ASSERT_TRUE(awaitState("NOMETA", State::StateFailed)) << "not left queued for ever";
  int out = -1;
  exports.script(0);
  EXPECT_EQ(report("NOMETA", 1, &out), 0) << "the next report queues again";
  EXPECT_EQ(out, 26);
  ASSERT_TRUE(awaitState("NOMETA", State::StateDone));
  EXPECT_EQ(exports.calls("NOMETA"), 2u);
}

TEST_F(StatusManager, WithoutAWorkerReportsCountAndThenFail) {
  TestClock clock;
  make({.exporter = {}, .eventInterval = 0, .startWorker = false});
  EXPECT_EQ(manager->getError(), 4);
  EXPECT_EQ(report("NW", 2), 0);
  EXPECT_EQ(report("NW", 2), 4) << "nothing can be queued";
  EXPECT_EQ(report("NW", 2), 4);
  EXPECT_EQ(record("NW").exportState, State::StateNew);
  // Each firing of an event timer fails the same way, and the timer keeps firing.
  ASSERT_EQ(reportRows(parmsFor("NWE"), 1), 0);
  const uint64_t firings = timerMgrFirings();
  clock.advance(manager->eventInterval());
  ASSERT_TRUE(eventually([&] { return timerMgrFirings() >= firings + 1; }));
  EXPECT_EQ(record("NWE").timer_running, 1) << "armed again for the next interval";
  clock.advance(manager->eventInterval());
  ASSERT_TRUE(eventually([&] { return timerMgrFirings() >= firings + 2; }));
  EXPECT_EQ(exports.calls(), 0u);
}

TEST_F(StatusManager, EventReportsArmATimerThatQueuesTheExport) {
  TestClock clock;
  make();
  const ZPA_ExportParms p = parmsFor("EV");
  int out = -1;
  EXPECT_EQ(reportRows(p, 5, &out), 0);
  EXPECT_EQ(out, 0);
  QVExporterStatus::StatusRecord r = record("EV");
  EXPECT_EQ(r.pureEventType, 1);
  EXPECT_EQ(r.timer_running, 1);
  EXPECT_NE(r.timer_handle, 0u);
  EXPECT_EQ(r.batch_rowcnt, 5u);
  EXPECT_EQ(reportRows(p, 3), 0);
  EXPECT_EQ(record("EV").batch_rowcnt, 8u);
  EXPECT_EQ(manager->eventInterval(), 1800);

  const uint64_t firings = timerMgrFirings();
  clock.advance(1799);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(timerMgrFirings(), firings) << "not before the interval";
  EXPECT_EQ(exports.calls(), 0u) << "reports never queue on the event path";
  exports.hold();
  clock.advance(1);
  ASSERT_TRUE(exports.awaitInside("EV"));
  EXPECT_EQ(exports.lastCall(), p) << "the kept arguments";
  EXPECT_EQ(record("EV").timer_running, 0) << "suspended while the export runs";
  EXPECT_EQ(record("EV").batch_rowcnt, 0u);

  // A report while the export runs arms the timer again; its firing finds the export
  // running, queues nothing, and the timer stays armed.
  EXPECT_EQ(reportRows(p, 1), 0);
  EXPECT_EQ(record("EV").timer_running, 1);
  clock.advance(1800);
  ASSERT_TRUE(eventually([&] { return timerMgrFirings() >= firings + 2; }));
  EXPECT_EQ(record("EV").timer_running, 1);
  EXPECT_EQ(manager->queuedRequests(), 0u);
  exports.release();
  ASSERT_TRUE(awaitState("EV", State::StateDone));
  clock.advance(1800);
  ASSERT_TRUE(exports.awaitCalls(2)) << "the armed timer queues the next export";
  ASSERT_TRUE(awaitState("EV", State::StateDone));

  // After a successful export the timer stays suspended until the next report.
  EXPECT_EQ(record("EV").timer_running, 0);
  clock.advance(1800);
  clock.advance(1800);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exports.calls(), 2u);
  EXPECT_EQ(reportRows(p, 1), 0);
  clock.advance(1800);
  ASSERT_TRUE(exports.awaitCalls(3));

  // After a failed one it is armed again at once: the export is retried one interval later.
  ASSERT_TRUE(awaitState("EV", State::StateDone));
  exports.script(53);
  EXPECT_EQ(reportRows(p, 1), 0);
  clock.advance(1800);
  ASSERT_TRUE(exports.awaitCalls(4));
  ASSERT_TRUE(awaitState("EV", State::StateFailed));
  EXPECT_EQ(record("EV").timer_running, 1);
  exports.script(0);
  clock.advance(1800);
  ASSERT_TRUE(exports.awaitCalls(5));
  ASSERT_TRUE(awaitState("EV", State::StateDone));
  EXPECT_EQ(reportRows(p, 1, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(exports.overlaps(), 0);
}

TEST_F(StatusManager, ExportDebugModeShortensTheEventInterval) {
  setenv("ZPA_EXPORT_DEBUG", "Y", 1);
  termGlobalParms();
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  TestClock clock;
  make();
  EXPECT_EQ(manager->eventInterval(), 300);
  ASSERT_EQ(reportRows(parmsFor("DBG"), 1), 0);
  clock.advance(300);
  EXPECT_TRUE(exports.awaitCalls(1)) << "fired after 300 seconds";
}

TEST_F(StatusManager, ChangedArgumentsReplaceTheKeptOnes) {
  make();
  using Change = void (*)(ZPA_ExportParms&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"options", [](ZPA_ExportParms& p) { p.options |= 0x20000000u; }},
      {"histfile", [](ZPA_ExportParms& p) { p.histfile = "other.hist"; }},
      {"metafile", [](ZPA_ExportParms& p) { p.metafile = "other.hdr"; }},
      {"renamefile", [](ZPA_ExportParms& p) { p.renamefile = "NO"; }},
      {"applname", [](ZPA_ExportParms& p) { p.applname = "APPM"; }},
      {"odbcDatasource", [](ZPA_ExportParms& p) { p.odbcDatasource = "WI"; }},
      {"odbcTablename", [](ZPA_ExportParms& p) { p.odbcTablename = "GROUQ"; }},
      {"originnode", [](ZPA_ExportParms& p) { p.originnode = "nodf"; }},
      // The same length as before: a change that keeps the total length counts too.
      {"parms", [](ZPA_ExportParms& p) { p.parms = "TRIGGER(1),RETAIN(24)"; }},
      {"targetUserid", [](ZPA_ExportParms& p) { p.targetUserid = "usex"; }},
      {"vantrelAddr", [](ZPA_ExportParms& p) { p.vantrelAddr = "ip:127.0.0.1[3];"; }},
      {"ipNotifySocket", [](ZPA_ExportParms& p) { p.ipNotifySocket = "ip:127.0.0.1[4]"; }},
      {"missing user", [](ZPA_ExportParms& p) { p.targetUserid.reset(); }},
      {"empty user", [](ZPA_ExportParms& p) { p.targetUserid = ""; }},
  };
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    const std::string table = std::string("CH_") + field;
    const ZPA_ExportParms first = parmsFor(table);
    ASSERT_EQ(reportRows(first, 1), 0);
    ZPA_ExportParms second = first;
    change(second);
    ASSERT_EQ(compareExportParms(first, second), 0);
    EXPECT_EQ(reportRows(second, 1), 0);
    EXPECT_EQ(record(table).exportParms, second);
  }
  EXPECT_EQ(compareExportParms(parmsFor("X"), parmsFor("X")), 1);
}

TEST_F(StatusManager, OneTableIsNeverKeptOnTwoPaths) {
  make();
  int out = -1;
  ASSERT_EQ(report("MIX", 5), 0);
  EXPECT_EQ(reportRows(parmsFor("MIX"), 1, &out), 4) << "a roll-off record keeps no arguments";
  EXPECT_EQ(out, 0);
  // An event record counts roll-off reports like any other.
  ASSERT_EQ(reportRows(parmsFor("MIX2"), 1), 0);
  EXPECT_EQ(report("MIX2", 1), 0);
  ASSERT_TRUE(awaitState("MIX2", State::StateDone));
}

// A stop in the middle of an export: it waits for that export, drops what is queued, and no
// timer firing reaches the manager afterwards.
TEST_F(StatusManager, StopJoinsTheWorkerAfterItsExportAndSilencesTheTimers) {
  TestClock clock;
  make();
  ASSERT_EQ(reportRows(parmsFor("EVSTOP"), 1), 0);
  exports.hold();
  ASSERT_EQ(report("RUNNING", 1), 0);
  ASSERT_TRUE(exports.awaitInside("RUNNING"));
  ASSERT_EQ(report("WAITING", 1), 0);
  EXPECT_EQ(manager->queuedRequests(), 1u);
  const uint32_t timer = record("EVSTOP").timer_handle;

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load()) << "the running export is waited for";
  exports.release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(exports.calls("WAITING"), 0u) << "the queued request was dropped";
  EXPECT_EQ(manager->queuedRequests(), 0u);
  EXPECT_EQ(deleteTimer(timer), TIMER_NoSuchTimer) << "the event timer is gone";
  clock.advance(1800);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exports.calls("EVSTOP"), 0u);
  EXPECT_EQ(report("LATE", 1), 4) << "nothing is queued after the stop";
  EXPECT_EQ(reportRows(parmsFor("LATEEV"), 1), 4) << "no timer is armed after the stop";
  manager->stop();  // a second stop does nothing
}

// Agents reporting from many threads while event timers fire: every queued export runs
// once, never two of one table at a time, and none stays queued.
TEST_F(StatusManager, ManyReportersAndFiringTimersNeverOverlapOrLoseAnExport) {
  TestClock clock;
  make({.exporter = {}, .eventInterval = 1, .startWorker = true});
  const std::vector<std::string> rollOff = {"R1", "R2", "R3"};
  const std::vector<std::string> event = {"E1", "E2", "E3"};
  std::atomic<bool> running{true};
  std::thread ticker([&] {
    while (running) {
      clock.advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> agents;
  std::atomic<int> badResults{0};
  for (int t = 0; t < 8; ++t) {
    agents.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        int out = 0, st = 0;
        if ((i + t) % 2 == 0)
          st = manager->exportHistoryStatus(1 + random() % 3, parmsFor(rollOff[random() % 3]), &out);
        else
          st = manager->exportHistoryStatusEVT(1 + random() % 5, 0, parmsFor(event[random() % 3]), &out);
        if (st != 0 && st != 100) ++badResults;
        if (i % 50 == 0) exports.script(random() % 2 ? 0 : 53);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& a : agents) a.join();
  running = false;
  ticker.join();
  exports.script(0);
  // Drained: nothing queued, nothing running.
  for (const auto& table : {"R1", "R2", "R3", "E1", "E2", "E3"})
    EXPECT_TRUE(eventually([&] {
      auto r = manager->findRecord(table);
      return r && r->exportState != State::StateQueued && r->exportState != State::StateRunning;
    })) << table;
  EXPECT_EQ(manager->queuedRequests(), 0u);
  EXPECT_EQ(badResults.load(), 0);
  EXPECT_EQ(exports.overlaps(), 0) << "two exports of one table at once";
  EXPECT_EQ(exports.unqueuedStarts(), 0) << "an export ran that was not queued (a duplicate)";
  for (const auto& table : {"R1", "R2", "R3", "E1", "E2", "E3"}) EXPECT_GE(exports.calls(table), 1u) << table;
  manager->stop();
}

}  // namespace
