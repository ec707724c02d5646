// QVEMailExporter: target settings, sessions and samples.
#include "engine/emailexporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/qvglobalparms.h"
#include "core/registry.h"
#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "engine/mailsettings.h"
#include "engine/rowformat.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpatypes.h"

TRC_UNIT("emailexporter", "1.1");

namespace {

constexpr size_t kMinIORec = 4096;

// The route's text, or null when it is absent (length below 1).
const char* routeText(const ZPA_VarChar* route, std::string* keep) {
  if (!route || route->length < 1) return nullptr;
  keep->assign(route->chars, 0, static_cast<size_t>(route->length));
  return keep->c_str();
}

}  // namespace

QVEMailExporter::QVEMailExporter(QVExporterParameters* p) : QVDataExporter(QVDE_EMail, p) {}

QVEMailExporter::~QVEMailExporter() = default;

void QVEMailExporter::storeError(int code, std::string_view message, const char* apiName, int nativeError,
                                 std::source_location where) {
  fail(code, message, {.nativeError = nativeError, .apiName = apiName}, where);
}

int QVEMailExporter::initInstance() {
  TRC_ENTRY("initInstance");
  int rc = QVExporterSocket::initInstance();
  if (parms && parms->isQALOption()) flags |= QVEM_PackageHeaders;
  return rc;
}

int QVEMailExporter::specifyTarget(const char* server, const char* const* list, int count, const char* from,
                                   const char* subjectText, const char* body, uint8_t schemaFlag,
                                   const char* attName, const void* attData, int32_t attLength) {
  TRC_ENTRY("specifyTarget");
  auto invalid = [this](const char* what, const char* why) {
    return fail(QVX_InvalidParameter, qvFormat("Invalid %s parameter: %s", what, why));
  };
  // Values that reach the envelope or a header line: a line break would let the value
  // add commands or headers of its own.
  auto check = [&](const char* value, const char* what, size_t limit) -> int {
    if (!value) return QVX_Success;
    std::string_view v(value);
    if (hasLineBreak(v)) return invalid(what, "it holds a line break");
    if (v.size() > limit) return invalid(what, "it is too long");
    return QVX_Success;
  };
  if (count < 0 || (count > 0 && !list)) return invalid("recipient", "no recipient list");
  if (attData && attLength < 0) return invalid("attachment", "a negative length");
  int rc = check(server, "SMTP server", 255);
  if (rc == QVX_Success) rc = check(from, "originator", kMaxHeaderValue);
  if (rc == QVX_Success) rc = check(subjectText, "subject", SIZE_MAX);
  if (rc == QVX_Success) rc = check(attName, "attachment name", kMaxPartName);
  for (int i = 0; rc == QVX_Success && i < count; ++i) {
    if (!list[i]) return invalid("recipient", "a recipient is missing");
    rc = check(list[i], "recipient", kMaxHeaderValue);
  }
  if (rc != QVX_Success) return rc;

  try {
    subject = subjectText ? subjectText : "";
    text = body ? body : "";
    haveSubject = haveText = true;
    if (schemaFlag) flags |= QVEM_PackageHeaders;
    haveAttachment = attData != nullptr;
    attachmentName = attName ? attName : "";
    attachmentData.assign(attData ? static_cast<const char*>(attData) : "",
                          attData ? static_cast<size_t>(attLength) : 0);
    attachmentLength = attData ? attLength : 0;
    recipients.assign(list, list + count);
    haveServer = server != nullptr;
    smtpServer = server ? server : "";
    haveOriginator = from != nullptr;
    originator = from ? from : "";
  } catch (const std::bad_alloc&) {
    return fail(QVX_NoMemory, "Unable to Allocate Storage");
  }
  return getDefaultParameters();
}

