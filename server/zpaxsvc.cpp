// Service dispatcher, service main and control handler over systemd.
#include "server/zpaxsvc.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>

#include <systemd/sd-daemon.h>

#include "core/qvstatus.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/zpaxcmd.h"
#include "server/zpaxsrv.h"

// Runs the export server as a systemd service on two threads. setupSystemService, on the main
// thread, starts serviceMain on another, then takes controls from a queue and handles them one at
// a time; signals put controls into that queue. serviceMain sets the server up and returns once it
// serves. Both threads share one ServiceState: its condition variable announces a new control or
// state, and the state Stopped ends the dispatcher's loop. reportStatus and notifyServiceStatus
// pass the progress on to systemd.
TRC_UNIT("zpaxsvc", "1.1");

namespace {

constexpr const char* kServiceName = "BRENIC_EXPORTER";
constexpr size_t kMaxProgramName = 255;

struct ServiceState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> controls;
  int state = 0;
  int status = 0;            // the recorded service status: the process's exit code
  std::string serverStatus;  // what the server does while running (notifyServiceStatus)
};

ServiceState& service() {
  static auto* s = new ServiceState;  // the signal thread may post at exit
  return *s;
}

// The trace file of the TRACE start parameter.
struct TraceFile {
  FILE* file = nullptr;
};

void traceStoreWrite(void* context, const char* text, int length) {
  auto* t = static_cast<TraceFile*>(context);
  if (!t || !t->file || length < 0) return;
  std::fwrite(text, 1, static_cast<size_t>(length), t->file);
  if (length == 0 || text[length - 1] != '\n') std::fputc('\n', t->file);
  std::fflush(t->file);
}

// Stores the state and copies the server's text under the lock, then wakes the dispatcher and
// talks to systemd without it. Callers must not hold the service mutex, since this takes it.
// exitStatus shows up only in the Stopped line.
void reportStatus(int state, int exitStatus = 0) {
  TRC_ENTRY("reportStatus");
  ServiceState& s = service();
  std::string serverStatus;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.state = state;
    serverStatus = s.serverStatus;
  }
  s.changed.notify_all();
  TRC(TRC_STATE, "Service Status Set to %d", state);
  switch (state) {
    case QVSVC_Running: {
      // Running is reported before the server serves: the status line tells how far it is.
      std::string text = "READY=1\nSTATUS=" + (serverStatus.empty() ? "Setting up the server" : serverStatus);
      sd_notify(0, text.c_str());
      break;
    }
    case QVSVC_StopPending:
      sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
      break;
    case QVSVC_Paused:
      sd_notify(0, "STATUS=Paused");
      break;
    case QVSVC_Stopped: {
      std::string text = "STATUS=Stopped, status " + std::to_string(exitStatus);
      sd_notify(0, text.c_str());
      break;
    }
    default:
      sd_notify(0, "STATUS=Starting");
      break;
  }
}

void postControl(int control) {
  ServiceState& s = service();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.controls.push_back(control);
  }
  s.changed.notify_all();
}

void signalHook(int sig) {
  if (int control = controlForSignal(sig)) postControl(control);
}

void openTraceFile(const std::vector<std::string>& args) {
  TRC_ENTRY("openTraceFile");
  // args[0] is the service name and args[1] the word TRACE, so the file name comes third. Opening
  // with "w" empties an existing file.
  const std::string path = args.size() > 2 ? args[2] : "zpaxport.trc";
  auto* context = new TraceFile;  // registered for the life of the process
  context->file = std::fopen(path.c_str(), "w");
  if (!context->file) {
    delete context;
    TRC_ERR("\"%s\" not opened for tracing", path.c_str());
    return;
  }
  TRC(TRC_STATE, "\"%s\" opened for tracing", path.c_str());
  int rc = TRC1_RegisterStore("ExpServ", 7, context, traceStoreWrite, -1);
  if (rc != 0) {
    TRC_ERR("RegisterStore failed - %d", rc);
    return;
  }
  TRC1_SetFilter("*:0xFF");
}

}  // namespace

int controlForSignal(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return QVSVC_Stop;
    case SIGHUP:
      return QVSVC_Interrogate;
    case SIGUSR1:
      return QVSVC_Pause;
    case SIGUSR2:
      return QVSVC_Continue;
    default:
      return 0;
  }
}

// Keeps the text before sending it, so a later Running report repeats it: after "Serving at X" a
// continue sends READY=1 with that text, not "Setting up the server". The text must stay on one
// line, as sd_notify takes a newline as the start of another assignment.
void notifyServiceStatus(const std::string& text) {
  TRC_ENTRY("notifyServiceStatus");
  {
    std::lock_guard<std::mutex> g(service().mutex);
    service().serverStatus = text;
  }
  TRC(TRC_STATE, "Service status: %s", text.c_str());
  const std::string line = "STATUS=" + text;
  sd_notify(0, line.c_str());
}

int serviceState() {
  std::lock_guard<std::mutex> g(service().mutex);
  return service().state;
}

std::vector<std::string> serviceArguments() {
  std::vector<std::string> args = {kServiceName};
  const char* text = SVC1_GetEnv("ZPA_SERVICE_ARGS", "");
  std::string word;
  for (const char* p = text ? text : "";; ++p) {
    // The final zero counts as a separator too, so the last word is stored before the loop ends.
    // Runs of blanks give no empty words: "TRACE  a.trc" yields the service name, TRACE and a.trc.
    // There is no quoting, so a file name cannot hold a blank.
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n') {
      if (!word.empty()) args.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word.push_back(*p);
    }
  }
  return args;
}

