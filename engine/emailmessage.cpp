// QVEMailExporter: the SMTP dialogue and the MIME message.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/qvglobalparms.h"
#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "engine/emailexporter.h"
#include "engine/mailsettings.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"

// Turns the stored target settings and queued rows into an SMTP dialogue carrying one MIME
// message. Commands go to the server directly and wait for their reply code, while everything
// between the 354 and the final "." passes through put, which gathers it in dataOut and sends it
// in pieces. setupMessage connects, sends the envelope and opens the text part; attachments may
// follow; completeMessage closes the last part, flushes and ends the message. A step runs only
// while the ones before it succeeded, and dropping the connection after a failure is left to the
// callers.
TRC_UNIT("emailmessage", "1.1");

namespace {

// Message text is sent in pieces of about this size.
constexpr size_t kSendPiece = 64 * 1024;

// The lines of a text: CR LF, a bare CR and a bare LF each end a line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. The piece after the last line
  // end is added even when empty: "a\r\nb\n" gives "a", "b" and "", and an empty text gives one
  // empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one line end; without this step its LF would add an empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// A value of the schema's header line as one word the reader can split the line at: blanks
// and control bytes become "_", and a missing or empty value is "NULL". The reader does
// not use the origin node, so nothing is lost.
std::string schemaWord(const char* value) {
  if (!value || !*value) return "NULL";
  std::string word(value);
  for (char& c : word)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) c = '_';
  return word;
}

}  // namespace

// atLineStart lives on between calls, so a line may be put in several pieces: "a" and then ".b"
// gets no extra dot, while ".b" after a line feed goes out as "..b".
int QVEMailExporter::put(std::string_view data) {
  // A line that starts with "." gets a second one: the server takes a line of a single "."
  // as the end of the message, and removes the first dot of every other such line.
  for (char c : data) {
    if (atLineStart && c == '.') dataOut.push_back('.');
    dataOut.push_back(c);
    atLineStart = c == '\n';
  }
  // The size is tested after the whole argument is taken, so dataOut can grow past kSendPiece by
  // one argument. Anything below the limit stays unsent until a later put or flushData.
  return dataOut.size() >= kSendPiece ? flushData() : QVX_Success;
}

int QVEMailExporter::putLine(std::string_view line) {
  int rc = put(line);
  if (rc == QVX_Success) rc = put(getNewline());
  return rc;
}

int QVEMailExporter::flushData() {
  if (dataOut.empty()) return QVX_Success;
  int rc = sendServer(dataOut, nullptr, 0, nullptr, nullptr);
  // Emptied after a failed send too, so the same text cannot go out twice.
  dataOut.clear();
  return rc;
}

int QVEMailExporter::putBase64(const void* data, uint32_t length) {
  char* encoded = nullptr;
  uint32_t encodedLength = 0;
  int rc = encode(data, length, &encoded, &encodedLength);
  if (rc != QVX_Success) return fail(QVX_NoMemory, "Unable to Allocate Storage");
  // Each line of the coder ends in a bare line feed; on the wire it ends in T.
  std::string_view all(encoded, encodedLength);
  size_t start = 0;
  // A failure ends the loop instead of returning, so the encoded buffer is freed on that path as
  // well. A last line without a line feed still gets T, and a final line feed adds no empty line.
  while (rc == QVX_Success && start < all.size()) {
    size_t lf = all.find('\n', start);
    if (lf == std::string_view::npos) lf = all.size();
    rc = putLine(all.substr(start, lf - start));
    start = lf + 1;
  }
  QVFree(encoded);
  return rc;
}

int QVEMailExporter::connectSMTPServer(const char* server) {
  TRC_ENTRY("connectSMTPServer");
  // Text left from an earlier message must not run into this one, so the text state is reset
  // before connecting.
  dataOut.clear();
  atLineStart = true;
  inData = false;
  int rc = connectServer(server, mailSMTPPort());
  if (rc != QVX_Success) return rc;
  std::string helo = "HELO " + mailHeloDomain();
  rc = sendMessagePartWithNewline(helo.c_str(), -1, "250", nullptr);
  if (rc != QVX_Success) return rc;
  std::printf("Connection established with SMTP Server \"%s\"\n", server);
  std::fflush(stdout);
  return QVX_Success;
}

