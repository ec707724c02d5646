// The client status manager (see qvexporterstatus.h).
#include "client/qvexporterstatus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <map>
#include <sched.h>

#include "client/clientapi.h"
#include "client/clienttesting.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"

// Reports arrive on callers' threads, find or create the table's record under `lock`, and copy the
// export arguments onto queue_ once a count or a timer makes the table due. One worker thread pops
// the requests and runs them with no lock held, because the export calls back into
// exportHistoryStart and exportHistoryFinish, which take `lock` themselves. A record's exportState
// is the gate that keeps a table from being queued twice. Timer firings enter through
// export_EVT_handler, which turns a token into a manager under the timer registry's mutex. That
// mutex may be taken while `lock` is held, but not the other way round.
TRC_UNIT("zpaxstat", "1.1");

namespace {

// No status record for the table.
constexpr int kNoStatusRecord = QVX_AttributeNotFound;
constexpr int kEventInterval = 1800;
constexpr int kDebugEventInterval = 300;

// The event timers' user data: a token that names a record of a live manager. A manager
// takes its tokens out (and waits for firings in progress) before it goes, so a late
// firing finds nothing instead of a freed manager. The table is never freed: the timer
// thread may still fire while the process exits.
struct EventTimerUser {
  // Usable only while the entry is in the table or while handlersRunning_ makes stop() wait; the
  // entry itself does not keep the manager alive.
  QVExporterStatus* manager;
  std::string table;
};
// One mutex guards the map, the token counter and every manager's handlersRunning_, so a firing
// can look up its manager and announce itself in a single step.
struct TimerUsers {
  std::mutex mutex;
  std::condition_variable handlerDone;
  std::map<uintptr_t, EventTimerUser> users;
  // Tokens start at 1 because 0 means "no token yet" in a record and would reach the handler as a
  // null pointer, which it refuses.
  uintptr_t nextToken = 1;
};
TimerUsers& timerUsers() {
  static auto* users = new TimerUsers;
  return *users;
}

// addEventTimer calls this with the manager's lock held, which fixes the order: manager's lock
// first, registry mutex second. Tokens are not reused, so a late firing cannot hit another
// record's entry.
uintptr_t registerTimerUser(QVExporterStatus* manager, const std::string& table) {
  TimerUsers& t = timerUsers();
  std::lock_guard<std::mutex> g(t.mutex);
  const uintptr_t token = t.nextToken++;
  t.users.emplace(token, EventTimerUser{manager, table});
  return token;
}

bool runningOrQueued(int16_t state) {
  return state == QVExporterStatus::StateQueued || state == QVExporterStatus::StateRunning;
}

// TheStatusMgr lives until termStatusMgr; at process exit it is left alone (its worker may
// still be exporting).
struct StatusMgrInstance {
  std::mutex mutex;
  // Null before initStatusMgr succeeds and again after termStatusMgr.
  std::shared_ptr<QVExporterStatus> manager;
};
StatusMgrInstance& theStatusMgr() {
  static auto* instance = new StatusMgrInstance;
  return *instance;
}
// The manager's latch. Only the test hook replaces it (clienttesting.h).
std::atomic<SVC1_Once*> g_statusMgrOnce{new SVC1_Once};

// Reports a failure only by leaving the shared pointer null, which initStatusMgr then reads. The
// manager is built before the mutex is taken, so holdStatusMgr is not blocked while the worker
// thread is being created.
void initStatusMgrOnce(void*) {
  TRC_ENTRY("initStatusMgrOnce");
  std::shared_ptr<QVExporterStatus> made;
  try {
    made = std::make_shared<QVExporterStatus>();
  } catch (const std::exception&) {
    TRC_ERR("Unable to allocate QVExporterStatus object!");
    return;
  }
  StatusMgrInstance& the = theStatusMgr();
  std::lock_guard<std::mutex> g(the.mutex);
  the.manager = std::move(made);
}

}  // namespace

QVExporterStatus::QVExporterStatus() : QVExporterStatus(Settings{}) {}