void serviceMain(const std::vector<std::string>& args) {
  TRC_ENTRY("serviceMain");
  if (TRC_ON(TRC_STATE)) {
    TRC1_Printf(&trc_entry_, __LINE__, "Exporter called with %zu arguments", args.size());
    for (size_t i = 0; i < args.size(); ++i)
      TRC1_Printf(&trc_entry_, __LINE__, "Arg[%zu] = %s", i, args[i].c_str());
  }
  // The first start parameter, if there is one, becomes the program name handed to the set-up;
  // without it the service name does.
  std::string programName = args.size() > 1 ? args[1] : args.empty() ? kServiceName : args[0];
  if (programName.size() > kMaxProgramName) programName.resize(kMaxProgramName);
  setupEventLog();
  if (args.size() > 1 && strcasecmp(args[1].c_str(), "TRACE") == 0) openTraceFile(args);
  TRC(TRC_STATE, "Service Handler Registered");
  reportStatus(QVSVC_StartPending);

  std::unique_ptr<QVExporterParameters> parameters(QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) {
    TRC_ERR("No memory for the service's parameters");
    std::lock_guard<std::mutex> g(service().mutex);
    service().status = QVX_NoMemory;
  } else {
    int status = initDRQ();
    {
      std::lock_guard<std::mutex> g(service().mutex);
      service().status = status;
    }
    if (status != QVX_Success) {
      reportStatus(QVSVC_Stopped, status);
      return;
    }
    reportStatus(QVSVC_Running);
    status = setupExportServer(parameters.get(), programName.c_str());
    // On success this thread ends while the state stays Running; the dispatcher goes on waiting
    // for controls.
    if (status == QVX_Success) return;
    TRC_ERR("Unable to setup the Export Server");
    // A set-up ended by a stop control is no failure: the stop reports the end.
    if (serverStopping()) return;
    {
      std::lock_guard<std::mutex> g(service().mutex);
      service().status = status;
    }
  }
  int recorded;
  {
    std::lock_guard<std::mutex> g(service().mutex);
    recorded = service().status;
  }
  reportStatus(QVSVC_Stopped, recorded);
}

// Pause and continue change the reported state alone; no call here halts or resumes exports. Stop
// blocks in terminateServer until a set-up in progress has left and the shutdown is complete, and
// only then reports Stopped, which ends the dispatcher.
void serviceHandler(int control) {
  TRC_ENTRY("serviceHandler");
  switch (control) {
    case QVSVC_Stop:
    case QVSVC_Shutdown:
      TRC(TRC_STATE, "Stopping Service");
      reportStatus(QVSVC_StopPending);
      terminateServer();
      reportStatus(QVSVC_Stopped);
      TRC(TRC_STATE, "Service Stopped");
      return;
    case QVSVC_Pause:
      TRC(TRC_STATE, "Service Paused");
      reportStatus(QVSVC_Paused);
      return;
    case QVSVC_Continue:
      TRC(TRC_STATE, "Service Continued");
      reportStatus(QVSVC_Running);
      return;
    case QVSVC_Interrogate:
      TRC(TRC_STATE, "Service Interrogated!");
      reportStatus(serviceState() == QVSVC_Paused ? QVSVC_Paused : QVSVC_Running);
      return;
    default:
      TRC(TRC_STATE, "Unrecognized opcode %d\n", control);
      reportStatus(QVSVC_Running);
      return;
  }
}

int setupSystemService() {
  TRC_ENTRY("setupSystemService");
  if (!startedByServiceManager()) {
    // Not started by a service manager: the dispatcher cannot connect (1063).
    TRC(TRC_STATE, "Service Dispatcher Not Called - %d", 1063);
    return QVX_Success;
  }
  TRC(TRC_STATE, "Service Dispatcher Called");
  ServiceState& s = service();
  // Set before serviceMain starts, so a stop signal during the set-up is queued and can end its
  // retry wait.
  SGN1_SetSignalHook(signalHook);
  std::thread mainThread;
  try {
    mainThread = std::thread(serviceMain, serviceArguments());
  } catch (const std::exception& e) {
    TRC_ERR("Service main not started: %s", e.what());
    return QVX_InitializationFailed;
  }
  for (;;) {
    int control = 0;
    {
      std::unique_lock<std::mutex> g(s.mutex);
      // Queued controls go before the end: with Stopped set and a control still waiting, the
      // control is taken first and the state is checked after it.
      s.changed.wait(g, [&] { return !s.controls.empty() || s.state == QVSVC_Stopped; });
      if (s.controls.empty()) break;  // stopped
      control = s.controls.front();
      s.controls.pop_front();
    }
    // Called without the lock, since the handler's reports take it and signals must be able to add
    // controls meanwhile.
    serviceHandler(control);
    if (serviceState() == QVSVC_Stopped) break;
  }
  // Waits for serviceMain to return, so that thread is done with the service state before the
  // status is read.
  mainThread.join();
  SGN1_SetSignalHook(nullptr);
  std::lock_guard<std::mutex> g(s.mutex);
  return s.status;
}
