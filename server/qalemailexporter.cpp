// QVQALEMailExporter.
#include "server/qalemailexporter.h"

#include <cstdio>

#include "core/qvglobalparms.h"
#include "engine/columneditlist.h"
#include "platform/xsv/xsv.h"

// Fills the envelope of a QAL e-mail export from the process settings instead of the request's
// routes, and limits its columns to the shared edit list.
TRC_UNIT("qalemailexporter", "1.1");

std::atomic<ColumnEditList*> TheQALColumnList{nullptr};

QVQALEMailExporter::QVQALEMailExporter(QVExporterParameters* p) : QVEMailExporter(p) {
  // Read once per exporter: one built before the list is set keeps null for its whole life.
  setColumnEditList(TheQALColumnList.load(std::memory_order_acquire));
}

int QVQALEMailExporter::extractRouteParameters(ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*,
                                               ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*) {
  TRC_ENTRY("extractRouteParameters");
  QVGlobalParmsRef global = holdGlobalParms();
  const char* customer = global ? global->getQALCustomerId() : nullptr;
  if (!customer) {
    std::printf("QAL Customer ID Not Set\n");
    std::fflush(stdout);
    return fail(QVX_QALCustomerIdNotSet, "QAL Customer ID Not Set");
  }
  // Both go into the envelope: a line break in a setting is refused like any other.
  std::string server = global->getSMTPServer();
  if (hasLineBreak(server) || hasLineBreak(customer))
    return fail(QVX_InvalidParameter, "Invalid QAL setting: a line break");
  // Assigned only after both checks, so a refused setting leaves these fields as they were. The
  // flags mark server and originator as present.
  smtpServer = server;
  originator = customer;
  haveServer = haveOriginator = true;
  return QVX_Success;
}

int QVQALEMailExporter::specifyTarget() {
  return QVX_Success;
}
