// QVDataExporter: the abstract row sink of the server library and the export driving.
//
// One export is one session over one data source, and within it one sample:
//   driveExport: source.startSession(this, format); startSession(source, format);
//                exportData
//   exportData:  source.open(&schema); source.openSource(); the column edit list (when
//                set); processExport
//   processExport: beginSample; processSample (fetch, filterRecord for a source with a
//                time filter, transferData, processRow per row); endSample;
//                endProcessSample (logStatus, then commit within the sample timeout);
//                source.closeSource(); source.close(status)
// A failed or rejected sample is rolled back before autocommit is switched on again, and
// rowsExported is then 0. A sample of a source that was never queued (queue time 0) is
// not subject to the sample timeout.
//
// Derived exporters supply the pure operations and replace the target steps. Note: the
// non-virtual startSession(source, format) and the virtual startSession() overload each
// other; derived classes add `using QVDataExporter::startSession;`.
#pragma once

#include <cstdint>
#include <ctime>

#include "engine/dataexportercommon.h"

class ColumnEditList;
struct ZPA_VarChar;  // a route string of an RPC request (the export wire format)

class QVDataExporter : public QVDataExporterCommon {
 public:
  static constexpr int32_t kDefaultSampleTimeout = 600;

  QVDataExporter(int type, QVExporterParameters* parms);
  ~QVDataExporter() override;

  int initInstance() override;
  virtual int startSession() = 0;
  virtual int extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* route3,
                                     ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* route6,
                                     ZPA_VarChar* route7, ZPA_VarChar* route8) = 0;
  virtual int endSession();
  virtual int exportRow() = 0;
  virtual int exportData(int* rowsExported);
  virtual int driveExport(QVDataSource* source, int format, int* rowsExported);
  virtual int beginSample();
  virtual int processRecord();
  virtual int processRow() = 0;
  virtual int endSample();
  virtual int endProcessSample();
  virtual int commitSample();
  virtual int rollbackSample();
  virtual int autocommitOff();
  virtual int autocommitOn();
  // QVX_DatabaseCallFailed when the connection was given up.
  virtual int disconnectCnx();
  virtual int freeStatementHandle();
  virtual int logStatus();
  virtual int logWHLOG(const char* message, const char* name);

  // Stores the format and the source, copies the queue times and the target names, then
  // runs the exporter's own startSession(). QVX_InvalidOutputFormat for a format that is
  // not a ZPAExportFormat.
  int startSession(QVDataSource* source, int format);

  void setColumnEditList(ColumnEditList* list) { columnEditList = list; }
  ColumnEditList* getColumnEditList() const { return columnEditList; }
  int32_t getSampleTimeout() const { return sampleTimeout; }
  time_t getStartQueueTime() const { return startQueue; }
  time_t getEndQueueTime() const { return endQueue; }
  // 16-digit history timestamps; "0000000000000000" for a time that was never set.
  const char* getStartQueueStamp() const { return STARTQUEUE; }
  const char* getEndQueueStamp() const { return ENDQUEUE; }
  const char* getStartExportStamp() const { return STARTEXPORT; }

 protected:
  int processExport(int* rowsExported);
  // beginSample, processSample, endSample and endProcessSample, with the roll-back of a
  // failed sample.
  int exportSample();
  int processSample();
  // True when the sample's request has waited sampleTimeout seconds or more.
  bool sampleTimedOut(time_t now) const;
  static void stampTime(time_t when, char out[17]);

  int32_t sampleTimeout = kDefaultSampleTimeout;
  time_t startQueue = 0;
  time_t endQueue = 0;
  ColumnEditList* columnEditList = nullptr;  // not owned
  char STARTQUEUE[17] = {};
  char ENDQUEUE[17] = {};
  char STARTEXPORT[17] = {};
};
