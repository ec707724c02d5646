// The ODBC export client: its target and route strings, and the server information text.
#include <cstring>

#include "client/qvdataexporterclient.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("zpaxodbc", "1.1");

QVODBCExporterClient::QVODBCExporterClient(QVExporterParameters* p) : QVDataExporterClient(QVDE_ODBC, p) {}

QVODBCExporterClient::~QVODBCExporterClient() {
  releaseRequestHandle();  // a post for this request no longer reaches postServerInfo
}

int QVODBCExporterClient::initInstance() {
  return QVX_Success;
}

int QVODBCExporterClient::specifyTarget(const char* dsn, const char* user, const char* secret,
                                        const char* objectName, const char* applName, const char* tableName) {
  TRC_ENTRY("specifyTarget");
  if (dataSourceName.empty() && dsn && *dsn) dataSourceName = dsn;
  if (userId.empty() && user && *user) userId = user;
  if (password.empty() && secret && *secret) password.assign(secret);
  return QVDataExporterCommon::specifyTarget(objectName, applName, tableName);
}

int QVODBCExporterClient::buildRouteParameters(ZPA_VarChar route[8]) {
  TRC_ENTRY("buildRouteParameters");
  const std::string options = std::to_string(static_cast<int32_t>(parms ? parms->getOptions() : 0));
  // The texts carry the target's credentials: the trace shows their lengths only.
  route[0] = buildRPCVarChar(dataSourceName.c_str(), true);
  route[1] = buildRPCVarChar(userId.c_str(), true);
  route[2] = buildRPCVarChar(password.c_str(), true);
  route[3] = buildRPCVarChar(getTableName(), true);
  route[4] = buildRPCVarChar(getObjectName(), true);
  route[5] = buildRPCVarChar(options.c_str(), true);
  route[6] = buildRPCVarChar(nullptr, true);
  route[7] = buildRPCVarChar(nullptr, true);
  return QVX_Success;
}

int QVODBCExporterClient::postServerInfo(uint32_t kind, uint32_t, int32_t, int32_t, uint32_t, uint32_t,
                                         uint32_t, const char* text) {
  TRC_ENTRY("postServerInfo");
  if (flags & kServerInfoPosted) {
    TRC_ERR("Server Info already posted for 0x%p", static_cast<void*>(this));
    return QVX_Success;
  }
  if ((kind & 0x80000000u) && text) {
    // At most 16 characters are kept; a longer text is cut there.
    const size_t n = strnlen(text, sizeof serverInfo - 1);
    std::memcpy(serverInfo, text, n);
    serverInfo[n] = '\0';
  }
  flags |= kServerInfoPosted;
  return QVX_Success;
}
