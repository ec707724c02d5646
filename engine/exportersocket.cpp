// QVExporterSocket: connect, learn the terminator, send, read replies.
#include "engine/exportersocket.h"

#include <cstring>

#include "core/qvexporterbase.h"
#include "engine/mailsettings.h"
#include "platform/xsv/xsv.h"

// Runs a text dialogue with a mail server over one connection. connectServer must come first,
// because it takes the line terminator from the greeting and the newline senders and the end
// marker depend on it. The senders end in sendServer, which writes through sendAll and, when a
// prefix is expected, reads the answer through receiveData. Received bytes go from fill into
// pending and from there into the caller's string, and what lies past the end of a reply stays in
// pending for the next read. Failures that pass through socketError reach the owner by storeError.
TRC_UNIT("exportersocket", "1.1");

namespace {

constexpr size_t kChunk = 16384;
// The longest terminator a greeting may end with.
constexpr size_t kMaxNewline = 4;
// Received text shown in one state trace line.
constexpr size_t kTraceShown = 512;

// A negative length means NUL-terminated text; a null pointer gives an empty view whatever the
// length says.
std::string_view textOf(const char* text, int length) {
  if (!text || length == 0) return {};
  return length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
}

// "ddd-": a line of an SMTP reply that more lines follow.
bool isContinuationLine(std::string_view line) {
  // "250-SIZE" is a continuation, while "250 OK" and a POP3 "+OK" are not, so those end a reply at
  // once. The size test keeps the four index reads inside the line.
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && line[3] == '-';
}

// The reply text without its line ends, for messages.
std::string replyText(std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  return std::string(reply);
}

}  // namespace

std::string mailPath(std::string_view address) {
  // A bracket anywhere keeps the text as it is, so a display name followed by a bracketed address
  // passes unchanged. An empty address becomes a bare pair of brackets, which SMTP uses for the
  // null sender.
  if (address.find('<') != std::string_view::npos) return std::string(address);
  std::string path = "<";
  path += address;
  path += '>';
  return path;
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

QVExporterSocket::QVExporterSocket() = default;

QVExporterSocket::~QVExporterSocket() {
  dropConnection();
}

int QVExporterSocket::initInstance() {
  timeoutSeconds = mailSocketTimeout();
  ioBuffer.reserve(4096);
  return QVX_Success;
}

void QVExporterSocket::dropConnection() {
  TRC_ENTRY("dropConnection");
  if (!connection.isOpen()) return;
  // A failure to drop is only traced, since the destructor also comes this way and has no result
  // to give back.
  XNT1_Abandon(&connection);
  int rc = XNT1_Drop(&connection);
  if (rc != 0) TRC(TRC_STATE, "XNT1_Drop failed: %s", XNT1_ResultText(rc, connection.lastErrno()).c_str());
  // Bytes left from this connection must not be read as the greeting of the next one.
  pending.clear();
}

// Returns the code it records, so a caller can report and leave in one return statement. The
// default argument makes the recorded place that of the caller, not this method.
int QVExporterSocket::socketError(const char* api, std::string_view message, std::source_location where) {
  TRC_ENTRY("socketError");
  TRC(TRC_STATE, "Error executing %s\n", api);
  storeError(QVX_SocketIOError, message, api, connection.lastErrno(), where);
  return QVX_SocketIOError;
}

int QVExporterSocket::connectServer(const char* host, int port) {
  TRC_ENTRY("connectServer");
  // The terminator and marker belong to one server, so they are forgotten together with the old
  // connection before anything can fail.
  dropConnection();
  ioBuffer.clear();
  newlineChars.clear();
  endMarker.clear();
  TRC(TRC_STATE, "Connecting to \"%s\" port %d", host ? host : "", port);
  XNT1_Address address;
  int rc = XNT1_StringToAddress(XNT_AddressKindInet, host ? host : "", -1, port, &address);
  if (rc != 0)
    return socketError("XNT1_StringToAddress",
                       qvFormat("%s: %s", host ? host : "", XNT1_ResultText(rc, 0).c_str()));
  rc = XNT1_Call(&connection, address, timeoutSeconds);
  if (rc != 0)
    return socketError("XNT1_Call", qvFormat("%s port %d: %s", host ? host : "", port,
                                             XNT1_ResultText(rc, connection.lastErrno()).c_str()));
  // The greeting: its code is not checked; its last line tells the terminator.
  rc = receiveData(&ioBuffer, 0, nullptr);
  if (rc != QVX_Success) {
    // A read failure with code 32 has already been recorded by fill; the overflow code has not, so
    // it is recorded here.
    if (rc != QVX_SocketIOError) rc = socketError("recv", "Greeting too long");
    return rc;
  }
  size_t end = ioBuffer.size();
  // Walks back over the trailing control bytes. For "220 ready\r\n", 11 bytes long, start stops at
  // 9, which makes the terminator "\r\n" and the end marker "\r\n.\r\n". The greeting was read up
  // to a line feed, so the terminator has at least one byte.
  size_t start = end;
  while (start > 0 && static_cast<unsigned char>(ioBuffer[start - 1]) < 32) --start;
  if (end - start > kMaxNewline) return socketError("newline", replyText(ioBuffer));
  newlineChars = ioBuffer.substr(start);
  endMarker = newlineChars + "." + newlineChars;
  if (TRC_ON(TRC_DETAIL))
    TRC1_Dump(&trc_entry_, __LINE__, newlineChars.data(), newlineChars.size(), "newlineChars\n");
  return QVX_Success;
}

int QVExporterSocket::sendAll(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t sent = 0;
    int rc = XNT1_Send(&connection, data.data() + done, data.size() - done, &sent);
    // Nothing was taken, so after the wait the same bytes are offered again from the unchanged
    // position.
    if (rc == XNT_TryAgain) {
      rc = XNT1_Wait(&connection, XNT_WaitSend, timeoutSeconds);
      if (rc != 0) return rc;
      continue;
    }
    if (rc != 0) return rc;
    // The transport may take fewer bytes than offered: if 1000 of 3000 go out, the next round
    // offers the 2000 from position 1000.
    done += sent;
  }
  return 0;
}

