// QVEMailExporter: the exporter that sends a table's rows as one MIME e-mail over SMTP.
// One sample is one SMTP session and one message: beginSample connects and sends the
// envelope, the headers and the text part; processRow queues each row; endSample adds the
// "Schema" part (package headers), the "QALCust" part (QAL option) and the rows as a base64
// data part, and completes the message. sendMail sends one plain message with an optional
// attachment (the client library's ZPA_SendMail).
//
// The message, with T the server's line terminator and B the boundary below:
//   HELO <host>                         250
//   MAIL FROM:<originator>              250
//   RCPT TO:<recipient> (each; with the QAL option only the QAL address)   250
//   DATA                                354
//   From:<originator> / X-Qv-Exporter-Version: 100 / MIME-Version: 1.0 / To: lines /
//   Subject: / Content-Type: multipart/mixed; boundary="B" / blank line /
//   This is a multi-part message in MIME format. / the text/plain part / the attachments
//   (each "Content-type: application/octet-stream; name="NAME"", base64) / --B--
//   .                                   250
//   QUIT                                221
// Between DATA and "." every line ends in T (base64 lines included), every line that
// starts with "." is sent with a second "." in front, and no line is longer than 998
// bytes: text lines are broken, a long subject is folded. Values that go into the envelope
// or a header (server, originator, recipients, subject, attachment name) may not hold a
// carriage return or line feed: specifyTarget refuses them (1). Angle brackets are added
// to the MAIL FROM and RCPT TO paths when the value has none.
//
// After a failure nothing more is sent and the connection is dropped (no QUIT into an open
// message). The sample timeout of the commit stage is checked before the final ".", so a
// message is never delivered and then reported as failed. The row queue is emptied at the
// start of each sample and on rollback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvbase64.h"
#include "core/qvcompression.h"
#include "engine/dataexporter.h"
#include "engine/exportersocket.h"

// flags: add the package headers ("Schema" part, and "QALCust" with the QAL option).
constexpr uint32_t QVEM_PackageHeaders = 0x80000000u;

