// Command-line entry: ZPA_ExportCommand's body, the usage text, and the steps that turn
// a command line into the service, the console server or one export.
//
// The service, the console export server and the one-shot exporters and sources are
// brought in by their own subsystems; until a subsystem is present its step refuses with
// status 75 and says so on standard error and in the trace, never reporting success.
#include "server/zpaxcmd.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <syslog.h>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "core/qvtext.h"
#include "platform/xsv/xsv.h"
#include "server/commandsecrets.h"
#include "server/odbcexport.h"
#include "server/oneshot.h"
#include "server/zpaxsrv.h"
#include "server/zpaxsvc.h"

// Carries one run of the exporter from argv to an exit status. exportCommand drives the other
// functions: with no argument it enters service mode, a SERVER or POP3 command word starts the
// console server, and other command words are settled by decideOneShot and handed to runOneShot.
// What a one-shot command asks for travels in a ZPACommandPlan whose texts point into the parsed
// parameters, so the parameters must outlive the plan. The order of the steps matters: signals are
// blocked before any thread starts, and password values are scrubbed from argv once they are
// parsed.
TRC_UNIT("zpaxcmd", "1.1");

const char* const kMissingSMTPServerMessage = "\nSyntax Error - SMTPServer= parameter missing\n";
const char* const kMissingToMessage = "\nSyntax Error - To= parameter missing\n";
const char* const kMissingObjectMessage = "\nSyntax Error - Object= parameter missing\n";
const char* const kObjectWithoutSourceMessage =
    "\nSyntax Error - Object= needs Histfile= (Object= alone selects no data source)\n";

namespace {

// Standard output is flushed before the message goes to standard error, so that text already
// printed keeps its place ahead of it when both streams reach the same terminal.
void notAvailable(const char* what) {
  TRC_ENTRY("notAvailable");
  std::fflush(stdout);
  std::fprintf(stderr, "Vantrel: %s is not available in this build\n", what);
  TRC_ERR("%s is not available in this build - status %d", what, QVX_InitializationFailed);
}

// Long work follows: the signal thread takes the blocked interrupt signals, which end
// the process as usual until the server registers its interrupt handler.
void startSignalThread() {
  // A failure here is traced and not returned, so the caller carries on with its work; the signals
  // blocked by exportCommand then stay blocked.
  TRC_ENTRY("startSignalThread");
  int error = SGN1_StartSignalThread();
  if (error != 0) TRC_ERR("Signal thread not started (%d): interrupts stay blocked", error);
}

// Lets the unique_ptr in exportCommand free the parameters on each of its return paths, early
// failures included.
struct ParametersDeleter {
  void operator()(QVExporterParameters* p) const { delete p; }
};

}  // namespace

void traceArguments(int argc, char** argv) {
  TRC_ENTRY("traceArguments");
  // Leaves before findArgumentSecrets, so argv is not searched for secrets when nothing would be
  // written.
  if (!TRC_ON(TRC_STATE)) return;
  TRC1_Printf(&trc_entry_, __LINE__, "Exporter called with %d arguments", argc);
  const std::vector<ArgumentSecret> secrets = findArgumentSecrets(argc, argv);
  for (int i = 0; i < argc; ++i) {
    const char* keyword = nullptr;
    size_t keywordLength = 0;
    // Argument 0 is the program path and is written as it stands; a null entry is written as
    // "(null)" because %s must not be given a null pointer.
    if (i == 0 || !argv[i])
      TRC1_Printf(&trc_entry_, __LINE__, "Arg[%d] = %s", i, argv[i] ? argv[i] : "(null)");
    else if (isPasswordItem(argv[i], &keyword, &keywordLength))
      TRC1_Printf(&trc_entry_, __LINE__, "Arg[%d] = %.*s", i, static_cast<int>(keywordLength), keyword);
    else
      TRC1_Printf(&trc_entry_, __LINE__, "Arg[%d] = %s", i, shownArgument(argv[i], i, secrets).c_str());
  }
}

// One of the two variables is enough; their values are not looked at, just whether a value is
// found.
bool startedByServiceManager() {
  return SVC1_GetEnv("INVOCATION_ID", nullptr) != nullptr ||
         SVC1_GetEnv("ZPA_SERVICE_ARGS", nullptr) != nullptr;
}

int runServiceMode(const char* /*programName*/) {
  // The program name of the service comes from its start parameters.
  return setupSystemService();
}

