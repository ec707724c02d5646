// The server's RPC start-up: the listen list, the interface registration, the listen task
// that runs the runtime's listener and the location-broker registration task.
//
// QVRPCListenTask runs rpc__listen on a thread of its own (when listening was requested
// and agent mode is off) until stopListenTask; the thread is joined before the task is
// deleted, and a thread that has not ended 120 seconds after the stop keeps its task
// object (it is never freed under a live thread). In agent mode the agent framework's
// main loop serves the calls instead (QVExporterAgent derives from this class).
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "core/qvexporterbase.h"
#include "core/qvthread.h"
#include "platform/xqr/xqr.h"

class QVRPCAddressList;

// The server's identity in the location broker.
extern const char* const exporterObjectUuid;  // "85f536a00000.02.0a.09.fe.31.00.00.00"
extern const char* const exporterTypeUuid;    // "85f532330000.02.0a.09.fe.31.00.00.00"
extern const char* const exporterAnnotation;  // "Brenic_Vantrel"

class QVRPCListenTask : public QVThread, public virtual QVExporterBase {
 public:
  QVRPCListenTask(void* owner, QVRPCAddressList* listenList, const char* objectUuidText,
                  const char* typeUuidText, const xqr_uuid_t* interfaceId, const char* annotation);
  ~QVRPCListenTask() override;

  // Starts run() on the task's own (joinable) thread. 0, or 4 when no thread could be made.
  int start();
  int run() override;
  // Ends the listener (rpc__shutdown) and waits at most `waitSeconds` for run() to end;
  // then joins the thread. Returns 0, or 1 when the thread is still running (the object
  // must then be kept alive).
  virtual int stopListenTask();
  int waitForTermination();
  // The listen list's text ("ip:a.b.c.d[port];..."), waiting for run() to post it when it
  // is not there yet.
  std::string getHostAddress();
  bool threadRunning() const { return thread_.joinable(); }
  void setStopWaitSeconds(int seconds) { stopWaitSeconds_ = seconds; }

 protected:
  // Joins the thread once run() has posted its end (or at once when it never started).
  int joinAfterTerminated();

  void* owner_ = nullptr;
  VEM_Event requestEvent;
  VEM_Event hostAddrEvent;
  VEM_Event terminatedEvent;
  std::string hostAddress;
  std::string objectUuidText_, typeUuidText_, annotation_;
  const xqr_uuid_t* interfaceId_ = nullptr;
  xqr_uuid_t objectUuid{}, typeUuid{};
  QVRPCAddressList* listenList_ = nullptr;
  std::thread thread_;
  int stopWaitSeconds_ = 120;
};

// Opens the listening sockets, registers zpaxns1 with its managers and starts the tasks,
// once per process (later calls do nothing). Always 0.
int initRPC(int ignored1, int ignored2);
// Stops the registration task, then the listen task. 0.
int termRPC();
// The listen list (null before initRPC or when listening was not requested).
QVRPCAddressList* rpcListenList();