class QVEMailExporter : public QVDataExporter,
                        public QVCompression,
                        public QVExporterSocket,
                        public QVBase64 {
 public:
  static constexpr const char* kBoundary = "------------D4E7174EE6B10BEA26B3111C";
  static constexpr const char* kDefaultOriginator = "BrenicCustomer";
  static constexpr const char* kEnvironmentKey = "SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment";
  // The longest line of the message.
  static constexpr size_t kMaxLine = 998;
  // The longest address: its envelope and header lines stay within kMaxLine bytes.
  static constexpr size_t kMaxHeaderValue = 980;
  // The longest attachment name: its part's "Content-type: ...; name="..."" line stays
  // within kMaxLine bytes.
  static constexpr size_t kMaxPartName =
      kMaxLine - sizeof "Content-type: application/octet-stream; name=\"\"" + 1;

  explicit QVEMailExporter(QVExporterParameters* parms);
  ~QVEMailExporter() override;

  using QVDataExporter::startSession;

  // The socket's time limit; the QAL option turns the package headers on. 0.
  int initInstance() override;
  // Null subject or text: empty. Null server or originator: the configuration's values
  // (getDefaultParameters). 0, or 1 (recorded "Invalid ... parameter") for a value with a
  // line break or too long for its line, or a negative count or attachment length.
  int specifyTarget(const char* smtpServer, const char* const* recipients, int recipientCount,
                    const char* originator, const char* subject, const char* text, uint8_t schemaFlag,
                    const char* attachmentName, const void* attachmentData, int32_t attachmentLength);
  // Fills a missing server from the configuration value SMTPSERVER (default "localhost")
  // and a missing originator from EMAILORIGINATOR (default "BrenicCustomer"). 0.
  int getDefaultParameters();
  // Route 1 server, 2 originator, 4 subject, 5 text (length below 1: absent); route 8, when
  // present, is the option word in decimal. No recipients; package headers on.
  int extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* route3,
                             ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* route6,
                             ZPA_VarChar* route7, ZPA_VarChar* route8) override;

  // One plain message with the stored attachment (if any); no QUIT.
  int sendMail();
  // "RSET", expecting 250.
  int cancelEMail();
  // Compresses in place: 0, or 84 (QVX_CompressionFailed).
  int compressAttachment(char* buffer, uint32_t length, uint32_t* compressedLength);

  int startSession() override;
  int endSession() override;
  int exportRow() override;
  int beginSample() override;
  int processRow() override;
  int endSample() override;
  // The message was accepted at the end of endSample: nothing is left to reject.
  int endProcessSample() override;
  int rollbackSample() override;
  virtual int connectDatasource();

  // Message building blocks (T: the server's terminator).
  int connectSMTPServer(const char* server);
  int sendSender(const char* originator);
  int sendRecipient(const char* recipient, const char* command, const char* expect);
  int sendRecipients();
  int sendOriginator(const char* originator);
  int sendToList();
  int sendSubject(const char* subject);
  int sendText(const char* text);
  int sendBoundary(bool quoted, bool leadingDashes, bool trailingDashes);
  int setupAttachment(const char* name, int encoding, const char* extra);
  int addAttachment(const char* name, const void* data, int32_t length, int encoding, const char* extra);
  int addPackageHeaders();
  int completeMessage();
  int disconnectSMTPServer();
  int setupMessage();
  int buildMessage(const char* subject, const char* text);
  // The schema text: "object originnode colCnt outRowLen rows\n", then one line per exported
  // column "property colLen dsDataType scale prec outRowOffset\n". The origin node is
  // written as one word ("_" for blanks and control bytes, "NULL" when there is none). 0 or 3.
  int buildSchema(std::string* text);
  // Appends a row (and a line feed) to the queue. 0, 1 or 3.
  int saveRow(const char* row, int32_t length, bool lineFeed = false);

  const std::string& getSMTPServer() const { return smtpServer; }
  const std::string& getOriginator() const { return originator; }
  const std::string& getSubject() const { return subject; }
  const std::string& getText() const { return text; }
  const std::vector<std::string>& getRecipients() const { return recipients; }
  int32_t getQueuedRows() const { return queuedRows; }
  int32_t getQueuedBytes() const { return queuedBytes; }
  const std::string& getQueuedData() const { return queue; }
  uint32_t getFlags() const { return flags; }

 protected:
  void storeError(int code, std::string_view message, const char* apiName, int nativeError,
                  std::source_location where) override;
  // The part of endSample that sends; the caller drops the connection on failure.
  int finishMessage();
  // 216 (recorded) when the sample's time is up.
  int checkCommitTime();
  // Queues message text between DATA and ".", with dot-stuffing; sends in large pieces.
  int put(std::string_view data);
  int putLine(std::string_view line);
  int flushData();
  // Base64 of `length` bytes, each line ended with T.
  int putBase64(const void* data, uint32_t length);
  void clearQueue();
  // Ends the SMTP session after a failure: nothing more is sent.
  void abandonSession();

  std::vector<std::string> recipients;
  std::string smtpServer;
  std::string originator;
  std::string subject;
  std::string text;
  bool haveServer = false;
  bool haveOriginator = false;
  bool haveSubject = false;  // without one (QAL exporter) there is no subject line
  bool haveText = false;     // without one the text part is empty
  std::string queue;         // the queued rows back to back
  int32_t queuedBytes = 0;
  int32_t queuedRows = 0;
  std::string attachmentData;
  std::string attachmentName;
  bool haveAttachment = false;
  int32_t attachmentLength = 0;
  size_t ioRecLength = 0;

 private:
  std::string dataOut;      // message text not yet sent
  bool atLineStart = true;  // the next byte put starts a line
  bool inData = false;      // between the 354 and the reply to "."
};