const char* startupFailureText(int status) {
  switch (status) {
    case 8:
      return "Vantrel Initialization Failed.  Unable to Connect to Database.";
    case 85:
      return "Vantrel Initialization Failed.  ZEV Warehouse using invalid ODBC driver.Must use "
             "Oracle ODBC driver version 8.0.5.0.0 or higher";
    default:
      return "Vantrel Initialization Failed.  Check NT Event Viewer for Details.";
  }
}

// The same text goes to two places because a service often has no terminal on which standard error
// could be read. It is passed to syslog through "%s", so it is never taken as a format string.
void showStartupFailure(int status) {
  const char* text = startupFailureText(status);
  std::fflush(stdout);
  std::fprintf(stderr, "Vantrel: %s\n", text);
  syslog(LOG_USER | LOG_ERR, "%s", text);
}

// Sets up the server, blocks until termination is asked for, then shuts down. The caller keeps
// ownership of the parameters and must hold them until this returns.
int runConsoleServer(QVExporterParameters* parameters, const char* programName) {
  TRC_ENTRY("runConsoleServer");
  // The program name fixes the server's mode: the first initGlobalParms call wins.
  if (initGlobalParms(programName) == QVX_Success)
    if (QVGlobalParmsRef parms = TheGlobalParms.get())
      TRC(TRC_STATE, "Program name \"%s\" selects mode flags 0x%08x", programName ? programName : "",
          parms->getModeFlags());
  // A failed setup skips both the wait and terminateServer, and its status is returned as it is,
  // unless an interrupt arrived.
  int status = setupExportServer(parameters, programName);
  if (status == QVX_Success) QVGlobalParameters::waitForTermination();
  // Tested after a failed setup as well as after the wait. On an interrupt the handler does the
  // shutdown, so this path must return before terminateServer, or the server would be shut down
  // from two sides.
  if (serverInterrupted()) {
    // The interrupt handler shuts down; the process ends with 3 once it has finished.
    waitInterruptHandled();
    return kInterruptedStatus;
  }
  if (status == QVX_Success) terminateServer();
  return status;
}

// The first item present wins, whatever the command word said. Histfile= with Object= gives
// QVSK_History, and Object= with POP3Server= gives QVSK_Object, so the POP3 server is then not the
// source.
int chooseSource(const char* histFile, const char* object, const char* pop3Server, int sourceKind) {
  if (histFile) return QVSK_History;
  if (object) return QVSK_Object;
  if (pop3Server) return QVSK_POP3;
  return sourceKind;
}

// Fills plan->password only when a data source is named and no password item was given, so the
// command line takes precedence over the environment.
void passwordFromEnvironment(ZPACommandPlan* plan) {
  TRC_ENTRY("passwordFromEnvironment");
  if (!plan->dataSource || plan->password) return;
  char name[kPasswordVariableSize];
  int n = std::snprintf(name, sizeof name, "%spwd", plan->dataSource);
  // snprintf returns the length it needed, without the terminator, so a result equal to the buffer
  // size already means a cut name. With 72 bytes a data source of 68 characters fits (68 + 3 + 1 =
  // 72); one of 69 gives n = 72 and is skipped, since a cut name could match some other variable.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    TRC(TRC_STATE, "Data source name too long for a password variable (%zu characters) - no password taken",
        std::strlen(plan->dataSource));
    return;
  }
  const char* value = SVC1_GetEnv(name, nullptr);
  // When the variable is not set or assign reports failure, plan->password stays null and the
  // command goes on without a password; no status is raised.
  if (!value || !plan->environmentPassword.assign(value)) return;
  // The pointer leads into the plan's own secret, so it is valid only as long as this plan exists
  // and must be taken after assign.
  plan->password = plan->environmentPassword.c_str();
  plan->passwordFromEnvironment = true;
  TRC(TRC_STATE, "Password taken from the environment variable %s", name);
}