// Does not throw when the worker cannot be started: error_ is set instead, records are still kept,
// and queueExportRequest refuses every export.
QVExporterStatus::QVExporterStatus(Settings settings) : settings_(std::move(settings)) {
  TRC_ENTRY("QVExporterStatus");
  if (!settings_.exporter) {
    settings_.exporter = [](const ZPA_ExportParms& p) {
      return zpaExportHistory(p.options, textArgument(p.histfile), textArgument(p.metafile),
                              textArgument(p.renamefile), p.applname.c_str(), p.tablename.c_str(),
                              textArgument(p.odbcDatasource), textArgument(p.odbcTablename),
                              p.originnode.c_str(), textArgument(p.parms), textArgument(p.targetUserid),
                              textArgument(p.vantrelAddr), textArgument(p.ipNotifySocket), nullptr);
    };
  }
  if (!settings_.startWorker) {
    TRC_ERR("Unable to create warehouse thread, error code %u", 0u);
    error_ = QVX_InternalError;
    return;
  }
  try {
    // Started in the body, when every member is already constructed, since the new thread uses the
    // queue, its mutex and the event at once.
    worker_ = std::thread([this] { clientExportThread(); });
  } catch (const std::system_error& e) {
    TRC_ERR("Unable to create warehouse thread, error code %u", static_cast<unsigned>(e.code().value()));
    error_ = QVX_InternalError;
  }
}

// Has to end the worker before the members go: destroying a joinable std::thread terminates the
// process.
QVExporterStatus::~QVExporterStatus() {
  stop();
}

// The order matters: first forbid new timers, then shut out firings, then delete the timers, and
// only then end the queue and the worker. call_once also makes a second concurrent caller wait
// until the first has finished.
void QVExporterStatus::stop() {
  std::call_once(stopOnce_, [this] {
    TRC_ENTRY("stop");
    std::vector<uint32_t> timers;
    {
      // Held only for this block. A firing in progress needs this lock to finish, so keeping it
      // during the wait below would deadlock.
      std::lock_guard<QVLock> g(lock);
      stopping_ = true;  // no timer is added or resumed from here on
      for (auto& r : records_) {
        if (r->timer_handle) timers.push_back(r->timer_handle);
        r->timer_handle = 0;
        r->timer_running = 0;
        r->timerToken = 0;
      }
    }
    {
      // No firing reaches the manager from here on, and none is inside it any more.
      TimerUsers& t = timerUsers();
      std::unique_lock<std::mutex> g(t.mutex);
      // Removes this manager's entries only; another live manager keeps its timers working.
      std::erase_if(t.users, [this](const auto& user) { return user.second.manager == this; });
      // The wait releases the registry mutex, which lets a running handler come back and lower the
      // count.
      t.handlerDone.wait(g, [this] { return handlersRunning_ == 0; });
    }
    // Called with no lock held. A timer that fires between the erase above and its deletion here
    // finds no entry for its token and returns.
    for (uint32_t handle : timers) deleteTimer(handle);
    {
      std::lock_guard<std::mutex> q(queueMutex_);
      // Set under the mutex that Enqueue checks it under, so no request can slip in after the
      // queue is cleared. The event wakes a worker that is waiting on an empty queue.
      shutdown_ = true;
      if (!queue_.empty()) TRC(TRC_STATE, "Dropping %zu queued export requests", queue_.size());
      queue_.clear();
      VEM_PostEvent(&queueEvent_, 0);
    }
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();  // stopped from its own export: it leaves its loop on return
      else
        worker_.join();
    }
  });
}

// The caller must hold `lock`. The pointer stays valid when records_ grows, because the vector
// owns each record through a unique_ptr and no record is removed before the manager goes.
QVExporterStatus::StatusRecord* QVExporterStatus::findStatusRecord(const std::string& table) {
  for (auto& r : records_)
    if (r->tableName == table) return r.get();
  return nullptr;
}

// Returns a copy so that the caller can read it after the lock is released, while the worker and
// the timers go on changing the record.
std::optional<QVExporterStatus::StatusRecord> QVExporterStatus::findRecord(const std::string& table) const {
  std::lock_guard<QVLock> g(lock);
  for (const auto& r : records_)
    if (r->tableName == table) return *r;
  return std::nullopt;
}

// Does not count the request being exported, which the worker takes off the queue before it runs
// it.
size_t QVExporterStatus::queuedRequests() const {
  std::lock_guard<std::mutex> q(queueMutex_);
  return queue_.size();
}

