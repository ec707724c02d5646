// Shared pieces of the mail tests: a data source over hand-made rows with a fixed column
// schema, an independent base64 encoder, and a scripted SMTP responder.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/columnschema.h"
#include "engine/datasource.h"
#include "tests/support/scriptedpeer.h"

// Row layout: NODE char 0,8 | VALUE long 8,4 | CPU short 12,2 (14 bytes).
constexpr int kMailRowLength = 14;

inline std::string mailRow(const std::string& node, int32_t value, int16_t cpu) {
  std::string r(kMailRowLength, '\0');
  std::memcpy(&r[0], node.data(), std::min<size_t>(node.size(), 8));
  std::memcpy(&r[8], &value, 4);
  std::memcpy(&r[12], &cpu, 2);
  return r;
}

class RowSource : public QVDataSource {
 public:
  RowSource(QVExporterParameters* p, std::vector<std::string> rows)
      : QVDataSource(p), rows_(std::move(rows)) {}
  int initInstance() override { return 0; }
  int startSession(QVDataExporter* e, int f) override {
    exporter = e;
    format = f;
    return 0;
  }
  int describeColumns() override {
    delete colDef;
    std::free(fetchBuffer);
    colDef = new ColumnSchema(static_cast<uint32_t>(format));
    fetchBuffer = static_cast<char*>(std::calloc(kMailRowLength, 1));
    colDef->describeProperty(0, DS_CHAR, 0, "WGROUP", 0, "NODE", 0, nullptr, 0, nullptr, 0, nullptr, 0, 8, 0,
                             0, 0, nullptr);
    colDef->describeProperty(0, DS_LONG, 0, "WGROUP", 0, "VALUE", 0, nullptr, 0, nullptr, 0, nullptr, 0, 4, 0,
                             0, 8, nullptr);
    colDef->describeProperty(0, DS_SHORT, 0, "WGROUP", 0, "CPU", 0, nullptr, 0, nullptr, 0, nullptr, 0, 2, 0,
                             0, 12, nullptr);
    return colDef->bindInputColumns(fetchBuffer);
  }
  int open(ColumnSchema** s) override {
    next_ = 0;
    int rc = describeColumns();
    *s = colDef;
    return rc;
  }
  int fetch() override {
    if (failAt >= 0 && static_cast<int>(next_) == failAt) return QVX_HistoryIOError;
    if (next_ >= rows_.size()) {
      if (onEnd) onEnd();
      return QVX_EndOfData;
    }
    std::memcpy(fetchBuffer, rows_[next_].data(), kMailRowLength);
    ++next_;
    return 0;
  }
  int close(int status) override {
    closedWith = status;
    return 0;
  }
  int endSession() override { return 0; }
  void setRows(std::vector<std::string> rows) { rows_ = std::move(rows); }

  int failAt = -1;
  int closedWith = -1;
  std::function<void()> onEnd;

 private:
  std::vector<std::string> rows_;
  size_t next_ = 0;
};

// Base64 with 76-character lines, each ended with `newline` (written here on its own, so
// that the tests do not check the coder with itself).
inline std::string base64Lines(const std::string& data, const std::string& newline) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    flat += a[v >> 18];
    flat += a[(v >> 12) & 63];
    flat += a[(v >> 6) & 63];
    flat += a[v & 63];
  }
  if (data.size() - i == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    flat += a[v >> 18];
    flat += a[(v >> 12) & 63];
    flat += "==";
  } else if (data.size() - i == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    flat += a[v >> 18];
    flat += a[(v >> 12) & 63];
    flat += a[(v >> 6) & 63];
    flat += '=';
  }
  std::string out;
  for (size_t k = 0; k < flat.size(); k += 76) out += flat.substr(k, 76) + newline;
  return out;
}

