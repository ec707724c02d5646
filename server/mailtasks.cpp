// The POP3 client task and the QAL mailer task.
#include "server/mailtasks.h"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/qvglobalparms.h"
#include "engine/columneditlist.h"
#include "engine/dataexporter.h"
#include "engine/emailexporter.h"
#include "engine/pop3source.h"
#include "engine/rowformat.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/qalemailexporter.h"
#include "warehouse/qvodbcexporter.h"
#include "warehouse/qvodbcsource.h"

// Runs two periodic jobs: one loads mailed results from a POP3 mailbox into the warehouse, the
// other runs the queries listed in a configuration file and mails their rows. The init functions
// create a task when the global parameters ask for it and start its timer; a firing enters run(),
// which skips it while an earlier one is still at work. Two replaceable factories, guarded by
// g_factoryMutex, supply the warehouse side. The term functions stop and delete the tasks.
TRC_UNIT("mailtasks", "1.1");

POP3ClientTask* ThePOP3ClientTask = nullptr;
QALEMailerTask* TheQALEMailerTask = nullptr;

namespace {

constexpr const char* kQALConfigFile = "zpaqal.cfg";
constexpr const char* kQALColumnFile = "zpaqal.col";

// The warehouse exporter, aimed at the data source and user a message names.
class ODBCSink : public POP3Sink {
 public:
  explicit ODBCSink(QVExporterParameters* parameters) : exporter_(parameters) {}
  QVDataExporter* exporter() override { return &exporter_; }
  int specifyTarget(const char* dataSource, const char* userId, const char* object) override {
    // No password: the installation's credentials for that data source.
    return exporter_.specifyTarget(dataSource, userId, nullptr, object, nullptr, nullptr);
  }

 private:
  QVODBCExporter exporter_;
};

std::unique_ptr<POP3Sink> warehouseSink(QVExporterParameters* parameters) {
  return std::make_unique<ODBCSink>(parameters);
}

// The warehouse query: each statement runs on a pooled connection of the installation's
// warehouse, its name the object name of the mailed result.
class ODBCQuery : public QALSource {
 public:
  explicit ODBCQuery(QVExporterParameters* parameters) : source_(parameters) {}
  QVDataSource* source() override { return &source_; }
  int specifySQL(const char* name, const char* select) override {
    return source_.specifySQL(nullptr, name, select);
  }

