// Start-up and shutdown of the export server.
//
//   setupExportServer: initDatabase (event log, global parameters, work queue, export-status
//     configuration, attribute catalogue, timers, database driver, connection pool); then, unless in QAL or
//     POP3 mode, the database connection test until it succeeds (ZPA_CNX_WAIT minutes between tries when
//     ZPA_CNX_WAIT_ENABLE is exactly "Y", else one second); then initServer (agent, RPC, interrupt handler,
//     QAL and POP3 tasks). A failure runs terminateServer and is the result.
//   terminateServer: the reverse, once per process whoever asks first (a stop control, an
//     interrupt, a failed set-up); later callers wait until it has finished. It first tells
//     a set-up in progress to stop (which ends its retry wait at once) and waits for it.
#pragma once

class QVExporterParameters;

int initDatabase(const char* programName);
int initServer();
void terminateServer();
int setupExportServer(QVExporterParameters* parameters, const char* programName);
int testDatabaseConnection();
int setupEventLog();
int initDRQ();
// The console's interrupt (library signal 16): shuts the server down; the console server
// then ends with 3.
void interruptHandler(int signal);

// The exit status of a console server ended by an interrupt (the number it shares with
// QVX_NoMemory).
constexpr int kInterruptedStatus = 3;

// The status of the start-up chains (0, or the first failure).
int serverInitStatus();
// True once a stop was asked for (terminateServer has begun).
bool serverStopping();
// True once the interrupt handler ran; waitInterruptHandled returns when it has finished.
bool serverInterrupted();
void waitInterruptHandled();

// Test seams. The connection test (default testDatabaseConnection) and the wait between
// tries: waits up to `seconds`, returning true when a stop ended it early (default: waits
// on the server's stop). Null restores the default.
typedef int (*QVConnectionTest)();
typedef bool (*QVRetryWait)(int seconds);
void setConnectionTest(QVConnectionTest test);
void setRetryWait(QVRetryWait wait);
// The default wait: true when the server stopping ended it.
bool waitForStopOrTimeout(int seconds);