int QVEMailExporter::sendSender(const char* from) {
  std::string line = "MAIL FROM:" + mailPath(from ? from : "");
  return sendMessagePartWithNewline(line.c_str(), -1, "250", nullptr);
}

int QVEMailExporter::sendRecipient(const char* recipient, const char* command, const char* expect) {
  std::string line = std::string(command) + mailPath(recipient ? recipient : "");
  if (expect) return sendMessagePartWithNewline(line.c_str(), -1, expect, nullptr);
  return sendMessagePartWithNewline(line.c_str(), -1);
}

int QVEMailExporter::sendRecipients() {
  TRC_ENTRY("sendRecipients");
  // With the QAL option the stored recipients get no RCPT TO, though sendToList still names them
  // in the header. The QAL address does not come through specifyTarget, so it is checked for line
  // breaks here.
  if (parms && parms->isQALOption()) {
    QVGlobalParmsRef global = holdGlobalParms();
    std::string address = global ? global->getQALEmailAddress() : zpa_defaults::kQALEmailAddress;
    if (hasLineBreak(address)) return fail(QVX_InvalidParameter, "Invalid QAL e-mail address: a line break");
    return sendRecipient(address.c_str(), "RCPT TO:", "250");
  }
  for (const std::string& r : recipients) {
    int rc = sendRecipient(r.c_str(), "RCPT TO:", "250");
    if (rc != QVX_Success) return rc;
  }
  return QVX_Success;
}

int QVEMailExporter::sendOriginator(const char* from) {
  return putLine(std::string("From:") + (from ? from : ""));
}

// Recipients after the first go on lines that start with blanks, which makes them continuations of
// the To header. An empty list writes no To line.
int QVEMailExporter::sendToList() {
  int rc = QVX_Success;
  for (size_t i = 0; rc == QVX_Success && i < recipients.size(); ++i)
    rc = putLine((i == 0 ? "To: " : "        ") + recipients[i]);
  return rc;
}

int QVEMailExporter::sendSubject(const char* subjectText) {
  if (!subjectText) return QVX_Success;
  // A long subject is folded: each further piece on a line of its own that starts with a
  // blank, so that no line exceeds its limit.
  std::string_view rest(subjectText);
  std::string_view lead = "Subject: ";
  // 998 less the 9 bytes of "Subject: " leaves 989 per piece, so a subject of 2000 bytes is sent
  // as 989, 989 and 22.
  const size_t piece = kMaxLine - lead.size();
  int rc = put(lead);
  // The body runs at least once, so an empty subject still ends its "Subject: " line with T.
  do {
    std::string_view part = rest.substr(0, piece);
    rest.remove_prefix(part.size());
    if (rc == QVX_Success) rc = putLine(part);
    if (rc == QVX_Success && !rest.empty()) rc = put(" ");
  } while (rc == QVX_Success && !rest.empty());
  return rc;
}

int QVEMailExporter::sendText(const char* body) {
  if (!body) return QVX_Success;
  // Every line end of the text becomes T; a line longer than the limit is broken.
  int rc = QVX_Success;
  for (std::string_view line : splitLines(body)) {
    // An empty line passes through once and is kept as a blank line. A line of 2000 bytes becomes
    // 998, 998 and 4.
    do {
      std::string_view part = line.substr(0, kMaxLine);
      line.remove_prefix(part.size());
      if (rc == QVX_Success) rc = putLine(part);
    } while (rc == QVX_Success && !line.empty());
  }
  if (rc == QVX_Success) rc = put(getNewline());
  return rc;
}

