// QVPOP3Source: the POP3 dialogue.
#include "engine/pop3source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/qvglobalparms.h"
#include "engine/dataexporter.h"
#include "engine/mailsettings.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("pop3source", "1.1");

namespace {

// The reply without its line end, for traces.
std::string firstLine(std::string_view reply) {
  size_t end = reply.find_first_of("\r\n");
  return std::string(reply.substr(0, end));
}

// The decimal number of a whole token; false when the token is not one.
bool parseNumber(std::string_view token, long long* value) {
  if (token.empty() || token.size() > 18) return false;
  size_t i = token[0] == '-' ? 1 : 0;
  if (i == token.size()) return false;
  long long v = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    v = v * 10 + (token[i] - '0');
  }
  *value = token[0] == '-' ? -v : v;
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Removes the extra "." the sender put in front of every line that starts with one.
void undoDotStuffing(std::string* text) {
  std::string out;
  out.reserve(text->size());
  bool lineStart = true;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (lineStart && c == '.' && i + 1 < text->size() && (*text)[i + 1] == '.') continue;
    out.push_back(c);
    lineStart = c == '\n';
  }
  text->swap(out);
}

}  // namespace

QVPOP3Source::QVPOP3Source(QVExporterParameters* p) : QVDataSource(p) {}

QVPOP3Source::~QVPOP3Source() {
  volatile char* p = password.data();
  for (size_t i = 0; i < password.size(); ++i) p[i] = '\0';
}

void QVPOP3Source::storeError(int code, std::string_view message, const char* apiName, int nativeError,
                              std::source_location where) {
  // The session's exporter keeps the record; before a session the source does.
  QVExporterBase* owner =
      exporter ? static_cast<QVExporterBase*>(exporter) : static_cast<QVExporterBase*>(this);
  owner->fail(code, message, {.nativeError = nativeError, .apiName = apiName}, where);
}

int QVPOP3Source::initInstance() {
  int rc = QVExporterSocket::initInstance();
  if (rc == QVX_Success) rc = getDefaultParameters();
  return rc;
}

int QVPOP3Source::getDefaultParameters() {
  QVGlobalParmsRef global = holdGlobalParms();
  if (!global) return QVX_Success;
  serverName = global->getSMTPServer();
  userId = global->getPOP3UserId();
  password = global->getPOP3Password();
  return QVX_Success;
}

int QVPOP3Source::specifyConnectionParameters(const char* server, const char* user, const char* pass,
                                              const char* objectName) {
  int rc = QVDataSource::specifyConnectionParameters(objectName, nullptr, nullptr);
  if (rc != QVX_Success) return rc;
  if (server) serverName = server;
  if (user) userId = user;
  if (pass) password = pass;
  return QVX_Success;
}

int QVPOP3Source::startSession(QVDataExporter* sessionExporter, int sessionFormat) {
  exporter = sessionExporter;
  format = sessionFormat;
  messageNumber = 0;
  sessionStarted = true;
  sessionLost = false;
  return connectPOP3Server();
}

int QVPOP3Source::endSession() {
  sessionStarted = false;
  return disconnectPOP3Server();
}

int QVPOP3Source::resumeSession() {
  TRC_ENTRY("resumeSession");
  if (isConnected() || !sessionStarted) return QVX_Success;
  TRC(TRC_STATE, "Logging in again after message %d", messageNumber);
  int rc = connectPOP3Server();
  sessionLost = rc != QVX_Success;
  // A connection that logged in only half way is of no use.
  if (rc != QVX_Success) dropConnection();
  return rc;
}

int QVPOP3Source::command(const std::string& text, std::string* reply, bool multiLine, bool check,
                          bool secret, size_t limit) {
  // The status line first: a "-ERR" is one line without an end marker.
  std::string line = text + getNewline();
  reply->clear();
  int rc = sendServer(line, reply, 0, "", nullptr, secret);
  if (rc != QVX_Success) {
    // Whatever of the reply was not read would be taken for the next command's reply.
    dropConnection();
    return rc;
  }
  const bool ok = reply->compare(0, 3, "+OK") == 0;
  if (ok && multiLine) {
    rc = receiveData(reply, 0, getEndMarker().c_str(), limit);
    if (rc != QVX_Success) {
      dropConnection();
      if (rc == QVX_SocketBufferOverflow) return socketError("recv", "Reply too long");
      return rc == QVX_SocketIOError ? rc : socketError("recv", "No reply");
    }
  }
  if (!ok && check) return socketError("recv", firstLine(*reply));
  return QVX_Success;
}

