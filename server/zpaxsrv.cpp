// Start-up and shutdown of the export server.
#include "server/zpaxsrv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/qveventlog.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "core/workqueue.h"
#include "engine/attributecatalogapi.h"
#include "engine/exportconfig.h"
#include "platform/xsv/xsv.h"
#include "server/mailtasks.h"
#include "server/qvexporteragent.h"
#include "server/qvrpclistentask.h"
#include "server/qvrpcsource.h"
#include "server/rpc/qvrpcaddress.h"
#include "server/rpctempfile.h"
#include "server/zpaxmgr.h"
#include "server/zpaxsvc.h"
#include "warehouse/qvcnxpool.h"
#include "warehouse/qvodbcbase.h"

// Brings the export server up in two chains that run once per process, one for the database side
// and one for agent, RPC and mail, and takes it down in one. setupExportServer runs the first
// chain, repeats the connection test until it passes or a stop comes, then runs the second. Both
// chains leave their first failure in g_initStatus, which later calls return without running a
// chain again. A stop and a set-up meet in StopState: terminateServer raises the stopping flag,
// waits until the set-up has stepped out, then shuts down.
TRC_UNIT("zpaxsrv", "1.1");

namespace {

std::atomic<int> g_initStatus{0};
std::once_flag g_databaseOnce;
std::once_flag g_serverOnce;
std::once_flag g_terminateOnce;

// The stop: set once terminateServer begins; wakes the retry wait; a set-up in progress
// keeps `setupActive` until it has left every step that uses what shutdown frees. The
// interrupt's hand-over to the main thread. Never freed: the signal thread may still be
// leaving a notify while the process exits.
struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool setupActive = false;
  std::atomic<bool> interrupted{false};
  bool interruptHandled = false;
};

StopState& stopState() {
  static auto* s = new StopState;
  return *s;
}

std::atomic<QVConnectionTest> g_connectionTest{nullptr};
std::atomic<QVRetryWait> g_retryWait{nullptr};

// What the started server does, for the service manager's status line.
std::string servingText() {
  QVRPCAddressList* list = rpcListenList();
  if (!list || list->getCount() == 0) return "Running without an RPC listener";
  char text[500] = {};
  list->BuildAddressList(text, sizeof text);
  std::string addresses = text;
  while (!addresses.empty() && addresses.back() == ';') addresses.pop_back();
  return "Serving at " + addresses;
}

// The exchange succeeds only while the value is still 0, so the first failure stays: 5 followed by
// 3 leaves 5.
void recordStatus(int status) {
  int expected = 0;
  if (status != 0) g_initStatus.compare_exchange_strong(expected, status);
}

// A step runs only if those before it succeeded. terminateOnce calls the term functions whichever
// step failed, so a term function must cope with a step that did not run.
void initDatabaseOnce(const char* programName) {
  TRC_ENTRY("initDatabaseOnce");
  int status = initEventLog() == 0 ? QVX_Success : QVX_InitializationFailed;
  if (status == QVX_Success) status = initGlobalParms(programName);
  // Runs before the work queue and the RPC listener start, while no request of this process can
  // own a temporary file yet.
  if (status == QVX_Success) removeStaleRpcTempFiles();
  if (status == QVX_Success) status = initWorkQueue(runExportThread, discardExportRequest);
  if (status == QVX_Success) status = initConfigurationMgr();
  if (status == QVX_Success) status = InitializeAttributes();
  if (status == QVX_Success && initTimerMgr() != 0) status = QVX_InitializationFailed;
  if (status == QVX_Success) status = initODBC();
  if (status == QVX_Success) status = initCnxPool();
  if (status != QVX_Success) TRC_ERR("Database initialisation failed with status %d", status);
  recordStatus(status);
}

void initServerOnce() {
  TRC_ENTRY("initServerOnce");
  int status = initAgent();
  if (status == QVX_Success) {
    status = initRPC(0, 1);
    if (status == QVX_Success) SGN1_Signal(SGN1_INTERRUPT, interruptHandler);
  }
  if (status == QVX_Success) status = initQALEMailerTask();
  if (status == QVX_Success) status = initPOP3ClientTask();
  std::printf("Using Datasource:     \"%s\"\n", TheGlobalParms ? TheGlobalParms->getDataSourceName() : "");
  std::fflush(stdout);
  recordStatus(status);
}

// Stops what brings in or runs work before freeing what it uses, so the mail tasks, the queue and
// the agent go first. The connection pool goes before the driver base it was set up after, and the
// global parameters go last.
void terminateOnce() {
  TRC_ENTRY("terminateServer");
  TRC(TRC_STATE, "Terminating the export server");
  termQALEMailerTask();
  termPOP3ClientTask();
  termWorkQueue();
  termAgent();
  termTimerMgr();
  termConfigurationMgr();
  termRPC();
  // No call and no worker is left: requests still waiting for data end now, so their
  // temporary files go with them.
  QVRPCSource::endAll();
  termEventLog();
  termCnxPool();
  termODBCBase();
  termGlobalParms();
}

}  // namespace

int serverInitStatus() {
  return g_initStatus.load();
}

// Takes the StopState mutex, which is not recursive, so code already holding it must read the flag
// directly, as setupExportServer does.
bool serverStopping() {
  std::lock_guard<std::mutex> g(stopState().mutex);
  return stopState().stopping;
}

bool serverInterrupted() {
  return stopState().interrupted.load();
}

void waitInterruptHandled() {
  StopState& s = stopState();
  std::unique_lock<std::mutex> g(s.mutex);
  s.changed.wait(g, [&] { return s.interruptHandled; });
}