// A positive setting wins over debug mode: with 60 set, the answer is 60 even when debug is on.
// The value is read when a timer is added, so a later change does not alter a timer that already
// exists.
int QVExporterStatus::eventInterval() const {
  TRC_ENTRY("eventInterval");
  if (settings_.eventInterval > 0) return settings_.eventInterval;
  QVGlobalParmsRef settings = holdGlobalParms();
  if (settings && settings->isExportDebug()) {
    TRC(TRC_STATE, "Overriding pure event export batch wait time to %d seconds", kDebugEventInterval);
    return kDebugEventInterval;
  }
  return kEventInterval;
}

// The counter is left alone, so a lower trigger can make the table due at once: with 4 reports
// counted and the trigger going from 10 to 3, the next report makes 5 >= 3 and queues the export.
void QVExporterStatus::takeTrigger(StatusRecord& record, uint32_t trigger) {
  TRC_ENTRY("takeTrigger");
  if (record.rolloffTrigger == trigger) return;
  TRC(TRC_STATE, "Using new trigger %u, old value was %u, table %s", trigger, record.rolloffTrigger,
      record.tableName.c_str());
  record.rolloffTrigger = trigger;
}

// With trigger 3, the first two reports only count and return 0; the third makes 3 >= 3, queues
// the export and also returns 0. A fourth that comes before the export ends is counted but answers
// QVX_ExportInProgress. The caller therefore cannot tell from 0 alone whether an export was
// queued.
int QVExporterStatus::exportHistoryStatus(uint32_t trigger, const ZPA_ExportParms& parms, int* out) {
  TRC_ENTRY("exportHistoryStatus");
  std::lock_guard<QVLock> g(lock);
  int status = QVX_Success;
  StatusRecord* record = findStatusRecord(parms.tablename);
  if (!record) {
    record = newStatusRecord(trigger, 0, parms, &status);
    if (!record)
      TRC_ERR("Unable to create new status record, error %d, for %s", status, parms.tablename.c_str());
  } else {
    takeTrigger(*record, trigger);
  }
  if (record) {
    ++record->rolloffCounter;
    if (runningOrQueued(record->exportState)) {
      status = QVX_ExportInProgress;
      TRC(TRC_STATE, "Export in-progress, state %d, table %s", record->exportState,
          record->tableName.c_str());
    } else if (record->rolloffCounter >= record->rolloffTrigger) {
      // If queueing fails, the counter stays at or above the trigger, so the next report tries
      // again.
      status = queueExportRequest(*record, parms);
    }
  }
  // This is the outcome of the table's last finished export, not of the request just made; a new
  // record gives 0.
  if (out) *out = record ? record->exportStatus : QVX_InternalError;
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "At exit, table: %s", parms.tablename.c_str());
    printStatusRecord(record);
  }
  return status;
}

// Never queues anything itself: it only makes sure that the arguments are current and the timer
// runs, and eventTimerExpired does the queueing later.
int QVExporterStatus::exportHistoryStatusEVT(uint32_t rows, uint32_t trigger, const ZPA_ExportParms& parms,
                                             int* out) {
  TRC_ENTRY("exportHistoryStatusEVT");
  std::lock_guard<QVLock> g(lock);
  int status = QVX_Success;
  StatusRecord* record = findStatusRecord(parms.tablename);
  if (!record) {
    record = newStatusRecord(trigger, 1, parms, &status);
    if (!record)
      TRC_ERR("Unable to create new status record, error %d, for %s", status, parms.tablename.c_str());
  } else {
    takeTrigger(*record, trigger);
    // Arguments are kept only for records created by this path, so an empty value means the
    // roll-off path created the table's record first. A record's type does not change afterwards.
    if (!record->exportParms) {
      TRC_ERR("Expected pointer for statusRec exportParms is NULL!");
      printStatusRecord(record);
      status = QVX_InternalError;
    } else if (!compareExportParms(*record->exportParms, parms)) {
      TRC(TRC_STATE, "Export arguments of table %s changed: keeping the new ones", record->tableName.c_str());
      // Takes effect at the next firing; a request already queued holds its own copy and runs with
      // the old arguments.
      record->exportParms = parms;
    }
  }
  if (record && status == QVX_Success) {
    // A record whose timer could not be added (no timer manager then) gets one now.
    if (!record->timer_running)
      status = record->timer_handle ? resumeEventTimer(*record) : addEventTimer(*record);
    record->batch_rowcnt += rows;
  }
  if (out) *out = record ? record->exportStatus : QVX_InternalError;
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "Before exit, object: %s, status %d", record ? record->objectName.c_str() : "NULL",
        status);
    printStatusRecord(record);
  }
  return status;
}