int QVExporterSocket::sendServer(std::string_view data, std::string* reply, int byteCount,
                                 const char* expectPrefix, const char* marker, bool secret) {
  TRC_ENTRY("sendServer");
  if (!secret && TRC_ON(TRC_DUMP)) TRC1_Dump(&trc_entry_, __LINE__, data.data(), data.size(), "Sending:");
  int rc = sendAll(data);
  if (rc != 0) return socketError("send", XNT1_ResultText(rc, connection.lastErrno()));
  // A null prefix means that no reply is awaited, which lets a command go out in several pieces.
  // An empty prefix differs: the reply is read and any text passes.
  if (!expectPrefix) return QVX_Success;
  std::string* out = reply ? reply : &ioBuffer;
  out->clear();
  rc = receiveData(out, byteCount, marker);
  if (rc != QVX_Success) {
    // The read's own record (if any) is replaced by this one.
    const char* why = rc == QVX_SocketBufferOverflow        ? "Reply too long"
                      : rc == QVX_InvalidSocketBufferLength ? "Invalid reply length"
                                                            : "No reply";
    return socketError("recv", why);
  }
  const size_t n = std::strlen(expectPrefix);
  // A reply shorter than the prefix compares unequal and so fails too. The prefix "250" also
  // accepts a multi-line reply that starts with "250-".
  if (out->compare(0, n, expectPrefix) != 0) return socketError("recv", replyText(*out));
  return QVX_Success;
}

// Makes one successful receive, retrying after waits. Here limit bounds the size of pending as a
// whole, not the bytes added by this call. The time limit applies to each wait, so a reply
// arriving in several pieces may take longer in total.
int QVExporterSocket::fill(size_t limit) {
  TRC_ENTRY("fill");
  if (pending.size() >= limit) return QVX_SocketBufferOverflow;
  char chunk[kChunk];
  for (;;) {
    // Asking for no more than the room left keeps pending within the limit. With a limit of 20000
    // and 5000 bytes held, at most 15000 are requested.
    size_t length = std::min(sizeof chunk, limit - pending.size());
    int rc = XNT1_ReceiveOn(&connection, chunk, &length);
    if (rc == XNT_TryAgain) {
      rc = XNT1_Wait(&connection, XNT_WaitReceive, timeoutSeconds);
      if (rc == XNT_TimedOut)
        return socketError("XNT1_ReceiveOn", qvFormat("No answer within %d seconds", timeoutSeconds));
      if (rc != 0) return socketError("XNT1_ReceiveOn", XNT1_ResultText(rc, connection.lastErrno()));
      continue;
    }
    if (rc != 0) return socketError("XNT1_ReceiveOn", XNT1_ResultText(rc, connection.lastErrno()));
    if (TRC_ON(TRC_DETAIL)) TRC1_Dump(&trc_entry_, __LINE__, chunk, length, "Received:");
    pending.append(chunk, length);
    return QVX_Success;
  }
}

int QVExporterSocket::receiveLine(std::string* out, size_t limit) {
  TRC_ENTRY("receiveLine");
  size_t scanned = 0;
  for (;;) {
    size_t lf = pending.find('\n', scanned);
    if (lf != std::string::npos) {
      out->append(pending, 0, lf + 1);
      pending.erase(0, lf + 1);
      return QVX_Success;
    }
    // The bytes held so far contain no line feed, so the next search starts behind them: after
    // "250 O" it begins at offset 5.
    scanned = pending.size();
    int rc = fill(limit);
    if (rc != QVX_Success) return rc;
  }
}

