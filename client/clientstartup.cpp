// The client's one-time start-up and its termination.
#include <atomic>
#include <memory>
#include <mutex>

#include "client/clientapi.h"
#include "client/clienttesting.h"
#include "client/qvexporterstatus.h"
#include "client/qvglbtester.h"
#include "client/zpaxrpic.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "engine/attributecatalogapi.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

// Starts the client's shared parts once per process and stops them again. startAgent sends its
// flag words through a once-latch to initClientOnce, which brings the parts up in order and leaves
// the outcome in g_initStatus for later callers. stopAgent takes the parts down but leaves the
// latch as it is, so another startAgent does not bring them back; the test hook swaps the latch to
// allow that.
TRC_UNIT("zpaxstrt", "1.1");

namespace {
// The start-up's latch. Only the test hook below replaces it (no export runs then).
std::atomic<SVC1_Once*> g_startOnce{new SVC1_Once};
std::atomic<int> g_initStatus{QVX_Success};
// The location-broker probe of a TZK agent; stopped by stopAgent.
std::mutex g_probeMutex;
QVGLBTester* g_glbTester = nullptr;

void initClientOnceCallback(void* words) {
  initClientOnce(static_cast<uint32_t*>(words));
}
}  // namespace

// A missing notify socket asks for a listener, whatever the export flags are: a null socket with
// ZPA_EXPORT_TZK gives ZPA_START_LISTEN_REQUESTED and ZPA_START_GLB_TESTER together.
uint32_t startFlagsFor(uint32_t exportFlags, const char* ipNotifySocket) {
  TRC_ENTRY("startFlagsFor");
  uint32_t start = 0;
  if (!ipNotifySocket) start |= ZPA_START_LISTEN_REQUESTED;
  if (exportFlags & ZPA_EXPORT_TALVEX) {
    start |= ZPA_START_WELLKNOWN;
    TRC(TRC_STATE, "Talvex mode specified");
  }
  if (exportFlags & ZPA_EXPORT_TZK) {
    start |= ZPA_START_GLB_TESTER;
    TRC(TRC_DETAIL, "TZK export specified");
  }
  return start;
}

// Bits are only added: an option already parsed stays set even when its export flag is absent.
uint32_t exportOptions(uint32_t parsedOptions, uint32_t exportFlags) {
  uint32_t options = parsedOptions;
  if (exportFlags & ZPA_EXPORT_TZK) options |= QVOPT_TZKExport;
  if (exportFlags & ZPA_EXPORT_TRACKING) options |= QVOPT_StatusTracking;
  return options;
}

int startAgent(uint32_t startFlags, uint32_t word2, uint32_t word3) {
  TRC_ENTRY("startAgent");
  // Only the first caller's words are ever read.
  uint32_t words[3] = {startFlags, word2, word3};
  SVC1_InitializeOnce(g_startOnce.load(), initClientOnceCallback, words, __FILE__, __LINE__);
  // Read after the latch, so a caller that did not run the start-up still gets its outcome.
  return g_initStatus.load();
}

void initClientOnce(uint32_t words[3]) {
  TRC_ENTRY("initClientOnce");
  const uint32_t startFlags = words ? words[0] : 0;
  // The global parameters come first because the start flags are stored in them, ahead of
  // initRPCClient.
  if (initGlobalParms(nullptr) != QVX_Success) {
    g_initStatus = QVX_NoMemory;
    TRC_ERR("initGlobalParm failed, initStatus is %d", g_initStatus.load());
    return;
  }
  if (QVGlobalParmsRef settings = holdGlobalParms()) {
    if (startFlags & ZPA_START_LISTEN_REQUESTED) settings->setListenRequested();
    if (startFlags & ZPA_START_WELLKNOWN) {
      settings->setWellKnownAddress();
      TRC(TRC_STATE, "Using wellknown host/port");
    }
  }
  // Each result is ignored: a part that failed fails the exports that need it.
  InitializeAttributes();
  initQVHistorySource();
  initStatusMgr();
  initFileAccessMgr();
  initConfigurationMgr();
  if (initTimerMgr() != TIMER_Success) {
    g_initStatus = QVX_InitializationFailed;
    TRC_ERR("initTimerMgr failed, initStatus is %d", g_initStatus.load());
    return;
  }
  g_initStatus = initRPCClient();
  // The probe runs on a timer, so it is created after the timer manager and only when the RPC
  // client came up.
  if (g_initStatus == QVX_Success && (startFlags & ZPA_START_GLB_TESTER)) {
    std::lock_guard<std::mutex> g(g_probeMutex);
    g_glbTester = QVNEW(QVGLBTester, "QVGLBTester", QVGLBTester::kInterval, nullptr, QVGLBTester::kOptions,
                        "GLB Tester");
    if (!g_glbTester) {
      g_initStatus = QVX_NoMemory;
      TRC_ERR("QVCNEW failed for glbTester");
      return;
    }
    g_glbTester->startTimer();
  }
}

int stopAgent() {
  TRC_ENTRY("stopAgent");
  termStatusMgr();
  {
    // The probe goes before the RPC client and the timer manager are taken down, so none is still
    // running when they end. Clearing the pointer lets a second stop skip this block.
    std::lock_guard<std::mutex> g(g_probeMutex);
    if (g_glbTester) {
      g_glbTester->stopTimer();  // waits for a probe in progress
      delete g_glbTester;
      g_glbTester = nullptr;
    }
  }
  termRPCClient();
  termTimerMgr();
  termConfigurationMgr();
  // The caller sees this last status alone; the results of the earlier steps are not passed on.
  return termGlobalParms();
}

int zpaRestartClientForTesting() {
  const int status = stopAgent();
  // The old latch is deleted at once, so no startAgent may be using it. The fresh one lets the
  // next call run initClientOnce again with its own flags.
  delete g_startOnce.exchange(new SVC1_Once);
  g_initStatus = QVX_Success;
  zpaRearmStatusMgrForTesting();
  return status;
}
