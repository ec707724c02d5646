// RPC server start-up and the listen task.
#include "server/qvrpclistentask.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"
#include "server/qvrpcregistertask.h"
#include "server/qvrpcsource.h"
#include "server/rpc/qvrpcaddress.h"
#include "server/rpc/zpaxmts.h"
#include "server/rpc/zpaxns1.h"
#include "server/taskthread.h"
#include "server/zpaxmgr.h"

// Opens a listening socket for each address family that yields one, registers the RPC interface
// and starts the tasks that serve and advertise it. initRPC sends its callers through a once-flag
// into initRPCOnce, which builds the address list that both tasks share. The listen thread posts
// terminatedEvent as it ends, and a stop waits a limited time for that event before it joins.
// termRPC takes both tasks out of the globals and stops registration first, then the listener.
TRC_UNIT("qvrpclisten", "1.1");

const char* const exporterObjectUuid = "85f536a00000.02.0a.09.fe.31.00.00.00";
const char* const exporterTypeUuid = "85f532330000.02.0a.09.fe.31.00.00.00";
const char* const exporterAnnotation = "Brenic_Vantrel";

namespace {

constexpr size_t kHostAddressBuffer = 500;

std::once_flag g_rpcOnce;
// Guards the two task pointers below, which initRPCOnce fills and termRPC empties; g_listenList is
// set outside it.
std::mutex g_tasksMutex;
QVRPCAddressList* g_listenList = nullptr;  // lives as long as the process
std::unique_ptr<QVRPCListenTask> g_listenTask;
std::unique_ptr<QVRPCRegisterTask> g_registerTask;

// Asked by both run() and stopListenTask(), so that rpc__shutdown is called under the same
// condition as rpc__listen.
bool listening() {
  return TheGlobalParms && TheGlobalParms->isListenRequested() && !TheGlobalParms->isAgentMode();
}

void initRPCOnce() {
  TRC_ENTRY("initRPCOnce");
  if (!TheGlobalParms) initGlobalParms(nullptr);
  if (!TheGlobalParms || !TheGlobalParms->isListenRequested()) {
    TRC(TRC_STATE, "RPC Listen was not requested.");
    return;
  }
  TRC(TRC_STATE, "RPC Listen has been requested.");
  uint32_t families[128];
  // count goes in as the array's capacity and comes back as the number of families, hence the
  // double bound in the loop below.
  uint32_t count = 128, st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0) {
    TRC_ERR("socket__valid_families failed: %x, exiting request.\n", st);
    return;
  }
  TRC(TRC_DETAIL, "socket__valid_families found %u families", count);
  QVRPCAddressList* list = CreateSocketList();
  if (!list) {
    TRC_ERR("Unable to create socket list object, exiting function.\n");
    return;
  }
  for (uint32_t i = 0; i < count && i < 128; ++i) {
    const uint32_t family = families[i];
    socket__addr_t address{};
    uint32_t length = SOCKET__ADDR_MAX;
    rpc__use_family_wk(family, &zpaxns1_v100_if, &address, &length, &st);
    if (st != 0) {
      std::printf("Unable to obtain well know port for family %u - 0X%.08X(%d).\n", family, st,
                  static_cast<int>(st));
      std::printf("Will attempt to obtain first available\n");
      // The failed call may have changed length, so the full capacity is set again before the
      // second attempt.
      length = SOCKET__ADDR_MAX;
      rpc__use_family(family, &address, &length, &st);
      if (st != 0)
        std::printf("Unable to obtain port for family %u - 0X%.08X(%d).\n", family, st, static_cast<int>(st));
    }
    // st holds the outcome of the last attempt, so a family that missed its well-known port but
    // got another one is still added. A family without a socket is skipped and the rest go on.
    if (st != 0)
      std::printf("No listen socket available for family %u\n", family);
    else
      list->AddSocket(&address, length);
  }
  std::fflush(stdout);
  // Published before the checks below, so rpcListenList() returns the list even when it is empty
  // or the registration fails.
  g_listenList = list;
  if (list->getCount() == 0) {
    TRC_ERR("RPC listen socket list is empty. No interfaces registered.\n");
    return;
  }
  // Received rows are converted by the layout of their request.
  ZPA_SetRowLayoutLookup(QVRPCSource::lookupRowLayout);
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), zpaxns1_managers(), &st);
  if (st != 0) {
    std::printf("Unable to register rpc interface - 0X%.08X(%d).\n", st, static_cast<int>(st));
    std::fflush(stdout);
    return;
  }
  std::printf("rpc interface registration successful\n");
  std::fflush(stdout);

  std::lock_guard<std::mutex> g(g_tasksMutex);
  g_listenTask.reset(QVNEW(QVRPCListenTask, "QVRPCListenTask", nullptr, list, exporterObjectUuid,
                           exporterTypeUuid, &zpaxns1_v100_if.id, exporterAnnotation));
  // A task whose thread did not start is dropped at once; termRPC then finds a null pointer and
  // skips it.
  if (g_listenTask && g_listenTask->start() != 0) g_listenTask.reset();
  if (TheGlobalParms->isRegisterWithGLB()) {
    g_registerTask.reset(QVNEW(QVRPCRegisterTask, "QVRPCRegisterTask", exporterObjectUuid, exporterTypeUuid,
                               &zpaxns1_v100_if.id, exporterAnnotation, list));
    if (g_registerTask && g_registerTask->start() != 0) g_registerTask.reset();
  }
}

}  // namespace