// Runs on the timer thread, called by export_EVT_handler without the registry mutex.
int QVExporterStatus::eventTimerExpired(const std::string& table) {
  TRC_ENTRY("eventTimerExpired");
  TRC(TRC_DETAIL, "Timer thread expired for %s", table.c_str());
  std::lock_guard<QVLock> g(lock);
  StatusRecord* record = findStatusRecord(table);
  if (!record) {
    TRC_ERR("Expected status record not found for table %s", table.c_str());
    return QVX_InternalError;
  }
  int status = QVX_Success;
  // The timer is not suspended here, so it fires again an interval later and picks up whatever was
  // reported during the running export.
  if (runningOrQueued(record->exportState)) {
    TRC(TRC_STATE, "Export in-progress, state %d, object %s", record->exportState,
        record->objectName.c_str());
    status = QVX_ExportInProgress;
  } else if (!record->exportParms) {
    TRC_ERR("Expected pointer statusRec exportParms is NULL");
    printStatusRecord(record);
    status = QVX_InternalError;
  } else {
    record->batch_rowcnt = 0;
    // Makes the periodic timer act as a single shot: after a successful queueing it stays quiet
    // until a new report or a failed export resumes it, so an idle table is not exported again and
    // again.
    suspendEventTimer(*record);
    // Enqueue takes its argument by value, so the record keeps its arguments for later firings and
    // retries.
    status = queueExportRequest(*record, *record->exportParms);
    // Nothing was queued: the timer tries again one interval later.
    if (status != QVX_Success && !record->timer_running) resumeEventTimer(*record);
  }
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "Before exit, object: %s", record->objectName.c_str());
    printStatusRecord(record);
  }
  return status;
}

int QVExporterStatus::exportHistoryStart(const char* table) {
  TRC_ENTRY("exportHistoryStart");
  if (!table || !*table) {
    TRC(TRC_DETAIL, "Input parm table is NULL.");
    return QVX_InvalidParameter;
  }
  std::lock_guard<QVLock> g(lock);
  StatusRecord* record = findStatusRecord(table);
  if (!record) {
    TRC_ERR("No export status record found for table %s", table);
    return kNoStatusRecord;
  }
  // A large export may take several requests. When one ends with QVX_ExportLimitReached,
  // exportHistoryFinish leaves the state at running with that status, and this test lets the
  // follow-up request through. Any other status with a running state means another export is
  // active.
  if (record->exportState == StateRunning && record->exportStatus != QVX_ExportLimitReached) {
    TRC(TRC_STATE, "Export in-progress, table %s", table);
    return QVX_ExportInProgress;
  }
  record->exportState = StateRunning;
  // Moves only on a successful start, which is how exportReturned learns whether the queued export
  // got this far.
  ++record->starts;
  return QVX_Success;
}

int QVExporterStatus::exportHistoryFinish(const char* table, int finalStatus) {
  TRC_ENTRY("exportHistoryFinish");
  if (!table) {
    TRC(TRC_DETAIL, "Input parm table_name is NULL.");
    return QVX_InvalidParameter;
  }
  std::lock_guard<QVLock> g(lock);
  StatusRecord* record = findStatusRecord(table);
  if (!record) {
    TRC_ERR("Unable to update export status. No status record found for %s", table);
    return kNoStatusRecord;
  }
  int status = QVX_Success;
  record->exportStatus = finalStatus;
  if (finalStatus == QVX_Success) {
    // An event record's timer is left as it is: still suspended if nothing was reported since it
    // fired, running if a report has resumed it.
    record->exportState = StateDone;
    // Reports counted while the export ran are dropped with it.
    if (record->pureEventType == 0) record->rolloffCounter = 0;
  } else if (finalStatus == QVX_ExportLimitReached) {
    record->exportState = StateRunning;  // the next request of the same export follows
  } else {
    // A roll-off record keeps its count here, so it is still due and the very next report queues
    // the export again.
    record->exportState = StateFailed;
    // A failed event export is retried one interval later.
    if (record->pureEventType == 1 && !record->timer_running) status = resumeEventTimer(*record);
  }
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "Status record updated: ");
    printStatusRecord(record);
  }
  return status;
}

uint64_t QVExporterStatus::startsOf(const std::string& table) const {
  std::lock_guard<QVLock> g(lock);
  for (const auto& r : records_)
    if (r->tableName == table) return r->starts;
  return 0;
}

