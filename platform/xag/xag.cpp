// Agent framework: registrations, the main loop over the RPC runtime's listener, the
// command dispatch and the owner-only command socket.
#include "platform/xag/xag.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xag", "1.1");

namespace {

constexpr long kNotSupported = 69;        // no callback for the command
constexpr size_t kMaxCommandLine = 8192;  // longest command line the socket accepts
constexpr int kCommandReadMs = 30000;     // a caller gets this long to send its line

struct AgentState {
  std::mutex mutex;
  std::condition_variable changed;
  UKA_AgentLoader loader = nullptr;
  std::map<std::string, UKA_CommandCallback> callbacks;  // by product code
  std::string version, nodeType;
  bool running = false;        // xagmain is between its start and its return
  bool stopRequested = false;  // UKA_Shutdown came; xagmain returns (or returns at once)
  int wakeFd[2] = {-1, -1};    // wakes the command socket's thread
  std::string socketPath;
};

AgentState& state() {
  static auto* s = new AgentState;  // never freed: threads may still use it at exit
  return *s;
}

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads one line (without its newline) of at most kMaxCommandLine bytes before the
// deadline; false when the caller sent none.
bool readLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kCommandReadMs) <= 0) return false;
    char c[512];
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) return !line->empty();
    for (ssize_t i = 0; i < n; ++i) {
      if (c[i] == '\n') return true;
      if (line->size() >= kMaxCommandLine) return false;
      line->push_back(c[i]);
    }
  }
}

void sendAllBytes(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Only the process's own user, or root, may give commands.
bool callerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

void serveCommand(int fd) {
  TRC_ENTRY("serveCommand");
  if (!callerAllowed(fd)) {
    TRC_ERR("Command from another user refused");
    return;
  }
  std::string line;
  if (!readLine(fd, &line)) return;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  xag::CommandResult r = xag::submitCommand(line);
  std::string message = r.message;
  for (char& c : message)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  sendAllBytes(fd, std::to_string(r.result) + "\t" + message + "\n");
}

// Opens the command socket at path: an existing socket file there is replaced, anything
// else is left alone and the socket is not opened.
int openCommandSocket(const std::string& path) {
  TRC_ENTRY("openCommandSocket");
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    TRC_ERR("Command socket path too long: %s", path.c_str());
    return -1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      TRC_ERR("Command socket not opened: %s exists and is not a socket", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The mode of the socket's inode becomes the file's mode at bind: owner only from the
  // first moment.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    TRC_ERR("Command socket %s not opened: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  TRC(TRC_STATE, "Command socket %s opened", path.c_str());
  return fd;
}

void commandSocketLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (p[0].revents & POLLIN) {
      Fd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd >= 0) serveCommand(conn.fd);
    }
  }
}

}  // namespace

int UKA_SetVersionUsingProduct(const char* product, char* buffer, int size) {
  TRC_ENTRY("UKA_SetVersionUsingProduct");
  std::lock_guard<std::mutex> g(state().mutex);
  state().version = product ? product : "";
  if (buffer && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
  TRC(TRC_STATE, "Product %s", state().version.c_str());
  return 0;
}

int UKA_SetNodeType(const char* nodeType) {
  TRC_ENTRY("UKA_SetNodeType");
  std::lock_guard<std::mutex> g(state().mutex);
  state().nodeType = nodeType ? nodeType : "";
  TRC(TRC_STATE, "Node type %s", state().nodeType.c_str());
  return 0;
}

int UKA_SetAffinity(const char* affinity) {
  TRC_ENTRY("UKA_SetAffinity");
  TRC(TRC_STATE, "Affinity %s", affinity ? affinity : "");
  return 0;
}

int UKA_RegisterAgentLoader(UKA_AgentLoader loader) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().loader = loader;
  return 0;
}

int UKA_RegisterCommandCallback(const char* product, UKA_CommandCallback callback) {
  if (!product) return 1;
  std::lock_guard<std::mutex> g(state().mutex);
  if (callback)
    state().callbacks[product] = callback;
  else
    state().callbacks.erase(product);
  return 0;
}