 private:
  QVODBCSource source_;
};

std::unique_ptr<QALSource> warehouseQuery(QVExporterParameters* parameters) {
  return std::make_unique<ODBCQuery>(parameters);
}

// Guards the two factories below. A firing copies its pointer under the lock and calls it after
// releasing it, so a replacement does not affect a firing that already has its copy.
std::mutex g_factoryMutex;
POP3SinkFactory g_pop3Sink = warehouseSink;
QALSourceFactory g_qalSource = warehouseQuery;

SVC1_Once g_pop3Once;
SVC1_Once g_qalOnce;
// The once-callbacks return nothing, so they leave their result here for the init and term
// functions. 0 also covers a task that was not wanted.
int g_pop3Status = 0;
int g_qalStatus = 0;

// Clears a flag when the firing ends, however it ends.
class FiringGuard {
 public:
  // exchange(true) tests and sets in one step: the first firing reads false and owns the flag, an
  // overlapping one reads true and does not. Only the owner clears it, so a skipped firing cannot
  // let a third one in while the first still runs.
  explicit FiringGuard(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~FiringGuard() {
    if (owned_) flag_ = false;
  }
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};

// A setting of the global parameters (created when there are none), else its default.
template <typename T>
int32_t globalSetting(T (QVGlobalParameters::*getter)() const, int32_t defaultValue) {
  QVGlobalParmsRef global = holdGlobalParms();
  return global ? static_cast<int32_t>(((*global).*getter)()) : defaultValue;
}

bool canRead(const char* path) {
  std::ifstream in(path);
  return in.good();
}

void notAvailable(const char* what) {
  TRC_ENTRY("notAvailable");
  TRC_ERR("%s is not available in this build - status %d", what, QVX_InitializationFailed);
}

void initPOP3Once(void*) {
  TRC_ENTRY("initPOP3ClientTaskOnce");
  QVGlobalParmsRef global = holdGlobalParms();
  if (!global || !global->isPOP3Mode()) return;

  auto* task = QVNEW(POP3ClientTask, "POP3ClientTask");
  if (!task) {
    g_pop3Status = QVX_NoMemory;
    return;
  }
  // Set before the timer starts and left set when the start fails, so that termPOP3ClientTask
  // still finds the task and deletes it.
  ThePOP3ClientTask = task;
  if (task->startTimer() != 0) {
    TRC_ERR("POP3 Client task timer not started");
    g_pop3Status = QVX_InternalError;
  }
}

void initQALOnce(void*) {
  TRC_ENTRY("initQALEmailerOnce");
  QVGlobalParmsRef global = holdGlobalParms();
  if (!global || !global->getQALCustomerId()) return;
  // The column list is optional, but one that can be read and not built keeps the task from
  // starting.
  if (canRead(kQALColumnFile)) {
    auto* list = QVNEW(ColumnEditList, "ColumnEditList");
    if (!list || list->buildList(kQALColumnFile) != QVX_Success) {
      TRC_ERR("QAL column list \"%s\" not read: the QAL task is not started", kQALColumnFile);
      delete list;
      return;
    }
    // Published only once buildList has succeeded, and before the task exists, so that the first
    // firing already finds it. It stays published even when the configuration file below cannot be
    // read.
    TheQALColumnList.store(list, std::memory_order_release);
  }
  if (!canRead(kQALConfigFile)) return;
  auto* task = QVNEW(QALEMailerTask, "QALEMailerTask");
  if (!task) {
    g_qalStatus = QVX_NoMemory;
    return;
  }
  TheQALEMailerTask = task;
  if (task->startTimer() != 0) {
    TRC_ERR("QAL Emailer task timer not started");
    g_qalStatus = QVX_InternalError;
  }
}

}  // namespace

// Returns the factory installed before, so that a caller can put it back. Null is accepted:
// processMailbox then ends with QVX_InitializationFailed.
POP3SinkFactory setPOP3SinkFactory(POP3SinkFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryMutex);
  std::swap(g_pop3Sink, factory);
  return factory;
}

QALSourceFactory setQALSourceFactory(QALSourceFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryMutex);
  std::swap(g_qalSource, factory);
  return factory;
}

// Names must match exactly, case included. A non-empty ZPA_POP3DATASOURCES replaces the default
// outright: the QAL customer id is then accepted only if listed. With neither a list nor a
// customer id, no name is allowed.
bool pop3DataSourceAllowed(std::string_view name) {
  if (name.empty()) return false;
  std::string list = QVGlobalParameters::getEnvString("ZPA_POP3DATASOURCES", "");
  if (list.empty()) {
    QVGlobalParmsRef global = holdGlobalParms();
    const char* customer = global ? global->getQALCustomerId() : nullptr;
    return customer && name == customer;
  }
  // For "A, B" and the name "B", the first pass cuts "A" and moves start to 2; the second cuts "
  // B", trimmed to "B", which matches. After a trailing comma start equals the size and yields an
  // empty item, which cannot match because an empty name was refused above.
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string_view item(list.data() + start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == name) return true;
    start = comma + 1;
  }
  return false;
}

// "SALES SELECT * FROM T" gives start 0, end 5 and at 6: the name "SALES" and the statement
// "SELECT * FROM T". The search is case-sensitive, so a statement written with "select" is
// refused, as is a blank line. On refusal *name and *select keep their old contents.
int parseQALRequest(std::string_view line, std::string* name, std::string* select) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return QVX_QALConfigLineError;
  size_t end = line.find_first_of(" \t", start);
  std::string_view word =
      line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = line.find("SELECT");
  // The name is the word before the statement, never a word of it.
  if (at == std::string_view::npos || at <= start) return QVX_QALConfigLineError;
  *name = std::string(word);
  *select = std::string(line.substr(at));
  return QVX_Success;
}

POP3ClientTask::POP3ClientTask()
    : QVTimerThread(
          positiveSetting(globalSetting(&QVGlobalParameters::getPOP3Interval, zpa_defaults::kPOP3Interval),
                          zpa_defaults::kPOP3Interval, "ZPA_POP3INTERVAL"),
          -1, nullptr, TIMER_PERIODIC | TIMER_POP_AT_START, "POP3 Client") {}