QVRPCListenTask::QVRPCListenTask(void* owner, QVRPCAddressList* listenList, const char* objectUuidText,
                                 const char* typeUuidText, const xqr_uuid_t* interfaceId,
                                 const char* annotation)
    : owner_(owner), listenList_(listenList) {
  TRC_ENTRY("QVRPCListenTask");
  // The identity is taken as a whole: if one of the three is null, none is stored, nor is the
  // annotation.
  if (objectUuidText && typeUuidText && interfaceId) {
    uint32_t st = 0;
    objectUuidText_ = objectUuidText;
    typeUuidText_ = typeUuidText;
    uuid__decode(objectUuidText, &objectUuid, &st);
    uuid__decode(typeUuidText, &typeUuid, &st);
    interfaceId_ = interfaceId;
    if (annotation) annotation_ = annotation;
  }
  if (listenList) {
    char text[kHostAddressBuffer] = {};
    listenList->BuildAddressList(text, sizeof text);
    hostAddress = text;
    if (hostAddress.empty()) TRC(TRC_STATE, "Host address strings not found.\n");
  } else {
    TRC(TRC_DETAIL, "Input parm socketList is NULL");
  }
}

QVRPCListenTask::~QVRPCListenTask() {
  // Owners join before they delete; a thread still running here would use freed memory.
  if (thread_.joinable()) thread_.join();
}

int QVRPCListenTask::start() {
  return startTaskThread(thread_, &terminatedEvent, "Listen task", [this] { run(); });
}

int QVRPCListenTask::run() {
  TRC_ENTRY("run");
  VEM_PostEvent(&hostAddrEvent, 1);
  if (listening()) {
    uint32_t st = 0;
    rpc__listen(5, &st);
    if (st != 0) TRC_ERR("rpc__listen ended with status %x", st);
  } else {
    TRC(TRC_STATE, "rpc__listen bypassed");
  }
  // Posted in both cases: the owner joins the thread once it sees it.
  VEM_PostEvent(&terminatedEvent, 1);
  return 0;
}

int QVRPCListenTask::joinAfterTerminated() {
  TRC_ENTRY("joinAfterTerminated");
  if (!thread_.joinable()) return 0;
  // The event wait takes an absolute time: with the clock at 1000 and the default of 120 seconds
  // it gives up at 1120.
  timespec deadline{};
  SVC1_GetTime(&deadline);
  deadline.tv_sec += stopWaitSeconds_;
  int value = 0;
  if (VEM_TimedWaitForEvent(&terminatedEvent, &value, &deadline) == VEM_TIMEDOUT) {
    TRC_ERR("Listen thread still running %d seconds after the stop: its task is kept", stopWaitSeconds_);
    return 1;
  }
  thread_.join();
  return 0;
}

int QVRPCListenTask::stopListenTask() {
  TRC_ENTRY("stopListenTask");
  if (listening()) {
    uint32_t st = 0;
    rpc__shutdown(&st);
  }
  return joinAfterTerminated();
}

int QVRPCListenTask::waitForTermination() {
  int value = 0;
  VEM_WaitForEvent(&terminatedEvent, &value);
  VEM_PostEvent(&terminatedEvent, value);  // later waiters (the stop) still see it
  return 0;
}

std::string QVRPCListenTask::getHostAddress() {
  TRC_ENTRY("getHostAddress");
  // The constructor has already set the text, so run() only releases the waiters; the result can
  // still be empty when the list gave no text.
  if (hostAddress.empty()) {
    TRC(TRC_STATE, "hostAddress is empty, waiting for hostAddrEvent");
    int value = 0;
    VEM_WaitForEvent(&hostAddrEvent, &value);
  }
  return hostAddress;
}

int initRPC(int, int) {
  // call_once counts an early return as done, so a start that failed is not tried again.
  // Concurrent callers wait here until the first one finishes.
  std::call_once(g_rpcOnce, initRPCOnce);
  return 0;
}

int termRPC() {
  TRC_ENTRY("termRPC");
  std::unique_ptr<QVRPCRegisterTask> reg;
  std::unique_ptr<QVRPCListenTask> listen;
  {
    // The pointers are moved out under the lock and the tasks stopped outside it, because a stop
    // can block for minutes. A second call finds nulls and does nothing.
    std::lock_guard<std::mutex> g(g_tasksMutex);
    reg = std::move(g_registerTask);
    listen = std::move(g_listenTask);
  }
  // Withdrawing the broker entries first keeps clients from being directed to a listener that is
  // shutting down.
  if (reg) reg->stopRegisterTask();
  if (listen && listen->stopListenTask() != 0) {
    (void)listen.release();  // still in use by its thread: never freed under it
  }
  return 0;
}

QVRPCAddressList* rpcListenList() {
  return g_listenList;
}