int QVEMailExporter::getDefaultParameters() {
  TRC_ENTRY("getDefaultParameters");
  if (haveServer && haveOriginator) return QVX_Success;
  Registry key(HKEY_LOCAL_MACHINE, kEnvironmentKey, REGISTRY_READ, nullptr);
  auto value = [&key](const char* name, std::string* out) {
    char buffer[256] = {};
    uint32_t length = sizeof buffer;
    if (!key.isOpen() || key.queryValue(name, buffer, &length) != 0 || buffer[0] == '\0') return false;
    // A configured value with a line break would reach the envelope: not used.
    if (hasLineBreak(buffer)) return false;
    *out = buffer;
    return true;
  };
  if (!haveServer) {
    if (value("SMTPSERVER", &smtpServer)) {
      TRC(TRC_STATE, "SMTP Server Name \"%s\" Obtained from Registry", smtpServer.c_str());
    } else {
      smtpServer = zpa_defaults::kSMTPServer;
      TRC(TRC_STATE, "Using Default SMTP Server Name \"%s\"", smtpServer.c_str());
    }
    haveServer = true;
  }
  if (!haveOriginator) {
    if (value("EMAILORIGINATOR", &originator)) {
      TRC(TRC_STATE, "EMail Originator \"%s\" Obtained from Registry", originator.c_str());
    } else {
      originator = kDefaultOriginator;
      TRC(TRC_STATE, "EMail Originator defaulted to \"%s\" Obtained", originator.c_str());
    }
    haveOriginator = true;
  }
  return QVX_Success;
}

int QVEMailExporter::extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* /*route3*/,
                                            ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* /*route6*/,
                                            ZPA_VarChar* /*route7*/, ZPA_VarChar* route8) {
  TRC_ENTRY("extractRouteParameters");
  std::string server, from, subjectText, body, options;
  if (const char* o = routeText(route8, &options); o && parms) {
    parms->setOptions(static_cast<uint32_t>(std::atoi(o)));
    TRC(TRC_STATE, "Options set to %.08X", parms->getOptions());
  }
  return specifyTarget(routeText(route1, &server), nullptr, 0, routeText(route2, &from),
                       routeText(route4, &subjectText), routeText(route5, &body), 1, nullptr, nullptr, 0);
}

int QVEMailExporter::compressAttachment(char* buffer, uint32_t length, uint32_t* compressedLength) {
  return compressBuffer(buffer, length, compressedLength) == 0 ? QVX_Success : QVX_CompressionFailed;
}

int QVEMailExporter::connectDatasource() {
  return QVX_Success;
}

int QVEMailExporter::exportRow() {
  return QVX_Success;
}

int QVEMailExporter::startSession() {
  TRC_ENTRY("startSession");
  // The I/O record is sized in beginSample, once the output row is known.
  if (!ioRec) {
    ioRec = static_cast<char*>(std::calloc(kMinIORec, 1));
    if (!ioRec) return fail(QVX_NoMemory, "Unable to Allocate Storage");
    ioRecLength = kMinIORec;
  }
  return QVX_Success;
}

int QVEMailExporter::endSession() {
  std::free(ioRec);
  ioRec = nullptr;
  ioRecLength = 0;
  return QVX_Success;
}

void QVEMailExporter::clearQueue() {
  std::string().swap(queue);
  queuedBytes = 0;
  queuedRows = 0;
}

int QVEMailExporter::rollbackSample() {
  // The message of a failed sample is never ended: the server discards it.
  clearQueue();
  if (inData) abandonSession();
  return QVX_Success;
}

int QVEMailExporter::beginSample() {
  TRC_ENTRY("beginSample");
  // A sample starts a message of its own: rows left by a failed one are not in it.
  clearQueue();
  int rc = QVDataExporter::beginSample();
  if (rc != QVX_Success) return rc;
  if (!colDef) return fail(QVX_InvalidParameter, "No column schema");
  // The output row is laid out by the binding, so the I/O record must hold any layout of
  // this schema before it: each column's place is at most its length, or display length,
  // and two bytes.
  size_t size = kMinIORec;
  size_t bound = 1;
  for (QVExporterColumn* c = colDef->getFirstColumn(); c; c = c->getNext())
    bound += static_cast<size_t>(std::max<int>({c->getColLen(), c->getDispLen(), 0})) + 2;
  size = std::max(size, bound);
  if (size > ioRecLength || !ioRec) {
    char* row = static_cast<char*>(std::realloc(ioRec, size));
    if (!row) return fail(QVX_NoMemory, "Unable to Allocate Storage");
    ioRec = row;
    ioRecLength = size;
  }
  // Text rows: the bytes no column writes (the separator after each value) are blanks.
  std::memset(ioRec, format == ZPAFMT_TextRows ? ' ' : 0, ioRecLength);
  rc = colDef->bindOutputColumns(ioRec);
  if (rc != QVX_Success) return fail(rc, "Unable to bind the output row");
  rc = setupMessage();
  // Nothing more is sent after a failure.
  if (rc != QVX_Success) abandonSession();
  return rc;
}