// The quoted form finishes the "boundary=" header line begun by buildMessage. The unquoted form
// starts with T, so the delimiter stands on its own line whatever was put before it; trailing
// dashes mark the end of the last part.
int QVEMailExporter::sendBoundary(bool quoted, bool leadingDashes, bool trailingDashes) {
  std::string line = quoted ? "\"" : getNewline();
  if (leadingDashes) line += "--";
  line += kBoundary;
  if (trailingDashes) line += "--";
  if (quoted) line += '"';
  return putLine(line);
}

int QVEMailExporter::setupAttachment(const char* name, int encoding, const char* extra) {
  int rc = sendBoundary(false, true, false);
  std::string line =
      std::string("Content-type: application/octet-stream; name=\"") + (name ? name : "") + "\"";
  if (extra && *extra) line += std::string(" ") + extra;
  if (rc == QVX_Success) rc = putLine(line);
  if (rc == QVX_Success)
    rc = putLine(encoding == 0 ? "Content-transfer-encoding: base64" : "Content-transfer-encoding: binary");
  // The blank line ends the part's headers; the content must follow it.
  if (rc == QVX_Success) rc = put(getNewline());
  return rc;
}

int QVEMailExporter::addAttachment(const char* name, const void* data, int32_t length, int encoding,
                                   const char* extra) {
  TRC_ENTRY("addAttachment");
  // Empty content adds no part at all, not even its headers, and counts as success.
  if (length < 1) return QVX_Success;
  // Names also come from the column schema, which specifyTarget has not checked.
  if (name && hasLineBreak(name)) return fail(QVX_InvalidParameter, "Invalid attachment name: a line break");
  int rc = setupAttachment(name, encoding, extra);
  if (rc != QVX_Success) return rc;
  // Encoding 0 is base64. Other values put the bytes unchanged except for the doubled dots,
  // without breaking long lines.
  if (encoding == 0)
    rc = putBase64(data, static_cast<uint32_t>(length));
  else
    rc = put(std::string_view(static_cast<const char*>(data), static_cast<size_t>(length)));
  if (rc == QVX_Success) rc = put(getNewline());
  if (rc == QVX_Success) rc = put(getNewline());
  return rc;
}

int QVEMailExporter::addPackageHeaders() {
  TRC_ENTRY("addPackageHeaders");
  if (!(flags & QVEM_PackageHeaders)) return QVX_Success;
  QVGlobalParmsRef global = holdGlobalParms();
  std::string schema;
  int rc = buildSchema(&schema);
  if (rc == QVX_Success)
    rc = addAttachment("Schema", schema.data(), static_cast<int32_t>(schema.size()), 0, nullptr);
  if (rc == QVX_Success && parms && parms->isQALOption() && global) {
    if (const char* customer = global->getQALCustomerId())
      rc = addAttachment("QALCust", customer, static_cast<int32_t>(std::strlen(customer)), 0, nullptr);
  }
  return rc;
}

// Needs the columns bound by beginSample, as row length and offsets come from that layout, and
// must run before clearQueue resets the row count written in the first line.
int QVEMailExporter::buildSchema(std::string* out) {
  TRC_ENTRY("buildSchema");
  if (!colDef) return fail(QVX_InvalidParameter, "No column schema");
  try {
    const std::string node = schemaWord(sourceObject ? sourceObject->getOriginnode() : nullptr);
    *out = qvFormat("%s %s %d %d %d\n", colDef->getObjectName(), node.c_str(), colDef->getDescribedCount(),
                    colDef->getOutRowLength(), queuedRows);
    for (QVExporterColumn* c = colDef->getFirstColumn(); c; c = c->getNext()) {
      if (c->isHidden() || c->isNotExported()) continue;
      *out += qvFormat("%s %d %d %d %d %d\n", c->getPropertyName(), c->getColLen(), c->getDsDataType(),
                       c->getScale(), c->getPrec(), c->getOutRowOffset());
    }
  } catch (const std::bad_alloc&) {
    return fail(QVX_NoMemory, "Unable to Allocate Storage");
  }
  return QVX_Success;
}

