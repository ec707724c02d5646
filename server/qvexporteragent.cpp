// The exporter's agent and its command callback.
#include "server/qvexporteragent.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "platform/xag/xag.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxns1.h"
#include "server/sqlrunner.h"

// Runs the agent framework's main loop on the listen task's thread and executes the SQL commands
// it delivers. initAgent creates and starts the one agent; its run registers the callbacks and
// then enters the loop. Each command reaches processUKACommand, which has commandSQL turn it into
// SQL text, passes that to the installed runner or the warehouse writer, and hands the capsule
// back with a result. g_agentMutex guards the agent pointer, while the runner is a separate atomic
// that can be swapped without the lock.
TRC_UNIT("zpaxagent", "1.1");

namespace {

// Limits both the command text and the content read from an SQL file; anything longer is cut off,
// not refused.
constexpr size_t kMaxCommandText = 8191;

std::once_flag g_agentOnce;
std::mutex g_agentMutex;
std::unique_ptr<QVExporterAgent> g_agent;
std::atomic<QVSQLRunner> g_runner{nullptr};

void initAgentOnce() {
  TRC_ENTRY("initAgentOnce");
  if (!TheGlobalParms) initGlobalParms(nullptr);
  if (!TheGlobalParms || !TheGlobalParms->isAgentMode()) return;
  std::lock_guard<std::mutex> g(g_agentMutex);
  g_agent.reset(QVNEW(QVExporterAgent, "QVExporterAgent"));
  // An agent whose thread did not start is dropped at once, so a non-null g_agent means a started
  // one.
  if (g_agent && g_agent->start() != 0) g_agent.reset();
}

// True when the name stays inside its directory: not absolute, no ".." part.
bool staysInside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // Checks the name part by part between slashes: "a/../b" is refused at its second part, while
  // "a..b" passes because no whole part equals "..". The <= lets the part after the last slash be
  // checked too.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The SQL of a command: 0 with the text, else the result with its message.
int commandSQL(const char* command, std::string* sql, std::string* message) {
  TRC_ENTRY("commandSQL");
  const char* colon = std::strchr(command, ':');
  std::string text(colon ? colon + 1 : command);
  if (text.size() > kMaxCommandText) text.resize(kMaxCommandText);
  // For "PA:SQLFILE q1.sql" the text is "SQLFILE q1.sql": p is 0, verbEnd 7, and the argument
  // starts at 8. With SQLLIB unset the path becomes "./q1.sql".
  size_t p = text.find_first_not_of(" \t");
  size_t verbEnd = p == std::string::npos ? p : text.find_first_of(" \t", p);
  std::string verb =
      p == std::string::npos ? "" : text.substr(p, verbEnd == std::string::npos ? verbEnd : verbEnd - p);
  if (strcasecmp(verb.c_str(), "SQLFILE") != 0) {
    *sql = text;
    return QVX_Success;
  }
  std::string argument;
  if (verbEnd != std::string::npos) {
    size_t a = text.find_first_not_of(" \t", verbEnd);
    if (a != std::string::npos) argument = text.substr(a, text.find_first_of(" \t", a) - a);
  }
  const char* lib = SVC1_GetEnv("SQLLIB", ".");
  std::string path = lib && *lib ? lib : ".";
  if (path.back() != '/') path += '/';
  path += argument;
  // This must come before the open. It also catches SQLFILE without a name, as an empty argument
  // is refused.
  if (!staysInside(argument)) {
    *message = "SQL file name \"" + argument + "\" must name a file inside SQLLIB";
    return QVX_InvalidParameter;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *message = "SQL file \"" + path + "\" not found";
    return QVX_SQLFileNotFound;
  }
  std::string content(kMaxCommandText, '\0');
  size_t done = 0;
  // One read may return less than asked, so the loop adds up the pieces; a call interrupted by a
  // signal is repeated.
  while (done < kMaxCommandText) {
    ssize_t n = ::read(fd, content.data() + done, kMaxCommandText - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(done);
  *sql = content;
  return QVX_Success;
}

}  // namespace

QVExporterAgent::QVExporterAgent()
    : QVRPCListenTask(nullptr, nullptr, exporterObjectUuid, exporterTypeUuid, &zpaxns1_v100_if.id,
                      exporterAnnotation) {}

int QVExporterAgent::run() {
  TRC_ENTRY("run");
  char version[9] = {};
  UKA_SetVersionUsingProduct("PA", version, sizeof version);
  UKA_RegisterAgentLoader(LoadAgents);
  UKA_SetNodeType("Warehouse");
  UKA_SetAffinity("00000000000000000000G0000000000000000000000");
  UKA_SetAffinity("0000000000000000000000000000000000000000400");
  UKA_RegisterCommandCallback("PA", processUKACommand);
  const char* argv[] = {"zpaxport.exe", nullptr};
  // Blocks until the framework shuts down, so the registrations above have to be done first.
  xagmain(1, argv);
  VEM_PostEvent(&terminatedEvent, 1);
  return 0;
}

int QVExporterAgent::stopListenTask() {
  TRC_ENTRY("stopListenTask");
  UKA_Shutdown(1);
  return joinAfterTerminated();
}

int initAgent() {
  // Runs once per process: after termAgent, another initAgent does not create a new agent.
  std::call_once(g_agentOnce, initAgentOnce);
  return 0;
}

int termAgent() {
  TRC_ENTRY("termAgent");
  std::unique_ptr<QVExporterAgent> agent;
  {
    std::lock_guard<std::mutex> g(g_agentMutex);
    // The pointer is moved out under the lock but the agent is stopped outside it, because the
    // framework's thread may be in LoadAgents waiting for the same mutex.
    agent = std::move(g_agent);
  }
  // If the stop fails, the object is leaked on purpose: deleting it would pull the memory from
  // under the running thread.
  if (agent && agent->stopListenTask() != 0) (void)agent.release();  // its thread still runs
  return 0;
}

int LoadAgents() {
  std::lock_guard<std::mutex> g(g_agentMutex);
  return g_agent ? g_agent->registerAgent() : 0;
}

void setSQLRunner(QVSQLRunner runner) {
  g_runner.store(runner);
}

int processUKACommand(QvukaAutomationCapsule* capsule) {
  TRC_ENTRY("processUKACommand");
  int result = QVX_Success;
  std::string message;
  try {
    std::string sql;
    result = commandSQL(capsule->Command(), &sql, &message);
    if (result == QVX_Success) {
      QVSQLRunner runner = g_runner.load();
      result = runner ? runner(sql.c_str(), &message) : runWarehouseSQL(sql.c_str(), &message);
    }
  } catch (...) {
    TRC_ERR("Abend detected");
    result = QVX_InternalError;
    message = "Internal error processing request";
  }
  if (result != QVX_Success && !message.empty()) capsule->SetMessage(message.c_str());
  capsule->SetResults(result);
  FinishedAutomationCommand(capsule);
  return result;
}
