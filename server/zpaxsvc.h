// The export server as a service under systemd (the service "BRENIC_EXPORTER").
//
// A process started by systemd (INVOCATION_ID set) or given ZPA_SERVICE_ARGS runs the
// service dispatcher on its main thread: serviceMain runs on a thread of its own with the
// arguments {"BRENIC_EXPORTER", the words of ZPA_SERVICE_ARGS...} ("zpaxprto" selects
// the server's modes, "TRACE [file]" a trace file), and the signals become service
// controls handled on the main thread:
//   SIGTERM, SIGINT  stop        SIGHUP  interrogate
//   SIGUSR1          pause       SIGUSR2 continue
// The service's states are reported to systemd through sd_notify (READY=1 when running,
// STOPPING=1 when a stop begins, STATUS=...; nothing without NOTIFY_SOCKET). The service
// reports running before the server can serve; the STATUS line says where the set-up is:
// "Setting up the server", "Waiting for the warehouse ...", "Serving at <addresses>". The
// dispatcher returns when the service has stopped, with the recorded status: 0 after a
// stop, or the status of a failed set-up, so that systemd shows the unit failed.
#pragma once

#include <string>
#include <vector>

// Service states (as reported).
enum QVServiceState : int {
  QVSVC_Stopped = 1,
  QVSVC_StartPending = 2,
  QVSVC_StopPending = 3,
  QVSVC_Running = 4,
  QVSVC_Paused = 7,
};

// Service controls.
enum QVServiceControl : int {
  QVSVC_Stop = 1,
  QVSVC_Pause = 2,
  QVSVC_Continue = 3,
  QVSVC_Interrogate = 4,
  QVSVC_Shutdown = 5,
};

// Runs the service until it stopped and returns the recorded status. Outside a service
// manager: traces "Service Dispatcher Not Called - 1063" and returns 0.
int setupSystemService();
void serviceMain(const std::vector<std::string>& args);
void serviceHandler(int control);
// The start parameters: "BRENIC_EXPORTER" and the words of ZPA_SERVICE_ARGS.
std::vector<std::string> serviceArguments();
// The control a signal stands for (0 for none).
int controlForSignal(int signal);
int serviceState();
// Tells systemd what the server is doing (a STATUS= line), and keeps the text for the
// running state's later reports (a continue, an interrogation).
void notifyServiceStatus(const std::string& text);
