// QVNullSource: a source with an empty schema and no rows.
#pragma once

#include "engine/datasource.h"

class QVNullSource : public QVDataSource {
 public:
  QVNullSource();
  ~QVNullSource() override;

  using QVDataSource::specifyConnectionParameters;

  int initInstance() override;
  int specifyConnectionParameters();
  int startSession(QVDataExporter* exporter, int format) override;
  // QVX_NoMemory when the schema could not be made.
  int open(ColumnSchema** schema) override;
  int fetch() override;
  int close(int exportStatus) override;
  int endSession() override;
  int describeColumns() override;
};