// Looks up the items, settles source kind and format, then applies the exporter's checks in a
// fixed order, stopping at the first that fails. Besides the syntax verdict it can return
// QVX_NoMemory when the recipient list cannot be built.
int decideOneShot(QVExporterParameters& parameters, int exporterKind, int sourceKind, ZPACommandPlan* plan) {
  TRC_ENTRY("decideOneShot");
  plan->exporterKind = exporterKind;
  plan->pop3Server = parameters.locateParameter("POP3SERVER");
  plan->histFile = parameters.locateParameter("HISTFILE");
  plan->metaFile = parameters.locateParameter("METAFILE");
  plan->object = parameters.locateParameter("OBJECT");
  const bool remotePackage = parameters.locateParameter("REMOTEPACKAGE") != nullptr;
  plan->rename = parameters.locateParameter("RENAME");
  // Accepted on the command line; they change nothing.
  parameters.markAccepted({"INTERVAL", "ORIGINNODE", "SPREADSHEETNAME", "ROUTE"});
  plan->sourceKind = chooseSource(plan->histFile, plan->object, plan->pop3Server, sourceKind);
  plan->format = ZPAFMT_BinaryRows;

  // Stores the verdict and returns it in one step. A null message means that the caller prints the
  // usage text alone.
  auto refuse = [plan](const char* message) {
    plan->status = QVX_InvalidParameter;
    plan->syntaxMessage = message;
    return plan->status;
  };

  switch (exporterKind) {
    case QVEK_EMail: {
      // E-mail sends text rows by default; REMOTEPACKAGE keeps the binary rows set above and
      // raises schemaFlag.
      if (!remotePackage) plan->format = ZPAFMT_TextRows;
      plan->schemaFlag = remotePackage ? 1 : 0;
      plan->smtpServer = parameters.locateParameter("SMTPSERVER");
      plan->from = parameters.locateParameter("FROM");
      plan->subject = parameters.locateParameter("SUBJECT");
      plan->message = parameters.locateParameter("MESSAGE");
      int recipients = parameters.countParameter("TO");
      // The mail server is checked before the recipients, so a command lacking both reports just
      // SMTPServer=.
      if (!plan->smtpServer) return refuse(kMissingSMTPServerMessage);
      if (recipients < 1) return refuse(kMissingToMessage);
      int n = 0;
      const char** stack = parameters.stackParameters("TO", &n);
      if (!stack) {
        plan->status = QVX_NoMemory;
        return plan->status;
      }
      // Copies the pointers, not the texts. The array from stackParameters can therefore be freed
      // at once, while the addresses themselves stay with the parameters object.
      plan->to.assign(stack, stack + n);
      QVFree(stack);
      break;
    }
    case QVEK_ODBC:
      plan->dataSource = parameters.locateParameter("DATASOURCE");
      plan->userId = parameters.locateParameter("USERID");
      if (!plan->userId) plan->userId = parameters.locateParameter("UID");
      plan->password = parameters.locateParameter("PASSWORD");
      if (!plan->password) plan->password = parameters.locateParameter("PWD");
      // The object names the output table and is required here unless the source is a history file
      // or POP3: "ODBC Datasource=d Histfile=h" passes without it, "ODBC Datasource=d" is refused.
      if (!plan->object && plan->sourceKind != QVSK_History && plan->sourceKind != QVSK_POP3)
        return refuse(kMissingObjectMessage);
      passwordFromEnvironment(plan);
      break;
    default:  // EXCEL and anything else: the usage text only
      return refuse(nullptr);
  }

  // Object= alone selects no data source; the warehouse export then runs the null source.
  if (plan->sourceKind == QVSK_Object && exporterKind != QVEK_ODBC)
    return refuse(kObjectWithoutSourceMessage);
  // Reached for a POP3Server= item without Histfile= or Object=. As with the ODBC user and
  // password, the long keyword wins and the short one is read when the long one is absent.
  if (plan->sourceKind == QVSK_POP3) {
    plan->pop3UserId = parameters.locateParameter("POP3USERID");
    if (!plan->pop3UserId) plan->pop3UserId = parameters.locateParameter("POP3UID");
    plan->pop3Password = parameters.locateParameter("POP3PASSWORD");
    if (!plan->pop3Password) plan->pop3Password = parameters.locateParameter("POP3PWD");
  }
  TRC(TRC_STATE, "One-shot export: exporter kind %d, source kind %d, format %d", plan->exporterKind,
      plan->sourceKind, plan->format);
  return plan->status;
}

// Picks the exporter by kind alone. The last two lines answer a kind that decideOneShot would
// already have refused, so they matter to a caller that fills a plan by itself.
int runOneShot(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName) {
  TRC_ENTRY("runOneShot");
  if (plan.exporterKind == QVEK_EMail) return runMailExport(parameters, plan, programName);
  if (plan.exporterKind == QVEK_ODBC) return runOdbcExport(parameters, plan, programName);
  notAvailable("this export");
  return QVX_InitializationFailed;
}