void setConnectionTest(QVConnectionTest test) {
  g_connectionTest.store(test);
}

void setRetryWait(QVRetryWait wait) {
  g_retryWait.store(wait);
}

// The predicate is checked before sleeping and at each wake, so a stop already asked for returns
// true at once, and a notify for another change does not end the wait.
bool waitForStopOrTimeout(int seconds) {
  StopState& s = stopState();
  std::unique_lock<std::mutex> g(s.mutex);
  return s.changed.wait_for(g, std::chrono::seconds(seconds), [&] { return s.stopping; });
}

int initDatabase(const char* programName) {
  std::call_once(g_databaseOnce, initDatabaseOnce, programName);
  return g_initStatus.load();
}

// Does not look at the database chain's result before running its own, so the caller has to check
// initDatabase first. The returned status covers both chains.
int initServer() {
  std::call_once(g_serverOnce, initServerOnce);
  return g_initStatus.load();
}

int setupEventLog() {
  return initEventLog() == 0 ? QVX_Success : QVX_NoMemory;
}

int initDRQ() {
  return QVX_Success;
}

int testDatabaseConnection() {
  TRC_ENTRY("testDatabaseConnection");
  int status = QVX_Success;
  QVODBCCnx* cnx = TheCnxPool ? TheCnxPool->getCnx() : nullptr;
  if (cnx) {
    status = TheODBCDriver ? TheODBCDriver->InitializeDatabase(cnx) : QVX_NoConnection;
    TheCnxPool->releaseCnx(cnx);
  }
  if (status != QVX_Success) {
    TRC_ERR("testDatabaseConnection failed");
    if (TheEventLog) TheEventLog->formatReportEvent(11, 3, "testDatabaseConnection failed");
  }
  return status;
}

int setupExportServer(QVExporterParameters* /*parameters*/, const char* programName) {
  TRC_ENTRY("setupExportServer");
  const char* enableText = SVC1_GetEnv("ZPA_CNX_WAIT_ENABLE", "Y");
  const std::string enable = enableText ? enableText : "";
  const int minutes = std::atoi(SVC1_GetEnv("ZPA_CNX_WAIT", "10"));
  {
    // Test and mark happen under one lock: with a gap between them, terminateServer could see no
    // set-up in progress and free things while this one starts.
    std::lock_guard<std::mutex> g(stopState().mutex);
    if (stopState().stopping) return QVX_InitializationFailed;
    stopState().setupActive = true;
  }
  int status = initDatabase(programName);
  bool stopped = false;
  if (status == QVX_Success) {
    if (TheGlobalParms && TheGlobalParms->isQALEmail()) {
      TRC(TRC_STATE, "QAL EMail Mode");
    } else if (TheGlobalParms && TheGlobalParms->isPOP3Mode()) {
      TRC(TRC_STATE, "POP3 Client Mode");
    } else {
      QVConnectionTest test = g_connectionTest.load();
      int tested = QVX_Success;
      while (!serverStopping() && (tested = test ? test() : testDatabaseConnection()) != QVX_Success) {
        int seconds = 1;  // at least a second between tries: no storm of tries and events
        if (enable == "Y") {
          TRC_ERR("A retry will be attempted in %d minute(s). ", minutes);
          TRC_ERR("Please check the troubleshooting guide for any error not described above.");
          // A ZPA_CNX_WAIT of 2 gives 120 seconds; 0, a negative number or plain text, which atoi
          // turns into 0, leaves one second.
          if (minutes > 0) seconds = minutes * 60;
        } else {
          TRC(TRC_STATE, "A retry will be attempted in %d second(s).", seconds);
        }
        notifyServiceStatus(
            qvFormat("Waiting for the warehouse \"%s\": connection test failed with status %d, "
                     "next try in %d s",
                     TheGlobalParms ? TheGlobalParms->getDataSourceName() : "", tested, seconds));
        QVRetryWait wait = g_retryWait.load();
        bool woken = wait ? wait(seconds) : waitForStopOrTimeout(seconds);
        TRC(TRC_DETAIL, "VEM_TimedWaitForEvent exited .");
        if (woken) break;
      }
    }
    stopped = serverStopping();
    if (!stopped) {
      // A stop that arrives from here on waits in terminateServer until setupActive is cleared, so
      // this chain runs to its end before the shutdown begins.
      status = initServer();
      if (status == QVX_Success) notifyServiceStatus(servingText());
    }
  }
  if (stopped && status == QVX_Success) status = QVX_InitializationFailed;
  {
    // Cleared before terminateServer is called below: that call waits for the flag and would
    // otherwise wait for its own thread forever.
    std::lock_guard<std::mutex> g(stopState().mutex);
    stopState().setupActive = false;
    stopState().changed.notify_all();
  }
  if (status != QVX_Success && !stopped) terminateServer();
  return status;
}

// Must not be called from inside a set-up step, such as a connection test: it would wait for the
// very set-up that is waiting for it.
void terminateServer() {
  {
    StopState& s = stopState();
    std::unique_lock<std::mutex> g(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
    // A set-up in progress leaves its steps first: they use what is freed below.
    s.changed.wait(g, [&] { return !s.setupActive; });
  }
  std::call_once(g_terminateOnce, terminateOnce);
}

// The order matters to the main thread: interrupted is raised before the shutdown, so that thread
// knows it has to wait, and interruptHandled after it, so the process does not exit halfway.
void interruptHandler(int /*signal*/) {
  TRC_ENTRY("interruptHandler");
  StopState& s = stopState();
  s.interrupted.store(true);
  terminateServer();
  std::lock_guard<std::mutex> g(s.mutex);
  s.interruptHandled = true;
  s.changed.notify_all();
}
