// Test helper: an exporter whose own steps do nothing and succeed. A test derives from it
// and overrides only the steps it watches (processRow, beginSample, ...).
#pragma once

#include "engine/dataexporter.h"

class StubExporter : public QVDataExporter {
 public:
  explicit StubExporter(QVExporterParameters* parms, int type = QVDE_ODBC) : QVDataExporter(type, parms) {}
  using QVDataExporter::startSession;
  int startSession() override { return QVX_Success; }
  int extractRouteParameters(ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*,
                             ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*) override {
    return QVX_Success;
  }
  int exportRow() override { return QVX_Success; }
  int processRow() override { return QVX_Success; }
};
