// ScopedStatement: a statement handle freed through the driver when the scope ends,
// unless the fatal clean-up released it with the connection in between.
#pragma once

#include "warehouse/qvodbc.h"

class ScopedStatement {
 public:
  ScopedStatement(QVODBC* driver, QVODBCCnx* cnx)
      : driver_(driver), cnx_(cnx), fatal_(cnx ? cnx->fatalCount() : 0) {}
  ~ScopedStatement() { release(); }
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;

  void release() {
    if (handle && cnx_ && cnx_->fatalCount() == fatal_ && cnx_->getConnectionHandle())
      driver_->SQL_FreeStmt(&handle);
    handle = nullptr;
  }

  SQLHSTMT handle = nullptr;

 private:
  QVODBC* driver_;
  QVODBCCnx* cnx_;
  unsigned fatal_;
};