int POP3ClientTask::run() {
  TRC_ENTRY("POP3ClientTask::run");
  FiringGuard guard(firing_);
  if (!guard.owned()) {
    TRC(TRC_STATE, "POP3 Client firing skipped: the previous firing still runs");
    return QVX_Success;
  }
  return processMailbox();
}

// Opens at most as many messages as the source counted at session start. Trouble with one message
// leads on to the next; only the end of the data or a lost session ends the loop early. The result
// is the status of the last message tried, or that of the source's endSession when that message
// succeeded or there was none.
int POP3ClientTask::processMailbox() {
  TRC_ENTRY("processMailbox");
  POP3SinkFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factoryMutex);
    factory = g_pop3Sink;
  }
  if (!factory) {
    notAvailable("the warehouse exporter of the POP3 task");
    return QVX_InitializationFailed;
  }
  // Declared before the source and the sinks, and so destroyed after them: they are all built over
  // these parameters.
  std::unique_ptr<QVExporterParameters> parameters(QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) return QVX_NoMemory;
  parameters->setOptions(QVOPT_QAL | QVOPT_GlobalTimestamp);
  std::unique_ptr<QVPOP3Source> source(QVNEW(QVPOP3Source, "QVPOP3Source", parameters.get()));
  if (!source) return QVX_NoMemory;
  int status = source->initInstance();
  if (status != QVX_Success) return status;

  // The source's failures (a message refused, the mailbox gone) stay on the source: each
  // message has an exporter of its own.
  status = source->startSession(nullptr, ZPAFMT_BinaryRows);
  if (status != QVX_Success) return status;
  const int count = source->getMessageCount();
  for (int i = 0; i < count; ++i) {
    ColumnSchema* schema = nullptr;
    status = source->open(&schema);
    if (status == QVX_EndOfData) break;
    // A message that cannot be opened stays; the next turn goes on after it, unless the
    // mailbox can no longer be reached.
    if (status != QVX_Success) {
      if (source->isSessionLost()) break;
      continue;
    }
    const char* customer = source->getOriginnode();
    // The origin node becomes both data source and user of the target, so it is checked before a
    // sink is made. A missing one is passed as an empty name, which is refused.
    if (!pop3DataSourceAllowed(customer ? customer : "")) {
      status = source->fail(QVX_InvalidParameter,
                            qvFormat("Message %d names the data source \"%s\", which is not allowed: kept",
                                     source->getMessageNumber(), customer ? customer : ""));
      source->close(status);
      continue;
    }
    // An exporter keeps the first target it is given (object, origin node, data source):
    // every message gets one of its own, so each goes into the table its schema names.
    std::unique_ptr<POP3Sink> sink = factory(parameters.get());
    QVDataExporter* exporter = sink ? sink->exporter() : nullptr;
    // No sink, or a sink without an exporter, counts as lack of memory. The next steps run only on
    // success, so they never touch a null sink.
    status = exporter ? exporter->initInstance() : QVX_NoMemory;
    if (status == QVX_Success) status = sink->specifyTarget(customer, customer, source->getObjectName());
    if (status == QVX_Success) status = exporter->startSession(source.get(), ZPAFMT_BinaryRows);
    if (status != QVX_Success) {
      // The message is already open and exportData will not run to close it, so it is closed here
      // with the failure.
      source->close(status);
      continue;
    }
    int rows = 0;
    // Taken before the export, which closes the message that the trace below names.
    const int number = source->getMessageNumber();
    // The source hands out the message it has open; processExport ends with its close,
    // which deletes the message after a successful export.
    status = exporter->exportData(&rows);
    // The session is ended even after a failed export. The export's error takes precedence over
    // rc, and exported_ counts a message only when both calls succeed.
    int rc = exporter->endSession();
    if (status == QVX_Success) status = rc;
    if (status == QVX_Success) ++exported_;
    TRC(TRC_STATE, "Message %d: %d rows, status %d", number, rows, status);
  }
  int rc = source->endSession();
  if (status == QVX_Success || status == QVX_EndOfData) status = rc;
  return status;
}

