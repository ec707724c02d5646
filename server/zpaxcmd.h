// Command-line entry of the server library: decides from the command line whether the
// process runs the service, the console export server, or one export.
//
// exportCommand runs these steps, each a function below so that the service, the
// console server, the exporters and the sources plug in where they belong:
//   traceArguments -> (no argument) runServiceMode + showStartupFailure
//   -> parseCommandLineParms + ArgvSecrets::scrub -> (SERVER, POP3) runConsoleServer
//   -> decideOneShot (syntax checks, keyword look-ups) -> runOneShot.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/qvsecret.h"
#include "engine/rowformat.h"
#include "engine/zpaxparm.h"
#include "server/commandsecrets.h"

// The body of ZPA_ExportCommand; the launcher's exit code. Returns a status:
//   0       success; service stopped; no argument outside a service manager
//   1       syntax: missing SMTPSERVER, TO or OBJECT; EXCEL; OBJECT without a data source
//           (e-mail; the warehouse export then runs the null source)
//   23, 24  an item without "=" or value; an unknown command word
//   3       no memory - and, once the console server registers its interrupt handler, an
//           interrupted console server: the two share the number
//   75      start-up failed, or the mode is not available in this build
//   other   the status of the export step that failed
// Blocks the interrupt signals of the calling thread first, before any thread starts.
// Password values given on the command line are overwritten in argv right after parsing.
int exportCommand(int argc, char** argv);
// Prints the usage text to standard output.
void displaySyntax();

// What a one-shot command line asks for, settled from the parsed items. Texts point into
// the parameters object they came from, except the password taken from the environment,
// which the plan keeps as a secret of its own.
struct ZPACommandPlan {
  ZPACommandPlan() = default;
  ZPACommandPlan(const ZPACommandPlan&) = delete;
  ZPACommandPlan& operator=(const ZPACommandPlan&) = delete;

  int exporterKind = QVEK_None;
  int sourceKind = QVSK_Null;
  int format = ZPAFMT_BinaryRows;
  int schemaFlag = 0;  // e-mail: REMOTEPACKAGE given

  // Syntax verdict: 0, or 1 with the message printed before the usage text (may be null).
  int status = 0;
  const char* syntaxMessage = nullptr;

  // Source items.
  const char* histFile = nullptr;
  const char* metaFile = nullptr;
  const char* rename = nullptr;
  const char* object = nullptr;
  const char* pop3Server = nullptr;
  const char* pop3UserId = nullptr;
  const char* pop3Password = nullptr;  // secret
  // E-mail exporter items.
  const char* smtpServer = nullptr;
  const char* from = nullptr;
  const char* subject = nullptr;
  const char* message = nullptr;
  std::vector<const char*> to;  // every TO value, in command-line order
  // ODBC exporter items.
  const char* dataSource = nullptr;
  const char* userId = nullptr;
  const char* password = nullptr;  // secret: the item's value or environmentPassword
  bool passwordFromEnvironment = false;
  QVSecret environmentPassword;
};

// The messages printed before the usage text.
extern const char* const kMissingSMTPServerMessage;    // "\nSyntax Error - SMTPServer= parameter missing\n"
extern const char* const kMissingToMessage;            // "\nSyntax Error - To= parameter missing\n"
extern const char* const kMissingObjectMessage;        // "\nSyntax Error - Object= parameter missing\n"
extern const char* const kObjectWithoutSourceMessage;  // Object= alone selects no data source

// Longest environment variable name "<data source>pwd" (with its terminator).
constexpr size_t kPasswordVariableSize = 72;

// Writes "Exporter called with %d arguments" and "Arg[%d] = %s" at state level; a password
// item is written with its keyword only, any other secret (commandsecrets.h) as the
// fixed mask.
void traceArguments(int argc, char** argv);

// True when a service manager started the process (INVOCATION_ID or ZPA_SERVICE_ARGS).
bool startedByServiceManager();
// No argument: the service. Outside a service manager this traces
// "Service Dispatcher Not Called - 1063" and returns 0.
int runServiceMode(const char* programName);
// The start-up failure text for a service status (8, 85, anything else).
const char* startupFailureText(int status);
// Shows the start-up failure text on standard error ("Vantrel: <text>") and in the system log.
void showStartupFailure(int status);

// SERVER and POP3: the export server in the console until it is told to terminate. The
// program name fixes the mode first (initGlobalParms; state trace "Program name \"%s\"
// selects mode flags 0x%08x").
int runConsoleServer(QVExporterParameters* parameters, const char* programName);

// Settles a one-shot command: looks up the items, chooses the source kind and the format,
// and checks what each exporter requires. Returns plan->status (0 or 1).
int decideOneShot(QVExporterParameters& parameters, int exporterKind, int sourceKind, ZPACommandPlan* plan);
// The source kind from the items: HISTFILE 4, else OBJECT 2, else POP3SERVER 5, else the
// command word's kind.
int chooseSource(const char* histFile, const char* object, const char* pop3Server, int sourceKind);
// Takes the password of an ODBC command without a password item from the environment
// variable "<data source>pwd", when it is set.
void passwordFromEnvironment(ZPACommandPlan* plan);
// Runs one export as the plan says: exporter, source, session.
int runOneShot(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName);