int QVEMailExporter::completeMessage() {
  TRC_ENTRY("completeMessage");
  int rc = sendBoundary(false, true, true);
  if (rc == QVX_Success) rc = put(getNewline());
  // The final "." bypasses dataOut, so the buffered tail has to be sent first. Going through put,
  // the dot would be doubled and would not end the message.
  if (rc == QVX_Success) rc = flushData();
  // The end of the message is not message text: it is sent as it is.
  if (rc == QVX_Success) rc = sendMessagePartWithNewline(".", 1, "250", nullptr);
  // Cleared on failure too, so rollbackSample will not drop the connection for this message;
  // endSample and sendMail do that themselves when this fails.
  inData = false;
  return rc;
}

// RSET is a command, so it may be sent only while no message text is open; after the 354 the
// server would read it as text.
int QVEMailExporter::cancelEMail() {
  TRC_ENTRY("cancelEMail");
  int rc = sendMessagePartWithNewline("RSET", -1, "250", nullptr);
  if (rc == QVX_Success) TRC(TRC_STATE, "EMail cancelled");
  return rc;
}

int QVEMailExporter::disconnectSMTPServer() {
  TRC_ENTRY("disconnectSMTPServer");
  int rc = sendMessagePartWithNewline("QUIT", -1, "221", nullptr);
  if (rc == QVX_Success) {
    std::printf("Connection with SMTP Server \"%s\" terminated\n", smtpServer.c_str());
    std::fflush(stdout);
  }
  // The connection is dropped whatever the reply to QUIT was.
  dropConnection();
  return rc;
}

// Leaves the message open inside the text part, ready for attachments or completeMessage. A null
// subject omits the Subject line, while an empty one writes it without a value.
int QVEMailExporter::setupMessage() {
  TRC_ENTRY("setupMessage");
  int rc = connectSMTPServer(smtpServer.c_str());
  if (rc == QVX_Success) rc = sendSender(originator.c_str());
  if (rc == QVX_Success) rc = sendRecipients();
  if (rc == QVX_Success)
    rc = buildMessage(haveSubject ? subject.c_str() : nullptr, haveText ? text.c_str() : nullptr);
  return rc;
}

int QVEMailExporter::buildMessage(const char* subjectText, const char* body) {
  TRC_ENTRY("buildMessage");
  int rc = sendMessagePartWithNewline("DATA", -1, "354", nullptr);
  if (rc != QVX_Success) return rc;
  // Set only after the 354: from here on rollbackSample has to drop the connection, because an
  // open message cannot be taken back by a command.
  inData = true;
  atLineStart = true;
  rc = sendOriginator(originator.c_str());
  if (rc == QVX_Success) rc = putLine("X-Qv-Exporter-Version: 100");
  if (rc == QVX_Success) rc = putLine("MIME-Version: 1.0");
  if (rc == QVX_Success) rc = sendToList();
  if (rc == QVX_Success) rc = sendSubject(subjectText);
  if (rc == QVX_Success) rc = put("Content-Type: multipart/mixed; boundary=");
  if (rc == QVX_Success) rc = sendBoundary(true, false, false);
  // This blank line ends the message headers. The sentence after it lies before the first
  // delimiter, where MIME readers ignore it.
  if (rc == QVX_Success) rc = put(getNewline());
  if (rc == QVX_Success) rc = putLine("This is a multi-part message in MIME format.");
  if (rc == QVX_Success) rc = put(getNewline());
  if (rc == QVX_Success) rc = sendBoundary(false, true, false);
  if (rc == QVX_Success) rc = putLine("Content-Type: text/plain; charset=us-ascii");
  if (rc == QVX_Success) rc = putLine("Content-Transfer-Encoding: 7bit");
  if (rc == QVX_Success) rc = put(getNewline());
  if (rc == QVX_Success) rc = sendText(body);
  return rc;
}
