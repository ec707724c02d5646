// QVDataSource: the abstract row source of every export. An exporter drives it through a
// fixed sequence: startSession, open (yields the column schema), openSource, fetch /
// filterRecord until end of data, closeSource, close, endSession.
//
// The base keeps the exported table's names (filled from the attribute catalogue when
// missing), the row counters and the export-progress filter that decides which rows of a
// history file are new since the last export.
#pragma once

#include <cstdint>
#include <ctime>

#include "engine/columnschema.h"
#include "engine/exportname.h"
#include "engine/qvexporterattribute.h"

class QVDataExporter;
class QVExporterParameters;

// flags: the export limit was reached and rows remain.
constexpr uint32_t QVDS_ExportLimitReached = 0x80000000u;

class QVDataSource : public virtual QVExporterBase, public virtual QVExporterAttribute {
 public:
  explicit QVDataSource(QVExporterParameters* parms);
  ~QVDataSource() override;

  virtual int initInstance() = 0;
  virtual int startSession(QVDataExporter* exporter, int format) = 0;
  // Yields the source's column schema (owned by the source).
  virtual int open(ColumnSchema** schema) = 0;
  // QVX_Success for each row made current, QVX_EndOfData at the end.
  virtual int fetch() = 0;
  // Decides whether the current row is newer than the export's starting point:
  // QVX_Success export it, QVX_RecordAlreadyExported, QVX_InternalError for no or a
  // malformed timestamp, QVX_EndOfData when the export limit is reached.
  // Rows carrying the starting point's own key (time and counter) were exported up to
  // startCount of them, in file order; the rest of them are new. Once the export limit is
  // reached the export still takes every row that the next export would count as old (the
  // rest of the last sample, a row stamped earlier) and ends at the first row newer than
  // the high-water mark. Limits of the design: a row stamped earlier than the high-water
  // mark that lies beyond that row is skipped by the next export, and local-time stamps of
  // the repeated autumn hour are not "strictly newer" than the hour before.
  virtual int filterRecord();
  virtual int close(int exportStatus) = 0;
  virtual int endSession() = 0;
  virtual int describeColumns() = 0;
  virtual int dumpFetchBuffer();
  // Take and release what the rows need (the history source's file lock); called after
  // open and before close.
  virtual int openSource();
  virtual int closeSource();

  // Names the exported table; a name already set is never replaced. Always QVX_Success.
  int specifyConnectionParameters(const char* object, const char* appl, const char* table);
  void setObjectName(const char* name);
  int setOriginnode(const char* name);
  // Records the error on the session's exporter (on the source when there is none yet);
  // returns QVX_SocketIOError.
  int storeError(int code, int status, const char* file, const char* function, int line, int nativeError,
                 int reason, const char* message, const char* apiName);
  void PrintSelf();

  const char* getObjectName() const { return object; }
  const char* getApplName() const { return appl; }
  const char* getTableName() const { return table; }
  const char* getOriginnode() const { return originnode; }
  const char* getTZKNode() const { return tzknode; }
  ColumnSchema* getColumnSchema() const { return colDef; }
  QVExporterParameters* getParameters() const { return parms; }
  QVDataExporter* getExporter() const { return exporter; }
  int getExporterType() const;
  int getFormat() const { return format; }
  time_t getStartQueueTime() const { return startQueue; }
  void setStartQueueTime(time_t t) { startQueue = t; }
  time_t getEndQueueTime() const { return endQueue; }
  void setEndQueueTime(time_t t) { endQueue = t; }
  int32_t getRowsFetched() const { return rowsFetched; }
  int32_t getRowsSkipped() const { return rowsSkipped; }
  int32_t getBadRowCount() const { return badRows; }
  bool hasTimeFilter() const { return timeFilter != nullptr; }
  const char* getHighTime() const { return highTime; }
  int32_t getHighNum() const { return highNum; }
  uint32_t getHighCount() const { return highCount; }
  bool isExportLimitReached() const { return flags & QVDS_ExportLimitReached; }
  void setExportLimitReached() { flags |= QVDS_ExportLimitReached; }
  void clearExportLimitReached() { flags &= ~QVDS_ExportLimitReached; }

 protected:
  // Deletes the column schema (the source owns it) and forgets it.
  void releaseColumnSchema();
  // The export limit in force: ZPA_EXPORTLIMIT, a value of 0 or less meaning the default.
  // Read at the first use and kept for the life of the source.
  int32_t exportLimit();

  QVExporterParameters* parms = nullptr;
  QVName tzknode;
  QVDataExporter* exporter = nullptr;
  int32_t format = 0;
  ColumnSchema* colDef = nullptr;
  QVName object;
  QVName appl;
  QVName table;
  QVName originnode;
  int32_t rowsFetched = 0;
  int32_t rowsSkipped = 0;
  int32_t badRows = 0;
  uint32_t flags = 0;
  char* fetchCursor = nullptr;
  char* fetchBuffer = nullptr;  // the subclass allocates it with std::malloc or QVMalloc
  const char* timeFilter = nullptr;
  char startTime[17] = {};
  char highTime[17] = {};
  const char* numFilter = nullptr;
  int32_t numFilterLength = 0;
  int32_t startNum = 0;
  int32_t highNum = 0;
  uint32_t startCount = 0;  // rows of the start key exported before; 0: all of them
  uint32_t startSeen = 0;   // rows of the start key met so far
  uint32_t highCount = 0;   // rows of the high key exported, earlier exports included
  time_t startQueue = 0;
  time_t endQueue = 0;
  int32_t exportLimitInForce = 0;  // 0 until exportLimit() first reads the setting
};