inline std::string base64Decode(const std::string& text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    v = (v << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// An SMTP server that accepts everything, or refuses RCPT TO for `refused`.
inline ScriptedPeer::Handler smtpResponder(const std::string& refused = "") {
  return [refused](const std::string& line, const std::string&) {
    if (line.rfind("DATA", 0) == 0) return PeerReply::text("354 go ahead\r\n");
    if (line == "<DATA>") return PeerReply::text("250 2.0.0 Ok: queued\r\n");
    if (line.rfind("QUIT", 0) == 0) return PeerReply::text("221 2.0.0 Bye\r\n");
    if (!refused.empty() && line.rfind("RCPT TO:", 0) == 0 && line.find(refused) != std::string::npos)
      return PeerReply::text("550 5.1.1 <" + refused + ">: Recipient address rejected\r\n");
    return PeerReply::text("250 2.0.0 Ok\r\n");
  };
}

// An exporter e-mail as a mailbox holds it (CRLF line ends), with the parts given; an empty
// customer leaves the "QALCust" part out.
inline std::string exporterMessage(const std::string& schema, const std::string& customer,
                                   const std::string& rows, const std::string& extraHeaders = "") {
  const std::string T = "\r\n";
  const std::string B = "------------D4E7174EE6B10BEA26B3111C";
  auto part = [&](const std::string& name, const std::string& bytes) {
    return T + "--" + B + T + "Content-type: application/octet-stream; name=\"" + name + "\"" + T +
           "Content-transfer-encoding: base64" + T + T + base64Lines(bytes, T) + T + T;
  };
  std::string m = extraHeaders + "From:CUST1" + T + "X-Qv-Exporter-Version: 100" + T + "MIME-Version: 1.0" +
                  T + "Subject: " + T + "Content-Type: multipart/mixed; boundary=\"" + B + "\"" + T + T +
                  "This is a multi-part message in MIME format." + T + T + T + "--" + B + T +
                  "Content-Type: text/plain; charset=us-ascii" + T + "Content-Transfer-Encoding: 7bit" + T +
                  T + T + T;
  m += part("Schema", schema);
  if (!customer.empty()) m += part("QALCust", customer);
  m += part("WGROUP", rows);
  m += T + "--" + B + "--" + T + T;
  return m;
}

// A POP3 server over a list of messages (CRLF text), with the sessions of a real one:
// DELE marks a message, QUIT removes the marked ones (the later messages then have lower
// numbers), and a session that ends without QUIT leaves the mailbox as it was. failTop /
// failRetr answer "-ERR" to TOP / RETR; the password is `password`. Serve it with a
// ScriptedPeer that takes kSessions connections.
struct Pop3Mailbox {
  static constexpr int kSessions = 1000;
  std::vector<std::string> messages;  // the mailbox
  std::vector<bool> deleted;          // marks of the current session
  std::vector<std::string> removed;   // messages removed by a QUIT, in order
  std::string password = "secret";
  bool failTop = false;
  bool failRetr = false;
  bool quitApplied = false;
  int sessions = 0;  // logins

  ScriptedPeer::Handler handler() {
    deleted.assign(messages.size(), false);
    return [this](const std::string& line, const std::string&) {
      auto arg = [&](size_t i) {
        std::vector<std::string> w;
        size_t s = 0;
        while (s < line.size()) {
          size_t e = line.find(' ', s);
          if (e == std::string::npos) e = line.size();
          w.push_back(line.substr(s, e - s));
          s = e + 1;
        }
        return i < w.size() ? std::atoi(w[i].c_str()) : 0;
      };
      auto valid = [&](int n) { return n >= 1 && n <= static_cast<int>(messages.size()) && !deleted[n - 1]; };
      if (line.rfind("USER ", 0) == 0) {
        // A new session: the marks of one that broke off are void.
        deleted.assign(messages.size(), false);
        ++sessions;
        return PeerReply::text("+OK\r\n");
      }
      if (line.rfind("PASS ", 0) == 0)
        return PeerReply::text(line.substr(5) == password ? "+OK Logged in.\r\n"
                                                          : "-ERR [AUTH] Authentication failed.\r\n");
      if (line == "STAT") {
        size_t count = 0, size = 0;
        for (size_t i = 0; i < messages.size(); ++i)
          if (!deleted[i]) ++count, size += messages[i].size();
        return PeerReply::text("+OK " + std::to_string(count) + " " + std::to_string(size) + "\r\n");
      }
      if (line == "LIST") {
        std::string r = "+OK listing\r\n";
        for (size_t i = 0; i < messages.size(); ++i)
          if (!deleted[i]) r += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
        return PeerReply::text(r + ".\r\n");
      }
      if (line.rfind("LIST ", 0) == 0) {
        int n = arg(1);
        if (!valid(n)) return PeerReply::text("-ERR There's no message " + std::to_string(n) + ".\r\n");
        return PeerReply::text("+OK " + std::to_string(n) + " " + std::to_string(messages[n - 1].size()) +
                               "\r\n");
      }
      if (line.rfind("TOP ", 0) == 0) {
        int n = arg(1);
        if (failTop || !valid(n)) return PeerReply::text("-ERR TOP refused\r\n");
        const std::string& m = messages[n - 1];
        return PeerReply::text("+OK\r\n" + m.substr(0, m.find("\r\n\r\n") + 2) + "\r\n.\r\n");
      }
      if (line.rfind("RETR ", 0) == 0) {
        int n = arg(1);
        if (failRetr || !valid(n)) return PeerReply::text("-ERR RETR refused\r\n");
        std::string stuffed;
        bool start = true;
        for (char c : messages[n - 1]) {
          if (start && c == '.') stuffed += '.';
          stuffed += c;
          start = c == '\n';
        }
        return PeerReply{{"+OK message follows\r\n", stuffed.substr(0, stuffed.size() / 2),
                          stuffed.substr(stuffed.size() / 2) + ".\r\n"},
                         10};
      }
      if (line.rfind("DELE ", 0) == 0) {
        int n = arg(1);
        if (!valid(n)) return PeerReply::text("-ERR no such message\r\n");
        deleted[n - 1] = true;
        return PeerReply::text("+OK deleted\r\n");
      }
      if (line == "QUIT") {
        quitApplied = true;
        std::vector<std::string> kept;
        for (size_t i = 0; i < messages.size(); ++i) (deleted[i] ? removed : kept).push_back(messages[i]);
        messages.swap(kept);
        deleted.assign(messages.size(), false);
        PeerReply r = PeerReply::text("+OK bye\r\n");
        r.close = true;
        return r;
      }
      return PeerReply::text("-ERR unknown command\r\n");
    };
  }
};
