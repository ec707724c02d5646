// Agent framework: the agent's registration calls, its main loop and the command interface
// through which the framework hands commands to a product's agent.
//
// xagmain serves the RPC interfaces registered in the process (the runtime's one listener)
// until UKA_Shutdown, which returns only after xagmain has returned. Commands reach the
// registered callback of their product code from xag::submitCommand (in-process) or, when
// XAG_COMMAND_SOCKET names a path, from a Unix stream socket there: mode 0600, callers of
// the process's own user (or root) only, one line "PA:..." in, "result<TAB>message" out.
// There is no network command port: commands run SQL.
#pragma once

#include <cstdint>
#include <string>

// One command on its way through the framework.
class QvukaAutomationCapsule {
 public:
  explicit QvukaAutomationCapsule(std::string command) : command_(std::move(command)) {}
  virtual ~QvukaAutomationCapsule() = default;

  // The whole command text, product code included ("PA:SQLFILE x.sql").
  const char* Command() const { return command_.c_str(); }
  // The request part: the same text (kept as its own call for the callers that use it).
  const char* Request() const { return command_.c_str(); }
  void SetResults(long result) { result_ = result; }
  void SetMessage(const char* message) { message_ = message ? message : ""; }

  long results() const { return result_; }
  const std::string& message() const { return message_; }
  bool finished() const { return finished_; }

 private:
  friend void FinishedAutomationCommand(QvukaAutomationCapsule* capsule);
  std::string command_;
  long result_ = 0;
  std::string message_;
  bool finished_ = false;
};

typedef int (*UKA_AgentLoader)();
typedef int (*UKA_CommandCallback)(QvukaAutomationCapsule* capsule);

// Stored and traced only.
int UKA_SetVersionUsingProduct(const char* product, char* buffer, int size);
int UKA_SetNodeType(const char* nodeType);
int UKA_SetAffinity(const char* affinity);
// The loader is called by xagmain when it starts.
int UKA_RegisterAgentLoader(UKA_AgentLoader loader);
// The callback of a product code (a later registration replaces it; null removes it).
int UKA_RegisterCommandCallback(const char* product, UKA_CommandCallback callback);
// The framework's main loop: calls the loader, opens the command socket when configured,
// then serves the process's RPC interfaces until UKA_Shutdown. Returns 0, or the runtime's
// status when it could not listen.
int xagmain(int argc, const char* const* argv);
// Stops xagmain and returns after it has returned (at once when it does not run). A stop
// asked for before xagmain started makes the next xagmain return at once.
int UKA_Shutdown(int how);
// A command callback hands its finished command back.
void FinishedAutomationCommand(QvukaAutomationCapsule* capsule);
// The agent's log: message id, text (at most 128 characters are kept) and the calling
// function's name go to the trace and the system log. Returns 0.
int QVUKA_insert_log(const char* messageId, const char* text, const char* functionName);

namespace xag {

struct CommandResult {
  long result = 0;
  std::string message;
};

// Runs one command through the callback of its product code (the text before the first
// ":" when such a product is registered, else the first registered product). Result 69
// (operation not supported) with a message when no callback is registered.
CommandResult submitCommand(const std::string& text);

// The command socket's path while xagmain serves it ("" when none).
std::string commandSocketPath();

// Forgets every registration (tests).
void resetForTests();

}  // namespace xag