int QVEMailExporter::processRow() {
  // Text rows: the whole bound row (every column's place) and a line feed.
  return saveRow(ioRec, colDef->getOutRowLength(), format == ZPAFMT_TextRows);
}

int QVEMailExporter::saveRow(const char* row, int32_t length, bool lineFeed) {
  if (length < 0 || (length > 0 && !row)) return fail(QVX_InvalidParameter, "Invalid row");
  const int32_t total = length + (lineFeed ? 1 : 0);
  if (static_cast<int64_t>(queuedBytes) + total > INT32_MAX)
    return fail(QVX_NoMemory, "Unable to Allocate Storage: the message would exceed 2 GB");
  try {
    queue.append(row, static_cast<size_t>(length));
    if (lineFeed) queue.push_back('\n');
  } catch (const std::bad_alloc&) {
    return fail(QVX_NoMemory, "Unable to Allocate Storage");
  }
  queuedBytes += total;
  ++queuedRows;
  return QVX_Success;
}

int QVEMailExporter::endSample() {
  TRC_ENTRY("endSample");
  int rc = finishMessage();
  if (rc != QVX_Success)
    abandonSession();
  else
    disconnectSMTPServer();  // its result does not change the sample's
  clearQueue();
  return rc;
}

int QVEMailExporter::checkCommitTime() {
  // Checked before the final ".": a sample rejected for its time is never delivered.
  if (!sampleTimedOut(SVC1_GetTime(nullptr))) return QVX_Success;
  std::string name = colDef ? colDef->getOutputTableName() : "";
  logWHLOG(" Sample data rejected for timeout reason at stage COMMIT EXPORT", name.c_str());
  return fail(QVX_SampleTimeout, "Sample data rejected for timeout reason at stage COMMIT EXPORT");
}

int QVEMailExporter::finishMessage() {
  TRC_ENTRY("finishMessage");
  if (queuedBytes > 0) {
    int rc = addPackageHeaders();
    std::string extra = qvFormat("size=%d", queuedBytes);
    if (rc == QVX_Success)
      rc = addAttachment(colDef ? colDef->getObjectName() : "", queue.data(), queuedBytes, 0, extra.c_str());
    if (rc == QVX_Success) rc = checkCommitTime();
    if (rc == QVX_Success) rc = completeMessage();
    return rc;
  }
  // No rows: the message holds the text part only; the RSET concerns the next transaction.
  int rc = checkCommitTime();
  if (rc == QVX_Success) rc = completeMessage();
  if (rc == QVX_Success) rc = cancelEMail();
  return rc;
}

int QVEMailExporter::endProcessSample() {
  TRC_ENTRY("endProcessSample");
  int rc = logStatus();
  if (rc != QVX_Success) {
    TRC_ERR("Error Inserting into WAREHOUSELOG");
    return fail(rc, "Error Inserting into WAREHOUSELOG");
  }
  rc = commitSample();
  if (rc != QVX_Success) {
    rowsExported = 0;
    return rc;
  }
  TRC(TRC_STATE, "Exported %d rows of data, status %u - \"%s\" \"%s\"", rowsExported, 0u,
      object ? object : "NULL", srcOriginnode ? srcOriginnode : "NULL");
  return autocommitOn();
}

int QVEMailExporter::sendMail() {
  TRC_ENTRY("sendMail");
  int rc = setupMessage();
  if (rc == QVX_Success && haveAttachment && attachmentLength != 0)
    rc = addAttachment(attachmentName.c_str(), attachmentData.data(), attachmentLength, 0, nullptr);
  if (rc == QVX_Success) rc = completeMessage();
  if (rc != QVX_Success) abandonSession();
  return rc;
}

void QVEMailExporter::abandonSession() {
  dataOut.clear();
  inData = false;
  dropConnection();
}