// Called by the worker after each export, mostly to find that exportHistoryStart and
// exportHistoryFinish have already settled the record.
int QVExporterStatus::exportReturned(const std::string& table, int status, uint64_t startsBefore) {
  TRC_ENTRY("exportReturned");
  std::lock_guard<QVLock> g(lock);
  StatusRecord* record = findStatusRecord(table);
  if (!record) return kNoStatusRecord;
  // Both tests are needed. Say startsBefore is 5: if the export started, starts is 6, and a state
  // of queued then belongs to a newer request that must not be touched. Only queued with starts
  // still 5 means that this request never began.
  if (record->exportState != StateQueued || record->starts != startsBefore) return QVX_Success;
  // The export ended before it reached exportHistoryStart: without this the table would
  // answer 100 for ever and never be exported (nor trimmed) again.
  TRC_ERR("Queued export of %s ended with %d before it started", table.c_str(), status);
  record->exportStatus = status;
  // The roll-off counter is not reset even on success, so the table remains due and its next
  // report queues it again.
  record->exportState = status == QVX_Success ? StateDone : StateFailed;
  if (record->pureEventType == 1 && !record->timer_running) resumeEventTimer(*record);
  return QVX_Success;
}

// The caller holds `lock` and has checked that the table has no record; nothing here guards
// against a duplicate. Type 0 makes a roll-off record, type 1 an event record.
QVExporterStatus::StatusRecord* QVExporterStatus::newStatusRecord(uint32_t trigger, int16_t type,
                                                                  const ZPA_ExportParms& parms, int* status) {
  TRC_ENTRY("newStatusRecord");
  *status = QVX_Success;
  std::unique_ptr<StatusRecord> record;
  try {
    record = std::make_unique<StatusRecord>();
    char object[ColumnSchema::kMaxObject + 1] = {};
    short objectLength = 0;
    // The conversion takes a short length, so a longer name is capped: 40000 characters are passed
    // as 32767.
    const short tableLength = static_cast<short>(std::min<size_t>(parms.tablename.size(), INT16_MAX));
    if (convertTableToObject(parms.tablename.c_str(), tableLength, object, &objectLength) == QVX_Success &&
        objectLength > 0)
      record->objectName.assign(object, static_cast<size_t>(objectLength));
    else
      record->objectName = parms.tablename;
    // Equality covers the fallback above as well as a conversion that changed nothing.
    if (record->objectName == parms.tablename)
      TRC(TRC_STATE, "Warning: Unable to convert table %s to object name. DB table name may be wrong.",
          parms.tablename.c_str());
    record->pureEventType = type;
    record->rolloffTrigger = trigger;
    record->tableName = parms.tablename;
    if (type == 1) record->exportParms = parms;
    // Done last, so running out of memory at any earlier step leaves records_ unchanged.
    records_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate StatusRecord structure, table %s", parms.tablename.c_str());
    *status = QVX_NoMemory;
    return nullptr;
  }
  // Read back from the vector because the local pointer was emptied by the move.
  StatusRecord* added = records_.back().get();
  if (TRC_ON(TRC_DETAIL)) {
    TRC(TRC_DETAIL, "Added new status record: ");
    printStatusRecord(added);
  }
  return added;
}

// The caller holds `lock`. The state changes only when the request is really in the queue; after a
// failure the record stays eligible for the next attempt.
int QVExporterStatus::queueExportRequest(StatusRecord& record, const ZPA_ExportParms& parms) {
  TRC_ENTRY("queueExportRequest");
  // Without a worker nothing would drain the queue, and the table would stay queued. error_ is set
  // only in the constructor, so it can be read here without a further lock.
  if (error_ != QVX_Success) {
    TRC_ERR("Export for %s aborted due to internal error.", record.tableName.c_str());
    return QVX_InternalError;
  }
  TRC(TRC_DETAIL, "Queue export request for  %s", record.tableName.c_str());
  int status = QVX_Success;
  try {
    status = Enqueue(parms);
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate ExportRecord structure, table %s", record.tableName.c_str());
    status = QVX_NoMemory;
  }
  // Setting the state after the push is sound because the caller still holds `lock`: a worker that
  // has already popped the request blocks in startsOf until the state is written, so it cannot
  // mark the table running and then be overwritten.
  if (status == QVX_Success) record.exportState = StateQueued;
  return status;
}

