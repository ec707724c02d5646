// QVODBCSource: a data source over one SELECT statement on the warehouse, for the QAL
// mailer: the e-mail exporter drives it like any source and mails the statement's result.
//
//   QVODBCSource source(&parameters);
//   source.initInstance();
//   source.specifySQL(nullptr, "Daily_Log", "SELECT * FROM WAREHOUSELOG");
//   emailExporter.driveExport(&source, ZPAFMT_BinaryRows, &rows);   // open, fetch..., close
//   source.specifySQL(nullptr, "Counts", "SELECT count(*) FROM WAREHOUSELOG");
//   emailExporter.driveExport(&source, ZPAFMT_BinaryRows, &rows);
//
// Each open takes a connection slot of its own from TheCnxPool (waiting while every slot
// is in use) and runs the statement through TheODBCDriver, read-only: PostgreSQL runs it in
// a read-only transaction that is rolled back, SQLite with writes switched off for the
// connection, so a statement that would change data fails instead. A text of more than
// one statement is refused before it reaches the database (a second one could end the
// read-only transaction). close (or endSession,
// or the destructor) gives the slot back; open gives it back itself when it fails.
//
// The result columns become the source's column schema, in binary rows:
//   character data (and dates, times, binary data as the driver writes them as text)
//                              452, four bytes a character, at most kMaxTextColumn bytes;
//                              a longer value is cut on a character boundary
//   NUMERIC, DECIMAL           452, as the decimal text the driver writes
//   INTEGER, BIGINT            496 (4 bytes); a value beyond 32 bits fails the fetch
//   SMALLINT, TINYINT, BIT     500 (2 bytes); a value beyond 16 bits fails the fetch
//   REAL                       480 (4 bytes)
//   FLOAT, DOUBLE              1000 (8 bytes)
// A NULL is an empty text or a zero. Text is padded with NULs. A result column's name
// becomes its property name, with blanks, quotes and control bytes made '_'; a column
// without a name is "COL<n>", and a name met before gets "_<n>" added.
#pragma once

#include <string>
#include <vector>

#include <sql.h>

#include "engine/datasource.h"

class QVODBCCnx;

class QVODBCSource : public QVDataSource {
 public:
  // The most bytes a character column of a result takes in a row.
  static constexpr int kMaxTextColumn = 4096;

  explicit QVODBCSource(QVExporterParameters* parameters);
  ~QVODBCSource() override;

  using QVDataSource::specifyConnectionParameters;

  // 0; the source works through TheODBCDriver and TheCnxPool (initODBC, initCnxPool).
  int initInstance() override;
  // The statement to run next: its text, and the application and object names of its
  // result (each replaces the one before when given). 0, or 1 without a text.
  int specifySQL(const char* applName, const char* objectName, const char* sqlText);
  // Records the row format. 0.
  int startSession(QVDataExporter* exporter, int format) override;
  // Runs the statement and hands out the schema of its result. 0; 210 without driver or
  // pool; 1 without a statement or with more than one; 58 when the statement gives no result columns; the
  // driver's status when the statement fails (20 with its message, 212 when the
  // connection was lost). Nothing stays held after a failure.
  int open(ColumnSchema** schema) override;
  // The next row into the schema's input row: 0, 18 after the last row, 22 for a value
  // that does not fit its column, or the driver's status.
  int fetch() override;
  // Ends the statement and gives the connection slot back. 0.
  int close(int exportStatus) override;
  int endSession() override;
  // Builds the schema of the executed statement's result and binds its columns (open
  // calls it). 0 or the failure.
  int describeColumns() override;

  const std::string& getSQLText() const { return sqlText; }
  // The slot held while a statement is open (null otherwise).
  QVODBCCnx* getCnx() const { return cnx_; }

 private:
  // One result column: how it is fetched and where its value goes in the row.
  struct ResultColumn {
    SQLSMALLINT cType = 0;    // what the driver writes into the buffer
    size_t buffer = 0;        // offset of its buffer in fetched_
    SQLLEN bufferLength = 0;  //
    SQLLEN indicator = 0;     // the driver's length or NULL indicator
    int16_t rowOffset = 0;    // of its place in the row
    int16_t length = 0;       // of its place
    bool exactText = false;   // text that must fit whole (decimal text)
    std::string name;
  };
  int connect();
  // Switches the slot's connection to reading only, and back.
  int beginReadOnly();
  void endReadOnly();
  void release();
  int storeValue(ResultColumn& column);

  SQLHSTMT statement = nullptr;
  std::string sqlText;
  int16_t sqlTextLength = 0;
  QVODBCCnx* cnx_ = nullptr;
  bool readOnly_ = false;
  std::vector<ResultColumn> columns_;
  std::vector<SQLLEN> fetched_;  // the column buffers (SQLLEN-aligned)
};
