// QVExporterSocket: the client side of a line-oriented text dialogue with a mail server
// (SMTP for the e-mail exporter, POP3 for the POP3 source), over the xnt transport.
//
// connectServer reads the server's greeting and learns its line terminator T from it (the
// trailing run of control bytes of the greeting's last line); every command the owner
// sends ends with T, and the end-of-data marker of multi-line replies is T "." T.
//
// Replies are read through a buffer of their own, so bytes that arrive beyond the end of
// one reply are kept for the next, and a reply split across packets is read whole:
//   - a reply: one line; a line of the form "ddd-..." (an SMTP continuation) is followed
//     by the reply's further lines up to the one of the form "ddd ...";
//   - to an end marker: until the data read so far contain the marker;
//   - a byte count: exactly that many bytes.
// Every receive and send waits at most the socket time limit (ZPA_SOCKET_TIMEOUT seconds,
// default 300); a peer that closes the connection or stops answering is a failure, never
// a hang. No reply grows beyond its limit (43).
//
// Failures are recorded through the owner's storeError with code 32 (QVX_SocketIOError)
// and the API names "XNT1_StringToAddress", "XNT1_Call", "send", "recv", "XNT1_ReceiveOn"
// and "newline"; a reply that does not begin with the expected text carries the server's
// reply as the message.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "core/zpamem.h"
#include "platform/xnt/xnt.h"

class QVExporterSocket : public virtual QVMemoryObject {
 public:
  // The largest single reply (status lines, listings, headers) unless a read says otherwise.
  static constexpr size_t kDefaultReplyLimit = 1u << 20;
  static constexpr int kDefaultTimeout = 300;

  QVExporterSocket();
  virtual ~QVExporterSocket();
  QVExporterSocket(const QVExporterSocket&) = delete;
  QVExporterSocket& operator=(const QVExporterSocket&) = delete;

  // Takes the time limit from the settings. Always 0.
  virtual int initInstance();

  // Connects (releasing a connection still held) and reads the greeting. 0 or 32.
  int connectServer(const char* host, int port);
  // Ends the connection without a word to the server (the destructor does the same).
  void dropConnection();
  bool isConnected() const { return connection.isOpen(); }

  // Sends `data` whole. Without an expected prefix nothing is read and the result is 0 or
  // 32. With one (an empty text accepts any reply) the reply is read into *reply (the I/O
  // buffer when reply is null): `byteCount` bytes when above 0, else to `endMarker` when
  // given, else one reply; a failed read is the failure "recv" (32), and so is a reply that
  // does not begin with the prefix. `secret` data never reach the trace.
  int sendServer(std::string_view data, std::string* reply, int byteCount, const char* expectPrefix,
                 const char* endMarker, bool secret = false);
  // Reads and appends to *out as sendServer describes. 0; 42 for a negative byte count or
  // one above `limit`; 43 when the reply grows beyond `limit` (neither recorded); 32
  // (recorded "XNT1_ReceiveOn") when the peer closes, fails or stops answering.
  int receiveData(std::string* out, int byteCount, const char* endMarker, size_t limit = kDefaultReplyLimit);
  // Reads one line (up to and including its line feed) and appends it to *out; limits and
  // results as receiveData.
  int receiveLine(std::string* out, size_t limit = kDefaultReplyLimit);

  // The family of senders. A text with length -1 is taken up to its NUL; a null text or
  // length 0 sends nothing. The forms with an expected prefix read the reply into the I/O
  // buffer (to `endMarker` when given, else one reply) and check it.
  int sendMessagePart(const char* text, int length);
  int sendMessagePart(const char* text, int length, const char* expectPrefix, const char* endMarker);
  int sendMessagePartWithNewline(const char* text, int length);
  int sendMessagePartWithNewline(const char* text, int length, const char* expectPrefix,
                                 const char* endMarker);
  int sendNewline();
  int sendNewline(const char* expectPrefix, const char* endMarker);
  // Sends and reads `byteCount` bytes (0: one reply) / to the end marker, unchecked.
  int sendAndReceive(const char* text, int length, std::string* reply, int byteCount);
  int sendAndReceive(const char* text, int length, std::string* reply, const char* endMarker);

  // Records the failure `api` (32) with the message, writes the state trace
  // "Error executing <api>", and returns 32.
  int socketError(const char* api, std::string_view message,
                  std::source_location where = std::source_location::current());

  const std::string& getNewline() const { return newlineChars; }
  const std::string& getEndMarker() const { return endMarker; }
  // The last reply read into the I/O buffer.
  const std::string& getReply() const { return ioBuffer; }
  const std::string& getServerName() const { return serverName; }
  int getTimeout() const { return timeoutSeconds; }
  void setTimeout(int seconds) { timeoutSeconds = seconds > 0 ? seconds : kDefaultTimeout; }

 protected:
  // Records one failure in the owner's error record (code, message, API name, call site).
  virtual void storeError(int code, std::string_view message, const char* apiName, int nativeError,
                          std::source_location where) = 0;

  std::string serverName;  // kept for an owner that wants it

 private:
  // Reads more bytes into the pending buffer. 0 or 32 (recorded).
  int fill(size_t limit);
  // Sends every byte. 0, or the transport's result.
  int sendAll(std::string_view data);

  XNT1_Connection connection;
  std::string newlineChars;  // the server's line terminator
  std::string endMarker;     // terminator "." terminator
  std::string ioBuffer;      // the last reply
  std::string pending;       // received, not yet consumed
  int timeoutSeconds = kDefaultTimeout;
};

// "<name>" for a mail address written without angle brackets; kept as it is otherwise.
std::string mailPath(std::string_view address);
// True when the text holds a carriage return or line feed.
bool hasLineBreak(std::string_view text);
