// One plain e-mail for the agent.
#include "engine/sendmail.h"

#include <memory>

#include "engine/emailexporter.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

// Sends one message through an exporter built for this call: initialize, set the target, send,
// each step running only if the one before returned QVX_Success. The status of the first step that
// fails is returned.
TRC_UNIT("sendmail", "1.1");

int sendAgentMail(const char* smtpServer, const char* recipient, const char* originator, const char* subject,
                  const char* text, const char* attachmentName, const void* attachmentData,
                  int32_t attachmentLength, std::string* lastError) {
  TRC_ENTRY("sendAgentMail");
  if (lastError) lastError->clear();
  std::unique_ptr<QVExporterParameters> parameters(QVNEW(QVExporterParameters, "QVExporterParameters"));
  if (!parameters) return QVX_NoMemory;
  // The exporter is given the address of the parameters, so they are declared first and thus
  // destroyed last.
  std::unique_ptr<QVEMailExporter> exporter(QVNEW(QVEMailExporter, "QVEMailExporter", parameters.get()));
  if (!exporter) return QVX_NoMemory;
  const char* recipients[] = {recipient};
  int status = exporter->initInstance();
  if (status == QVX_Success)
    status = exporter->specifyTarget(smtpServer, recipients, 1, originator, subject, text, 0, attachmentName,
                                     attachmentData, attachmentLength);
  if (status == QVX_Success) status = exporter->sendMail();
  if (status != QVX_Success && lastError) {
    // The text is copied into the caller's string while the exporter still exists, as it is
    // destroyed on return.
    const char* message = nullptr;
    exporter->getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
    if (message) *lastError = message;
  }
  TRC(TRC_STATE, "Mail sent with status %d", status);
  return status;
}