int QVPOP3Source::connectPOP3Server() {
  TRC_ENTRY("connectPOP3Server");
  int rc = connectServer(serverName.c_str(), mailPOP3Port());
  if (rc == QVX_Success) rc = sendUserID();
  return rc;
}

int QVPOP3Source::sendUserID() {
  TRC_ENTRY("sendUserID");
  std::string reply;
  int rc = command("USER " + userId, &reply, false, true);
  if (rc != QVX_Success) return rc;
  std::string pass = "PASS " + password;
  rc = command(pass, &reply, false, true, true);
  volatile char* p = pass.data();
  for (size_t i = 0; i < pass.size(); ++i) p[i] = '\0';
  if (rc != QVX_Success) return rc;
  std::printf("Connection established with POP3 Server \"%s\"\n", serverName.c_str());
  std::fflush(stdout);
  TRC(TRC_STATE, "POP3 Connection Accepted - \"%s\"", firstLine(reply).c_str());
  return QVX_Success;
}

int QVPOP3Source::disconnectPOP3Server() {
  TRC_ENTRY("disconnectPOP3Server");
  if (!isConnected()) return QVX_Success;
  std::string reply;
  int rc = command("QUIT", &reply, false, true);
  if (rc == QVX_Success) {
    std::printf("Connection terminated with POP3 Server \"%s\"\n", serverName.c_str());
    std::fflush(stdout);
    TRC(TRC_STATE, "POP3 Connection Terminated - \"%s\"", firstLine(reply).c_str());
  }
  dropConnection();
  return rc;
}

int QVPOP3Source::getMessageCount() {
  TRC_ENTRY("getMessageCount");
  // "+OK count size": one line however large the mailbox (a listing of every message
  // would grow with it).
  std::string reply;
  if (command("STAT", &reply, false, true) != QVX_Success) return 0;
  auto w = words(reply);
  long long count = 0;
  if (w.size() < 2 || !parseNumber(w[1], &count) || count < 0) {
    TRC(TRC_STATE, "No message count in \"%s\"", firstLine(reply).c_str());
    return 0;
  }
  count = std::min<long long>(count, INT32_MAX);
  TRC(TRC_STATE, "%d messages counted", static_cast<int>(count));
  return static_cast<int>(count);
}

int QVPOP3Source::retrieveMessageHeader(int number) {
  TRC_ENTRY("retrieveMessageHeader");
  std::string reply;
  int rc = command(qvFormat("%s %d", "LIST", number), &reply, false, false);
  if (rc != QVX_Success) return rc;
  // "-ERR" to the listing of a number: no such message, the normal end of the search.
  if (reply.compare(0, 4, "-ERR") == 0) return QVX_EndOfData;
  if (reply.compare(0, 3, "+OK") != 0) return socketError("recv", firstLine(reply));
  auto w = words(reply);
  long long size = 0;
  if (w.size() < 3 || !parseNumber(w[2], &size) || size < 1) return QVX_Success;
  rc = command(qvFormat("%s %d %d", "TOP", number, 0), &reply, true, true);
  if (rc != QVX_Success) return rc;
  return reply.find("X-Qv-Exporter-Version") == std::string::npos ? QVX_NotExporterMessage : QVX_Success;
}

int QVPOP3Source::locateExporterMessage() {
  TRC_ENTRY("locateExporterMessage");
  int rc = QVX_NotExporterMessage;
  int n = messageNumber;
  while (rc == QVX_NotExporterMessage) {
    if (n == INT32_MAX) return QVX_EndOfData;
    rc = retrieveMessageHeader(++n);
  }
  // A message that could not be looked at is passed over next time.
  if (rc != QVX_EndOfData) messageNumber = n;
  return rc;
}