int QVExporterStatus::Enqueue(ZPA_ExportParms parms) {
  TRC_ENTRY("Enqueue");
  std::lock_guard<std::mutex> q(queueMutex_);
  if (shutdown_) {
    TRC_ERR("Export for %s aborted: the status manager is stopping", parms.tablename.c_str());
    return QVX_InternalError;
  }
  queue_.push_back(std::move(parms));
  TRC(TRC_DETAIL, "Add request to chain, table %s, total reqs: %zu", queue_.back().tablename.c_str(),
      queue_.size());
  // Posted while the queue mutex is held: the worker either sees the request when it
  // looks, or finds the event posted when it waits.
  VEM_PostEvent(&queueEvent_, 0);
  return QVX_Success;
}

int QVExporterStatus::addEventTimer(StatusRecord& record) {
  TRC_ENTRY("addEventTimer");
  // stop() sets this under the same lock under which it collects the handles, so no timer can be
  // added that it would miss.
  if (stopping_) return QVX_InternalError;
  // Has to come before eventInterval, which reads the debug setting from the global parameters.
  if (!TheGlobalParms) initGlobalParms(nullptr);
  const int interval = eventInterval();
  // The token survives a failed addTimer, so a retry on the next report reuses it instead of
  // registering a second entry.
  if (!record.timerToken) record.timerToken = registerTimerUser(this, record.tableName);
  uint32_t handle = 0;
  // The token travels as a pointer value but is not an address: the handler converts it back to a
  // number and does not dereference it.
  int rc = addTimer(export_EVT_handler, interval, -1, reinterpret_cast<void*>(record.timerToken),
                    TIMER_PERIODIC, "Export Status Record", &handle);
  if (rc != TIMER_Success) {
    TRC_ERR("addTimer for %s returned error %d", record.tableName.c_str(), rc);
    return QVX_InternalError;
  }
  record.timer_handle = handle;
  record.timer_running = 1;
  TRC(TRC_STATE, "Added event timer, handle %u, interval %d, for %s", handle, interval,
      record.tableName.c_str());
  return QVX_Success;
}

int QVExporterStatus::suspendEventTimer(StatusRecord& record) {
  TRC_ENTRY("suspendEventTimer");
  int rc = suspendTimer(record.timer_handle);
  if (rc != TIMER_Success) {
    TRC_ERR("suspendTimer returned error %d, handle %u", rc, record.timer_handle);
    return QVX_InternalError;
  }
  // Cleared only when the suspension worked, so the flag keeps matching a timer that is still
  // firing.
  record.timer_running = 0;
  return QVX_Success;
}

int QVExporterStatus::resumeEventTimer(StatusRecord& record) {
  TRC_ENTRY("resumeEventTimer");
  if (stopping_) return QVX_InternalError;
  int rc = resumeTimer(record.timer_handle);
  if (rc != TIMER_Success) {
    TRC_ERR("resumeTimer returned error %d, handle %u for %s", rc, record.timer_handle,
            record.objectName.c_str());
    return QVX_InternalError;
  }
  record.timer_running = 1;
  TRC(TRC_STATE, "Restarted timer %u for %s", record.timer_handle, record.objectName.c_str());
  return QVX_Success;
}

// Accepts null, so callers can pass the record they failed to create. For a real record the caller
// holds `lock`, because the fields are read directly.
void QVExporterStatus::printStatusRecord(const StatusRecord* r) {
  TRC_ENTRY("printStatusRecord");
  if (!r) {
    TRC(TRC_DETAIL, "Input StatusRecord is NULL");
    return;
  }
  std::string kept;
  if (const auto& p = r->exportParms)
    kept = qvFormat(
        "options: 0x%X, filename: %s, applname: %s, tablename: %s, \noriginnode: %s, vantrelAddr: %s, "
        "ipSocket: %s",
        p->options, p->histfile ? p->histfile->c_str() : "NULL", p->applname.c_str(), p->tablename.c_str(),
        p->originnode.c_str(), p->vantrelAddr ? p->vantrelAddr->c_str() : "NULL",
        p->ipNotifySocket ? p->ipNotifySocket->c_str() : "NULL");
  TRC(TRC_DETAIL,
      "\nStatus Record: tableName: %s, objectName: %s, \nexportState: %d, exportStatus: %d, rolloffTrigger: "
      "%u, "
      "rolloffCounter: %u, \npureEventType: %d, timer_running: %d, batch_rowcnt: %u, timer_handle: %u, "
      "exportParms: %p %s",
      r->tableName.c_str(), r->objectName.c_str(), r->exportState, r->exportStatus, r->rolloffTrigger,
      r->rolloffCounter, r->pureEventType, r->timer_running, r->batch_rowcnt, r->timer_handle,
      r->exportParms ? static_cast<const void*>(&*r->exportParms) : nullptr, kept.c_str());
}

