// Test hooks of the client library. Not for product code: libzpaxcl1.so does not export
// them, so no agent can reach them.
//
// A library is started once per process and stopAgent leaves it stopped for good. A test
// binary that runs many cases in one process starts every case from a library that was
// never started: the start-up, its first caller's flags, the status manager and its
// records and timers all belong to one case. Call only while no export, report or timer
// of the library runs.
#pragma once

// stopAgent, then lets the next export start the library afresh (with its own start
// flags) and initStatusMgr create a new, empty status manager. stopAgent's status.
int zpaRestartClientForTesting();
// Lets initStatusMgr create a manager once more after termStatusMgr.
void zpaRearmStatusMgrForTesting();
