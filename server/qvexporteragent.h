// Agent-framework integration: in agent mode the server runs the framework's main loop on
// its own thread (which serves the export interface's calls, as the listener would) and
// runs the SQL commands the framework hands to product "PA".
//
// Commands: "PA:<verb> <argument>..." (the part after the first ":"; all of it without
// one). SQLFILE <name> runs the file SQLLIB/<name> (SQLLIB defaults to "."; at most 8191
// bytes are read; a name that is absolute or has a ".." part is refused with 1); any
// other verb runs the whole text as SQL. Results: 0, 1, 3, 4 (internal fault, "Internal
// error processing request"), 77 (file missing), or the SQL runner's status with its
// message.
#pragma once

#include <string>

#include "server/qvrpclistentask.h"

class QvukaAutomationCapsule;

class QVExporterAgent : public QVRPCListenTask {
 public:
  QVExporterAgent();
  int run() override;
  // UKA_Shutdown (which returns after the main loop has ended), then the thread is joined.
  int stopListenTask() override;
  int registerAgent() { return 0; }
};

int initAgent();
int termAgent();
int LoadAgents();
int processUKACommand(QvukaAutomationCapsule* capsule);

// Runs one SQL text against the warehouse: 0, or a status with the failure's message.
// The warehouse writer's is the default; tests install their own. Null restores it.
typedef int (*QVSQLRunner)(const char* sql, std::string* message);
void setSQLRunner(QVSQLRunner runner);