int QVPOP3Source::retrieveMessage(int number) {
  TRC_ENTRY("retrieveMessage");
  dropMessage();
  std::string reply;
  int rc = command(qvFormat("%s %d", "LIST", number), &reply, false, true);
  if (rc != QVX_Success) return rc;
  auto w = words(reply);
  long long size = 0;
  if (w.size() < 3 || !parseNumber(w[2], &size) || size < 0) size = 0;
  // The listed size counts the message as stored; line ends and dot-stuffing may add to
  // it on the wire.
  size_t limit = static_cast<size_t>(std::min<long long>(size, 1LL << 30)) * 2 + kDefaultReplyLimit;
  try {
    messageBuffer.reserve(static_cast<size_t>(std::min<long long>(size, 1LL << 30)) + 64);
  } catch (const std::bad_alloc&) {
    return fail(QVX_NoMemory, "Unable to Allocate Storage");
  }
  rc = command(qvFormat("%s %d", "RETR", number), &messageBuffer, true, true, false, limit);
  if (rc != QVX_Success) return rc;
  undoDotStuffing(&messageBuffer);
  return QVX_Success;
}

int QVPOP3Source::deleteMessage(int number) {
  TRC_ENTRY("deleteMessage");
  std::string reply;
  return command(qvFormat("%s %d", "DELE", number), &reply, false, true);
}

void QVPOP3Source::dropMessage() {
  std::string().swap(messageBuffer);
  boundary.clear();
  schemaText.clear();
  customerText.clear();
  std::string().swap(rowData);
  columnCount = rowSize = rowCount = 0;
  rowsHandedOut = 0;
  rowCursor = 0;
}

int QVPOP3Source::open(ColumnSchema** schema) {
  TRC_ENTRY("open");
  // A message opened and not yet closed is the one the export is about: the task opens it
  // to learn its target before the exporter's own open.
  if (messageOpen && colDef) {
    if (schema) *schema = colDef;
    return QVX_Success;
  }
  if (schema) *schema = nullptr;
  rowsHandedOut = 0;
  int rc = resumeSession();
  if (rc != QVX_Success) return rc;
  // A schema left by a message that was never closed belongs to that message.
  delete colDef;
  colDef = nullptr;
  std::free(fetchBuffer);
  fetchBuffer = nullptr;
  rc = locateExporterMessage();
  if (rc == QVX_Success) rc = retrieveMessage(messageNumber);
  if (rc == QVX_Success) rc = parseMessage();
  if (rc == QVX_Success) rc = describeColumns();
  if (rc != QVX_Success) return rc;
  rowCursor = 0;
  messageOpen = true;
  if (schema) *schema = colDef;
  return QVX_Success;
}

int QVPOP3Source::fetch() {
  ++rowsHandedOut;
  if (rowsHandedOut > rowCount || rowSize < 1 || rowCursor + static_cast<size_t>(rowSize) > rowData.size())
    return QVX_EndOfData;
  std::memcpy(fetchBuffer, rowData.data() + rowCursor, static_cast<size_t>(rowSize));
  rowCursor += static_cast<size_t>(rowSize);
  ++rowsFetched;
  return QVX_Success;
}

int QVPOP3Source::close(int exportStatus) {
  TRC_ENTRY("close");
  messageOpen = false;
  int rc = QVX_Success;
  if (exportStatus == QVX_Success) {
    rc = deleteMessage(messageNumber);
    // The deletion takes effect with QUIT: at once, so that a session that breaks later
    // does not bring this message back. The next open logs in again; the messages after
    // this one then have numbers one lower. When QUIT is not confirmed the deletion may or
    // may not have been applied: the search goes on after this number, which passes over
    // at most one message until the next session.
    if (rc == QVX_Success) {
      rc = disconnectPOP3Server();
      if (rc == QVX_Success) --messageNumber;
    }
  } else {
    TRC(TRC_STATE, "Message %d kept: its export ended with %d", messageNumber, exportStatus);
  }
  delete colDef;
  colDef = nullptr;
  std::free(fetchBuffer);
  fetchBuffer = nullptr;
  return rc;
}