int QVExporterSocket::receiveData(std::string* out, int byteCount, const char* marker, size_t limit) {
  TRC_ENTRY("receiveData");
  // The negative test must come before the cast, which would turn a negative count into a huge
  // size.
  if (byteCount < 0 || static_cast<size_t>(byteCount) > limit) return QVX_InvalidSocketBufferLength;
  const size_t start = out->size();
  int rc = QVX_Success;
  if (byteCount > 0) {
    // Using the wanted count as the limit of fill stops it from reading past the block. Bytes that
    // pending already held beyond the count stay there for the next read.
    const auto want = static_cast<size_t>(byteCount);
    while (pending.size() < want && rc == QVX_Success) rc = fill(want);
    if (rc != QVX_Success) return rc;
    out->append(pending, 0, want);
    pending.erase(0, want);
  } else if (marker && *marker) {
    // Until the data read so far contain the marker (it may arrive split across packets).
    // The marker may begin in what *out held before (a status line's own terminator).
    const size_t m = std::strlen(marker);
    // Steps back m - 1 bytes so that a marker begun in the earlier text is found, but not one that
    // lies wholly in it. With a 5-byte marker and start 20, the search begins at 16.
    size_t searchFrom = start >= m ? start - m + 1 : 0;
    for (;;) {
      out->append(pending);
      pending.clear();
      size_t at = out->find(marker, searchFrom);
      if (at != std::string::npos) {
        // What follows the marker belongs to the next reply. It must be saved before the resize
        // cuts it off.
        pending.assign(*out, at + m, std::string::npos);
        out->resize(at + m);
        break;
      }
      // Keeps the last m - 1 bytes in the search, as they may be the first part of a marker whose
      // rest has not arrived.
      searchFrom = out->size() >= m ? out->size() - m + 1 : 0;
      if (out->size() - start >= limit) return QVX_SocketBufferOverflow;
      // pending is empty here, so the allowance is what the reply has left: with a limit of 100
      // and 60 bytes read, fill may bring 40.
      rc = fill(limit - (out->size() - start));
      if (rc != QVX_Success) return rc;
    }
  } else {
    // One reply: a line, and the further lines of an SMTP multi-line reply.
    for (;;) {
      const size_t lineStart = out->size();
      // The lines of one reply share the limit: after a first line of 300 bytes under a limit of
      // 1000, the next may wait for at most 700.
      size_t used = lineStart - start;
      if (used >= limit) return QVX_SocketBufferOverflow;
      rc = receiveLine(out, limit - used);
      if (rc != QVX_Success) return rc;
      if (!isContinuationLine(std::string_view(*out).substr(lineStart))) break;
    }
    TRC(TRC_STATE, "Completed message");
  }
  if (TRC_ON(TRC_STATE)) {
    size_t n = std::min(out->size() - start, kTraceShown);
    TRC1_Printf(&trc_entry_, __LINE__, "Received %zu bytes: %.*s", out->size() - start, static_cast<int>(n),
                out->data() + start);
  }
  return QVX_Success;
}

int QVExporterSocket::sendMessagePart(const char* text, int length) {
  std::string_view t = textOf(text, length);
  if (t.empty()) return QVX_Success;
  return sendServer(t, nullptr, 0, nullptr, nullptr);
}

int QVExporterSocket::sendMessagePart(const char* text, int length, const char* expectPrefix,
                                      const char* marker) {
  std::string_view t = textOf(text, length);
  if (t.empty()) return QVX_Success;
  return sendServer(t, nullptr, 0, expectPrefix, marker);
}

int QVExporterSocket::sendMessagePartWithNewline(const char* text, int length) {
  std::string line(textOf(text, length));
  // A null or empty text still sends the bare terminator, unlike sendMessagePart, which sends
  // nothing.
  line += newlineChars;
  return sendServer(line, nullptr, 0, nullptr, nullptr);
}

int QVExporterSocket::sendMessagePartWithNewline(const char* text, int length, const char* expectPrefix,
                                                 const char* marker) {
  std::string line(textOf(text, length));
  line += newlineChars;
  return sendServer(line, nullptr, 0, expectPrefix, marker);
}

int QVExporterSocket::sendNewline() {
  return sendServer(newlineChars, nullptr, 0, nullptr, nullptr);
}

int QVExporterSocket::sendNewline(const char* expectPrefix, const char* marker) {
  return sendServer(newlineChars, nullptr, 0, expectPrefix, marker);
}

int QVExporterSocket::sendAndReceive(const char* text, int length, std::string* reply, int byteCount) {
  if (length == 0) return QVX_Success;
  // The empty prefix, not null, is what makes sendServer read the reply and accept any text.
  return sendServer(textOf(text, length), reply, byteCount, "", nullptr);
}

int QVExporterSocket::sendAndReceive(const char* text, int length, std::string* reply, const char* marker) {
  if (length == 0) return QVX_Success;
  return sendServer(textOf(text, length), reply, 0, "", marker);
}