QALEMailerTask::QALEMailerTask()
    : QVTimerThread(
          positiveSetting(globalSetting(&QVGlobalParameters::getQALInterval, zpa_defaults::kQALInterval),
                          zpa_defaults::kQALInterval, "ZPA_QALINTERVAL"),
          static_cast<int16_t>(globalSetting(&QVGlobalParameters::getQALHour, zpa_defaults::kQALHour)),
          nullptr, TIMER_PERIODIC | TIMER_POP_AT_START, "QAL Emailer") {}

int QALEMailerTask::run() {
  TRC_ENTRY("QALEMailerTask::run");
  FiringGuard guard(firing_);
  if (!guard.owned()) {
    TRC(TRC_STATE, "QAL Emailer firing skipped: the previous firing still runs");
    return QVX_Success;
  }
  return processRequests(kQALConfigFile);
}

// One query source and one mail exporter serve all lines, unlike the exporter per message in
// processMailbox. A line that fails does not stop the ones after it, and the result is the status
// of the last line.
int QALEMailerTask::processRequests(const char* configPath) {
  TRC_ENTRY("processRequests");
  QVGlobalParmsRef global = holdGlobalParms();
  std::ifstream config(configPath, std::ios::binary);
  // A file that can no longer be opened means there is nothing to do, not an error.
  if (!config) return QVX_Success;
  QALSourceFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factoryMutex);
    factory = g_qalSource;
  }
  if (!factory) {
    notAvailable("the query source of the QAL task");
    return QVX_InitializationFailed;
  }
  // Destruction runs in reverse order: the exporter, then the query, then the parameters both were
  // given.
  std::unique_ptr<QVExporterParameters> parameters(QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) return QVX_NoMemory;
  parameters->setOptions(QVOPT_QAL);
  std::unique_ptr<QALSource> query = factory(parameters.get());
  if (!query || !query->source()) return QVX_NoMemory;
  int status = query->source()->initInstance();
  if (status != QVX_Success) return status;
  if (global && global->getQALCustomerId()) query->source()->setOriginnode(global->getQALCustomerId());
  std::unique_ptr<QVEMailExporter> exporter(QVNEW(QVEMailExporter, "QVEMailExporter", parameters.get()));
  if (!exporter) return QVX_NoMemory;
  status = exporter->initInstance();
  if (status == QVX_Success)
    status = exporter->specifyTarget(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0);
  if (status != QVX_Success) return status;

  std::string line;
  int lineNumber = 0;
  while (std::getline(config, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a file made on Windows
    std::string name, select;
    status = parseQALRequest(line, &name, &select);
    if (status != QVX_Success) {
      exporter->fail(status, qvFormat("Line %d of %s has no name or no SELECT", lineNumber, configPath));
      continue;
    }
    status = query->specifySQL(name.c_str(), select.c_str());
    int rows = 0;
    if (status == QVX_Success) status = exporter->driveExport(query->source(), ZPAFMT_BinaryRows, &rows);
    TRC(TRC_STATE, "QAL request \"%s\": %d rows mailed, status %d", name.c_str(), rows, status);
  }
  return status;
}

// g_pop3Status keeps the outcome of the one initialization, so a repeated call reports it again.
// termPOP3ClientTask does not reset g_pop3Once.
int initPOP3ClientTask() {
  SVC1_InitializeOnce(&g_pop3Once, initPOP3Once, nullptr, __FILE__, __LINE__);
  return g_pop3Status;
}

int initQALEMailerTask() {
  SVC1_InitializeOnce(&g_qalOnce, initQALOnce, nullptr, __FILE__, __LINE__);
  return g_qalStatus;
}

// The global pointer is cleared first, so a later call finds no task and just returns the status.
// The timer is stopped before the delete because its firings run on this object.
int termPOP3ClientTask() {
  if (POP3ClientTask* task = ThePOP3ClientTask) {
    ThePOP3ClientTask = nullptr;
    task->stopTimer();
    delete task;
  }
  return g_pop3Status;
}

int termQALEMailerTask() {
  if (QALEMailerTask* task = TheQALEMailerTask) {
    TheQALEMailerTask = nullptr;
    task->stopTimer();
    delete task;
  }
  // The column list stays: exports of QAL e-mail requests may still run.
  return g_qalStatus;
}