int exportCommand(int argc, char** argv) {
  TRC_ENTRY("exportCommand");
  TRC_IN();
  // Before any thread starts, so that every thread inherits the mask and the interrupt is
  // taken by the signal thread only.
  SGN1_BlockSignals();
  traceArguments(argc, argv);

  char programName[QVExporterParameters::kMaxProgramName + 1] = "";
  // argc may be 0, in which case there is no argv[0] to read and the program name stays empty.
  if (argc > 0) QVExporterParameters::extractProgramName(argv[0], programName);

  if (argc < 2) {
    int status = runServiceMode(programName);
    if (status != QVX_Success) showStartupFailure(status);
    TRC_OUT(status);
    return status;
  }

  // Built while argv still holds the original values; scrub can run only after the parser has read
  // them. The out-of-memory path below scrubs too, because it leaves before parsing.
  ArgvSecrets secrets(argc, argv);
  std::unique_ptr<QVExporterParameters, ParametersDeleter> parameters(
      QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) {
    secrets.scrub();
    TRC_ERR("QVNEW failed on QVExporterParameters");
    return QVX_NoMemory;
  }
  int exporterKind = QVEK_None;
  int sourceKind = QVSK_Null;
  int status = parameters->parseCommandLineParms(argc, argv, &exporterKind, &sourceKind);
  secrets.scrub();
  // Lack of memory is not the user's mistake, so it returns without the syntax message and usage
  // text that other parse failures print.
  if (status == QVX_NoMemory) {
    TRC_ERR("No memory for the command line items");
    return status;
  }
  if (status != QVX_Success) {
    std::printf("Command Syntax Error\n");
    displaySyntax();
    TRC_OUT(status);
    return status;
  }

  // The kind tested here comes from the command word. A POP3Server= item on a MAIL or ODBC command
  // does not lead here; chooseSource turns it into the source of a single export.
  if (sourceKind == QVSK_POP3 || sourceKind == QVSK_Server) {
    startSignalThread();
    status = runConsoleServer(parameters.get(), programName);
    TRC_OUT(status);
    return status;
  }

  // Declared after the parameters and so destroyed before them, which keeps the plan's text
  // pointers valid for its whole life.
  ZPACommandPlan plan;
  status = decideOneShot(*parameters, exporterKind, sourceKind, &plan);
  // Only a syntax refusal prints the usage text, and only success starts the export; QVX_NoMemory
  // matches neither branch and is simply returned.
  if (status == QVX_InvalidParameter) {
    if (plan.syntaxMessage) std::printf("%s", plan.syntaxMessage);
    displaySyntax();
  } else if (status == QVX_Success) {
    startSignalThread();
    status = runOneShot(*parameters, plan, programName);
  }
  std::fflush(stdout);
  TRC_OUT(status);
  return status;
}

// The Metafile= and Rename= lines are shared by the three command forms, so a change to either
// constant shows in all of them.
void displaySyntax() {
  static const char* const kCommon1 = "                       [Metafile=<metafile filename>]\n";
  static const char* const kCommon2 = "                       [Rename=<new history filename>]\n";
  std::printf("\n\nCommand line syntax is as follows:\n\n");

  std::printf("   vumxport MAIL|EMAIL SMTPServer=<mail server>\n");
  std::printf("                       To=<email address>\n");
  std::printf("                       From=<email address>\n");
  std::printf("                       Object=<object> | Histfile=<history filename>\n");
  std::printf("                       [Originnode=<originnode>]\n");
  std::printf("                       [Subject=\"<subject>\"]\n");
  std::printf("                       [Message=\"<message>\"]\n");
  std::printf("%s", kCommon1);
  std::printf("%s", kCommon2);
  std::printf("            (Multiple To= keywords/values parameters may be entered)\n");

  std::printf("\nor ...\n\n");

  std::printf("   vumxport EXCEL      Object=<object> | Histfile=<history filename>\n");
  std::printf("                       [Originnode=<originnode>]\n");
  std::printf("%s", kCommon1);
  std::printf("%s", kCommon2);

  std::printf("\nor ...\n\n");

  std::printf("   vumxport ODBC       Datasource=<ODBCDatasource>\n");
  std::printf("                       Object=<object>\n");
  std::printf("                       [Histfile=<history filename>]\n");
  std::printf("                       [Originnode=<originnode>]\n");
  std::printf("                       [USERID=<user id> | UID=<user id>]\n");
  std::printf("                       [PASSWORD=<password> | PWD=<password>]\n");
  std::printf("%s", kCommon1);
  std::printf("%s", kCommon2);
  std::printf("            (When Histfile= is entered the Object= value specifies\n");
  std::printf("                the output database Table name.)\n");

  std::printf("\n            (Metafile= and Rename= keywords only apply with Histfile=)\n");
  std::fflush(stdout);
}
