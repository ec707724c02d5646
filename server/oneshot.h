// The one-shot command-line export: the source a command line names, and the one session
// that drives an exporter over it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "server/zpaxcmd.h"

class QVDataExporter;
class QVDataSource;
class QVExporterBase;

// Readies what a one-shot export of a history file needs in this process (global
// parameters for the program name, attribute catalogue, history-source settings, file
// locks, export-status file). 0, or the first failing status.
int initOneShot(const char* programName);
// Creates and specifies the source by the plan's kind: the null source (1), the history
// file (4) or the POP3 mailbox (5). 0, 3 when it cannot be allocated, or the status of its
// initInstance or specifyConnectionParameters.
int createOneShotSource(const ZPACommandPlan& plan, QVExporterParameters& parameters,
                        std::unique_ptr<QVDataSource>* source);
// One session: the source's startSession, the exporter's startSession, exportData and
// both endSessions (the source's whenever its start succeeded). The first failure.
int driveOneShotSession(QVDataExporter& exporter, QVDataSource& source, int format, int* rowsExported);
// MAIL / EMAIL: the e-mail exporter from the plan's items over the plan's source.
int runMailExport(QVExporterParameters& parameters, const ZPACommandPlan& plan, const char* programName);
// The one line that tells why a one-shot export ended with `status` (non-zero): `what`,
// the status, and the recorded error of the first of `recorders` whose record carries
// that status, else of the first with a message at all (these texts never hold a
// password). Control characters of the message become blanks.
std::string oneShotFailureLine(const char* what, int status,
                               std::initializer_list<const QVExporterBase*> recorders);
