// The mail-driven tasks of the export server, each a periodic timer task whose firings run
// on threads of their own:
//   POP3ClientTask ("POP3 Client", POP3 mode only): every ZPA_POP3INTERVAL seconds (first
//     at once) it reads the exporter e-mails of the POP3 mailbox and writes their rows into
//     the warehouse, deleting each message whose export succeeded;
//   QALEMailerTask ("QAL Emailer", only with ZPA_QALCUSTOMERID and "zpaqal.cfg"): at
//     ZPA_QALHOUR, then every ZPA_QALINTERVAL seconds, it mails the result of each
//     "name SELECT ..." line of "zpaqal.cfg" as an exporter e-mail to the QAL address.
// A firing is skipped while the previous firing of the same task still runs, so no message
// is exported twice at once.
//
// The data source name a POP3 message names (its "QALCust" part) is used only when the
// setting ZPA_POP3DATASOURCES (names separated by commas) lists it; without the setting
// only the configured customer id (ZPA_QALCUSTOMERID) is accepted. A message that names
// another one stays in the mailbox.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/timer.h"

class QVDataExporter;
class QVDataSource;
class QVExporterParameters;

// The warehouse side of a POP3 firing: an exporter, and how a message names its target.
class POP3Sink {
 public:
  virtual ~POP3Sink() = default;
  virtual QVDataExporter* exporter() = 0;
  // The message's data source and user (its customer id) and its object.
  virtual int specifyTarget(const char* dataSource, const char* userId, const char* object) = 0;
};
using POP3SinkFactory = std::function<std::unique_ptr<POP3Sink>(QVExporterParameters*)>;

// The database side of a QAL firing: a source that runs one SELECT at a time.
class QALSource {
 public:
  virtual ~QALSource() = default;
  virtual QVDataSource* source() = 0;
  virtual int specifySQL(const char* name, const char* select) = 0;
};
using QALSourceFactory = std::function<std::unique_ptr<QALSource>(QVExporterParameters*)>;

// Replace the warehouse exporter (the ODBC exporter by default; a POP3 firing makes one
// per message) and the query source (the ODBC source over the installation's warehouse by
// default), returning the factory replaced. Null: the firing ends with 75 and says so.
POP3SinkFactory setPOP3SinkFactory(POP3SinkFactory factory);
QALSourceFactory setQALSourceFactory(QALSourceFactory factory);

// True when a POP3 message may name this data source.
bool pop3DataSourceAllowed(std::string_view name);

// One line of "zpaqal.cfg": the first word is the name, the statement starts at the first
// "SELECT" (as written) and runs to the end of the line. 0, or 76 without either.
int parseQALRequest(std::string_view line, std::string* name, std::string* select);

class POP3ClientTask : public QVTimerThread {
 public:
  POP3ClientTask();
  // One firing: skipped (0) while the previous one runs, else processMailbox.
  int run() override;
  // Drains the mailbox once. The last status.
  int processMailbox();
  int getMessagesExported() const { return exported_; }

 private:
  std::atomic<bool> firing_{false};
  std::atomic<int> exported_{0};
};

class QALEMailerTask : public QVTimerThread {
 public:
  QALEMailerTask();
  int run() override;
  // Mails every line of the configuration file once. The status of the last line.
  int processRequests(const char* configPath);

 private:
  std::atomic<bool> firing_{false};
};

extern POP3ClientTask* ThePOP3ClientTask;
extern QALEMailerTask* TheQALEMailerTask;

// Set-up once per process, returning the set-up status: 0 (also when the task is not for
// this process), 3 without memory, 4 when its timer could not be started.
int initPOP3ClientTask();
int initQALEMailerTask();
// Stop and delete the task (waiting for a running firing); return the set-up status.
int termPOP3ClientTask();
int termQALEMailerTask();
