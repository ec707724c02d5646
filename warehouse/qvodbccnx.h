// QVODBCCnx: one connection slot of the pool. It owns the ODBC environment and
// connection handles while connected, remembers the identity (data source, user) and the
// dialect it connected with, and may carry credentials that apply to this slot's next
// connection only (a client's own data source).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <sql.h>

#include "core/qvsecret.h"
#include "warehouse/dbmsdialect.h"

// Slot states.
constexpr int kCnxReserved = 208;
constexpr int kCnxFree = 209;

struct ConnectionIdentity {
  std::string dataSource;
  std::string userId;
  bool operator==(const ConnectionIdentity& other) const {
    return dataSource == other.dataSource && userId == other.userId;
  }
};

// A data source, user and password given for connections, each only once it is set.
struct CredentialSet {
  std::string dataSource, userId;
  QVSecret password;
  bool hasDataSource = false, hasUserId = false, hasPassword = false;
  // Stores each non-null value (the password as a secret).
  void set(const char* dsn, const char* user, const char* secret);
  void clear();
  CredentialSet() = default;
  CredentialSet(const CredentialSet&) = delete;
  CredentialSet& operator=(const CredentialSet&) = delete;
  ~CredentialSet() { clear(); }
};

class QVODBCCnx {
 public:
  QVODBCCnx();
  // Frees handles still held (the pool normally disconnects through the driver first).
  virtual ~QVODBCCnx();
  QVODBCCnx(const QVODBCCnx&) = delete;
  QVODBCCnx& operator=(const QVODBCCnx&) = delete;

  SQLHDBC getConnectionHandle() const { return hdbc_; }
  SQLHENV getEnvironmentHandle() const { return henv_; }
  void setConnectionHandle(SQLHDBC h) { hdbc_ = h; }
  void setEnvironmentHandle(SQLHENV h) { henv_ = h; }
  int getState() const { return state_; }
  void setState(int state) { state_ = state; }

  // What the current connection was made with (empty while unconnected).
  const ConnectionIdentity& connectedIdentity() const { return identity_; }
  void setConnectedIdentity(ConnectionIdentity identity) { identity_ = std::move(identity); }
  // The connected product's dialect; null while unconnected.
  const DialectTraits* dialect() const { return dialect_; }
  DbmsKind dbmsKind() const { return dialect_ ? dialect_->kind : DbmsKind::Other; }
  void setDialect(const DialectTraits* d) { dialect_ = d; }
  // The session's current schema where the product reports one (PostgreSQL).
  const std::string& currentSchema() const { return currentSchema_; }
  void setCurrentSchema(std::string s) { currentSchema_ = std::move(s); }
  // True between a successful SQLConnect and the disconnect.
  bool sessionOpen() const { return !identity_.dataSource.empty(); }
  // Clears what belongs to a connection (called once the handles are gone).
  void forgetConnection();

  // Credentials for this slot only. Unset fields fall back to the process-wide values.
  void setRequestedCredentials(const char* dataSource, const char* userId, const char* password);
  void clearRequestedCredentials();
  bool hasRequestedDataSource() const { return requested_.hasDataSource; }
  bool hasRequestedUserId() const { return requested_.hasUserId; }
  bool hasRequestedPassword() const { return requested_.hasPassword; }
  const std::string& requestedDataSource() const { return requested_.dataSource; }
  const std::string& requestedUserId() const { return requested_.userId; }
  // A secret: never trace, log or print it.
  const QVSecret& requestedPassword() const { return requested_.password; }

  // Guards the fatal clean-up against re-entry (a failing rollback or autocommit inside
  // the clean-up must not start another clean-up).
  bool inCleanup() const { return inCleanup_; }
  void setInCleanup(bool on) { inCleanup_ = on; }
  // Counts the fatal clean-ups: statements allocated before a change are gone with the
  // connection and must not be freed again.
  unsigned fatalCount() const { return fatalCount_; }
  void noteFatal() { ++fatalCount_; }
  // What the statement being run creates (for products that report an existing table
  // and index alike).
  // The SQLSTATE and native code of the last diagnostic a statement of this slot left
  // (set where a failed row is reported and the connection kept).
  const char* lastSqlState() const { return lastSqlState_; }
  int lastNativeError() const { return lastNative_; }
  void setLastDiagnostic(const char* sqlState, int native) {
    for (int i = 0; i < 5; ++i) lastSqlState_[i] = sqlState ? sqlState[i] : '\0';
    lastSqlState_[5] = '\0';
    lastNative_ = native;
  }
  // The message of the last diagnostic read for a failure on this slot (passwords already
  // masked), for callers that report the failure themselves; cleared by the caller before
  // the statement it reports on.
  const std::string& lastMessage() const { return lastMessage_; }
  void setLastMessage(std::string message) { lastMessage_ = std::move(message); }
  // Prepared statements kept on this connection between uses, by their text (the INSERTs
  // of the tables exported through it, the status-table statements): at most
  // kKeptStatements, the least recently used freed first. They belong to the connection
  // and go with it (forgetConnection).
  static constexpr size_t kKeptStatements = 24;
  // The kept statement of this text, taken out of the cache; null when none is kept.
  SQLHSTMT takeStatement(const std::string& text);
  // Keeps a prepared statement (its parameters reset) for the next use of its text.
  void keepStatement(const std::string& text, SQLHSTMT statement);
  size_t keptStatements() const { return kept_.size(); }

  StatementObject statementObject() const { return statementTarget_.object; }
  const StatementTarget& statementTarget() const { return statementTarget_; }
  void setStatementTarget(StatementTarget t) { statementTarget_ = std::move(t); }

 private:
  SQLHDBC hdbc_ = nullptr;
  SQLHENV henv_ = nullptr;
  int state_ = kCnxFree;
  ConnectionIdentity identity_;
  const DialectTraits* dialect_ = nullptr;
  std::string currentSchema_;
  CredentialSet requested_;
  bool inCleanup_ = false;
  unsigned fatalCount_ = 0;
  StatementTarget statementTarget_;
  char lastSqlState_[6] = {};
  int lastNative_ = 0;
  std::string lastMessage_;
  struct Kept {
    std::string text;
    SQLHSTMT statement;
    uint64_t used;
  };
  std::vector<Kept> kept_;
  uint64_t useClock_ = 0;
};