// Loops until shutdown_ is set, holding queueMutex_ only while it looks at the queue. A request
// taken before the shutdown is still run to its end.
void QVExporterStatus::clientExportThread() {
  TRC_ENTRY("clientExportThread");
  std::unique_lock<std::mutex> q(queueMutex_);
  while (!shutdown_) {
    if (queue_.empty()) {
      // Released for the wait, or Enqueue and stop() could not get in to post the event.
      // Afterwards the loop checks both conditions again, so a wake-up without a request does no
      // harm.
      q.unlock();
      int value = 0;
      VEM_WaitForEvent(&queueEvent_, &value);
      q.lock();
      continue;
    }
    ZPA_ExportParms parms = std::move(queue_.front());
    queue_.pop_front();
    TRC(TRC_DETAIL, "Removed req for table %s, total reqs: %zu", parms.tablename.c_str(), queue_.size());
    // Released before startsOf as well as before the export: queueing takes `lock` first and this
    // mutex second, so asking for `lock` while holding it could deadlock.
    q.unlock();
    // Must be read before the export runs, since exportReturned compares against it.
    const uint64_t starts = startsOf(parms.tablename);
    const int status = settings_.exporter(parms);
    TRC(TRC_STATE, "ZPA_ExportHistory returned final status %d", status);
    exportReturned(parms.tablename, status, starts);
    sched_yield();
    q.lock();
  }
  q.unlock();
  TRC_ERR("Exit.");
}

void export_EVT_handler(void* userData) {
  TRC_ENTRY("export_EVT_handler");
  if (!userData) {
    TRC_ERR("Input parm pointer is NULL, unable to continue.");
    return;
  }
  QVExporterStatus* manager = nullptr;
  std::string table;
  TimerUsers& t = timerUsers();
  {
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.users.find(reinterpret_cast<uintptr_t>(userData));
    if (it == t.users.end()) {
      TRC_ERR("TheStatusMgr pointer is NULL, unable to continue.");
      return;
    }
    manager = it->second.manager;
    table = it->second.table;
    // Counted under the same hold of the mutex as the lookup. Were it done later, stop() could
    // erase the entry, see zero firings and let the manager be destroyed before this call enters
    // it.
    ++manager->handlersRunning_;
  }
  // Called without the registry mutex, because eventTimerExpired takes the manager's lock and
  // addEventTimer takes the two in the opposite order.
  manager->eventTimerExpired(table);
  std::lock_guard<std::mutex> g(t.mutex);
  // The last use of the manager. The mutex is held through the notification, so stop() cannot go
  // on until this handler is done with it.
  --manager->handlersRunning_;
  t.handlerDone.notify_all();
}

// The latch passes no result back, so success is judged by whether a manager is there afterwards.
int initStatusMgr() {
  SVC1_InitializeOnce(g_statusMgrOnce.load(), initStatusMgrOnce, nullptr, __FILE__, __LINE__);
  return holdStatusMgr() ? QVX_Success : QVX_NoMemory;
}

// The pointer is taken out under the mutex but stopped outside it, because stop() may wait for a
// whole export and holdStatusMgr must not block that long. Others may still hold the manager; they
// keep a stopped object. A second call finds null and succeeds.
int termStatusMgr() {
  TRC_ENTRY("termStatusMgr");
  std::shared_ptr<QVExporterStatus> manager;
  {
    StatusMgrInstance& the = theStatusMgr();
    std::lock_guard<std::mutex> g(the.mutex);
    manager.swap(the.manager);
  }
  if (manager) manager->stop();
  return QVX_Success;
}

// Replaces only the latch and leaves any existing manager in place. No thread may be inside
// initStatusMgr, as the old latch is deleted.
void zpaRearmStatusMgrForTesting() {
  delete g_statusMgrOnce.exchange(new SVC1_Once);
}

std::shared_ptr<QVExporterStatus> holdStatusMgr() {
  StatusMgrInstance& the = theStatusMgr();
  std::lock_guard<std::mutex> g(the.mutex);
  return the.manager;
}
