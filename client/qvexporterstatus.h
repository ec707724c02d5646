// QVExporterStatus: the client's status manager. It keeps one status record per history
// table, decides when a table is due for export and queues the due exports for one worker
// thread, which runs each through ZPA_ExportHistory with status tracking, so that
// driveExport reports each request's start and end back here.
//
// Two ways to fall due: the roll-off path (ZPA_ExportHistoryThread; every trigger-th report
// queues the export) and the event path (ZPA_ExportHistoryThreadEVT; a periodic timer per
// table, armed by the reports, queues the export when it fires: 1800 seconds, 300 with
// ZPA_EXPORT_DEBUG). A table is queued at most once: while its export is queued (state 1)
// or running (state 2) reports and firings answer 100.
//
// Records are keyed by the whole table name. A queued export that ends before it reached
// exportHistoryStart (metafile not written yet, unparsable parameters, ...) is failed by
// exportReturned, so the next report queues it again instead of answering 100 for ever.
//
// stop() (and termStatusMgr at stopAgent) ends it cleanly: the event timers are deleted and
// any firing in progress is waited for, queued requests are dropped, and the worker is
// joined after the export it runs. Lock order: the manager's lock, then the timer manager's
// inside the timer calls, or the queue mutex and then the queue event's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/exportparms.h"
#include "core/vemevent.h"
#include "engine/qvexporterattribute.h"

class QVExporterStatus : public QVExporterAttribute {
 public:
  enum ExportState : int16_t {
    StateNew = 0,
    StateQueued = 1,
    StateRunning = 2,
    StateDone = 3,
    StateFailed = 4
  };

  struct StatusRecord {
    int16_t exportState = StateNew;
    int32_t exportStatus = 0;   // final status of the table's last export
    int16_t pureEventType = 0;  // 0 roll-off record, 1 event record
    int16_t timer_running = 0;
    uint32_t rolloffTrigger = 0;
    uint32_t rolloffCounter = 0;  // reports since the last successful export
    uint32_t batch_rowcnt = 0;    // rows reported since the timer last fired (traced only)
    uint32_t timer_handle = 0;
    uintptr_t timerToken = 0;  // names the record to the timer handler
    uint64_t starts = 0;       // exportHistoryStart calls that succeeded
    std::string tableName;
    std::string objectName;
    std::optional<ZPA_ExportParms> exportParms;  // event records: the kept arguments
  };

  // Runs one queued export; its result is traced only (the record learns the outcome
  // through exportHistoryFinish, or exportReturned).
  using ExportFunction = std::function<int(const ZPA_ExportParms&)>;
  struct Settings {
    ExportFunction exporter;  // empty: ZPA_ExportHistory with the parms
    int eventInterval = 0;    // seconds; 0 or less: 1800, or 300 in export-debug mode
    bool startWorker = true;  // false: as when the worker thread cannot be created
  };

  QVExporterStatus();
  explicit QVExporterStatus(Settings settings);
  ~QVExporterStatus() override;

  // Roll-off path: counts the report; queues the export when the count reached the
  // trigger. 0, 100 (queued or running), or a failure; *out: the record's exportStatus,
  // or 4 without a record.
  int exportHistoryStatus(uint32_t trigger, const ZPA_ExportParms& parms, int* out);
  // Event path: notes the rows, keeps (or replaces) the arguments and arms the table's
  // timer. 0 or a failure (4 for a table whose record is a roll-off record); *out as above.
  int exportHistoryStatusEVT(uint32_t rows, uint32_t trigger, const ZPA_ExportParms& parms, int* out);
  // The table's event timer fired: queues the kept arguments. 0; 100 while queued or
  // running (the timer stays armed); 4 without a record.
  int eventTimerExpired(const std::string& table);
  // Around each request of a tracked export. Start: 0; 1 no table; 90 no record; 100 while
  // another export of the table runs. Finish: 0; 1; 90.
  int exportHistoryStart(const char* table);
  int exportHistoryFinish(const char* table, int finalStatus);
  // Before the worker runs an export: the table's count of started requests (0 without a
  // record). After it returned `status`: a record still queued whose count did not move (the
  // export ended before it started) takes that status as its final one; a record queued
  // again meanwhile is left alone. 0, or 90 without a record.
  uint64_t startsOf(const std::string& table) const;
  int exportReturned(const std::string& table, int status, uint64_t startsBefore);

  // Deletes the event timers (waiting for a firing in progress), drops queued requests and
  // joins the worker once it finished the export it runs. Later reports that fall due end
  // with 4. Idempotent.
  void stop();

  // A copy of the table's record.
  std::optional<StatusRecord> findRecord(const std::string& table) const;
  size_t queuedRequests() const;
  // 0, or 4 when the worker could not be started.
  int getError() const { return error_; }
  // Seconds between firings of an event timer.
  int eventInterval() const;

 private:
  friend void export_EVT_handler(void* userData);

  StatusRecord* findStatusRecord(const std::string& table);
  StatusRecord* newStatusRecord(uint32_t trigger, int16_t type, const ZPA_ExportParms& parms, int* status);
  int queueExportRequest(StatusRecord& record, const ZPA_ExportParms& parms);
  int Enqueue(ZPA_ExportParms parms);
  int addEventTimer(StatusRecord& record);
  int suspendEventTimer(StatusRecord& record);
  int resumeEventTimer(StatusRecord& record);
  // A stored trigger that differs from the report's is replaced (traced).
  void takeTrigger(StatusRecord& record, uint32_t trigger);
  void printStatusRecord(const StatusRecord* record);
  void clientExportThread();

  Settings settings_;
  std::vector<std::unique_ptr<StatusRecord>> records_;  // in order of creation; under `lock`
  std::deque<ZPA_ExportParms> queue_;                   // oldest first; under queueMutex_
  mutable std::mutex queueMutex_;
  VEM_Event queueEvent_;
  bool shutdown_ = false;  // under queueMutex_
  std::thread worker_;
  int error_ = 0;
  bool stopping_ = false;    // under `lock`
  int handlersRunning_ = 0;  // firings inside the manager; under the timer registry's mutex
  std::once_flag stopOnce_;
};

// The event timers' handler (timer thread): userData names a record of a live manager.
void export_EVT_handler(void* userData);

// TheStatusMgr, the process's manager: created once by initStatusMgr (0, or 3 when it could
// not be made), stopped and let go by termStatusMgr. holdStatusMgr gives it (null when there
// is none) and keeps it alive while held.
int initStatusMgr();
int termStatusMgr();
std::shared_ptr<QVExporterStatus> holdStatusMgr();
