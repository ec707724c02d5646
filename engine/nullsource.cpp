// QVNullSource: the trivial source.
#include "engine/nullsource.h"

#include "platform/xsv/xsv.h"

TRC_UNIT("nullsource", "1.1");

QVNullSource::QVNullSource() : QVDataSource(nullptr) {}

QVNullSource::~QVNullSource() = default;

int QVNullSource::initInstance() {
  return QVX_Success;
}

int QVNullSource::specifyConnectionParameters() {
  return QVDataSource::specifyConnectionParameters(nullptr, nullptr, nullptr);
}

int QVNullSource::startSession(QVDataExporter* /*exporter*/, int /*format*/) {
  return describeColumns();
}

int QVNullSource::describeColumns() {
  TRC_ENTRY("describeColumns");
  if (colDef) return QVX_Success;
  colDef = QVNEW(ColumnSchema, "ColumnSchema", 0u);
  // A failed allocation is recorded here and reported by open().
  if (!colDef) fail(QVX_NoMemory, "Unable to Allocate Storage");
  return QVX_Success;
}

int QVNullSource::open(ColumnSchema** schema) {
  if (schema) *schema = colDef;
  // A failed schema allocation was recorded by describeColumns; never hand out no schema
  // as success.
  return colDef ? QVX_Success : QVX_NoMemory;
}

int QVNullSource::fetch() {
  return QVX_EndOfData;
}

int QVNullSource::close(int /*exportStatus*/) {
  return QVX_Success;
}

int QVNullSource::endSession() {
  return QVX_Success;
}