int xagmain(int argc, const char* const* argv) {
  TRC_ENTRY("xagmain");
  AgentState& s = state();
  UKA_AgentLoader loader = nullptr;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.stopRequested) {  // a shutdown that came before the loop started
      s.stopRequested = false;
      return 0;
    }
    s.running = true;
    loader = s.loader;
  }
  TRC(TRC_STATE, "Agent main loop started as %s", argc > 0 && argv && argv[0] ? argv[0] : "?");
  if (loader) loader();

  std::thread commandThread;
  int listenFd = -1;
  const char* path = SVC1_GetEnv("XAG_COMMAND_SOCKET", nullptr);
  if (path && *path) {
    int wake[2] = {-1, -1};
    listenFd = openCommandSocket(path);
    if (listenFd >= 0 && ::pipe2(wake, O_CLOEXEC) == 0) {
      std::lock_guard<std::mutex> g(s.mutex);
      s.wakeFd[0] = wake[0];
      s.wakeFd[1] = wake[1];
      s.socketPath = path;
      commandThread = std::thread(commandSocketLoop, listenFd, wake[0]);
    }
  }

  uint32_t status = 0;
  rpc__listen(5, &status);
  if (status != 0) TRC_ERR("rpc__listen ended with status %x", status);

  if (commandThread.joinable()) {
    char one = 1;
    (void)!::write(s.wakeFd[1], &one, 1);
    commandThread.join();
  }
  std::lock_guard<std::mutex> g(s.mutex);
  if (listenFd >= 0) {
    ::close(listenFd);
    if (!s.socketPath.empty()) ::unlink(s.socketPath.c_str());
  }
  for (int& fd : s.wakeFd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  s.socketPath.clear();
  s.running = false;
  s.stopRequested = false;
  s.changed.notify_all();
  TRC(TRC_STATE, "Agent main loop ended");
  return static_cast<int>(status);
}

int UKA_Shutdown(int /*how*/) {
  TRC_ENTRY("UKA_Shutdown");
  AgentState& s = state();
  std::unique_lock<std::mutex> g(s.mutex);
  s.stopRequested = true;
  if (s.running) {
    // The runtime keeps a stop that comes before its listener starts, so a loop that has
    // not reached rpc__listen yet still ends.
    uint32_t st = 0;
    rpc__shutdown(&st);
  }
  s.changed.wait(g, [&] { return !s.running; });
  return 0;
}

void FinishedAutomationCommand(QvukaAutomationCapsule* capsule) {
  if (capsule) capsule->finished_ = true;
}

int QVUKA_insert_log(const char* messageId, const char* text, const char* functionName) {
  TRC_ENTRY("QVUKA_insert_log");
  char kept[129] = {};
  if (text) std::strncpy(kept, text, sizeof kept - 1);
  const char* id = messageId ? messageId : "";
  const char* fn = functionName ? functionName : "";
  TRC(TRC_STATE, "%s %s (%s)", id, kept, fn);
  syslog(LOG_DAEMON | LOG_INFO, "%s %s", id, kept);
  return 0;
}

namespace xag {

CommandResult submitCommand(const std::string& text) {
  TRC_ENTRY("submitCommand");
  UKA_CommandCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    auto& callbacks = state().callbacks;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      auto it = callbacks.find(text.substr(0, colon));
      if (it != callbacks.end()) callback = it->second;
    }
    if (!callback && !callbacks.empty()) callback = callbacks.begin()->second;
  }
  if (!callback) return {kNotSupported, "No agent takes commands"};
  QvukaAutomationCapsule capsule(text);
  long result = 0;
  try {
    result = callback(&capsule);
  } catch (...) {
    TRC_ERR("Command callback failed with an exception");
    return {4, "Internal error processing request"};
  }
  if (!capsule.finished()) TRC(TRC_STATE, "Command callback returned %ld without finishing", result);
  return {capsule.finished() ? capsule.results() : result, capsule.message()};
}

std::string commandSocketPath() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().socketPath;
}

void resetForTests() {
  std::lock_guard<std::mutex> g(state().mutex);
  state().loader = nullptr;
  state().callbacks.clear();
  state().stopRequested = false;
}

}  // namespace xag
