// QVPOP3Source: a data source whose rows come from exporter e-mails (sent with the QAL
// option: a "Schema", a "QALCust" and a data part) in a POP3 mailbox.
//
// startSession logs in (USER, PASS); getMessageCount counts the mailbox (STAT); each open
// finds the next message whose header carries "X-Qv-Exporter-Version" (LIST n, TOP n 0),
// retrieves it (RETR n), decodes its parts and rebuilds the column schema (binary rows);
// fetch hands out the rows; close(0) deletes the message (DELE n) and ends the session at
// once with QUIT, which is when the server applies the deletion: a session that breaks
// later can bring back no message whose rows were already stored. The next open logs in
// again and goes on with the message that followed (its number is now one lower). Any
// other close status keeps the message; endSession sends QUIT when a session is open.
//
// Mail can come from anyone, so a message is checked before a row leaves it: the object
// and property names must be plain names (no control bytes, quotes or blanks, at most 65
// characters) and the object may not be one of the warehouse's own tables (WAREHOUSELOG,
// WAREHOUSEID, UTF8TEST), every part must be clean base64, every column must lie inside
// the row, and the data must hold exactly the rows the schema announces. A message that
// fails is refused (44 or 45, recorded with its number and the reason) and stays in the
// mailbox: no row of it is stored. Replies to commands that answer with several lines are
// read only after their status line said "+OK"; a "-ERR" ends the command at once. A
// reply that cannot be read whole (too long, cut off, late) ends the connection, so that
// no later command takes the rest of it for its own reply; the next open logs in again. A
// message that cannot be read or parsed is passed over: the next open goes on with the
// message after it. The password is never traced or shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/qvbase64.h"
#include "engine/datasource.h"
#include "engine/exportersocket.h"

class QVPOP3Source : public QVDataSource, public QVExporterSocket, public QVBase64 {
 public:
  explicit QVPOP3Source(QVExporterParameters* parms);
  ~QVPOP3Source() override;

  using QVDataSource::specifyConnectionParameters;

  // The socket's time limit, then getDefaultParameters. 0.
  int initInstance() override;
  // Server from ZPA_SMTPSERVER, user ZPA_POP3USERID, password ZPA_POP3PASSWORD. 0.
  int getDefaultParameters();
  // Names the object (as a data source does); each of server, user and password that is
  // given replaces the stored one.
  int specifyConnectionParameters(const char* server, const char* user, const char* password,
                                  const char* objectName);
  // Connects and logs in. 0 or 32.
  int startSession(QVDataExporter* exporter, int format) override;
  // QUIT when a connection is open. 0 or 32.
  int endSession() override;
  // The number of messages in the mailbox (STAT); 0 when the server does not tell.
  int getMessageCount();
  // The next exporter message, parsed, with its schema. 0, 18 (no further message), 32,
  // 44 (a part is missing), 45 (the schema or the data do not hold together), 3. While a
  // message is open (until close) open hands out its schema again.
  int open(ColumnSchema** schema) override;
  int fetch() override;
  // 0: the message is deleted and the session ended (DELE's and QUIT's result); otherwise
  // it stays and the result is 0.
  int close(int exportStatus) override;
  int describeColumns() override;

  int connectPOP3Server();
  int disconnectPOP3Server();
  int sendUserID();
  int locateExporterMessage();
  // 0 exporter message, 41 not one, 18 no such message, 32.
  int retrieveMessageHeader(int number);
  int retrieveMessage(int number);
  int deleteMessage(int number);
  // Finds the parts of the message text (RETR's reply with the status line, or the bare
  // message): 0 or 44.
  int parseMessage();
  // Replaces the current message (for parseMessage and describeColumns without a mailbox).
  void setMessage(std::string message) { messageBuffer = std::move(message); }

  const std::string& getUserId() const { return userId; }
  const std::string& getSchemaText() const { return schemaText; }
  const std::string& getCustomerText() const { return customerText; }
  const std::string& getRowData() const { return rowData; }
  int32_t getColumnCount() const { return columnCount; }
  int32_t getRowSize() const { return rowSize; }
  int32_t getRowCount() const { return rowCount; }
  int32_t getMessageNumber() const { return messageNumber; }
  // True when the session's last attempt to log in again failed: the mailbox cannot be
  // reached any more in this session.
  bool isSessionLost() const { return sessionLost; }

 protected:
  void storeError(int code, std::string_view message, const char* apiName, int nativeError,
                  std::source_location where) override;

 private:
  // Sends a command and reads its status line; with `multiLine` and "+OK" the rest of the
  // reply to the end marker. `check`: a reply other than "+OK" is recorded (32).
  int command(const std::string& text, std::string* reply, bool multiLine, bool check, bool secret = false,
              size_t limit = kDefaultReplyLimit);
  // Records a schema fault (45) with the message and returns 45.
  int schemaFault(std::string_view message);
  void dropMessage();
  // Logs in again when the session's connection ended (after a committed message or a
  // reply that could not be read). 0 or 32.
  int resumeSession();

  std::string userId;
  std::string password;  // secret
  std::string messageBuffer;
  std::string boundary;
  std::string schemaText;
  std::string customerText;
  std::string rowData;
  int32_t columnCount = 0;
  int32_t rowSize = 0;
  int32_t rowCount = 0;
  int32_t rowsHandedOut = 0;  // rows handed out from the current message
  size_t rowCursor = 0;       // the next row in rowData
  int32_t messageNumber = 0;
  bool messageOpen = false;     // open succeeded and close has not run yet
  bool sessionStarted = false;  // between startSession and endSession
  bool sessionLost = false;     // logging in again failed
};
